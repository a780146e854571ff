// A view and a host for the update cycle without any window: what the cycle shows, asks and
// starts is recorded; message boxes are answered from a script; the main client's processes are
// pretend ones that a test ends when it likes.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "updater/base/ui_texts.h"
#include "updater/workflow/update_view.h"
#include "updater/workflow/workflow_host.h"

namespace testsupport {

// One message box that the cycle asked for, with its text and its `UINT` type flags; `messages`
// keeps them in the order they were asked.
struct ShownMessage {
  std::wstring text;
  UINT type;
};

// Each view call stores its argument in a public field, and each host call appends to a public
// record or reads a public setting. A test sets up those fields, drives the cycle, then checks
// them. Calls that also run `Note` leave a name in `events`, so the test can check their order.
class WorkflowRecorder : public IUpdateView, public IWorkflowHost {
 public:
  // IUpdateView
  std::wstring Text(int id) const override { return GetUiText(id, language); }
  void SetStatusText(const std::wstring& text) override { status = text; }
  void SetTrayTip(const std::wstring& text) override { tip = text; }
  void ShowTrayIcon(bool show) override { trayShown = show; }
  void ShowTrayBalloon(const std::wstring& text, const std::wstring& title) override {
    balloon = text;
    balloonTitle = title;
  }
  void SetActionButton(const std::wstring& caption, bool enabled) override {
    action = caption;
    actionEnabled = enabled;
  }
  void EnableActionButton(bool enabled) override { actionEnabled = enabled; }
  void SetCancelButton(const std::wstring& caption, bool enabled) override {
    cancel = caption;
    cancelEnabled = enabled;
  }
  void EnableCancelButton(bool enabled) override { cancelEnabled = enabled; }
  void FocusCancelButton() override { Note("focus cancel"); }
  void ShowProgress(bool visible) override { progressVisible = visible; }
  void SetProgress(int position) override { progress = position; }
  void ClearReleaseNotes() override { notes.clear(); }
  void AppendReleaseNotes(const std::wstring& text) override { notes += text; }
  void FocusReleaseNotes() override { Note("focus notes"); }
  // Records the box and notes "message", then runs `onMessage` before an answer is taken, so the
  // hook can still push answers or change state. Answers are used front first, and an empty queue
  // gives `IDOK`: with answers {IDYES, IDNO}, the boxes get IDYES, IDNO, then IDOK.
  int ShowMessage(const std::wstring& text, UINT type) override {
    messages.push_back({text, type});
    Note("message");
    if (onMessage) onMessage();
    if (answers.empty()) return IDOK;
    int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void ShowDialog() override {
    visible = true;
    Note("show");
  }
  void HideDialog() override {
    visible = false;
    Note("hide");
  }
  bool DialogVisible() const override { return visible; }
  void BringToForeground() override { Note("foreground"); }
  void ShowPleaseWait() override { pleaseWait = true; }
  void HidePleaseWait() override { pleaseWait = false; }
  void StartTimer(UINT id, UINT periodMs) override { timers[id] = periodMs; }
  void StopTimer(UINT id) override { timers.erase(id); }

  // IWorkflowHost
  int32_t LaunchMode() const override { return mode; }
  void SetLaunchMode(int32_t value) override { mode = value; }
  int32_t UpdatePolicy() const override { return policy; }
  std::wstring UiLanguage() const override { return language; }
  std::wstring InstallFolder() const override { return installFolder; }
  std::wstring MainProgramName() const override { return L"Velmora.exe"; }
  // Appends every id in `clients` to the caller's vector without clearing it first. The ids stay
  // in `clients` until a termination or the test removes them.
  void AskMainClientsToClose(std::vector<DWORD>& processIds) override {
    ++closeRequests;
    for (DWORD id : clients) processIds.push_back(id);
  }
  void TellMainClient(ULONG_PTR code) override {
    told.push_back(code);
    Note("tell client");
  }
  // Every check counts in `ticksSeen`. `onAliveCheck` runs before the lookup, so a test can erase
  // the id there to play a client that has just closed, and this same call then reports it dead.
  bool ProcessAlive(DWORD processId) override {
    ++ticksSeen;
    if (onAliveCheck) onAliveCheck(processId);
    return clients.count(processId) != 0;
  }
  // The id is recorded and `onTerminate` runs even when the id is not in `clients`; the result is
  // false only in that case.
  bool TerminateClient(DWORD processId) override {
    terminated.push_back(processId);
    Note("terminate");
    if (onTerminate) onTerminate(processId);
    return clients.erase(processId) != 0;
  }
  void StartProgram(const std::wstring& path) override {
    started.push_back(path);
    Note("start program");
  }
  // Always reports success and only records the requested delay.
  bool PostLaunchClient(UINT delayMs) override {
    launches.push_back(delayMs);
    return true;
  }
  void Pause(UINT delayMs) override { pauses.push_back(delayMs); }
  void EndProgram() override {
    ++ended;
    Note("end");
  }
  void ReleaseDownloadWorker() override { Note("release worker"); }
  // Ids missing from `config` give an empty string.
  std::wstring ConfigString(int id) override {
    auto found = config.find(id);
    return found == config.end() ? std::wstring() : found->second;
  }
  // Counts each attempt; the result comes from `pendingStored`, so a test can make the write fail.
  bool SetInstallPending() override {
    ++pendingWrites;
    return pendingStored;
  }
  void DebugLine(const std::wstring& line) override { debugLines.push_back(line); }

  std::wstring T(int id) const { return Text(id); }
  bool TimerRunning(UINT id) const { return timers.count(id) != 0; }
  // Number of times `event` was noted, e.g. two `HideDialog` calls give 2 for "hide".
  size_t Count(const std::string& event) const {
    size_t n = 0;
    for (const std::string& e : events) n += e == event;
    return n;
  }
  // Position of the first `event` in the record, or -1.
  int First(const std::string& event) const {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i] == event) return static_cast<int>(i);
    return -1;
  }

  // View state.
  std::wstring status, tip, action, cancel, balloon, balloonTitle, notes;
  // Both buttons start enabled and progress starts hidden, until the cycle changes them.
  bool actionEnabled = true, cancelEnabled = true, progressVisible = false, trayShown = false;
  bool visible = false, pleaseWait = false;
  // -1 means `SetProgress` was never called.
  int progress = -1;
  std::vector<ShownMessage> messages;
  std::deque<int> answers;
  std::function<void()> onMessage;
  // Timer id to its period; starting an id that is already running overwrites its period.
  std::map<UINT, UINT> timers;

  // Host state.
  int32_t mode = 0;
  // Values returned by the host getters until a test changes them.
  int32_t policy = 1;
  std::wstring language = L"chs";
  std::wstring installFolder;
  // Pretend main-client process ids; an id counts as alive while it is in this set.
  std::set<DWORD> clients;
  int closeRequests = 0;
  int ticksSeen = 0;
  std::function<void(DWORD)> onAliveCheck;
  std::function<void(DWORD)> onTerminate;
  std::vector<DWORD> terminated;
  std::vector<ULONG_PTR> told;
  std::vector<std::wstring> started;
  std::vector<UINT> launches;
  std::vector<UINT> pauses;
  int ended = 0;
  std::map<int, std::wstring> config;
  bool pendingStored = true;
  int pendingWrites = 0;
  std::vector<std::wstring> debugLines;

  // Names from `Note` in call order, used by `Count` and `First`; view setters that do not call
  // `Note` never appear here.
  std::vector<std::string> events;

 private:
  void Note(const char* event) { events.push_back(event); }
};

}  // namespace testsupport
