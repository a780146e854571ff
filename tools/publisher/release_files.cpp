/*
 * Builds the publisher's picture of a release, either by walking a client folder or by reading a
 * tab-separated file list, and writes that list back out. ScanFolder turns each file into a
 * ReleaseFile with a forward-slash name, size, MD5, UTC stamp and version, and stops at the first
 * refused name. ReadFileList fills the same structure from text and leaves modify and sourcePath
 * empty. ComposeFileList emits the line format ReadFileList parses. Find, RefusalOfName and
 * IsVersionText are the checks callers apply to names and versions.
 */
#include "tools/publisher/release_files.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <fstream>
#include <sstream>

#include "updater/base/file_helpers.h"
#include "updater/framework/text_encoding.h"
#include "updater/manifest/md5_checksum.h"
#include "updater/manifest/safe_name.h"
#include "updater/manifest/versions.h"

namespace publisher {

namespace {

// The manifest's name field holds 511 characters and a terminator.
constexpr size_t kMaxNameChars = 511;

// The size test runs first, so the ordinal comparison only sees equal lengths; TRUE makes
// CompareStringOrdinal ignore case, so "Bin/Core.DLL" matches "bin/core.dll".
bool EqualIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring StampOf(const FILETIME& time) {
  SYSTEMTIME utc = {};
  // A time that cannot be converted yields an empty stamp rather than failing the scan.
  if (!FileTimeToSystemTime(&time, &utc)) return std::wstring();
  wchar_t text[32];
  // Zero-padding gives fixed-width fields, so stamps with four-digit years compare in time order
  // as plain strings.
  swprintf(text, 32, L"%04u%02u%02u %02u:%02u:%02u", utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
           utc.wMinute, utc.wSecond);
  return text;
}

// Splits on every tab and keeps empty fields, so "a\t\tb" gives three parts with an empty middle
// one, and a line without a tab gives one part.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (;;) {
    size_t tab = line.find('\t', begin);
    parts.push_back(line.substr(begin, tab == std::string::npos ? std::string::npos : tab - begin));
    if (tab == std::string::npos) return parts;
    begin = tab + 1;
  }
}

// Accepts exactly 32 lowercase hex digits; any uppercase digit fails.
bool IsMd5Text(const std::wstring& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](wchar_t c) {
           return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
         });
}

}  // namespace

// Returns the first match in list order; the pointer stays valid only while `files` is not
// resized.
const ReleaseFile* Release::Find(const std::wstring& name) const {
  for (const ReleaseFile& file : files)
    if (EqualIgnoringCase(file.name, name)) return &file;
  return nullptr;
}

std::wstring RefusalOfName(const std::wstring& name) {
  // Checks run in order and only the first failure is reported, so a path leaving the folder is
  // refused for that even if it is also too long.
  if (!IsSafeRelativePath(name)) return L"it would leave the install folder or is no valid name";
  if (name.find(L"._") != std::wstring::npos)
    return L"\"._\" marks a server-side suffix; the updater would cut the name there";
  if (name.size() > kMaxNameChars) return L"it is longer than 511 characters";
  // Refusing everything at or below the space and at or above 0x7F also keeps tabs and line breaks
  // out of the file list format.
  for (wchar_t c : name) {
    if (c <= L' ' || c >= 0x7F || c == L'%' || c == L'#' || c == L'?')
      return L"only printable ASCII without blanks, %, # or ? goes into a download address";
  }
  return std::wstring();
}

// Results are appended to `release`; on failure, files accepted before the refused one stay in it.
bool ScanFolder(const std::wstring& folder, Release* release, std::wstring* error) {
  std::vector<std::wstring> paths;
  ListFilesRecursive(folder, paths);
  // Sorting makes the order of `files`, and of any list composed from it, independent of directory
  // enumeration order.
  std::sort(paths.begin(), paths.end());
  for (const std::wstring& path : paths) {
    ReleaseFile file;
    file.sourcePath = path;
    // Relies on each path starting with `folder` and one separator; the rest is the relative name.
    file.name = path.substr(folder.size() + 1);
    std::replace(file.name.begin(), file.name.end(), L'\\', L'/');
    const std::wstring refusal = RefusalOfName(file.name);
    if (!refusal.empty()) {
      *error = L"refused \"" + file.name + L"\": " + refusal;
      return false;
    }
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    // Both the attributes and the MD5 must be read; either failure reports the full source path.
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        !CMD5Checksum::DigestFile(path, file.md5)) {
      *error = L"cannot read " + path;
      return false;
    }
    // Joins the two 32-bit halves: high 1 and low 16 give 4294967312 bytes.
    file.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    file.modify = StampOf(data.ftLastWriteTime);
    file.version = GetFileVersionText(path);
    release->files.push_back(file);
  }
  return true;
}

// Appends parsed entries to `release` and stops at the first malformed line, keeping the entries
// already appended.
bool ReadFileList(const std::wstring& path, Release* release, std::wstring* error) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) {
    *error = L"cannot read " + path;
    return false;
  }
  int lineNumber = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNumber;
    // Strips a trailing carriage return so lists with CRLF endings parse like LF ones.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == '#') {
      const std::string marker = "# release ";
      // Only the first "# release " line counts, and only when the caller has not set a version;
      // every other comment line is skipped.
      if (line.compare(0, marker.size(), marker) == 0 && release->version.empty())
        release->version = framework::FromMultiByte(line.substr(marker.size()), CP_UTF8);
      continue;
    }
    std::vector<std::string> parts = SplitTabs(line);
    ReleaseFile file;
    if (parts.size() == 4) {
      file.name = framework::FromMultiByte(parts[0], CP_UTF8);
      // A size field that is not a decimal number parses as 0 rather than failing the line.
      file.size = std::strtoull(parts[1].c_str(), nullptr, 10);
      file.version = framework::FromMultiByte(parts[2], CP_UTF8);
      file.md5 = framework::FromMultiByte(parts[3], CP_UTF8);
    }
    // Three or five fields, an empty name or a malformed MD5 all report the 1-based line number;
    // an empty version field is allowed.
    if (parts.size() != 4 || file.name.empty() || !IsMd5Text(file.md5)) {
      *error = path + L": line " + std::to_wstring(lineNumber) +
               L" is not NAME<TAB>SIZE<TAB>VERSION<TAB>MD5";
      return false;
    }
    release->files.push_back(file);
  }
  return true;
}

// Writes the header line, then one LF-ended line per file in `files` order; modify and sourcePath
// are not written.
std::string ComposeFileList(const Release& release) {
  std::ostringstream out;
  out << "# release " << framework::ToMultiByte(release.version, CP_UTF8) << "\n";
  for (const ReleaseFile& file : release.files) {
    out << framework::ToMultiByte(file.name, CP_UTF8) << '\t' << file.size << '\t'
        << framework::ToMultiByte(file.version, CP_UTF8) << '\t'
        << framework::ToMultiByte(file.md5, CP_UTF8) << "\n";
  }
  return out.str();
}

// Accepts exactly three non-empty digit runs under 32 characters: "2.1.1" passes, while "2..1",
// ".2.1", "2.1." and "2.1" fail.
bool IsVersionText(const std::wstring& text) {
  int dots = 0;
  bool digit = false;
  for (wchar_t c : text) {
    if (c == L'.') {
      // A dot at the start or right after another dot has no digit before it.
      if (!digit) return false;
      ++dots;
      digit = false;
    } else if (c >= L'0' && c <= L'9') {
      digit = true;
    } else {
      return false;
    }
  }
  return dots == 2 && digit && text.size() < 32;
}

}  // namespace publisher
