/*
 * Builds the process-wide release key list once, from the build setting or, in test builds, a
 * non-empty environment override. Signatures become required whenever the text holds anything
 * besides separators, even when the keys then fail to parse.
 */
#include "updater/manifest/release_keys.h"

#include <cstdlib>
#include <string>

#include "updater/manifest/release_keys_setting.h"

namespace {

std::string KeysText() {
#ifdef VELMORA_TEST_HOOKS
  const char* replacement = std::getenv("VELMORA_TEST_RELEASE_PUBLIC_KEYS");
  if (replacement && *replacement) return replacement;
#endif
  return kReleasePublicKeysSetting;
}

bool HoldsKeyText(const std::string& text) {
  return text.find_first_not_of(",; \t\r\n") != std::string::npos;
}

}  // namespace

const ReleaseKeys& ConfiguredReleaseKeys() {
  static const ReleaseKeys keys = [] {
    ReleaseKeys result;
    const std::string text = KeysText();
    result.required = HoldsKeyText(text);
    if (result.required) ParseReleasePublicKeys(text, result.keys);
    return result;
  }();
  return keys;
}
