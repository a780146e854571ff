// The text tables, compared with UTF-8 copies of every text so a wrong character, a wrong
// encoding or a swapped entry shows up as the id and language that differ.
#include "updater/base/ui_texts.h"

#include <windows.h>

#include <string>

#include "gtest/gtest.h"
#include "updater/framework/text_encoding.h"

namespace {

// One row per text id, holding the expected simplified and traditional wording as UTF-8 literals.
struct ExpectedText {
  int id;
  const char* simplified;
  const char* traditional;
};

// Rows run in id order from 1 to 50, so kTexts[i] holds id i+1. The language test relies on this
// to read id 5 from kTexts[4].
const ExpectedText kTexts[] = {
    {1, u8"Velmora更新", u8"Velmora更新"},
    {2, u8"Velmora管理", u8"Velmora管理"},
    {3, u8"确定", u8"確定"},
    {4, u8"取消", u8"取消"},
    {5, u8"下载", u8"下載"},
    {6, u8"重试", u8"重試"},
    {7, u8"安装", u8"安裝"},
    {8, u8"Velmora版本更新", u8"Velmora版本更新"},
    {9, u8"更新还没有成功完成，您确定要取消更新吗？", u8"更新還沒有成功完成，您確定要取消更新嗎？"},
    {10, u8"您当前安装的是最新版本", u8"您當前安裝的是最新版本"},
    {11, u8"检查到有更新", u8"檢查到有更新"},
    {12, u8"发现新版本", u8"發現新版本"},
    {13, u8"版本号", u8"版本號"},
    {14, u8"类型", u8"類型"},
    {15, u8"必须更新", u8"必須更新"},
    {16, u8"推荐更新", u8"推薦更新"},
    {17, u8"软件包大小", u8"軟件包大小"},
    {18, u8"发布时间", u8"發佈時間"},
    {19, u8"新版本的描述", u8"新版本的描述"},
    {20, u8"字节", u8"字節"},
    {21, u8"正在收集版本更新信息...", u8"正在收集版本更新信息..."},
    {22, u8"开始下载更新文件", u8"開始下載更新文件"},
    {23, u8"正在下载更新文件", u8"正在下載更新文件"},
    {24, u8"文件下载中", u8"文件下載中"},
    {25, u8"下载更新文件完成", u8"下載更新文件完成"},
    {26, u8"下载更新文件成功", u8"下載更新文件成功"},
    {27, u8"下载更新文件失败", u8"下載更新文件失敗"},
    {28, u8"总大小", u8"總大小"},
    {29, u8"已完成", u8"已完成"},
    {30, u8"收集版本更新信息失败", u8"收集版本更新信息失敗"},
    {31, u8"Velmora管理检查到有更新，请单击该图标进行下载、安装",
     u8"Velmora管理檢查到有更新，請單擊該圖標進行下載、安裝"},
    {32, u8"更新文件已准备就绪，请单击该图标进行安装",
     u8"更新文件已準備就緒，請單擊該圖標進行安裝"},
    {33, u8"正在安装更新文件...", u8"正在安裝更新文件..."},
    {34, u8"安装更新需要关闭“Velmora管理客户端”。\n您想现在关闭客户端并安装这些更新吗？",
     u8"安裝更新需要關閉“Velmora管理客戶端”。\n您想現在關閉客戶端並安裝這些更新嗎？"},
    {35, u8"更新文件安装完成", u8"更新文件安裝完成"},
    {36, u8"更新文件安装失败", u8"更新文件安裝失敗"},
    {37, u8"成功完成更新", u8"成功完成更新"},
    {38, u8"更新文件安装完成，当您重新启动计算机后就会生效",
     u8"更新文件安裝完成，當您重新啟動計算機後就會生效"},
    {39, u8"更新文件安装完成，当您重新启动Velmora管理客户端就会生效",
     u8"更新文件安裝完成，當您重新啟動Velmora管理客戶端就會生效"},
    {40, u8"关于 Velmora更新", u8"關於 Velmora更新"},
    {41, u8"Windows 套接字初始化失败。", u8"Windows 套接字初始化失敗。"},
    {42, u8"版本", u8"版本"},
    {43, u8"Velmora首页", u8"Velmora首頁"},
    {44, u8"正在配置Velmora管理客户端，请稍候...", u8"正在配置Velmora管理客戶端，請稍候..."},
    {45, u8"连接版本更新服务失败，正在重新建立连接...",
     u8"鏈接版本更新服務失敗，正在重新建立連接..."},
    {46, u8"下载更新文件失败，正在重新建立连接...", u8"下載更新文件失敗，正在重新建立連接..."},
    {47, u8"收集版本更新信息失败，正在重新建立连接...",
     u8"收集版本更新信息失敗，正在重新建立連接..."},
    {48, u8"如果下载速度过慢，请", u8"如果下載速度過慢，請"},
    {49, u8"，手动下载客户端安装包。", u8"，手動下載客戶端安裝包。"},
    {50, u8"点击进入下载页面", u8"點擊進入下載頁面"},
};

// Converts the returned wide text to UTF-8, so it compares byte for byte with the literals and a
// failure prints readable text.
std::string Utf8(const std::wstring& text) { return framework::ToMultiByte(text, CP_UTF8); }

// Wraps the literal in a std::string so EXPECT_EQ compares contents, not pointers.
std::string Chars(const char* utf8) { return std::string(utf8); }

TEST(UiTexts, EveryIdInBothLanguages) {
  // Pins the table at 50 rows, which keeps it in step with the unknown-id test, where 51 is the
  // first id with no text.
  ASSERT_EQ(50u, sizeof(kTexts) / sizeof(kTexts[0]));
  for (const ExpectedText& t : kTexts) {
    EXPECT_EQ(Chars(t.simplified), Utf8(GetUiText(t.id, L"chs"))) << "id " << t.id;
    EXPECT_EQ(Chars(t.traditional), Utf8(GetUiText(t.id, L"cht"))) << "id " << t.id;
  }
}

TEST(UiTexts, LanguageCodeChoosesTable) {
  struct Case {
    const wchar_t* code;
    bool traditional;
  };
  // Only "cht", in any letter case, picks the traditional table. Every other code falls back to
  // simplified, including an empty code, a trailing space, a longer code and "zh-TW".
  const Case cases[] = {
      {L"chs", false}, {L"CHS", false}, {L"cht", true},   {L"CHT", true},   {L"Cht", true},
      {L"en", false},  {L"", false},    {L"cht ", false}, {L"chtx", false}, {L"zh-TW", false},
  };
  // Text 5 differs between the tables.
  for (const Case& c : cases) {
    // Id 5 has different simplified and traditional wordings, so the result shows which table
    // answered.
    std::string expected =
        c.traditional ? Chars(kTexts[4].traditional) : Chars(kTexts[4].simplified);
    EXPECT_EQ(expected, Utf8(GetUiText(5, c.code))) << "code '" << Utf8(c.code) << "'";
  }
}

TEST(UiTexts, UnknownIdGivesEmptyText) {
  // Zero, negative and past-the-end ids all give empty text in both languages, not some fallback
  // text.
  for (int id : {0, -1, 51, 100, 1000}) {
    EXPECT_TRUE(GetUiText(id, L"chs").empty()) << id;
    EXPECT_TRUE(GetUiText(id, L"cht").empty()) << id;
  }
}

TEST(UiTexts, LineBreakInCloseQuestion) {
  std::wstring text = GetUiText(34, L"chs");
  // Text 34 must hold exactly one real line break, since its first and last newline are the same.
  // With no backslash present, the break is a newline character, not a backslash followed by n.
  size_t at = text.find(L'\n');
  ASSERT_NE(std::wstring::npos, at);
  EXPECT_EQ(text.rfind(L'\n'), at);
  EXPECT_EQ(std::wstring::npos, text.find(L'\\'));
}

}  // namespace
