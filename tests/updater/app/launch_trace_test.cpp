// The start-up trace lines, in a build that keeps them (VELUPDATER_TRACE).
#include <gtest/gtest.h>

#include "tests/support/debug_capture.h"
#include "tests/support/debug_text.h"
#include "updater/app/launch_parameters.h"

namespace {

// In a build that keeps the trace, a key-value parse writes a line per step. Each listed line only
// has to appear somewhere in the capture, including one for the missing auth= key.
TEST(LaunchTraceTest, KeyValueLinesAreFormatted) {
  testsupport::DebugCapture capture;
  LaunchParameters p;
  ParseLaunchCommandLine(L"path=C:\\V\\Velmora.exe|handle=12|mode=1", L"x", p);
  for (const wchar_t* line :
       {L"---------Updater 处理----------------\n",
        L"NEW CommandLine BEGIN:path=C:\\V\\Velmora.exe", L"解析CommdLine:auth= not found\n",
        L"解析CommdLine:-----------mode=:1 ------\n", L"New CommandLine 解析成功\n",
        L"路径+主程序名称:C:\\V\\Velmora.exe\n", L"路径:C:\\V\n", L"主程序名称:Velmora.exe\n",
        L"启动程序窗口句柄:12\n", L"启动方式:1\n"})
    EXPECT_TRUE(testsupport::ContainsDebugText(capture.Text(), line)) << capture.Text();
}

TEST(LaunchTraceTest, PositionalLinesAndLongCommandLines) {
  testsupport::DebugCapture capture;
  LaunchParameters p;
  std::wstring title(40000, L't');
  // With no keys the positional form runs, and the 40000-character title comes back whole, unlike
  // the 1023-character cut on key-form values.
  ParseLaunchCommandLine(L"", L"C:\\Up\\u.exe CODE C:\\V\\Velmora.exe " + title + L" 3 4", p);
  EXPECT_EQ(p.mainWindowTitle, title);
  // The failed key-form attempt is traced before the positional parse reports success.
  EXPECT_TRUE(testsupport::ContainsDebugText(capture.Text(), L"NEW CommandLine Error 1:\n"));
  EXPECT_TRUE(testsupport::ContainsDebugText(capture.Text(), L"Old CommandLine 解析成功\n"));
  EXPECT_TRUE(
      testsupport::ContainsDebugText(capture.Text(), L"路径+主程序名:C:\\V\\Velmora.exe\n"));
  EXPECT_TRUE(testsupport::ContainsDebugText(capture.Text(), L"启动方式:4\n"));
}

}  // namespace
