// Drives a modal loop from inside: a thread timer runs a list of steps, each waiting for its
// condition before it acts, while DialogBox or MessageBox dispatch messages. Actions that open
// another modal loop must post their message rather than send it, so the steps go on inside it.
#pragma once
#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ScriptStep {
  std::string name;
  std::function<bool()> ready;   // null: ready at once
  std::function<void()> action;  // null: nothing to do
};

class ModalScript {
 public:
  explicit ModalScript(std::vector<ScriptStep> steps, DWORD timeoutMs = 10000)
      : m_steps(std::move(steps)), m_deadline(GetTickCount() + timeoutMs) {
    m_timer = SetTimer(nullptr, 0, 10, &ModalScript::Tick);
    Scripts()[m_timer] = this;
  }
  ~ModalScript() {
    KillTimer(nullptr, m_timer);
    Scripts().erase(m_timer);
  }
  ModalScript(const ModalScript&) = delete;
  ModalScript& operator=(const ModalScript&) = delete;

  bool Done() const { return m_next >= m_steps.size(); }
  bool TimedOut() const { return m_timedOut; }
  // The step that was waiting when the script gave up.
  std::string Waiting() const { return Done() ? std::string() : m_steps[m_next].name; }

 private:
  static std::map<UINT_PTR, ModalScript*>& Scripts() {
    static std::map<UINT_PTR, ModalScript*> scripts;
    return scripts;
  }
  static BOOL CALLBACK EndDialogs(HWND window, LPARAM) {
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    if (lstrcmpW(name, L"#32770") == 0) EndDialog(window, -2);
    return TRUE;
  }
  static void CALLBACK Tick(HWND, UINT, UINT_PTR id, DWORD) {
    auto found = Scripts().find(id);
    if (found == Scripts().end()) return;
    ModalScript* self = found->second;
    if (self->m_busy || self->Done() || self->m_timedOut) return;
    self->m_busy = true;
    ScriptStep& step = self->m_steps[self->m_next];
    if (!step.ready || step.ready()) {
      ++self->m_next;
      if (step.action) step.action();
    } else if (static_cast<LONG>(GetTickCount() - self->m_deadline) > 0) {
      // Unblock the test: every dialog of this thread ends, the innermost first.
      self->m_timedOut = true;
      EnumThreadWindows(GetCurrentThreadId(), &ModalScript::EndDialogs, 0);
    }
    self->m_busy = false;
  }

  std::vector<ScriptStep> m_steps;
  size_t m_next = 0;
  DWORD m_deadline;
  UINT_PTR m_timer = 0;
  bool m_busy = false;
  bool m_timedOut = false;
};

// Remembers every window of this thread that was put on screen while the watcher lived.
class ShowWatcher {
 public:
  ShowWatcher() {
    Current() = this;
    m_hook = SetWindowsHookExW(WH_CALLWNDPROC, &ShowWatcher::Hook, nullptr, GetCurrentThreadId());
  }
  ~ShowWatcher() {
    UnhookWindowsHookEx(m_hook);
    Current() = nullptr;
  }
  ShowWatcher(const ShowWatcher&) = delete;
  ShowWatcher& operator=(const ShowWatcher&) = delete;

  bool WasShown(HWND window) const {
    for (HWND w : m_shown) {
      if (w == window) return true;
    }
    return false;
  }

 private:
  static ShowWatcher*& Current() {
    static ShowWatcher* current = nullptr;
    return current;
  }
  static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam) {
    const CWPSTRUCT* message = reinterpret_cast<const CWPSTRUCT*>(lParam);
    ShowWatcher* self = Current();
    if (code == HC_ACTION && self) {
      // WM_SHOWWINDOW comes before the change and may still be refused; only a completed
      // position change that shows the window counts.
      bool shown = message->message == WM_WINDOWPOSCHANGED &&
                   (reinterpret_cast<const WINDOWPOS*>(message->lParam)->flags & SWP_SHOWWINDOW);
      if (shown) self->m_shown.push_back(message->hwnd);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
  }

  HHOOK m_hook = nullptr;
  std::vector<HWND> m_shown;
};

}  // namespace testsupport
