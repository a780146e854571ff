// What one publication writes into a release folder, and the writing itself:
//
//   FOLDER/win-client-update-VERSION.xml   the manifest, under the name the service version selects
//   FOLDER/win-client-update.xml           the same manifest, for an answer without a version
//   FOLDER/win-client-update*.xml.sig      with a signing key: each manifest's detached signature
//   FOLDER/patch/NAME                      patch files (NAME._VERSION when another release in
//                                          the folder already holds a different NAME)
//   FOLDER/PACKAGE                         the full installer
//   FOLDER/files-VERSION.txt               the release's file list, for the next publication
//   FOLDER/service.conf                    the update service's answer (tools/update_server)
//   FOLDER/nginx/VERSION[-stage-SHARE]/    the same answer and the release's files on nginx
//                                          (nginx_config.h)
//
// Files already in the folder stay, so one folder can carry several releases and every manifest
// in it stays valid. Everything is written under a temporary name and renamed into place, the
// manifests after the files they name and service.conf last: a server that carries the folder
// while it is written never offers a release whose files are not there yet.
#pragma once

#include <string>
#include <vector>

#include "tools/publisher/release_files.h"
#include "tools/publisher/release_signing.h"

namespace publisher {

struct PatchFile {
  ReleaseFile file;
  bool main = false;          // the main program: a "main" element, installed last
  std::wstring groupVersion;  // the "package" group: the first release with this content
  std::wstring serverName;    // below patch/ on the server; set by WritePublication
  std::wstring sha256;        // of a signed release; set by WritePublication
};

struct NotesText {
  std::wstring language;  // "chs" or "cht"
  std::vector<std::wstring> items;
};

struct Publication {
  std::wstring version;
  std::wstring mode;  // "patch" or "cab"
  std::wstring patchStartVersion;
  std::wstring releaseTime;  // "YYYYMMDD HH:MM:SS"
  std::wstring packagePath;  // empty: no package
  std::wstring packageName;
  uint64_t packageSize = 0;
  std::wstring packageMd5;
  std::vector<PatchFile> patchFiles;
  std::vector<NotesText> notes;
  std::wstring downloadUrl;  // service.conf's download-url
  std::wstring nginxRoot;    // the release folder as nginx sees it
  std::wstring stageShare;   // percent of clients for a staged nginx configuration, or empty
  std::wstring previousVersion;  // what the other clients of a staged configuration get
  // With a key, every "main", "file" and "cab" entry gets its SHA-256 ("sha256"), and each
  // manifest a detached signature beside it.
  const SigningKey* signingKey = nullptr;
  std::wstring packageSha256;
};

// The patch files that take `earlier` releases (oldest first, all older than `current`) to
// `current`: every file that differs from, or is missing in, at least one of them, grouped under
// the version of the first release from which on it has its current content; a client of an
// earlier release then takes exactly the groups newer than its own version. The main program is
// listed as the "main" element whenever it is in the release.
std::vector<PatchFile> ChoosePatchFiles(const Release& current, const std::vector<Release>& earlier,
                                        const std::wstring& mainProgram);

// The manifest as UTF-8 XML.
std::string ComposeManifest(const Publication& publication);

// Writes the publication and `current`'s file list into `folder`. False, with `error`, when a
// file cannot be written or a name collides beyond repair.
bool WritePublication(const std::wstring& folder, Publication& publication, const Release& current,
                      std::wstring* error);

}  // namespace publisher
