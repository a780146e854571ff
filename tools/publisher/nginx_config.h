// The whole update service of a release on a stock nginx: the service answer, the manifests, the
// package and the patch files, with nothing of the update server in between.
//
// Each configuration is a folder of two files below the release folder's "nginx/":
//
//   nginx/VERSION/http.conf            goes into nginx's http block: $velmora_answer, the service
//                                      answer of release VERSION
//   nginx/VERSION/server.conf          goes into the server block: the folder's files and
//                                      POST /client/dud/version/update answered with
//                                      $velmora_answer
//   nginx/VERSION-stage-SHARE/...      the same, but only SHARE percent of the clients (by their
//                                      address) get VERSION, the others the previous release
//
// A deployment includes both files through one link to one of these folders, so a release is
// switched (or rolled back) by changing that link and reloading nginx.
#pragma once

#include <string>

namespace publisher {

struct NginxRelease {
  std::string version;      // the answer's "ver"
  std::string downloadUrl;  // the answer's "download-url"; "{server}" is the address asked
};

struct NginxRollout {
  std::string share;      // percent of the clients that get the new release: "10", "12.5"
  NginxRelease previous;  // what the others get
  bool staged() const { return !share.empty(); }
};

// An empty text when `text` can stand in nginx's configuration (inside double quotes, where "$"
// cannot be escaped), else why not.
std::string NginxRefusal(const std::string& text);

// True for a share nginx's split_clients takes: more than 0 and less than 100, with at most two
// decimals.
bool IsRolloutShare(const std::string& share);

// The service answer, byte for byte what tools/update_server answers for the same settings.
std::string ComposeServiceAnswer(const NginxRelease& release, const std::string& serverUrl);

// http.conf and server.conf of a configuration. `root` is the release folder as nginx sees it.
std::string ComposeNginxHttp(const NginxRelease& release, const NginxRollout& rollout);
std::string ComposeNginxServer(const NginxRelease& release, const std::string& root);

// The folder below "nginx/" that holds the configuration.
std::string NginxFolderName(const NginxRelease& release, const NginxRollout& rollout);

}  // namespace publisher
