// Moving files from the update folder into the install folder: the one routine that does it (the
// install pass and configure mode both use it), as one transaction. Either every file is moved
// in, or the install folder is left as it was:
// - before the first move every source is checked (present, flushed to disk, still the verified
//   file) and every destination that exists must open for exclusive access; otherwise nothing
//   moves;
// - a journal in the update folder records the pass before the first move and after each step
//   (install_journal.h); each replaced file is moved aside into a backup folder inside the update
//   folder, then the new file is moved in;
// - a failed move puts everything back; success deletes the backups and the journal;
// - a journal left behind by a pass that was cut short is resolved by RecoverInterruptedInstall,
//   which every start of the updater runs before anything else touches the install folder: a pass
//   that had moved every file in is finished (its backups deleted), any other pass is rolled back
//   (new files back into the update folder, the moved-aside files back into place, folders it
//   created removed), so the install folder holds exactly the old or exactly the new files and
//   the update folder again holds what a later run needs to complete the update.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Inside the update folder; names a release cannot use (the install step refuses them).
constexpr wchar_t kInstallJournalName[] = L"~install.journal";
constexpr wchar_t kInstallBackupFolderName[] = L"~install-backup";

// Test build only: the exit code of an updater that VELMORA_KILL_AT_STEP ended in mid-pass.
constexpr unsigned kKilledAtStepExitCode = 77;

struct FileMove {
  // The file's path below the update folder and below the install folder ("/" or "\").
  std::wstring relative;
  // The MD5 the file had when it was downloaded; empty when not known (configure mode).
  std::wstring expectedMd5;
  // The SHA-256 a signed release gives for it; empty when releases are not signed.
  std::wstring expectedSha256;
};

enum class MovesOutcome {
  kMoved,            // every file is in place; backups and journal are gone
  kSourceUnusable,   // a source is missing, unreadable or no longer the verified file: nothing moved
  kDestinationHeld,  // an existing destination cannot be opened exclusively: nothing moved
  kMoveFailed,       // a move failed during the pass; everything was put back as it was
  kLeftForRecovery,  // the install folder could not be put back (or an earlier pass still waits
                     // for that): the journal stays, and the next start tries again
};

struct MovesResult {
  MovesOutcome outcome = MovesOutcome::kMoved;
  // Indexes into the moves that caused the outcome (the held or unusable files, the failed move).
  std::vector<size_t> failed;
};

// Moves every file of `moves` from <install folder>\update into the install folder, as one
// transaction (see above).
MovesResult MoveFilesIntoPlace(const std::wstring& installFolder,
                               const std::vector<FileMove>& moves);

enum class RecoveryOutcome {
  kNothingToDo,  // no journal
  kFinished,     // the pass had moved every file in; its clean-up is done now
  kRolledBack,   // the install folder holds the old files again
  kBusy,         // another updater holds the journal: its pass is still running
  kFailed,       // the journal stays (unreadable, or a file could not be put back)
};

// Resolves a journal that an interrupted pass left in <install folder>\update.
RecoveryOutcome RecoverInterruptedInstall(const std::wstring& installFolder);

// True when a journal is in the update folder (a pass runs or waits for recovery).
bool InstallJournalPresent(const std::wstring& installFolder);

// True for the update folder's own book-keeping (journal, backup folder), given a path relative
// to the update folder: not a file of the release.
bool IsInstallBookkeeping(const std::wstring& relative);

// Schedules one move for the next system start (MOVEFILE_DELAY_UNTIL_REBOOT), creating the
// destination's folder first. Scheduled moves are outside the transaction.
bool ScheduleMoveAtReboot(const std::wstring& installFolder, const std::wstring& relative);
