// The journal of one install pass: a small text file in the update folder that says which files
// the pass moves, which of them replace a file (moved aside into the backup folder first), which
// folders it creates, and how far it got. It is written and flushed before the first move and
// after each step, so that a pass cut short by a crash, a kill or a power cut can be put back at
// the next start (install_moves.h).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct JournalEntry {
  // The file's path below the install folder (and below the update folder), "\" separated.
  std::wstring relative;
  // The destination existed when the pass began: it is moved aside before the new file goes in.
  bool replaces = false;
};

struct JournalRecord {
  std::vector<JournalEntry> entries;
  // Folders below the install folder that the pass creates, parents first.
  std::vector<std::wstring> newFolders;
  // The plan was written in full: files may have moved.
  bool begun = false;
  // Every file was moved in: only the clean-up was left.
  bool completed = false;
};

// The journal file, held open without sharing for as long as its owner acts on it: a second
// updater that starts meanwhile cannot open it and leaves it alone.
class CJournalFile {
 public:
  CJournalFile() = default;
  ~CJournalFile() { Close(); }
  CJournalFile(const CJournalFile&) = delete;
  CJournalFile& operator=(const CJournalFile&) = delete;

  // A new, empty journal (replacing any file of that name).
  bool Create(const std::wstring& path);
  enum class OpenResult { kOpened, kMissing, kBusy, kFailed };
  // An existing journal, for reading it and putting its pass back.
  OpenResult OpenExisting(const std::wstring& path);
  bool IsOpen() const { return m_file != INVALID_HANDLE_VALUE; }
  void Close();

  // Header, entries, folders and the "begin" line, flushed.
  bool WritePlan(const JournalRecord& plan);
  // One step of the pass, flushed before it returns.
  bool MarkAside(size_t index);
  bool MarkIn(size_t index);
  bool MarkCompleted();

  // Reads what an earlier pass wrote. Only whole lines count: a line cut off by a power cut is
  // as if never written (an empty journal is one whose pass had not begun). False for a file
  // that is not a journal.
  bool Read(JournalRecord& record);

 private:
  bool Append(const std::string& text);

  HANDLE m_file = INVALID_HANDLE_VALUE;
};
