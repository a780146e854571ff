/*
 * Reads version texts as three integers for comparison, reads a file's own version resource,
 * formats byte counts, and parses and formats release times. CompareVersions goes through
 * SplitVersion, TakeComponent and LeadingInteger, which never fail: missing or non-numeric parts
 * read as 0. ParseReleaseTime converts the text to the ANSI code page, reads the date digits and
 * an H:M:S time, and turns them into seconds through the C runtime's local-time functions.
 * FormatTime turns seconds back into local time text.
 */
#include "versions.h"

#include <windows.h>

#include <cstdio>
#include <ctime>
#include <cwchar>
#include <vector>

namespace {

// Optional sign, then digits, stopping at the first other character; 0 without digits.
// Saturates instead of overflowing on absurdly long digit runs.
int LeadingInteger(const std::wstring& text) {
  size_t i = 0;
  bool negative = false;
  // A sign counts only as the very first character, and '-' makes the result negative.
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    // Capping at INT32_MAX after each digit keeps the int64 far from overflow, since value * 10 +
    // 9 then stays well within range.
    if (value > INT32_MAX) value = INT32_MAX;
  }
  return static_cast<int>(negative ? -value : value);
}

// Takes the component before the next "." off the front of `rest`. Without a "." the component
// is 0 and `rest` stays whole, so "1.4" reads as 1, 0, 4 and "5" as 0, 0, 5.
int TakeComponent(std::wstring& rest) {
  size_t dot = rest.find(L'.');
  if (dot == std::wstring::npos) return 0;
  int value = LeadingInteger(rest.substr(0, dot));
  rest.erase(0, dot + 1);
  return value;
}

struct Version {
  int part[3];
};

Version SplitVersion(const std::wstring& text) {
  std::wstring rest = text;
  Version v;
  v.part[0] = TakeComponent(rest);
  v.part[1] = TakeComponent(rest);
  v.part[2] = LeadingInteger(rest);
  return v;
}

}  // namespace

int CompareVersions(const std::wstring& a, const std::wstring& b) {
  Version va = SplitVersion(a);
  Version vb = SplitVersion(b);
  for (int i = 0; i < 3; ++i) {
    // Components are compared from the most significant, and the first difference decides.
    // Example: 1.10.0 against 1.9.5 gives 10 > 9, so 1.
    if (va.part[i] != vb.part[i]) return va.part[i] > vb.part[i] ? 1 : -1;
  }
  return 0;
}

std::wstring GetFileVersionText(const std::wstring& path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return std::wstring();
  std::vector<unsigned char> info(size);
  // The buffer is sized by GetFileVersionInfoSizeW; a size of zero means the file has no version
  // resource.
  if (!GetFileVersionInfoW(path.c_str(), 0, size, info.data())) return std::wstring();
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // "\\" asks for the root VS_FIXEDFILEINFO; a missing or short block gives empty text.
  if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return std::wstring();
  }
  wchar_t text[64];
  // Only major, minor and build are shown; the fourth number, in the low half of dwFileVersionLS,
  // is dropped.
  swprintf(text, 64, L"%d.%d.%d", static_cast<int>(HIWORD(fixed->dwFileVersionMS)),
           static_cast<int>(LOWORD(fixed->dwFileVersionMS)),
           static_cast<int>(HIWORD(fixed->dwFileVersionLS)));
  return text;
}

std::wstring FormatSizeKb(uint32_t bytes) {
  // Sizes under 1024 bytes, 0 included, still show as 1 KB.
  if (bytes < 1024) return L"1 KB";
  wchar_t text[32];
  // Adding 512 before dividing rounds half up: 1536 bytes give 2 KB and 1535 give 1 KB. Widening
  // to 64 bits keeps the sum from wrapping near the 32-bit limit.
  swprintf(text, 32, L"%d KB", static_cast<int>((static_cast<uint64_t>(bytes) + 512) / 1024));
  return text;
}

int FormatSize(wchar_t* buffer, uint32_t bytes) {
  if (!buffer) return 1;
  if (bytes < 1024) {
    swprintf(buffer, kFormatSizeBufferChars, L"%d Byte", static_cast<int>(bytes));
  } else if (bytes < 1048576) {
    swprintf(buffer, kFormatSizeBufferChars, L"%d KB", static_cast<int>((bytes + 512) / 1024));
  } else {
    // Example: 1572864 bytes print as 1.50 MB.
    swprintf(buffer, kFormatSizeBufferChars, L"%.2f MB", bytes / 1048576.0);
  }
  return 0;
}

int ParseReleaseTime(const wchar_t* text, int64_t* seconds) {
  if (!text) return 1;
  int64_t result = 0;
  char ansi[1024] = {};
  // The last byte stays zero, so the converted text remains terminated even when it is cut off.
  WideCharToMultiByte(CP_ACP, 0, text, -1, ansi, sizeof ansi - 1, nullptr, nullptr);

  size_t digits = 0;
  while (digits < 8 && ansi[digits] >= '0' && ansi[digits] <= '9') ++digits;
  int year = 0, month = 0, day = 0;
  bool dateOk = true;
  auto number = [&ansi](size_t from, size_t count) {
    int v = 0;
    for (size_t i = from; i < from + count; ++i) v = v * 10 + (ansi[i] - '0');
    return v;
  };
  if (digits == 8) {
    year = number(0, 4);
    month = number(4, 2);
    day = number(6, 2);
  } else if (digits == 6) {
    int yy = number(0, 2);
    // Two-digit years below 70 count as 20xx and the rest as 19xx: 05 gives 2005, 85 gives 1985.
    year = yy < 70 ? 2000 + yy : 1900 + yy;
    month = number(2, 2);
    day = number(4, 2);
  } else {
    dateOk = false;
  }

  if (dateOk) {
    const char* p = ansi + digits;
    while (*p && (*p < '0' || *p > '9')) ++p;
    int hour = 0, minute = 0, second = 0;
    if (std::sscanf(p, "%d:%d:%d", &hour, &minute, &second) == 3) {
      tm fields{};
      fields.tm_year = year - 1900;
      fields.tm_mon = month - 1;
      fields.tm_mday = day;
      fields.tm_hour = hour;
      fields.tm_min = minute;
      fields.tm_sec = second;
      fields.tm_isdst = 0;
      _tzset();
      __time64_t local = _mktime64(&fields);
      long west = _timezone;
      // mktime read the fields as local standard time; taking the zone's offset back off leaves
      // the wall-clock value counted as UTC.
      if (local != -1) result = static_cast<int64_t>(local) - west;
      // A failed conversion leaves 0, and results before 1970 are clamped to 0.
      if (result < 0) result = 0;
    }
  }
  // Text in an unrecognised form still returns 0, with 0 seconds stored.
  if (seconds) *seconds = result;
  return 0;
}

std::wstring FormatTime(int64_t seconds) {
  __time64_t t = seconds;
  tm local{};
  if (_localtime64_s(&local, &t) != 0) return std::wstring();
  wchar_t text[128];
  if (wcsftime(text, 128, L"%Y-%m-%d %H:%M:%S", &local) == 0) return std::wstring();
  return text;
}
