// What a signed release keeps beside a pending update: the manifest and its signature, in the
// update folder under names no manifest entry can have (a target ends before its first "._").
// A configure start later moves only the files whose SHA-256 the kept, and again verified,
// manifest gives.
#pragma once

#include <map>
#include <string>

#include "updater/manifest/release_keys.h"

constexpr wchar_t kKeptManifestName[] = L"._release.xml";
constexpr wchar_t kKeptSignatureName[] = L"._release.xml.sig";

// The whole file, up to `limit` bytes; false when it cannot be read or is longer.
bool ReadSmallFile(const std::wstring& path, size_t limit, std::string& bytes);

// True when the bytes of `manifestPath` carry a valid signature (the file `signaturePath`) by one
// of the keys.
bool ManifestSignatureValid(const std::wstring& manifestPath, const std::wstring& signaturePath,
                            const ReleaseKeys& keys);

class SignedFileList {
 public:
  // Reads the kept manifest of `updateFolder`. False (and an empty list) when it is missing, its
  // signature is not valid or it cannot be read.
  bool Load(const std::wstring& updateFolder, const ReleaseKeys& keys);

  // Whether the file at `path` is one the list names, `relative` being its path below the update
  // folder ("\" or "/" between levels), with exactly the listed SHA-256.
  bool Matches(const std::wstring& relative, const std::wstring& path) const;
  // The SHA-256 the list gives for `relative`; empty when it names no such file.
  std::wstring Sha256Of(const std::wstring& relative) const;

  // Whether `relative` names one of the two kept files themselves.
  static bool IsKeptFile(const std::wstring& relative);

 private:
  std::map<std::wstring, std::wstring> m_sha256ByTarget;
};
