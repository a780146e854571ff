/*
 * Opens a web address through the shell, and when the shell reports failure, looks up the browser
 * command registered for ".htm" in the registry, puts the address in as one quoted argument,
 * converts the command to the ANSI code page and runs it with WinExec. Each step that cannot
 * produce a usable value ends the fallback and returns the shell's result.
 */
#include "updater/ui/browser_launch.h"

#include <shellapi.h>

#include <cwchar>
#include <cwctype>

#include <utility>

#include "updater/framework/text_encoding.h"
#include "updater/ui/win_handles.h"

namespace {

// The lookup buffers are sized in bytes because RegQueryValueExW counts bytes: 260 bytes hold 130
// UTF-16 characters.
constexpr DWORD kRegistryBufferBytes = 260;
constexpr int kAnsiCommandBytes = 1040;

// Default value of `subKey` below `root` as text; false when absent, not text, or too long.
bool ReadDefaultValue(HKEY root, const std::wstring& subKey, std::wstring* value) {
  UniqueHkey key;
  if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_QUERY_VALUE, key.Receive()) != ERROR_SUCCESS) {
    return false;
  }
  // 131 elements: 130 for the largest value the query may write plus one that is never written, so
  // the terminator below always fits.
  wchar_t buffer[kRegistryBufferBytes / sizeof(wchar_t) + 1] = {};
  DWORD type = 0;
  DWORD bytes = kRegistryBufferBytes;
  // A value larger than the buffer makes the query fail (it reports more data), and the lookup
  // returns false rather than cutting the value.
  if (RegQueryValueExW(key.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                       &bytes) != ERROR_SUCCESS) {
    return false;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  // The stored value need not carry its terminator; the extra element above always provides one.
  buffer[bytes / sizeof(wchar_t)] = L'\0';
  if (type == REG_SZ) {
    *value = buffer;
    return true;
  }
  // An expandable value names its program through environment references (%ProgramFiles%...),
  // which WinExec would not resolve. The expansion may be longer than the stored value; it has
  // to fit the same buffer.
  wchar_t expanded[kRegistryBufferBytes / sizeof(wchar_t)] = {};
  // The return value counts the terminator; 0 is a failure and anything above 130 means the
  // expansion did not fit and was not written whole.
  DWORD needed = ExpandEnvironmentStringsW(buffer, expanded, sizeof expanded / sizeof expanded[0]);
  if (needed == 0 || needed > sizeof expanded / sizeof expanded[0]) return false;
  *value = expanded;
  return true;
}

}  // namespace

INT_PTR ShellOpenUrl(const std::wstring& url) {
  return reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
}

bool IsWebAddress(const std::wstring& address) {
  static const wchar_t* const kSchemes[] = {L"http://", L"https://"};
  bool schemeFound = false;
  for (const wchar_t* scheme : kSchemes) {
    size_t length = wcslen(scheme);
    if (address.size() > length &&
        CompareStringOrdinal(address.c_str(), static_cast<int>(length), scheme,
                             static_cast<int>(length), TRUE) == CSTR_EQUAL) {
      schemeFound = true;
    }
  }
  if (!schemeFound) return false;
  for (wchar_t c : address) {
    // Every character is checked, so a space, tab, control character, DEL, single quote or double
    // quote anywhere rejects the address.
    if (c <= L' ' || c == 0x7f || c == L'"' || c == L'\'' || iswspace(c)) return false;
  }
  return true;
}

std::wstring BrowserCommandLine(const std::wstring& registered, const std::wstring& url) {
  // An empty command is the agreed signal for a URL that cannot be quoted; ToAnsiCommandLine
  // rejects it because it converts to nothing.
  if (url.find(L'"') != std::wstring::npos) return std::wstring();
  std::wstring command = registered;
  // Example: "\"C:\\b.exe\" -u \"%1\"" is cut to "\"C:\\b.exe\" -u " and becomes "\"C:\\b.exe\" -u
  // \"<url>\""; everything after the placeholder is dropped.
  size_t at = command.find(L"\"%1\"");
  if (at == std::wstring::npos) at = command.find(L"%1");
  if (at != std::wstring::npos) command.erase(at);
  command += L" \"";
  command += url;
  command += L'"';
  return command;
}

bool ReadBrowserCommand(HKEY classesRoot, std::wstring* command) {
  std::wstring fileType;
  // The default value of ".htm" is the file type's name; an empty name gives no command key to
  // look up.
  if (!ReadDefaultValue(classesRoot, L".htm", &fileType) || fileType.empty()) return false;
  return ReadDefaultValue(classesRoot, fileType + L"\\shell\\open\\command", command);
}

bool ToAnsiCommandLine(const std::wstring& command, std::string* ansi) {
  std::string converted = framework::ToMultiByte(command, CP_ACP);
  // An empty result covers both a failed conversion and an empty command line such as the one
  // given for a URL holding a quote.
  if (converted.empty() || converted.size() >= static_cast<size_t>(kAnsiCommandBytes)) return false;
  *ansi = std::move(converted);
  return true;
}

INT_PTR OpenUrlInBrowser(const std::wstring& url, const ShellOpenFunction& shellOpen,
                         HKEY classesRoot) {
  if (url.empty()) return 0;
  INT_PTR result = shellOpen ? shellOpen(url) : 0;
  // The shell reports success with values above 32; anything at or below that, or a missing shell
  // function (treated as 0), tries the registered browser.
  if (result > 32) return result;
  std::wstring registered;
  if (!ReadBrowserCommand(classesRoot, &registered)) return result;
  std::string ansi;
  if (!ToAnsiCommandLine(BrowserCommandLine(registered, url), &ansi)) return result;
  // WinExec's own result is returned as is; it reports success with values above 31, unlike the
  // shell.
  return static_cast<INT_PTR>(WinExec(ansi.c_str(), SW_SHOWNORMAL));
}
