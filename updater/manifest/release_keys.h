// The public keys releases must be signed with: the build setting VELMORA_RELEASE_PUBLIC_KEYS.
// Empty (the default): manifests are used unsigned, as ever. Set: every manifest needs a valid
// signature by one of the keys, and every file it names its SHA-256.
#pragma once

#include <vector>

#include "updater/manifest/release_signature.h"

struct ReleaseKeys {
  // Signatures are demanded. A setting that holds no valid key demands them all the same, and
  // then no manifest is accepted: a broken setting must not switch the checks off.
  bool required = false;
  std::vector<ReleasePublicKey> keys;
};

// Read once per process. In the test build the environment variable
// VELMORA_TEST_RELEASE_PUBLIC_KEYS, when set and not empty, stands in for the build setting.
const ReleaseKeys& ConfiguredReleaseKeys();
