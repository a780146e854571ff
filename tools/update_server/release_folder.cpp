/*
 * Reads key=value answer settings, composes the XML update answer from them, and maps request
 * paths to regular files under a root. ComposeAnswer takes each value from ReadAnswerSettings,
 * replaces "{server}" with the server URL and escapes it before placing it in the XML. ResolveFile
 * rejects suspicious paths by text, then resolves symlinks and demands the result lie strictly
 * inside the resolved root.
 */
#include "tools/update_server/release_folder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "tools/common/xml_text.h"

namespace update_server {

namespace {

std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::string ReplaceServer(std::string value, const std::string& serverUrl) {
  const std::string marker = "{server}";
  for (size_t at = value.find(marker); at != std::string::npos;
       at = value.find(marker, at + serverUrl.size()))
    value.replace(at, marker.size(), serverUrl);
  return value;
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

// An unreadable file gives empty settings; lines without '=' are skipped, and a later duplicate
// key overwrites an earlier one.
AnswerSettings ReadAnswerSettings(const std::string& file) {
  AnswerSettings settings;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    line = Trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    settings.values[Trimmed(line.substr(0, equals))] = Trimmed(line.substr(equals + 1));
  }
  return settings;
}

std::string ComposeAnswer(const AnswerSettings& settings, const std::string& serverUrl) {
  auto value = [&](const char* key, std::string* out) {
    auto it = settings.values.find(key);
    if (it == settings.values.end()) return false;
    *out = tools::EscapedXml(ReplaceServer(it->second, serverUrl));
    return true;
  };
  // The root element defaults unless a "root" value is set; ver and download-url appear only when
  // present.
  std::string root = "win-client-update", text;
  value("root", &root);
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<" + root + ">\r\n";
  if (value("ver", &text)) xml += "  <ver>" + text + "</ver>\r\n";
  if (value("download-url", &text)) xml += "  <download-url>" + text + "</download-url>\r\n";
  xml += "</" + root + ">\r\n";
  return xml;
}

std::string ResolveFile(const std::string& root, const std::string& path) {
  // The path must be absolute and hold no backslash or NUL.
  if (path.empty() || path[0] != '/' || path.find('\\') != std::string::npos ||
      path.find('\0') != std::string::npos)
    return std::string();
  // Each '/'-separated segment is compared with "..", including the last, so "/a/../b" and "/a/.."
  // both fail.
  for (size_t begin = 1; begin <= path.size();) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (path.compare(begin, end - begin, "..") == 0) return std::string();
    begin = end + 1;
  }
  // realpath fails for a missing file, giving empty. The root itself fails the size test, and
  // "/srv/rootx/f" fails against root "/srv/root" because the next character is not '/'.
  const std::string realRoot = RealPath(root);
  const std::string real = RealPath(root + path);
  if (realRoot.empty() || real.size() <= realRoot.size() + 1 ||
      real.compare(0, realRoot.size(), realRoot) != 0 || real[realRoot.size()] != '/')
    return std::string();
  struct stat info {};
  // Only regular files pass; the resolved path is returned, not the requested one.
  if (stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::string();
  return real;
}

}  // namespace update_server
