/*
 * Publishes a release into a folder. It chooses which client files go out as patches and under
 * which group version, composes the manifest XML, and places the patch files, package, manifests,
 * signatures, file list, nginx configurations and service.conf. WritePublication works in a fixed
 * order. It copies patch files and the package, renaming a patch on a name clash, then hashes the
 * placed copies when signing, then composes and signs the manifest from the filled fields, and
 * writes the text outputs last. Every file is written under a ".partial" name and renamed into
 * place.
 */
#include "tools/publisher/publication.h"

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tools/publisher/nginx_config.h"
#include "updater/base/file_helpers.h"
#include "updater/framework/text_encoding.h"
#include "updater/manifest/md5_checksum.h"
#include "updater/manifest/versions.h"

namespace publisher {

namespace {

std::string Utf8(const std::wstring& text) { return framework::ToMultiByte(text, CP_UTF8); }

// The conversion to UTF-8 comes first; multi-byte sequences pass untouched, since none of their
// bytes equals these ASCII characters. The apostrophe is left as it is; every attribute written
// here is double-quoted.
std::string Escaped(const std::wstring& text) {
  std::string out;
  for (char c : Utf8(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::wstring WindowsPath(const std::wstring& folder, const std::wstring& relative) {
  // Slashes anywhere, in the folder too, become backslashes; for example "D:\rel" with
  // "patch/bin/a.dll" gives "D:\rel\patch\bin\a.dll".
  std::wstring path = folder + L"\\" + relative;
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  return path;
}

bool PrepareFolderOf(const std::wstring& path) {
  std::wstring folder, name;
  SplitPath(path, folder, name);
  // A bare name with no folder part needs nothing created.
  return folder.empty() || DirectoryExists(folder) || CreateDirectoryTree(folder);
}

// Into place under a temporary name first, so nobody ever reads half of it.
bool PlaceBytes(const std::wstring& path, const std::string& bytes) {
  if (!PrepareFolderOf(path)) return false;
  // server.conf answers 404 for this suffix, so a half-written file is never served.
  const std::wstring partial = path + L".partial";
  {
    std::ofstream out(partial.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream closes at the end of this block, before the rename; a failed write makes flush
    // fail. Returning false leaves the ".partial" file behind.
    if (!out.flush()) return false;
  }
  // MOVEFILE_REPLACE_EXISTING lets a later publication overwrite win-client-update.xml and the
  // other shared names.
  return MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool PlaceCopy(const std::wstring& source, const std::wstring& path) {
  if (!PrepareFolderOf(path)) return false;
  const std::wstring partial = path + L".partial";
  // FALSE lets the copy overwrite a ".partial" file left by an earlier run.
  return CopyFileW(source.c_str(), partial.c_str(), FALSE) &&
         MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// True when `path` is missing (`present` false) or holds exactly the bytes with `md5`.
bool FreeOrSame(const std::wstring& path, const std::wstring& md5, bool* present) {
  *present = FileExists(path);
  std::wstring digest;
  return !*present || (CMD5Checksum::DigestFile(path, digest) && digest == md5);
}

void AppendFileElement(std::ostringstream& out, const char* element, const PatchFile& patch,
                       const char* indent) {
  // The sha256 attribute appears only once WritePublication has set it, that is, with a signing
  // key.
  out << indent << "<" << element << " size=\"" << patch.file.size << "\" modify=\""
      << Escaped(patch.file.modify) << "\" ver=\"" << Escaped(patch.file.version) << "\" hash=\""
      << Escaped(patch.file.md5) << "\"";
  if (!patch.sha256.empty()) out << " sha256=\"" << Escaped(patch.sha256) << "\"";
  out << ">" << Escaped(patch.serverName) << "</" << element << ">\r\n";
}

struct NginxFiles {
  std::wstring folder;
  std::string http;
  std::string server;
};

// The configuration that answers the release to every client and, staged, the one that answers
// it to a share of them.
std::vector<NginxFiles> ComposeNginxFiles(const Publication& p) {
  // The previous release's answer keeps this release's downloadUrl and changes only the version.
  const NginxRelease release{Utf8(p.version), Utf8(p.downloadUrl)};
  // One unstaged rollout (empty share) is always there, so the configuration that answers every
  // client is always written; the staged one is added beside it.
  std::vector<NginxRollout> rollouts(1);
  if (!p.stageShare.empty()) {
    NginxRollout staged;
    staged.share = Utf8(p.stageShare);
    staged.previous = {Utf8(p.previousVersion), Utf8(p.downloadUrl)};
    rollouts.push_back(staged);
  }
  std::vector<NginxFiles> files;
  for (const NginxRollout& rollout : rollouts)
    files.push_back(
        {L"nginx/" + framework::FromMultiByte(NginxFolderName(release, rollout), CP_UTF8),
         ComposeNginxHttp(release, rollout), ComposeNginxServer(release, Utf8(p.nginxRoot))});
  return files;
}

}  // namespace

// Needs `earlier` sorted oldest first, since the indexes stand for age. For example, with earlier
// [1.0, 1.1, 1.2], a file that differs only from 1.0 and 1.1 gets lastDiffering 1 and group "1.2".
// A file that differs from 1.2 gets the current version. An unchanged main program gets group
// "1.0".
std::vector<PatchFile> ChoosePatchFiles(const Release& current, const std::vector<Release>& earlier,
                                        const std::wstring& mainProgram) {
  std::vector<PatchFile> chosen;
  for (const ReleaseFile& file : current.files) {
    PatchFile patch;
    patch.file = file;
    patch.serverName = file.name;
    // The comparison is ordinal and ignores case (TRUE).
    patch.main =
        CompareStringOrdinal(file.name.c_str(), -1, mainProgram.c_str(), -1, TRUE) == CSTR_EQUAL;
    // The newest earlier release that lacks this content; the group is the release after it.
    int lastDiffering = -1;
    for (size_t i = 0; i < earlier.size(); ++i) {
      const ReleaseFile* before = earlier[i].Find(file.name);
      if (!before || before->md5 != file.md5 || before->size != file.size)
        lastDiffering = static_cast<int>(i);
    }
    // A file is skipped only when every earlier release holds identical content; with no earlier
    // releases every file is kept, grouped under the current version.
    if (lastDiffering < 0 && !patch.main && !earlier.empty()) continue;
    patch.groupVersion = lastDiffering + 1 < static_cast<int>(earlier.size())
                             ? earlier[static_cast<size_t>(lastDiffering + 1)].version
                             : current.version;
    chosen.push_back(patch);
  }
  return chosen;
}

std::string ComposeManifest(const Publication& p) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<update>\r\n";
  out << "  <install>\r\n    <version>" << Escaped(p.version) << "</version>\r\n    <mode>"
      << Escaped(p.mode) << "</mode>\r\n    <patch-start-ver>" << Escaped(p.patchStartVersion)
      << "</patch-start-ver>\r\n  </install>\r\n";
  out << "  <cab>\r\n";
  if (!p.packageName.empty()) {
    // With no package the cab element is written empty.
    out << "    <name>" << Escaped(p.packageName) << "</name>\r\n    <size>" << p.packageSize
        << "</size>\r\n    <release-time>" << Escaped(p.releaseTime)
        << "</release-time>\r\n    <hash>" << Escaped(p.packageMd5) << "</hash>\r\n";
    if (!p.packageSha256.empty())
      out << "    <sha256>" << Escaped(p.packageSha256) << "</sha256>\r\n";
  }
  out << "  </cab>\r\n  <patch>\r\n";
  // The main entries come first, outside any package group.
  for (const PatchFile& patch : p.patchFiles)
    if (patch.main) AppendFileElement(out, "main", patch, "    ");
  // Groups in ascending version order, so the manifest reads like the release history.
  std::vector<std::wstring> groups;
  for (const PatchFile& patch : p.patchFiles) {
    if (patch.main) continue;
    bool known = false;
    // Collects distinct group versions in first-seen order; stable_sort then keeps that order
    // among versions that compare equal.
    for (const std::wstring& g : groups) known |= g == patch.groupVersion;
    if (!known) groups.push_back(patch.groupVersion);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareVersions(a, b) < 0;
  });
  for (const std::wstring& group : groups) {
    out << "    <package ver=\"" << Escaped(group) << "\">\r\n";
    // Each group scans all patch files, so files keep their patchFiles order within a group.
    for (const PatchFile& patch : p.patchFiles)
      if (!patch.main && patch.groupVersion == group)
        AppendFileElement(out, "file", patch, "      ");
    out << "    </package>\r\n";
  }
  out << "  </patch>\r\n  <release-notes>\r\n";
  // The release-notes element is written even with no notes.
  if (!p.notes.empty()) {
    out << "    <description ver=\"" << Escaped(p.version) << "\">\r\n";
    for (const NotesText& notes : p.notes) {
      out << "      <i18n lang=\"" << Escaped(notes.language) << "\">\r\n";
      for (const std::wstring& item : notes.items)
        out << "        <item>" << Escaped(item) << "</item>\r\n";
      out << "      </i18n>\r\n";
    }
    out << "    </description>\r\n";
  }
  out << "  </release-notes>\r\n</update>\r\n";
  return out.str();
}

bool WritePublication(const std::wstring& folder, Publication& publication, const Release& current,
                      std::wstring* error) {
  for (PatchFile& patch : publication.patchFiles) {
    bool present = false;
    // Reset to the plain name on every call, so the choice below is made afresh from what the
    // folder holds.
    patch.serverName = patch.file.name;
    // A file already present with the same MD5 is reused as it is; on a clash the name gets a
    // suffix, for example "a.dll._1.2.3".
    if (!FreeOrSame(WindowsPath(folder, L"patch/" + patch.serverName), patch.file.md5, &present)) {
      // Another release in this folder serves different bytes under the name: this one gets a
      // suffix the updater cuts off again.
      patch.serverName = patch.file.name + L"._" + publication.version;
      if (!FreeOrSame(WindowsPath(folder, L"patch/" + patch.serverName), patch.file.md5,
                      &present)) {
        *error = L"patch/" + patch.serverName + L" already holds other content";
        return false;
      }
    }
    // A copy is made only when nothing is present; matching bytes are shared with the releases
    // already there.
    if (!present &&
        !PlaceCopy(patch.file.sourcePath, WindowsPath(folder, L"patch/" + patch.serverName))) {
      *error = L"cannot write patch/" + patch.serverName;
      return false;
    }
  }
  if (!publication.packagePath.empty()) {
    bool present = false;
    const std::wstring target = WindowsPath(folder, publication.packageName);
    // The package has no fallback name, so a clash ends the publication.
    if (!FreeOrSame(target, publication.packageMd5, &present)) {
      *error = publication.packageName + L" already holds another package";
      return false;
    }
    if (!present && !PlaceCopy(publication.packagePath, target)) {
      *error = L"cannot write " + publication.packageName;
      return false;
    }
  }
  if (publication.signingKey) {
    // The digests are taken from the published copies: they are what clients fetch.
    for (PatchFile& patch : publication.patchFiles) {
      if (!Sha256OfPublishedFile(WindowsPath(folder, L"patch/" + patch.serverName),
                                 &patch.sha256)) {
        *error = L"cannot read patch/" + patch.serverName;
        return false;
      }
    }
    if (!publication.packagePath.empty() &&
        !Sha256OfPublishedFile(WindowsPath(folder, publication.packageName),
                               &publication.packageSha256)) {
      *error = L"cannot read " + publication.packageName;
      return false;
    }
  }
  // The manifest is composed only here, after serverName and sha256 are final, since both go into
  // it.
  const std::string manifest = ComposeManifest(publication);
  std::string signature;
  // Both manifest names get the same bytes, so this one signature serves both.
  if (publication.signingKey && !publication.signingKey->Sign(manifest, &signature)) {
    *error = L"cannot sign the manifest";
    return false;
  }
  const std::string settings =
      "# The update service's answer for this release folder "
      "(tools/update_server reads it at every request).\n"
      "root=win-client-update\nver=" +
      Utf8(publication.version) + "\ndownload-url=" + Utf8(publication.downloadUrl) + "\n";
  struct Output {
    std::wstring name;
    const std::string* bytes;
  };
  const std::string fileList = ComposeFileList(current);
  // A signature goes into place before its manifest; a client that meets the new signature
  // beside the old manifest refuses that one check and takes the release at its next one.
  const std::vector<NginxFiles> nginx = ComposeNginxFiles(publication);
  // Outputs point at locals that live until the writing loop ends. The order is the file list,
  // then for each manifest name its signature before the manifest, then the nginx files, and
  // service.conf last.
  std::vector<Output> outputs = {{L"files-" + publication.version + L".txt", &fileList}};
  for (const std::wstring& name : {L"win-client-update-" + publication.version + L".xml",
                                   std::wstring(L"win-client-update.xml")}) {
    if (publication.signingKey) outputs.push_back({name + L".sig", &signature});
    outputs.push_back({name, &manifest});
  }
  for (const NginxFiles& files : nginx) {
    outputs.push_back({files.folder + L"/http.conf", &files.http});
    outputs.push_back({files.folder + L"/server.conf", &files.server});
  }
  outputs.push_back({L"service.conf", &settings});
  // The first failure stops the loop: files already placed stay, and later ones are not written.
  for (const Output& output : outputs) {
    if (!PlaceBytes(WindowsPath(folder, output.name), *output.bytes)) {
      *error = L"cannot write " + output.name;
      return false;
    }
  }
  return true;
}

}  // namespace publisher
