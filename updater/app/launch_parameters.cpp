/*
 * Turns the updater's command line into LaunchParameters. The key=value form is tried first on
 * `arguments`; only when it yields nothing is `commandLine` split into positional entries, whose
 * slots 1 to 5 map onto the same fields. Both paths store the program path through
 * SplitProgramPath and read the window handle and mode with LeadingInteger. Trace and debug output
 * record each step.
 */
#include "updater/app/launch_parameters.h"

#include <windows.h>

#include <cwctype>

#include "updater/app/trace.h"
#include "updater/base/leading_integer.h"

namespace {

std::wstring TrimRight(const std::wstring& text) {
  size_t end = text.size();
  while (end > 0 && std::iswspace(text[end - 1])) --end;
  return text.substr(0, end);
}

// The search resumes after the inserted text, so replaced text is never scanned again.
void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
  for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool LooksLikePath(const std::wstring& token) {
  return token.find(L":\\") != std::wstring::npos || token.find(L":/") != std::wstring::npos;
}

}  // namespace

const std::vector<std::wstring>& LaunchKeys() {
  static const std::vector<std::wstring> keys = {L"auth=", L"path=", L"wnd=", L"handle=", L"mode="};
  return keys;
}

std::vector<KeyValue> ParseKeyValueArguments(const std::wstring& arguments,
                                             const std::vector<std::wstring>& keys) {
  Trace(L"NEW CommandLine BEGIN:%ls\n", arguments.c_str());
  std::vector<KeyValue> found;
  if (arguments.empty()) {
    Trace(L"NEW CommandLine Error 1:%ls\n", arguments.c_str());
    return found;
  }
  for (const std::wstring& key : keys) {
    // An empty key would match at position 0, so it is skipped.
    if (key.empty()) continue;
    // Only the first occurrence counts, and results come in the order of `keys`, not of the text.
    size_t at = arguments.find(key);
    if (at == std::wstring::npos) {
      Trace(L"解析CommdLine:%ls not found\n", key.c_str());
      continue;
    }
    size_t start = at + key.size();
    // The value ends at the first '|' after the key, or at the end: "auth=abc|mode=2" gives auth
    // "abc" and mode "2".
    size_t bar = arguments.find(L'|', at);
    size_t length = bar == std::wstring::npos ? std::wstring::npos : bar - start;
    std::wstring value = arguments.substr(start, length);
    // Longer values are cut rather than allowed to run past the copy buffer.
    if (value.size() > kMaxKeyValueLength) value.resize(kMaxKeyValueLength);
    Trace(L"解析CommdLine:-----------%ls:%ls ------\n", key.c_str(), value.c_str());
    found.emplace_back(key, std::move(value));
  }
  if (found.empty()) {
    Trace(L"解析CommdLine结果为0，释放内存\n");
    return found;
  }
  Trace(L"NEW CommandLine END");
  return found;
}

std::vector<std::wstring> ParsePositionalCommandLine(const std::wstring& commandLine) {
  Trace(L"Old CommandLine 解析开始：%ls\n", commandLine.c_str());
  std::wstring rest = commandLine;
  if (!rest.empty()) ReplaceAll(rest, L".exe.exe", L".exe");
  std::vector<std::wstring> entries;
  // Each pass takes one token from the front of `rest`; what is left after the last space becomes
  // the final entry. Example: "C:\Program Files\app.exe 123" first yields "C:\Program", which
  // looks like a path, so the token runs to the ".exe" at 20 and becomes "C:\Program
  // Files\app.exe"; erasing 25 characters leaves "123".
  for (size_t space = rest.find(L' '); space != std::wstring::npos; space = rest.find(L' ')) {
    size_t length = space;
    std::wstring token = TrimRight(rest.substr(0, length));
    if (!token.empty()) {
      // The ".exe" is searched from the start of `rest`, not from the space.
      size_t exe = LooksLikePath(token) ? rest.find(L".exe") : std::wstring::npos;
      if (exe != std::wstring::npos) {
        // A path runs to the end of its ".exe", spaces included.
        length = exe + 4;
        token = TrimRight(rest.substr(0, length));
        if (!token.empty()) {
          // Each '*' in a path token becomes a space.
          ReplaceAll(token, L"*", L" ");
          entries.push_back(token);
        }
      } else {
        // Also a path token with no ".exe" anywhere after it: it ends at the space like any
        // other, so the scan always moves on.
        entries.push_back(token);
      }
    }
    // The token and the one separator after it: a space, or the closing quote of a quoted path.
    rest.erase(0, length + 1 < rest.size() ? length + 1 : rest.size());
  }
  if (!rest.empty()) entries.push_back(rest);
  return entries;
}

// The folder is taken after '*' becomes a space, the name from the raw value:
// "C:\My*Apps\client.exe" gives folder "C:\My Apps" and name "client.exe". With no backslash past
// index 0 neither field changes.
void SplitProgramPath(const std::wstring& value, LaunchParameters& parameters) {
  std::wstring spaced = value;
  ReplaceAll(spaced, L"*", L" ");
  size_t folderEnd = spaced.rfind(L'\\');
  if (folderEnd != std::wstring::npos && folderEnd > 0)
    parameters.mainProgramFolder = spaced.substr(0, folderEnd);
  size_t nameStart = value.rfind(L'\\');
  if (nameStart != std::wstring::npos && nameStart > 0)
    parameters.mainProgramName = value.substr(nameStart + 1);
}

namespace {

void StoreProgramPath(const std::wstring& value, LaunchParameters& parameters, bool oldForm) {
  Trace(oldForm ? L"路径+主程序名:%ls\n" : L"路径+主程序名称:%ls\n", value.c_str());
  SplitProgramPath(value, parameters);
  Trace(L"路径:%ls\n", parameters.mainProgramFolder.c_str());
  Trace(oldForm ? L"主程序名:%ls\n" : L"主程序名称:%ls\n", parameters.mainProgramName.c_str());
}

}  // namespace

void ApplyKeyValues(const std::vector<KeyValue>& values, LaunchParameters& parameters) {
  for (const KeyValue& entry : values) {
    const std::wstring& key = entry.first;
    const std::wstring& value = entry.second;
    // From ParseKeyValueArguments each key comes at most once; an entry whose key is none of these
    // is ignored.
    if (key == L"auth=") {
      Trace(L"验证码:%ls\n", value.c_str());
      parameters.verificationCode = value;
    } else if (key == L"path=") {
      StoreProgramPath(value, parameters, false);
    } else if (key == L"wnd=") {
      Trace(L"主程序窗口名称:%ls\n", value.c_str());
      parameters.mainWindowTitle = value;
    } else if (key == L"handle=") {
      parameters.launchingWindowHandle = LeadingInteger(value.c_str());
      Trace(L"启动程序窗口句柄:%ld\n", static_cast<long>(parameters.launchingWindowHandle));
    } else if (key == L"mode=") {
      parameters.launchMode = LeadingInteger(value.c_str());
      Trace(L"启动方式:%d\n", parameters.launchMode);
    }
  }
}

void ApplyPositional(const std::vector<std::wstring>& entries, LaunchParameters& parameters) {
  // Entry 0 is only traced, entries past 5 are ignored, and a missing slot leaves its field as it
  // was.
  for (size_t i = 0; i < entries.size() && i <= 5; ++i) {
    const std::wstring& entry = entries[i];
    switch (i) {
      case 0:
        Trace(L"主程序窗口名称:%ls\n", entry.c_str());
        break;
      case 1:
        Trace(L"验证码:%ls\n", entry.c_str());
        parameters.verificationCode = entry;
        break;
      case 2:
        StoreProgramPath(entry, parameters, true);
        break;
      case 3:
        Trace(L"主程序窗口名称:%ls\n", entry.c_str());
        parameters.mainWindowTitle = entry;
        break;
      case 4:
        parameters.launchingWindowHandle = LeadingInteger(entry.c_str());
        Trace(L"启动程序窗口句柄:%ld\n", static_cast<long>(parameters.launchingWindowHandle));
        break;
      case 5:
        parameters.launchMode = LeadingInteger(entry.c_str());
        Trace(L"启动方式:%d\n", parameters.launchMode);
        break;
    }
  }
}

void ParseLaunchCommandLine(const std::wstring& arguments, const std::wstring& commandLine,
                            LaunchParameters& parameters) {
  Trace(L"---------Updater 处理----------------\n");
  OutputDebugStringW(L"CommandLine：");
  OutputDebugStringW(arguments.c_str());
  OutputDebugStringW(L"\n");
  std::vector<KeyValue> values = ParseKeyValueArguments(arguments, LaunchKeys());
  // Any one key found is enough to skip the positional form entirely.
  if (!values.empty()) {
    Trace(L"New CommandLine 解析成功\n");
    ApplyKeyValues(values, parameters);
    return;
  }
  std::vector<std::wstring> entries = ParsePositionalCommandLine(commandLine);
  Trace(L"Old CommandLine 解析成功\n");
  ApplyPositional(entries, parameters);
}
