// One notification-area icon. The whole NOTIFYICONDATAW record is kept and re-sent to the shell
// with different flags for each change, so the shell always sees the same owner, id and callback.
#pragma once

#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include <functional>

// The record size the shell is told: the layout up to and including the item GUID, which is the
// newest layout every supported shell accepts and the one that carries balloons.
constexpr DWORD kTrayRecordSize = 952;
static_assert(NOTIFYICONDATAW_V3_SIZE == kTrayRecordSize, "record layout differs from the shell's");

class CTrayIcon {
 public:
  // The shell call, replaceable so the command sequence can be observed without a taskbar.
  using NotifyFunction = std::function<BOOL(DWORD, NOTIFYICONDATAW*)>;

  CTrayIcon();
  explicit CTrayIcon(NotifyFunction notify);
  ~CTrayIcon();
  CTrayIcon(const CTrayIcon&) = delete;
  CTrayIcon& operator=(const CTrayIcon&) = delete;

  // Replaces the shell call (for observing an owner's use of the icon).
  void SetNotifyFunction(NotifyFunction notify) { m_notify = std::move(notify); }

  // Where mouse notifications go. Both must be set for the icon to report clicks.
  void SetOwner(HWND owner, UINT callbackMessage);

  // Non-null adds the icon (first time) or changes it; null removes it. Returns the shell's result.
  BOOL SetIcon(HICON icon);
  // Null leaves the tip alone and returns 0. Longer texts are cut to the record's 127 characters.
  BOOL SetTooltipText(const wchar_t* text);
  // Null text or title are sent empty; an empty text with time-out 0 dismisses a showing balloon.
  BOOL ShowBalloon(const wchar_t* text, UINT timeoutMs, DWORD infoFlags, const wchar_t* title);
  // After the shell restarted it has forgotten the icon: add the same icon again.
  BOOL Readd();
  // Deletes the icon from the notification area and forgets its handle.
  BOOL Remove();

  // Whether the owner wants the icon in the notification area; decides the re-add after a shell
  // restart.
  bool Shown() const { return m_shown != 0; }
  void SetShown(bool shown) { m_shown = shown ? 1 : 0; }

  const NOTIFYICONDATAW& Record() const { return m_record; }

 private:
  BOOL Send(DWORD command);

  NotifyFunction m_notify;
  NOTIFYICONDATAW m_record;
  int m_shown = 0;
  // The icon last asked for. A failed add clears the record's handle so the next SetIcon adds
  // again; this keeps the icon itself so a re-add after a shell restart can still bring it back
  // (the usual case: the updater starts at log-on before the taskbar exists).
  HICON m_wanted = nullptr;
};
