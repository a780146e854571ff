/*
 * Drives one notification-area icon through a single NOTIFYICONDATAW record held by CTrayIcon.
 * Each call sets uFlags to just the fields it changes and hands the record to the notify function,
 * which defaults to Shell_NotifyIconW. Whether SetIcon adds or modifies is decided by the record's
 * hIcon, so SetIcon, Readd and Remove keep that handle matched to what the shell last accepted.
 * SetOwner must come before the first SetIcon for the callback message to be registered.
 */
#include "updater/ui/tray_icon.h"

#include <cstring>

namespace {

// Copies `text` into a fixed field of `capacity` characters, cutting it so the terminator fits and
// never leaving half of a surrogate pair at the end.
void CopyCut(wchar_t* field, size_t capacity, const wchar_t* text) {
  size_t n = 0;
  if (text) {
    while (n + 1 < capacity && text[n] != L'\0') ++n;
    // When the cut falls right after a high surrogate (0xD800 to 0xDBFF) and the text goes on,
    // that unit is dropped as well; e.g. capacity 4 copies at most 3 units, or 2 if the third is a
    // high surrogate.
    if (n > 0 && text[n] != L'\0' && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    std::memcpy(field, text, n * sizeof(wchar_t));
  }
  field[n] = L'\0';
}

}  // namespace

CTrayIcon::CTrayIcon() : CTrayIcon(NotifyFunction(&Shell_NotifyIconW)) {}

CTrayIcon::CTrayIcon(NotifyFunction notify) : m_notify(std::move(notify)) {
  std::memset(&m_record, 0, sizeof(m_record));
  m_record.cbSize = kTrayRecordSize;
}

CTrayIcon::~CTrayIcon() { Remove(); }

void CTrayIcon::SetOwner(HWND owner, UINT callbackMessage) {
  m_record.hWnd = owner;
  m_record.uCallbackMessage = callbackMessage;
}

BOOL CTrayIcon::Send(DWORD command) { return m_notify ? m_notify(command, &m_record) : FALSE; }

BOOL CTrayIcon::SetIcon(HICON icon) {
  m_record.uFlags = 0;
  DWORD command;
  if (icon) {
    HICON previous = m_record.hIcon;
    m_record.hIcon = icon;
    m_wanted = icon;
    m_record.uFlags = NIF_ICON;
    // Only the first add sends the tip and the callback; later changes send the icon alone.
    if (!previous) {
      command = NIM_ADD;
      m_record.uFlags = NIF_ICON | NIF_TIP;
      if (m_record.uCallbackMessage != 0 && m_record.hWnd) m_record.uFlags |= NIF_MESSAGE;
    } else {
      command = NIM_MODIFY;
    }
  } else {
    m_record.uFlags = NIF_ICON;
    command = NIM_DELETE;
    m_wanted = nullptr;
  }
  BOOL result = Send(command);
  if (command == NIM_DELETE || (command == NIM_ADD && !result)) m_record.hIcon = nullptr;
  return result;
}

BOOL CTrayIcon::SetTooltipText(const wchar_t* text) {
  if (!text) return FALSE;
  m_record.uFlags = NIF_TIP;
  CopyCut(m_record.szTip, ARRAYSIZE(m_record.szTip), text);
  return Send(NIM_MODIFY);
}

BOOL CTrayIcon::ShowBalloon(const wchar_t* text, UINT timeoutMs, DWORD infoFlags,
                            const wchar_t* title) {
  m_record.cbSize = kTrayRecordSize;
  m_record.uFlags = NIF_INFO;
  m_record.uTimeout = timeoutMs;
  m_record.dwInfoFlags = infoFlags;
  CopyCut(m_record.szInfo, ARRAYSIZE(m_record.szInfo), text);
  CopyCut(m_record.szInfoTitle, ARRAYSIZE(m_record.szInfoTitle), title);
  return Send(NIM_MODIFY);
}

BOOL CTrayIcon::Readd() {
  // Clearing the handle makes SetIcon send NIM_ADD rather than NIM_MODIFY; with no icon at all, it
  // becomes NIM_DELETE.
  HICON icon = m_record.hIcon ? m_record.hIcon : m_wanted;
  m_record.hIcon = nullptr;
  return SetIcon(icon);
}

BOOL CTrayIcon::Remove() {
  m_record.uFlags = NIF_ICON;
  BOOL result = Send(NIM_DELETE);
  m_record.hIcon = nullptr;
  m_wanted = nullptr;
  return result;
}
