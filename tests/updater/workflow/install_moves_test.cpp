// Moving files into place as one transaction, on real files: everything or nothing moves, held
// destinations and changed sources stop the pass before the first move, a failed move puts
// everything back, and a journal that an interrupted pass left behind is finished or rolled back.
// (Interrupting real updater processes at every step is the kill-point test's job, under e2e.)
#include "updater/workflow/install_moves.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>

#include "tests/support/temp_folder.h"
#include "tests/updater/workflow/cycle_fixture.h"
#include "updater/workflow/install_journal.h"

namespace {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

std::wstring Md5(const std::string& content) {
  return CMD5Checksum::DigestBuffer(content.data(), content.size());
}

// Every file below `folder` by its relative path, with its content.
std::map<std::wstring, std::string> Tree(const std::wstring& folder) {
  std::vector<std::wstring> files;
  ListFilesRecursive(folder, files);
  std::map<std::wstring, std::string> tree;
  for (const std::wstring& f : files) tree[f.substr(folder.size() + 1)] = ReadFile(f);
  return tree;
}

class InstallMovesTest : public ::testing::Test {
 public:
  std::wstring Installed(const std::wstring& relative) const { return install + L"\\" + relative; }
  std::wstring Update(const std::wstring& relative) const {
    return install + L"\\update\\" + relative;
  }

 protected:
  void SetUp() override {
    install = temp.Path(L"install");
    CreateDirectoryTree(install);
    // The old release, and the new one waiting in the update folder.
    WriteFile(Installed(L"Velmora.exe"), "old exe");
    WriteFile(Installed(L"bin\\core.dll"), "old core");
    WriteFile(Installed(L"readme.txt"), "kept");
    WriteFile(Update(L"Velmora.exe"), "new exe");
    WriteFile(Update(L"bin\\core.dll"), "new core");
    WriteFile(Update(L"data\\deep\\new.dat"), "new data");
    moves = {{L"bin/core.dll", Md5("new core")},
             {L"data/deep/new.dat", Md5("new data")},
             {L"Velmora.exe", Md5("new exe")}};
  }
  // The install folder as it was, the update folder still holding the new files.
  void ExpectUntouched() {
    std::map<std::wstring, std::string> now = Tree(install);
    EXPECT_EQ("old exe", now[L"Velmora.exe"]);
    EXPECT_EQ("old core", now[L"bin\\core.dll"]);
    EXPECT_EQ("kept", now[L"readme.txt"]);
    EXPECT_EQ("new core", now[L"update\\bin\\core.dll"]);
    EXPECT_EQ("new data", now[L"update\\data\\deep\\new.dat"]);
    EXPECT_EQ("new exe", now[L"update\\Velmora.exe"]);
    EXPECT_EQ(6u, now.size());
    EXPECT_FALSE(Exists(Installed(L"data"))) << "a folder the pass created stays";
    EXPECT_FALSE(Exists(Update(L"~install.journal")));
    EXPECT_FALSE(Exists(Update(L"~install-backup")));
  }

  testsupport::TempFolder temp;
  std::wstring install;
  std::vector<FileMove> moves;
};

TEST_F(InstallMovesTest, EveryFileGoesInAndTheBookkeepingGoes) {
  MovesResult result = MoveFilesIntoPlace(install, moves);
  EXPECT_EQ(MovesOutcome::kMoved, result.outcome);
  EXPECT_EQ("new exe", ReadFile(Installed(L"Velmora.exe")));
  EXPECT_EQ("new core", ReadFile(Installed(L"bin\\core.dll")));
  EXPECT_EQ("new data", ReadFile(Installed(L"data\\deep\\new.dat")));
  EXPECT_EQ("kept", ReadFile(Installed(L"readme.txt")));
  EXPECT_FALSE(Exists(Update(L"~install.journal")));
  EXPECT_FALSE(Exists(Update(L"~install-backup")));
  EXPECT_FALSE(Exists(Update(L"Velmora.exe")));
}

// Nothing moves when any file is not ready, and the result names every file that stopped it.
TEST_F(InstallMovesTest, NothingMovesUnlessEveryFileIsReady) {
  const struct {
    const char* what;
    std::function<HANDLE(InstallMovesTest&)> prepare;  // returns a handle to close afterwards
    MovesOutcome outcome;
    std::vector<size_t> failed;
  } cases[] = {
      {"destination held",
       [](InstallMovesTest& t) {
         return CreateFileW(t.Installed(L"Velmora.exe").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
       },
       MovesOutcome::kDestinationHeld,
       {2}},
      {"source changed since it was verified",
       [](InstallMovesTest& t) {
         WriteFile(t.Update(L"bin\\core.dll"), "tampered");
         return INVALID_HANDLE_VALUE;
       },
       MovesOutcome::kSourceUnusable,
       {0}},
      {"source missing",
       [](InstallMovesTest& t) {
         DeleteFileW(t.Update(L"data\\deep\\new.dat").c_str());
         return INVALID_HANDLE_VALUE;
       },
       MovesOutcome::kSourceUnusable,
       {1}},
      {"source locked",
       [](InstallMovesTest& t) {
         return CreateFileW(t.Update(L"Velmora.exe").c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
       },
       MovesOutcome::kSourceUnusable,
       {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteTree(install);
    SetUp();
    HANDLE handle = c.prepare(*this);
    MovesResult result = MoveFilesIntoPlace(install, moves);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    EXPECT_EQ(c.outcome, result.outcome);
    EXPECT_EQ(c.failed, result.failed);
    EXPECT_EQ("old exe", ReadFile(Installed(L"Velmora.exe")));
    EXPECT_EQ("old core", ReadFile(Installed(L"bin\\core.dll")));
    EXPECT_FALSE(Exists(Installed(L"data")));
    EXPECT_FALSE(Exists(Update(L"~install.journal")));
  }
}

// The second file cannot go in (a file stands where its folder must be created): the first one,
// already in, goes back, and so does the file moved aside for it.
TEST_F(InstallMovesTest, AFailedMovePutsEverythingBack) {
  WriteFile(Update(L"blocked\\x.dll"), "x");
  WriteFile(Installed(L"blocked"), "a file, not a folder");
  moves.insert(moves.begin() + 1, FileMove{L"blocked/x.dll", Md5("x")});
  MovesResult result = MoveFilesIntoPlace(install, moves);
  EXPECT_EQ(MovesOutcome::kMoveFailed, result.outcome);
  EXPECT_EQ(std::vector<size_t>{1}, result.failed);
  EXPECT_EQ("old core", ReadFile(Installed(L"bin\\core.dll")));
  EXPECT_EQ("new core", ReadFile(Update(L"bin\\core.dll")));
  EXPECT_EQ("old exe", ReadFile(Installed(L"Velmora.exe")));
  EXPECT_EQ("a file, not a folder", ReadFile(Installed(L"blocked")));
  EXPECT_FALSE(Exists(Update(L"~install.journal")));
  EXPECT_FALSE(Exists(Update(L"~install-backup")));
}

// Journals as an interrupted pass leaves them, with the files in the state the journal's last
// step (or the step after it, done but not yet written down) left them.
TEST_F(InstallMovesTest, AnInterruptedPassIsRolledBackOrFinished) {
  const struct {
    const char* what;
    const char* journal;             // after the plan ("" = as written by the pass)
    std::function<void(InstallMovesTest&)> files;  // the moves that happened
    bool endsNew;
  } cases[] = {
      {"cut off before the first move", "", [](InstallMovesTest&) {}, false},
      {"core moved aside, not yet written down", "",
       [](InstallMovesTest& t) {
         WriteFile(t.Update(L"~install-backup\\bin\\core.dll"), "old core");
         DeleteFileW(t.Installed(L"bin\\core.dll").c_str());
       },
       false},
      {"core in, new folder made",
       "aside 0\nin 0\n",
       [](InstallMovesTest& t) {
         WriteFile(t.Update(L"~install-backup\\bin\\core.dll"), "old core");
         MoveFileW(t.Update(L"bin\\core.dll").c_str(), t.Installed(L"bin\\core.dll").c_str());
         CreateDirectoryTree(t.Installed(L"data\\deep"));
       },
       false},
      {"every file in, done not yet written",
       "aside 0\nin 0\nin 1\naside 2\nin 2\n",
       [](InstallMovesTest& t) {
         WriteFile(t.Update(L"~install-backup\\bin\\core.dll"), "old core");
         WriteFile(t.Update(L"~install-backup\\Velmora.exe"), "old exe");
         for (const wchar_t* f : {L"bin\\core.dll", L"data\\deep\\new.dat", L"Velmora.exe"}) {
           CreateDirectoryTree(t.Installed(L"data\\deep"));
           DeleteFileW(t.Installed(f).c_str());
           MoveFileW(t.Update(f).c_str(), t.Installed(f).c_str());
         }
       },
       false},
      {"done written, clean-up cut short",
       "aside 0\nin 0\nin 1\naside 2\nin 2\ndone\n",
       [](InstallMovesTest& t) {
         WriteFile(t.Update(L"~install-backup\\Velmora.exe"), "old exe");
         for (const wchar_t* f : {L"bin\\core.dll", L"data\\deep\\new.dat", L"Velmora.exe"}) {
           CreateDirectoryTree(t.Installed(L"data\\deep"));
           DeleteFileW(t.Installed(f).c_str());
           MoveFileW(t.Update(f).c_str(), t.Installed(f).c_str());
         }
       },
       true},
      {"last line cut off by a power cut", "aside 0\nin 0\ndo",
       [](InstallMovesTest& t) {
         WriteFile(t.Update(L"~install-backup\\bin\\core.dll"), "old core");
         MoveFileW(t.Update(L"bin\\core.dll").c_str(), t.Installed(L"bin\\core.dll").c_str());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteTree(install);
    SetUp();
    {
      CJournalFile journal;
      ASSERT_TRUE(journal.Create(Update(L"~install.journal")));
      JournalRecord plan;
      plan.entries = {{L"bin\\core.dll", true}, {L"data\\deep\\new.dat", false},
                      {L"Velmora.exe", true}};
      plan.newFolders = {L"data", L"data\\deep"};
      ASSERT_TRUE(journal.WritePlan(plan));
    }
    std::string steps = c.journal;
    if (!steps.empty()) {
      std::string text = ReadFile(Update(L"~install.journal")) + steps;
      WriteFile(Update(L"~install.journal"), text);
    }
    c.files(*this);
    RecoveryOutcome outcome = RecoverInterruptedInstall(install);
    if (c.endsNew) {
      EXPECT_EQ(RecoveryOutcome::kFinished, outcome);
      EXPECT_EQ("new exe", ReadFile(Installed(L"Velmora.exe")));
      EXPECT_EQ("new core", ReadFile(Installed(L"bin\\core.dll")));
      EXPECT_EQ("new data", ReadFile(Installed(L"data\\deep\\new.dat")));
      EXPECT_FALSE(Exists(Update(L"~install.journal")));
      EXPECT_FALSE(Exists(Update(L"~install-backup")));
    } else {
      EXPECT_EQ(RecoveryOutcome::kRolledBack, outcome);
      ExpectUntouched();
      // And the update can be installed again from what the update folder holds.
      EXPECT_EQ(MovesOutcome::kMoved, MoveFilesIntoPlace(install, moves).outcome);
      EXPECT_EQ("new data", ReadFile(Installed(L"data\\deep\\new.dat")));
    }
  }
}

TEST_F(InstallMovesTest, AJournalHeldByAnotherUpdaterIsLeftAlone) {
  CJournalFile running;
  ASSERT_TRUE(running.Create(Update(L"~install.journal")));
  JournalRecord plan;
  plan.entries = {{L"bin\\core.dll", true}};
  ASSERT_TRUE(running.WritePlan(plan));
  EXPECT_EQ(RecoveryOutcome::kBusy, RecoverInterruptedInstall(install));
  EXPECT_EQ(MovesOutcome::kLeftForRecovery, MoveFilesIntoPlace(install, moves).outcome);
  EXPECT_EQ("old core", ReadFile(Installed(L"bin\\core.dll")));
  running.Close();
  EXPECT_TRUE(Exists(Update(L"~install.journal")));
  EXPECT_EQ(RecoveryOutcome::kRolledBack, RecoverInterruptedInstall(install));
  EXPECT_EQ(RecoveryOutcome::kNothingToDo, RecoverInterruptedInstall(install));
}

TEST_F(InstallMovesTest, BookkeepingNamesAreNotReleaseFiles) {
  for (const wchar_t* name : {L"~install.journal", L"~INSTALL-backup/x.dll", L"~install-backup"})
    EXPECT_TRUE(IsInstallBookkeeping(name)) << name;
  for (const wchar_t* name : {L"bin/~install.journal", L"install.journal", L"core.dll"})
    EXPECT_FALSE(IsInstallBookkeeping(name)) << name;
  std::vector<FileMove> hostile = {{L"~install.journal", L""}};
  WriteFile(Update(L"~install.journal"), "");
  EXPECT_EQ(MovesOutcome::kSourceUnusable, MoveFilesIntoPlace(install, hostile).outcome);
}

}  // namespace
