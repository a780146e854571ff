/*
 * Loads the manifest kept in the update folder into a map from normalised target path to SHA-256,
 * and answers lookups against that map. Load checks the signature before it parses anything.
 * Matches and Sha256Of normalise the path they are given in the same way, so "Bin\A.dll" and
 * "/bin/a.dll" find the same entry. ReadSmallFile caps every read, so a file that is too large
 * fails instead of being loaded whole.
 */
#include "updater/workflow/signed_file_list.h"

#include <windows.h>

#include "updater/manifest/manifest.h"
#include "updater/manifest/sha256_digest.h"

namespace {

// Manifests are small; anything far larger is not one.
constexpr size_t kMaxManifestBytes = 16 * 1024 * 1024;

// Below the update folder, "/" between levels, ASCII letters folded: the file system the install
// folder lives on does not tell letter cases apart.
std::wstring Normalised(const std::wstring& relative) {
  std::wstring text = relative;
  for (wchar_t& c : text) {
    if (c == L'\\') c = L'/';
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  // Leading slashes are dropped, so "//x" and "x" give the same key; a path made only of slashes
  // gives the empty key.
  size_t start = text.find_first_not_of(L'/');
  return start == std::wstring::npos ? std::wstring() : text.substr(start);
}

}  // namespace

bool ReadSmallFile(const std::wstring& path, size_t limit, std::string& bytes) {
  bytes.clear();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  char piece[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, piece, sizeof piece, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    // The check runs before the append, so a file of exactly `limit` bytes passes and one byte
    // more fails; on failure the bytes are cleared, and a caller never sees part of a file.
    if (bytes.size() + got > limit) {
      ok = false;
      break;
    }
    bytes.append(piece, got);
  }
  CloseHandle(file);
  if (!ok) bytes.clear();
  return ok;
}

bool ManifestSignatureValid(const std::wstring& manifestPath, const std::wstring& signaturePath,
                            const ReleaseKeys& keys) {
  std::string manifest, signature;
  // Without required keys this is false and neither file is read; the signature is read only once
  // the manifest has been read.
  return keys.required && ReadSmallFile(manifestPath, kMaxManifestBytes, manifest) &&
         ReadSmallFile(signaturePath, kMaxSignatureBytes, signature) &&
         VerifyReleaseSignature(manifest, signature, keys.keys) == SignatureCheck::kValid;
}

bool SignedFileList::Load(const std::wstring& updateFolder, const ReleaseKeys& keys) {
  // Cleared first, so a Load that fails leaves an empty list and every later lookup misses.
  m_sha256ByTarget.clear();
  const std::wstring manifest = updateFolder + L"\\" + kKeptManifestName;
  if (!ManifestSignatureValid(manifest, updateFolder + L"\\" + kKeptSignatureName, keys))
    return false;
  InstallInfo install = {};
  PackageInfo package = {};
  FileList files;
  ReleaseNotes notes;
  // With no installed version every group of the manifest counts.
  if (ParseManifest(nullptr, install, notes, std::wstring(), manifest, package, files).result != 0)
    return false;
  for (const FileEntry& entry : files.entries) {
    // Entries without valid SHA-256 text are left out, so Matches fails for them; two targets that
    // normalise alike keep the later entry's value.
    if (IsSha256Text(entry.sha256)) m_sha256ByTarget[Normalised(entry.target)] = entry.sha256;
  }
  return true;
}

bool SignedFileList::Matches(const std::wstring& relative, const std::wstring& path) const {
  auto found = m_sha256ByTarget.find(Normalised(relative));
  if (found == m_sha256ByTarget.end()) return false;
  std::wstring digest;
  // A file that cannot be hashed counts as no match.
  return Sha256OfFile(path, digest) && digest == found->second;
}

std::wstring SignedFileList::Sha256Of(const std::wstring& relative) const {
  auto found = m_sha256ByTarget.find(Normalised(relative));
  return found == m_sha256ByTarget.end() ? std::wstring() : found->second;
}

bool SignedFileList::IsKeptFile(const std::wstring& relative) {
  const std::wstring name = Normalised(relative);
  return name == Normalised(kKeptManifestName) || name == Normalised(kKeptSignatureName);
}
