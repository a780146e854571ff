#include "updater/workflow/install_moves.h"

#include <windows.h>

#include <cstdlib>
#include <cwctype>

#include "updater/manifest/md5_checksum.h"
#include "updater/manifest/sha256_digest.h"
#include "updater/base/file_helpers.h"
#include "updater/workflow/install_journal.h"

namespace {

constexpr wchar_t kUpdateFolderName[] = L"update";
// Renames within one volume; the copy is allowed for an update folder that is mounted elsewhere,
// and write-through makes the call return only once the move is on the disk.
constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED |
                             MOVEFILE_WRITE_THROUGH;
constexpr DWORD kMoveAtRebootFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT;

#ifdef VELMORA_TEST_HOOKS
// Test build only: VELMORA_KILL_AT_STEP=k ends the process hard (no clean-up of any kind) when
// the pass reaches its k-th step, counting each journal write, each move aside and each move in.
// The kill-point tests use it to cut a pass short where a crash or a power cut could.
void ReachedStep() {
  static const long killAt = [] {
    const char* text = std::getenv("VELMORA_KILL_AT_STEP");
    return text ? std::strtol(text, nullptr, 10) : 0L;
  }();
  static long steps = 0;
  if (killAt > 0 && ++steps == killAt) TerminateProcess(GetCurrentProcess(), kKilledAtStepExitCode);
}
#else
void ReachedStep() {}
#endif

bool PathExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsFolder(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void MakeParentFolder(const std::wstring& path) {
  std::wstring folder, name;
  SplitPath(path, folder, name);
  if (!folder.empty() && !DirectoryExists(folder)) CreateDirectoryTree(folder);
}

bool EqualNoCase(const std::wstring& a, const wchar_t* b) {
  return CompareStringOrdinal(a.c_str(), -1, b, -1, TRUE) == CSTR_EQUAL;
}

// Where the pieces of one file are during a pass.
struct FilePaths {
  std::wstring source;       // in the update folder
  std::wstring destination;  // in the install folder
  std::wstring backup;       // in the backup folder, where a replaced file waits
};

class PassPaths {
 public:
  explicit PassPaths(const std::wstring& installFolder)
      : m_install(installFolder),
        m_update(JoinPath(installFolder, kUpdateFolderName)),
        m_backup(JoinPath(m_update, kInstallBackupFolderName)),
        m_journal(JoinPath(m_update, kInstallJournalName)) {}

  FilePaths Of(const std::wstring& relative) const {
    return {JoinPath(m_update, relative), JoinPath(m_install, relative),
            JoinPath(m_backup, relative)};
  }
  const std::wstring& Install() const { return m_install; }
  const std::wstring& Update() const { return m_update; }
  const std::wstring& Backup() const { return m_backup; }
  const std::wstring& Journal() const { return m_journal; }

 private:
  std::wstring m_install, m_update, m_backup, m_journal;
};

// The last look at a file before it goes into place: present, its data on the disk, and still
// the file that was verified when it arrived. Every per-file check before a move belongs here.
bool SourceReadyToMove(const std::wstring& source, const FileMove& move) {
  HANDLE file = CreateFileW(source.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // After a power cut the new name must not stand for a file whose data never reached the disk
  // (the download may have been copied here from another volume without a flush).
  const bool flushed = FlushFileBuffers(file) != FALSE;
  CloseHandle(file);
  if (!flushed) return false;
  std::wstring digest;
  if (!move.expectedMd5.empty() &&
      !(CMD5Checksum::DigestFile(source, digest) && digest == move.expectedMd5))
    return false;
  // A signed release vouches for the file only through this digest.
  if (!move.expectedSha256.empty() &&
      !(Sha256OfFile(source, digest) && digest == move.expectedSha256))
    return false;
  return true;
}

// A destination that exists must be free: nobody has it open, nor runs it.
bool DestinationFree(const std::wstring& destination, bool& exists) {
  exists = PathExists(destination);
  if (!exists) return true;
  if (IsFolder(destination)) return false;
  HANDLE file = CreateFileW(destination.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// The folders below the install folder that `relative`'s destination still needs, parents first,
// each once.
void AddMissingFolders(const std::wstring& installFolder, const std::wstring& relative,
                       std::vector<std::wstring>& folders) {
  std::wstring path = JoinPath(L"", relative);
  for (size_t sep = path.find(L'\\'); sep != std::wstring::npos; sep = path.find(L'\\', sep + 1)) {
    std::wstring folder = path.substr(0, sep);
    if (folder.empty() || DirectoryExists(JoinPath(installFolder, folder))) continue;
    bool known = false;
    for (const std::wstring& f : folders) known = known || EqualNoCase(f, folder.c_str());
    if (!known) folders.push_back(folder);
  }
}

// Puts one file of a pass back: the new file (when it went in) back into the update folder, the
// replaced file back into place. Reads the files themselves, so it is right whether or not the
// last step made it into the journal, and may run again after it was itself cut short.
bool PutBackFile(const FilePaths& paths, bool replaces) {
  // A replaced file is moved aside before the new one goes in: without its backup, whatever
  // stands at the destination is still the old file.
  const bool movedIn = !PathExists(paths.source) && (!replaces || PathExists(paths.backup));
  if (movedIn) {
    if (PathExists(paths.destination)) {
      MakeParentFolder(paths.source);
      if (!MoveFileExW(paths.destination.c_str(), paths.source.c_str(), kMoveFlags)) return false;
    }
    // Neither there nor here: the new file is lost, and a later update fetches it again.
  } else if (!replaces && PathExists(paths.source) && PathExists(paths.destination)) {
    // A move in that was copying when it was cut short.
    if (!DeleteFileW(paths.destination.c_str())) return false;
  }
  if (PathExists(paths.backup) &&
      !MoveFileExW(paths.backup.c_str(), paths.destination.c_str(), kMoveFlags))
    return false;
  return true;
}

// Rolls a whole pass back, last file first, then removes the folders it created (those still
// empty). True when every file is back.
bool PutBackPass(const PassPaths& pass, const JournalRecord& record) {
  bool allBack = true;
  for (size_t i = record.entries.size(); i-- > 0;)
    allBack = PutBackFile(pass.Of(record.entries[i].relative), record.entries[i].replaces) &&
              allBack;
  for (size_t i = record.newFolders.size(); i-- > 0;)
    RemoveDirectoryW(JoinPath(pass.Install(), record.newFolders[i]).c_str());
  return allBack;
}

// The end of a pass that is settled either way: backups, then the journal.
void DiscardJournal(const PassPaths& pass, CJournalFile& journal) {
  DeleteTree(pass.Backup());
  journal.Close();
  DeleteFileW(pass.Journal().c_str());
}

}  // namespace

bool IsInstallBookkeeping(const std::wstring& relative) {
  std::wstring first = JoinPath(L"", relative);
  size_t sep = first.find(L'\\');
  if (sep != std::wstring::npos) first.resize(sep);
  return EqualNoCase(first, kInstallJournalName) || EqualNoCase(first, kInstallBackupFolderName);
}

bool InstallJournalPresent(const std::wstring& installFolder) {
  return PathExists(PassPaths(installFolder).Journal());
}

RecoveryOutcome RecoverInterruptedInstall(const std::wstring& installFolder) {
  const PassPaths pass(installFolder);
  CJournalFile journal;
  switch (journal.OpenExisting(pass.Journal())) {
    case CJournalFile::OpenResult::kMissing:
      return RecoveryOutcome::kNothingToDo;
    case CJournalFile::OpenResult::kBusy:
      return RecoveryOutcome::kBusy;
    case CJournalFile::OpenResult::kFailed:
      return RecoveryOutcome::kFailed;
    case CJournalFile::OpenResult::kOpened:
      break;
  }
  JournalRecord record;
  if (!journal.Read(record)) return RecoveryOutcome::kFailed;
  if (record.completed) {
    DiscardJournal(pass, journal);
    // The run that was cut short would have removed the update folder next; what is left of it
    // (the folders its files came from) goes, unless files wait there again.
    std::vector<std::wstring> waiting;
    ListFilesRecursive(pass.Update(), waiting);
    if (waiting.empty()) DeleteTree(pass.Update());
    return RecoveryOutcome::kFinished;
  }
  if (record.begun && !PutBackPass(pass, record)) return RecoveryOutcome::kFailed;
  DiscardJournal(pass, journal);
  return RecoveryOutcome::kRolledBack;
}

MovesResult MoveFilesIntoPlace(const std::wstring& installFolder,
                               const std::vector<FileMove>& moves) {
  MovesResult result;
  // A pass that was cut short is settled first; while it cannot be, nothing else moves.
  RecoveryOutcome earlier = RecoverInterruptedInstall(installFolder);
  if (earlier == RecoveryOutcome::kBusy || earlier == RecoveryOutcome::kFailed) {
    result.outcome = MovesOutcome::kLeftForRecovery;
    return result;
  }
  const PassPaths pass(installFolder);

  // Before the first move: every source usable, every existing destination free.
  JournalRecord plan;
  std::vector<size_t> unusable, held;
  for (size_t i = 0; i < moves.size(); ++i) {
    const FilePaths paths = pass.Of(moves[i].relative);
    if (IsInstallBookkeeping(moves[i].relative) || !SourceReadyToMove(paths.source, moves[i]))
      unusable.push_back(i);
    bool exists = false;
    if (!DestinationFree(paths.destination, exists)) held.push_back(i);
    plan.entries.push_back({JoinPath(L"", moves[i].relative), exists});
    AddMissingFolders(installFolder, moves[i].relative, plan.newFolders);
  }
  if (!unusable.empty() || !held.empty()) {
    result.outcome =
        unusable.empty() ? MovesOutcome::kDestinationHeld : MovesOutcome::kSourceUnusable;
    result.failed = unusable.empty() ? held : unusable;
    return result;
  }
  if (moves.empty()) return result;

  // Backups of an earlier pass that completed are gone; anything here now is stale.
  DeleteTree(pass.Backup());
  CJournalFile journal;
  if (!journal.Create(pass.Journal()) || !journal.WritePlan(plan)) {
    journal.Close();
    DeleteFileW(pass.Journal().c_str());
    result.outcome = MovesOutcome::kMoveFailed;
    return result;
  }
  ReachedStep();

  bool moved = true;
  for (const std::wstring& folder : plan.newFolders)
    CreateDirectoryTree(JoinPath(installFolder, folder));
  for (size_t i = 0; i < moves.size() && moved; ++i) {
    const FilePaths paths = pass.Of(moves[i].relative);
    if (plan.entries[i].replaces) {
      MakeParentFolder(paths.backup);
      moved = MoveFileExW(paths.destination.c_str(), paths.backup.c_str(), kMoveFlags) != FALSE;
      if (moved) ReachedStep();
      moved = moved && journal.MarkAside(i);
      if (moved) ReachedStep();
    }
    if (moved) {
      moved = MoveFileExW(paths.source.c_str(), paths.destination.c_str(), kMoveFlags) != FALSE;
      if (moved) ReachedStep();
      moved = moved && journal.MarkIn(i);
      if (moved) ReachedStep();
    }
    if (!moved) result.failed.push_back(i);
  }
  if (moved && journal.MarkCompleted()) {
    ReachedStep();
    DiscardJournal(pass, journal);
    return result;
  }
  // A move failed (or the journal could not record a step): everything goes back as it was. The
  // journal stays when that fails, and the next start tries again.
  if (!PutBackPass(pass, plan)) {
    result.outcome = MovesOutcome::kLeftForRecovery;
    return result;
  }
  DiscardJournal(pass, journal);
  result.outcome = MovesOutcome::kMoveFailed;
  return result;
}

bool ScheduleMoveAtReboot(const std::wstring& installFolder, const std::wstring& relative) {
  const FilePaths paths = PassPaths(installFolder).Of(relative);
  MakeParentFolder(paths.destination);
  return MoveFileExW(paths.source.c_str(), paths.destination.c_str(), kMoveAtRebootFlags) != FALSE;
}
