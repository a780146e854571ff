// Release publisher: turns a new client folder into a release folder the updater consumes.
//
//   publisher --client FOLDER --out FOLDER [--version X.Y.Z] [--main-program NAME]
//             [--from [VERSION=]FOLDER_OR_LIST]... [--package FILE] [--mode patch|cab]
//             [--notes LANG=FILE]... [--release-time "YYYYMMDD HH:MM:SS"] [--download-url URL]
//             [--nginx-root PATH] [--stage SHARE] [--sign-key FILE]
//
// --version defaults to the file version of the main program (--main-program, default
// Velmora.exe) in the client folder; an earlier release's version likewise, or from the
// "# release" line of a file list. The mode is "patch" when earlier releases are given, "cab"
// otherwise; the patch start version is the oldest earlier release. Release notes are UTF-8
// files with one item per line, for "chs" and "cht". --download-url is what the service answer
// gives as the files' base address (default "{server}/": the update server's own address).
// Beside the release goes its nginx configuration (nginx_config.h); --nginx-root is the folder as
// nginx sees it (default: the --out folder, as a Unix path when running under Wine). --stage
// SHARE adds a configuration that answers the new release to SHARE percent of the clients and
// the newest earlier release (whose manifest the folder must hold) to the others.
// --sign-key (a PEM EC private key on P-256) signs the release: each manifest gets a detached
// signature beside it (NAME.xml.sig) and every file entry its SHA-256, as updaters built with
// VELMORA_RELEASE_PUBLIC_KEYS demand; "publisher --public-key FILE" prints that setting's value
// for the key.
//
// Exit status: 0 published; 1 a file could not be read or written; 2 a wrong command line or a
// refused name (nothing is written then).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "tools/publisher/nginx_config.h"
#include "tools/publisher/publication.h"
#include "tools/publisher/release_files.h"
#include "updater/base/file_helpers.h"
#include "updater/framework/text_encoding.h"
#include "updater/manifest/md5_checksum.h"
#include "updater/manifest/versions.h"

namespace {

struct EarlierSource {
  std::wstring version;
  std::wstring path;
};

struct Options {
  std::wstring client;
  std::wstring out;
  std::wstring version;
  std::wstring mainProgram = L"Velmora.exe";
  std::vector<EarlierSource> earlier;
  std::wstring package;
  std::wstring mode;
  std::vector<std::pair<std::wstring, std::wstring>> notes;
  std::wstring releaseTime;
  std::wstring downloadUrl = L"{server}/";
  std::wstring nginxRoot;
  std::wstring stageShare;
  std::wstring signKey;
};

void Report(const std::wstring& text) {
  std::fputs(framework::ToMultiByte(L"publisher: " + text + L"\n", CP_UTF8).c_str(), stderr);
}

std::wstring WithoutTrailingSeparators(std::wstring path) {
  while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

bool ParseOptions(int argc, wchar_t** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring a = argv[i];
    if (i + 1 >= argc) return false;
    const std::wstring v = argv[++i];
    if (a == L"--client") {
      o->client = WithoutTrailingSeparators(v);
    } else if (a == L"--out") {
      o->out = WithoutTrailingSeparators(v);
    } else if (a == L"--version") {
      o->version = v;
    } else if (a == L"--main-program") {
      o->mainProgram = v;
    } else if (a == L"--from") {
      // "VERSION=PATH", unless what precedes "=" is no version (a path may hold "=").
      size_t equals = v.find(L'=');
      EarlierSource source{L"", v};
      if (equals != std::wstring::npos && publisher::IsVersionText(v.substr(0, equals)))
        source = {v.substr(0, equals), v.substr(equals + 1)};
      source.path = WithoutTrailingSeparators(source.path);
      o->earlier.push_back(source);
    } else if (a == L"--package") {
      o->package = v;
    } else if (a == L"--mode") {
      o->mode = v;
    } else if (a == L"--notes") {
      size_t equals = v.find(L'=');
      if (equals == std::wstring::npos) return false;
      o->notes.emplace_back(v.substr(0, equals), v.substr(equals + 1));
    } else if (a == L"--release-time") {
      o->releaseTime = v;
    } else if (a == L"--download-url") {
      o->downloadUrl = v;
    } else if (a == L"--nginx-root") {
      o->nginxRoot = v;
    } else if (a == L"--stage") {
      o->stageShare = v;
    } else if (a == L"--sign-key") {
      o->signKey = v;
    } else {
      return false;
    }
  }
  return !o->client.empty() && !o->out.empty() &&
         (o->mode.empty() || o->mode == L"patch" || o->mode == L"cab");
}

// A client folder, or a file list of a former publication.
bool LoadRelease(const std::wstring& path, const std::wstring& mainProgram,
                 publisher::Release* release, std::wstring* error) {
  if (DirectoryExists(path)) {
    if (!publisher::ScanFolder(path, release, error)) return false;
    if (release->version.empty()) release->version = GetFileVersionText(path + L"\\" + mainProgram);
  } else if (!publisher::ReadFileList(path, release, error)) {
    return false;
  }
  if (!publisher::IsVersionText(release->version)) {
    *error = L"no version for " + path + L" (give VERSION=" + path + L", or --version)";
    return false;
  }
  return true;
}

bool ReadNotes(const std::wstring& path, std::vector<std::wstring>* items) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    if (items->empty() && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) items->push_back(framework::FromMultiByte(line, CP_UTF8));
  }
  return true;
}

// The folder as nginx on this host sees it: under Wine the Unix path behind the drive letter;
// on Windows the path with forward slashes, as nginx for Windows takes it.
std::wstring NginxRootOf(const std::wstring& folder) {
  wchar_t full[MAX_PATH * 4] = {};
  DWORD n = GetFullPathNameW(folder.c_str(), MAX_PATH * 4, full, nullptr);
  std::wstring path = n > 0 && n < MAX_PATH * 4 ? std::wstring(full, n) : folder;
  using UnixNameFn = char*(CDECL*)(const wchar_t*);
  if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    auto unixName = reinterpret_cast<UnixNameFn>(GetProcAddress(kernel, "wine_get_unix_file_name"));
    if (char* name = unixName ? unixName(path.c_str()) : nullptr) {
      std::wstring unixPath = framework::FromMultiByte(name, CP_UTF8);
      HeapFree(GetProcessHeap(), 0, name);
      return unixPath;
    }
  }
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return path;
}

std::wstring Now() {
  SYSTEMTIME local = {};
  GetLocalTime(&local);
  wchar_t text[32];
  swprintf(text, 32, L"%04u%02u%02u %02u:%02u:%02u", local.wYear, local.wMonth, local.wDay,
           local.wHour, local.wMinute, local.wSecond);
  return text;
}

int Publish(const Options& options) {
  std::wstring error;
  publisher::Release current;
  current.version = options.version;
  if (!LoadRelease(options.client, options.mainProgram, &current, &error)) {
    Report(error);
    return 2;
  }
  std::vector<publisher::Release> earlier;
  for (const EarlierSource& source : options.earlier) {
    publisher::Release release;
    release.version = source.version;
    if (!LoadRelease(source.path, options.mainProgram, &release, &error)) {
      Report(error);
      return 2;
    }
    if (CompareVersions(release.version, current.version) >= 0) {
      Report(L"earlier release " + release.version + L" is not older than " + current.version);
      return 2;
    }
    earlier.push_back(release);
  }
  std::stable_sort(earlier.begin(), earlier.end(),
                   [](const publisher::Release& a, const publisher::Release& b) {
                     return CompareVersions(a.version, b.version) < 0;
                   });

  publisher::SigningKey signingKey;
  if (!options.signKey.empty() && !signingKey.Load(options.signKey, &error)) {
    Report(error);
    return 2;
  }
  publisher::Publication publication;
  publication.version = current.version;
  if (!options.signKey.empty()) publication.signingKey = &signingKey;
  publication.mode = !options.mode.empty() ? options.mode : earlier.empty() ? L"cab" : L"patch";
  if (publication.mode == L"patch" && earlier.empty()) {
    Report(L"patch mode needs at least one earlier release (--from)");
    return 2;
  }
  publication.patchStartVersion = earlier.empty() ? L"" : earlier.front().version;
  publication.releaseTime = options.releaseTime.empty() ? Now() : options.releaseTime;
  publication.downloadUrl = options.downloadUrl;
  publication.nginxRoot = options.nginxRoot.empty() ? NginxRootOf(options.out) : options.nginxRoot;
  for (const std::wstring* text :
       {&publication.version, &publication.downloadUrl, &publication.nginxRoot}) {
    const std::string refusal = publisher::NginxRefusal(framework::ToMultiByte(*text, CP_UTF8));
    if (!refusal.empty()) {
      Report(L"refused \"" + *text + L"\": " + framework::FromMultiByte(refusal, CP_UTF8));
      return 2;
    }
  }
  if (!options.stageShare.empty()) {
    if (!publisher::IsRolloutShare(framework::ToMultiByte(options.stageShare, CP_UTF8))) {
      Report(L"--stage takes a percentage above 0 and below 100, e.g. 10 or 12.5");
      return 2;
    }
    // The others keep the newest earlier release, whose manifest must be here to answer them.
    if (earlier.empty() ||
        !FileExists(options.out + L"\\win-client-update-" + earlier.back().version + L".xml")) {
      Report(L"--stage needs an earlier release (--from) whose manifest is in " + options.out);
      return 2;
    }
    publication.stageShare = options.stageShare;
    publication.previousVersion = earlier.back().version;
  }
  publication.patchFiles = publisher::ChoosePatchFiles(current, earlier, options.mainProgram);
  if (!options.package.empty()) {
    std::wstring folder;
    SplitPath(options.package, folder, publication.packageName);
    if (publication.packageName.empty()) publication.packageName = options.package;
    const std::wstring refusal = publisher::RefusalOfName(publication.packageName);
    if (!refusal.empty() || publication.packageName.size() > 63) {
      Report(L"refused package name \"" + publication.packageName + L"\": " +
             (refusal.empty() ? L"it is longer than 63 characters" : refusal));
      return 2;
    }
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(options.package.c_str(), GetFileExInfoStandard, &data) ||
        !CMD5Checksum::DigestFile(options.package, publication.packageMd5)) {
      Report(L"cannot read " + options.package);
      return 1;
    }
    publication.packagePath = options.package;
    publication.packageSize = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  } else if (publication.mode == L"cab") {
    Report(L"cab mode needs the full package (--package)");
    return 2;
  }
  for (const auto& notes : options.notes) {
    if (notes.first != L"chs" && notes.first != L"cht") {
      Report(L"release notes are for chs or cht, not " + notes.first);
      return 2;
    }
    publisher::NotesText text;
    text.language = notes.first;
    if (!ReadNotes(notes.second, &text.items)) {
      Report(L"cannot read " + notes.second);
      return 1;
    }
    publication.notes.push_back(text);
  }
  if ((!DirectoryExists(options.out) && !CreateDirectoryTree(options.out)) ||
      !publisher::WritePublication(options.out, publication, current, &error)) {
    Report(error.empty() ? L"cannot create " + options.out : error);
    return 1;
  }
  std::printf("published %s (%s%s): %d patch files, package %s\n",
              framework::ToMultiByte(publication.version, CP_UTF8).c_str(),
              framework::ToMultiByte(publication.mode, CP_UTF8).c_str(),
              publication.signingKey ? ", signed" : "", static_cast<int>(publication.patchFiles.size()),
              publication.packageName.empty()
                  ? "none"
                  : framework::ToMultiByte(publication.packageName, CP_UTF8).c_str());
  return 0;
}

}  // namespace

// The build setting's value for a signing key.
int PrintPublicKey(const std::wstring& path) {
  publisher::SigningKey key;
  std::wstring error;
  if (!key.Load(path, &error)) {
    Report(error);
    return 2;
  }
  std::printf("%s\n", key.PublicKeyText().c_str());
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--public-key") return PrintPublicKey(argv[2]);
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fputs(
        "usage: publisher --client FOLDER --out FOLDER [--version X.Y.Z] [--main-program NAME]\n"
        "                 [--from [VERSION=]FOLDER_OR_LIST]... [--package FILE] "
        "[--mode patch|cab]\n"
        "                 [--notes chs|cht=FILE]... [--release-time \"YYYYMMDD HH:MM:SS\"] "
        "[--download-url URL]\n"
        "                 [--nginx-root PATH] [--stage SHARE] [--sign-key FILE]\n"
        "       publisher --public-key FILE\n",
        stderr);
    return 2;
  }
  return Publish(options);
}
