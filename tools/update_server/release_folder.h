// The release folder the update server serves: its files, and the settings of the service answer.
//
// The settings live in "service.conf" at the top of the folder (the publisher writes it), lines
// of key=value, "#" for comments:
//
//   root=win-client-update       root element of the answer (default win-client-update)
//   ver=2.1.2                    text of "ver"; no "ver" element when the key is absent
//   download-url={server}/       text of "download-url"; no element when the key is absent
//
// "{server}" in a value becomes the server's own address, http://ADDRESS:PORT, so a release
// folder works on whatever port the server was given. The settings are read at every request.
#pragma once

#include <map>
#include <string>

namespace update_server {

constexpr const char* kSettingsName = "service.conf";

struct AnswerSettings {
  std::map<std::string, std::string> values;
};

// Reads `file` (missing file: no values); later keys win.
AnswerSettings ReadAnswerSettings(const std::string& file);

// The XML answer for `settings`, with "{server}" replaced by `serverUrl`.
std::string ComposeAnswer(const AnswerSettings& settings, const std::string& serverUrl);

// The file below `root` that request path `path` names, or empty when the path leaves the
// folder (a ".." level, a backslash, a NUL), names no regular file, or resolves (through a link)
// outside the folder.
std::string ResolveFile(const std::string& root, const std::string& path);

}  // namespace update_server
