// Version texts ("%d.%d.%d"), installed-file versions, size texts and release times.
#pragma once

#include <cstdint>
#include <string>

// 1 when a is newer than b, -1 when older, 0 when equal. Each text is read as three leading
// decimal integers (see versions.cpp for how missing separators shift the components).
int CompareVersions(const std::wstring& a, const std::wstring& b);

// "%d.%d.%d" of a file's fixed version information; empty when the file has none.
std::wstring GetFileVersionText(const std::wstring& path);

// "1 KB" below 1024 bytes, otherwise whole kilobytes rounded half up.
std::wstring FormatSizeKb(uint32_t bytes);

// Bytes, kilobytes or megabytes into `buffer` (callers give 200 characters).
// Returns 0, or 1 when the buffer is null.
constexpr size_t kFormatSizeBufferChars = 200;
int FormatSize(wchar_t* buffer, uint32_t bytes);

// The manifest's release time (YYYYMMDD or YYMMDD, then H:M:S) as the wall-clock time counted as
// if it were UTC; 0 seconds for any other form. Returns 0, or 1 when the text is null.
int ParseReleaseTime(const wchar_t* text, int64_t* seconds);

// Local time of the value as "%Y-%m-%d %H:%M:%S"; empty when it cannot be converted.
std::wstring FormatTime(int64_t seconds);
