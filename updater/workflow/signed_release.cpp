// Signed releases: with release keys configured, the manifest counts only with a valid detached
// signature fetched from beside it, every file it names must carry its SHA-256, and every file is
// checked against that value where the worker checks its MD5 and again right before it is moved
// into place or, for the full package, started.
#include "updater/base/file_helpers.h"
#include "updater/manifest/sha256_digest.h"
#include "updater/manifest/versions.h"
#include "updater/workflow/signed_file_list.h"
#include "updater/workflow/text_fields.h"
#include "updater/workflow/update_cycle.h"

std::wstring CUpdateCycle::SignatureName() const { return ManifestName() + L".sig"; }

bool CUpdateCycle::IsSignatureJob(const DownloadJob& job) const {
  return m_releaseKeys.required && FieldText(job.fileName) == SignatureName();
}

// The manifest's own channel carries the manifest and then its signature; a failure of either
// takes the manifest's path and retries.
void CUpdateCycle::OnManifestJobCompleted(const DownloadJob& job) {
  if (m_releaseKeys.required && !IsSignatureJob(job)) {
    FetchSignature();
    return;
  }
  OnManifestCompleted(job);
}

void CUpdateCycle::OnManifestJobFailed(const DownloadJob& job) {
  // Without its signature the manifest that did arrive is of no use.
  if (IsSignatureJob(job)) DeleteFileW((m_updateFolder + L"/" + ManifestName()).c_str());
  OnManifestFailed(job);
}

// Fetched like the manifest (forced, into the update folder) once the manifest has arrived, so
// its failures take the manifest's own path and retries.
void CUpdateCycle::FetchSignature() {
  DownloadJob job = {};
  job.force = 1;
  const std::wstring name = SignatureName();
  CopyField(job.url, m_baseUrl + name);
  CopyField(job.key, name);
  CopyField(job.fileName, name);
  CopyField(job.destination, m_updateFolder);
  m_transport.FetchManifest(job);
}

bool CUpdateCycle::SignedManifestValid(const std::wstring& manifestPath) const {
  return ManifestSignatureValid(manifestPath, m_updateFolder + L"/" + SignatureName(),
                                m_releaseKeys);
}

// A signed release vouches for a file only through its SHA-256; an entry without one could be
// anything that matches its MD5.
bool CUpdateCycle::EveryFileHasSha256() const {
  for (const FileEntry& entry : m_files.entries)
    if (!IsSha256Text(entry.sha256)) return false;
  return m_package.name[0] == L'\0' || IsSha256Text(m_package.sha256);
}

// The verified manifest stays in the update folder while an update waits there, for a later
// configure start; the downloaded names go in every case. A manifest that brings nothing to
// install leaves the one an earlier, still pending update kept.
void CUpdateCycle::KeepSignedManifest(const std::wstring& manifestPath, bool keep) {
  const std::wstring signature = m_updateFolder + L"/" + SignatureName();
  if (keep) {
    // A pair that could not be kept whole fails its own check later, so nothing is applied
    // from it.
    MoveFileExW(manifestPath.c_str(), (m_updateFolder + L"/" + kKeptManifestName).c_str(),
                MOVEFILE_REPLACE_EXISTING);
    MoveFileExW(signature.c_str(), (m_updateFolder + L"/" + kKeptSignatureName).c_str(),
                MOVEFILE_REPLACE_EXISTING);
  }
  DeleteFileW(manifestPath.c_str());
  DeleteFileW(signature.c_str());
}

// A correctly signed but older manifest (an old release replayed) must not take the client back:
// a "main" entry would otherwise count as changed and be installed.
bool CUpdateCycle::ManifestOlderThan(const std::wstring& installed) const {
  return m_releaseKeys.required && !installed.empty() &&
         CompareVersions(m_install.version, installed) == -1;
}

std::wstring CUpdateCycle::InstallSource(const DownloadItem& item) const {
  const std::wstring folder = item.kind == kItemPackage ? GetTemporaryFolder() : m_updateFolder;
  return JoinPath(folder, FieldText(item.entry.target));
}

bool CUpdateCycle::StillAsSigned(const DownloadItem& item, const std::wstring& path) const {
  if (!m_releaseKeys.required) return true;
  std::wstring digest;
  return Sha256OfFile(path, digest) && digest == FieldText(item.entry.sha256);
}

// Before anything is moved or started: every file that waits for the install still holds what
// the signed manifest gave. A changed file is dropped and counts as a failed download.
bool CUpdateCycle::EveryWaitingFileAsSigned() {
  if (!m_releaseKeys.required) return true;
  bool all = true;
  for (auto& [name, item] : m_items) {
    if (item->status != ItemDownloaded && item->status != ItemInstallFailed) continue;
    const std::wstring source = InstallSource(*item);
    if (StillAsSigned(*item, source)) continue;
    DeleteFileW(source.c_str());
    item->status = ItemDownloadFailed;
    all = false;
  }
  return all;
}

// Shown as a download that failed: the files are fetched again when the user retries.
void CUpdateCycle::RefuseChangedFiles() {
  m_view.EnableCancelButton(true);
  m_state = DownloadFailed;
  std::wstring failed;
  CollectFailedItems(m_items, failed);
  if (BackgroundAndHidden())
    m_host.EndProgram();
  else
    ReportFailedDownloads(failed);
}

// The installer is started while a handle that keeps everybody else from writing or replacing it
// is open, and that handle is what was checked: nothing can be swapped in between the check and
// the start. A changed package is dropped and counts as a failed download.
bool CUpdateCycle::StartPackage(DownloadItem& item) {
  const std::wstring path = InstallSource(item);
  if (!m_releaseKeys.required) {
    m_host.StartProgram(path);
    return true;
  }
  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  std::wstring digest;
  const bool asSigned = held != INVALID_HANDLE_VALUE && Sha256OfOpenFile(held, digest) &&
                        digest == FieldText(item.entry.sha256);
  if (asSigned) m_host.StartProgram(path);
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  if (!asSigned) {
    DeleteFileW(path.c_str());
    item.status = ItemDownloadFailed;
  }
  return asSigned;
}
