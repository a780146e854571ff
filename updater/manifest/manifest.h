// The update manifest ("win-client-update.xml" / "win-client-update-%s.xml") and its in-memory
// model. The tree, and how each name is matched:
//
//   update                      root, any case
//     install                   exact      version, mode, patch-start-ver (texts, exact names)
//     cab                       exact      name, size, release-time, hash, sha256 (texts, exact
//                                          names)
//     patch                     exact
//       main*                   any case   text = file name; attributes size, modify, ver, hash,
//                                          sha256
//       package* ver=           any case
//         file*                 any case   text = file name; attributes as for main
//     release-notes             exact
//       description* ver=       any case
//         i18n* lang=           any case   lang value compared ignoring case
//           item*               any case   one line of notes, any length
//
// install, cab, patch and release-notes are required. A file's target (its path below the
// install folder) is its name up to the first "._"; separators are "/". A signed release gives
// every file's SHA-256 ("sha256": 64 lowercase hex digits); an unsigned one may leave it out, and
// a value that does not fit its field is ignored like any unknown attribute.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct InstallInfo {
  wchar_t version[32];
  wchar_t mode[8];  // "cab" (full package) or "patch" (patch files)
  wchar_t patchStartVer[32];
};

struct PackageInfo {
  wchar_t name[64];
  wchar_t size[64];         // decimal byte count
  wchar_t releaseTime[64];  // see ParseReleaseTime
  wchar_t hash[128];        // MD5, 32 lowercase hex digits
  wchar_t sha256[65];       // SHA-256 of a signed release, 64 lowercase hex digits, or empty
};

// Fixed-size, so that a download item can copy it whole.
struct FileEntry {
  int32_t mainFlag;  // 1 from a "main" element, 0 from a "file" element of a "package"
  wchar_t packageVersion[32];
  wchar_t size[64];
  wchar_t modify[64];
  wchar_t version[32];
  wchar_t hash[128];
  wchar_t name[512];    // the name on the server, below "patch/"
  wchar_t target[512];  // the name before the first "._"
  wchar_t sha256[65];   // SHA-256 of a signed release, 64 lowercase hex digits, or empty
};

struct FileList {
  std::vector<FileEntry> entries;  // document order
};

struct ReleaseNote {
  wchar_t version[32];
  std::vector<std::wstring> items;
};

struct ReleaseNotes {
  std::vector<ReleaseNote> notes;  // document order
};

// Why a parse failed.
enum class ManifestFault {
  kNone,
  kXmlUnavailable,  // the XML layer's document could not be created
  kNotLoaded,       // the file is missing or not well-formed
  kWrongRoot,       // no element root, or its name is not "update" (any case)
  kNoInstall,       // a required element is missing
  kNoCab,
  kNoPatch,
  kNoReleaseNotes,
  kTextTooLong,  // a text does not fit its field: rejected, never cut short
  kOutOfMemory,
};

struct ManifestParse {
  int result;           // 0 success, 1 failure
  ManifestFault fault;  // why it failed; kNone on success
};

// Reads the manifest at `manifestPath` into the records, which the caller has emptied.
// `languageCode` ("chs"/"cht", or null for no notes) selects the release notes; a non-empty
// `currentVersion` keeps only packages and descriptions newer than it. On failure the records
// hold what was read before the failing step.
ManifestParse ParseManifest(const wchar_t* languageCode, InstallInfo& install, ReleaseNotes& notes,
                            const std::wstring& currentVersion, const std::wstring& manifestPath,
                            PackageInfo& package, FileList& files);
