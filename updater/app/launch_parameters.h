// The launch command line the main client starts the updater with, in its two grammars:
//
//   key/value   auth=<code>|path=<folder\Velmora.exe>|wnd=<title>|handle=<n>|mode=<n>
//               (any subset, any order; "|" ends a value, spaces are ordinary characters)
//   positional  <updater path> <code> <folder\Velmora.exe> <title> <handle> <mode>
//               (space separated; a path runs to the end of its ".exe" and may hold spaces)
//
// In both, a "*" in the folder stands for a space.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "updater/base/launch_modes.h"

// The code the main client is asked to send back when nobody names one.
constexpr wchar_t kBuiltInVerificationCode[] = L"undseaw-wvggkhh-qmazzjwpd-bzxus";
constexpr wchar_t kDefaultMainProgramName[] = L"Velmora.exe";
// Values are copied through a buffer of this many characters, terminator included.
constexpr size_t kMaxKeyValueLength = 1023;

struct LaunchParameters {
  std::wstring verificationCode = kBuiltInVerificationCode;
  std::wstring mainProgramFolder;  // without trailing backslash
  std::wstring mainProgramName = kDefaultMainProgramName;
  std::wstring mainWindowTitle;
  int32_t launchingWindowHandle = 0;
  int32_t launchMode = kLaunchInteractive;
};

using KeyValue = std::pair<std::wstring, std::wstring>;  // key (with its "="), value

// The keys in the order they are looked for.
const std::vector<std::wstring>& LaunchKeys();

// Every key found in `arguments`, in key order, with its value; empty when none was found.
std::vector<KeyValue> ParseKeyValueArguments(const std::wstring& arguments,
                                             const std::vector<std::wstring>& keys);

// The entries of a full process command line (program path first).
std::vector<std::wstring> ParsePositionalCommandLine(const std::wstring& commandLine);

// Sets folder and name from a "<folder>\<name>" value; a part without a backslash after the
// first character stays as it was.
void SplitProgramPath(const std::wstring& value, LaunchParameters& parameters);

void ApplyKeyValues(const std::vector<KeyValue>& values, LaunchParameters& parameters);
void ApplyPositional(const std::vector<std::wstring>& entries, LaunchParameters& parameters);

// The whole parse: the debugger lines, the key/value form on `arguments`, and the positional
// form on `commandLine` when the first yields nothing.
void ParseLaunchCommandLine(const std::wstring& arguments, const std::wstring& commandLine,
                            LaunchParameters& parameters);
