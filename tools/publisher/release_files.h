// The contents of one client release as the publisher compares them: every file with its size,
// version, MD5 and modification stamp. A release comes from a client folder, or from the file
// list a former publication left in the release folder:
//
//   # release 2.1.1
//   Velmora.exe<TAB>81920<TAB>2.1.1<TAB>0cc175b9c0f1b6a831c399e269772661
//   bin/core.dll<TAB>4096<TAB><TAB>92eb5ffee6ae2fec3ad71c777531578f
//
// (UTF-8; name, size in bytes, file version or empty, MD5.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace publisher {

struct ReleaseFile {
  std::wstring name;  // below the client folder, "/" between levels
  uint64_t size = 0;
  std::wstring version;  // "%d.%d.%d", empty without a version resource
  std::wstring md5;
  std::wstring modify;      // last write time, "YYYYMMDD HH:MM:SS" UTC; empty from a list
  std::wstring sourcePath;  // where to copy it from; empty from a list
};

struct Release {
  std::wstring version;
  std::vector<ReleaseFile> files;

  // The file whose name equals `name` ignoring letter case (the install folder's file system
  // does), or null.
  const ReleaseFile* Find(const std::wstring& name) const;
};

// Why a name cannot be published, or empty when it can: it must be a safe relative path that
// stays below the install folder, hold no "._" (the updater cuts a name there), fit the
// manifest's 511 characters and be printable ASCII without blanks, "%", "#" or "?" (it becomes
// part of a URL as it stands).
std::wstring RefusalOfName(const std::wstring& name);

// Every file below `folder`. False, with `error`, when a name is refused or a file cannot be read.
bool ScanFolder(const std::wstring& folder, Release* release, std::wstring* error);

// A file list as above; its "# release" line gives the version unless `release` has one.
bool ReadFileList(const std::wstring& path, Release* release, std::wstring* error);
std::string ComposeFileList(const Release& release);

// "%d.%d.%d" with decimal numbers only.
bool IsVersionText(const std::wstring& text);

}  // namespace publisher
