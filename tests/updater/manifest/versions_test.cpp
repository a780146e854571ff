#include "updater/manifest/versions.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <ctime>

#include "updater/framework/text_encoding.h"

namespace {

std::wstring Widen(const char* s) { return framework::FromMultiByte(s, CP_UTF8); }

TEST(CompareVersions, Table) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    int expected;
  } cases[] = {
      {L"1.4.3", L"1.4.10", -1},  // numeric, not textual
      {L"1.10.0", L"1.9.9", 1},
      {L"1.4.3", L"1.4.3.9", 0},  // a fourth number is not part of the form
      {L"", L"0.0.0", 0},         // absent versions are never newer
      {L"", L"0.0.1", -1},
      {L"2.1.2", L"2.1.2", 0},
      {L"5", L"0.0.5", 0},  // a missing "." shifts the text to the next place
      {L"1.4", L"1.0.4", 0},
      {L"1.4", L"1.4.0", -1},
      {L"-1.0.0", L"0.0.0", -1},
      {L"2x.1y.3z", L"2.1.3", 0},  // reading stops at the first non-digit
      {L"a.b.c", L"0.0.0", 0},
      {L"99999999999.0.0", L"2147483647.0.0", 0},  // saturates instead of overflowing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, CompareVersions(c.a, c.b)) << c.a << L" vs " << c.b;
    EXPECT_EQ(-c.expected, CompareVersions(c.b, c.a)) << c.b << L" vs " << c.a;
  }
}

TEST(GetFileVersionText, ReadsFixedFileVersion) {
  std::wstring path = Widen(VERSIONED_FIXTURE);
  EXPECT_EQ(L"1.4.3", GetFileVersionText(path));
}

TEST(GetFileVersionText, EmptyWithoutVersionResource) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_EQ(L"", GetFileVersionText(self));
  EXPECT_EQ(L"", GetFileVersionText(L"C:\\no\\such\\file.exe"));
}

TEST(FormatSize, Table) {
  struct Case {
    uint32_t bytes;
    const wchar_t* kb;
    const wchar_t* size;
  } cases[] = {
      {0, L"1 KB", L"0 Byte"},
      {1023, L"1 KB", L"1023 Byte"},
      {1024, L"1 KB", L"1 KB"},
      {1535, L"1 KB", L"1 KB"},
      {1536, L"2 KB", L"2 KB"},
      {1048575, L"1024 KB", L"1024 KB"},
      {1048576, L"1024 KB", L"1.00 MB"},
      {5767168, L"5632 KB", L"5.50 MB"},
      {0xFFFFFFFFu, L"4194304 KB", L"4096.00 MB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.kb, FormatSizeKb(c.bytes)) << c.bytes;
    wchar_t buffer[kFormatSizeBufferChars];
    ASSERT_EQ(0, FormatSize(buffer, c.bytes));
    EXPECT_STREQ(c.size, buffer) << c.bytes;
  }
  EXPECT_EQ(1, FormatSize(nullptr, 5));
}

// Switches the C runtime's time zone for one test and restores it afterwards.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) m_old = old;
    m_hadOld = old != nullptr;
    _putenv_s("TZ", tz);
    _tzset();
  }
  ~TimeZone() {
    _putenv_s("TZ", m_hadOld ? m_old.c_str() : "");
    _tzset();
  }

 private:
  std::string m_old;
  bool m_hadOld = false;
};

class ReleaseTime : public ::testing::TestWithParam<const char*> {};

TEST_P(ReleaseTime, WallClockCountedAsUtcInEveryZone) {
  TimeZone zone(GetParam());
  struct Case {
    const wchar_t* text;
    int64_t seconds;
  } cases[] = {
      {L"20100226 12:30:00", 1267187400},
      {L"100226 12:30:00", 1267187400},
      {L"991231 23:59:59", 946684799},     // YY of 70 and above is 19YY
      {L"20100701 12:00:00", 1277985600},  // summer: no daylight saving applied
      {L"2010-02-26 12:30:00", 0},         // a separated date is not a release time
      {L"20100226", 0},                    // no time
      {L"20100226 12:30", 0},              // fewer than three time numbers
      {L"2010022 12:30:00", 0},            // seven digits
      {L"", 0},
      {L"19000101 00:00:00", 0},  // before 1970
  };
  for (const Case& c : cases) {
    int64_t seconds = -7;
    EXPECT_EQ(0, ParseReleaseTime(c.text, &seconds));
    EXPECT_EQ(c.seconds, seconds) << c.text << " in " << GetParam();
  }
  EXPECT_EQ(1, ParseReleaseTime(nullptr, nullptr));
}

TEST_P(ReleaseTime, FormatTimeShowsLocalTime) {
  TimeZone zone(GetParam());
  long west = _timezone;
  // 2010-02-26 12:30:00 UTC seen in this zone (no daylight saving in February here).
  std::wstring text = FormatTime(1267187400);
  time_t local = 1267187400 - west;
  tm fields;
  gmtime_s(&fields, &local);
  wchar_t expected[64];
  wcsftime(expected, 64, L"%Y-%m-%d %H:%M:%S", &fields);
  EXPECT_EQ(expected, text);
}

INSTANTIATE_TEST_SUITE_P(Zones, ReleaseTime, ::testing::Values("UTC0", "CST-8", "EST5EDT"));

TEST(FormatTime, KnownZones) {
  {
    TimeZone zone("UTC0");
    EXPECT_EQ(L"2010-02-26 12:30:00", FormatTime(1267187400));
  }
  {
    TimeZone zone("CST-8");
    EXPECT_EQ(L"2010-02-26 20:30:00", FormatTime(1267187400));
  }
  EXPECT_EQ(L"", FormatTime(-1));  // before the epoch: the runtime cannot convert it
}

}  // namespace
