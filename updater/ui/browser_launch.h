// Opening a web address: through the shell, or, where the shell cannot open addresses, by running
// the browser command registered for ".htm" files directly.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

// The shell's "open" verb on `url`; returns the shell's result (above 32 is success).
using ShellOpenFunction = std::function<INT_PTR(const std::wstring& url)>;
INT_PTR ShellOpenUrl(const std::wstring& url);

// True for an address a link may open: "http://" or "https://" (in any letter case) and at least
// one more character, with no white space, control character or quote anywhere. Anything else
// handed to the shell could run a program or open a local file, and would not stay one argument
// of the browser command.
bool IsWebAddress(const std::wstring& address);

// The registered command line with its file placeholder replaced by `url`: the command is cut at
// "\"%1\"", or else at "%1", and a space and the URL in double quotes follow; without a placeholder
// the quoted URL is appended to the whole command line. Quoting keeps the address one argument
// whatever characters it carries; an address holding a double quote cannot be quoted and gives
// an empty command.
std::wstring BrowserCommandLine(const std::wstring& registered, const std::wstring& url);

// The default value of "<.htm's file type>\shell\open\command" below `classesRoot`, with
// environment references expanded when it is stored as an expandable string (REG_EXPAND_SZ).
// Values that do not fit the 260-byte buffers the lookup uses are rejected rather than cut into a
// wrong command.
bool ReadBrowserCommand(HKEY classesRoot, std::wstring* command);

// `command` in the ANSI code page, for WinExec; rejected when it needs 1040 bytes or more, since a
// cut command line would open a wrong address or run a wrong program.
bool ToAnsiCommandLine(const std::wstring& command, std::string* ansi);

// Opens `url`: shell first, then the registered browser. Returns the shell's result, or WinExec's
// when the fallback ran. Failures are silent. An empty URL does nothing and returns 0.
INT_PTR OpenUrlInBrowser(const std::wstring& url, const ShellOpenFunction& shellOpen,
                         HKEY classesRoot);
