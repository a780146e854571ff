/*
 * Maps a numeric text id to a wide string by scanning one of two parallel fixed tables, chosen by
 * a language code compared without regard to case. Both tables list ids 1 to 50 in ascending
 * order, so an id's entry sits at index id-1, but the lookup matches on the stored id and does not
 * depend on that order.
 */
#include "updater/base/ui_texts.h"

#include <cwchar>

namespace {

// Pairs an id with a string literal of static storage; GetUiText copies the text into the returned
// string.
struct UiTextEntry {
  int id;
  const wchar_t* text;
};

// Element count of both tables and the bound of the scan. An initializer with more entries fails
// to compile, and one with fewer leaves zero-filled entries at the end.
constexpr int kUiTextCount = 50;

// The product name stays Velmora in both tables; only the Chinese wording differs.
const UiTextEntry kSimplified[kUiTextCount] = {
    {1, L"Velmora更新"},
    {2, L"Velmora管理"},
    {3, L"确定"},
    {4, L"取消"},
    {5, L"下载"},
    {6, L"重试"},
    {7, L"安装"},
    {8, L"Velmora版本更新"},
    {9, L"更新还没有成功完成，您确定要取消更新吗？"},
    {10, L"您当前安装的是最新版本"},
    {11, L"检查到有更新"},
    {12, L"发现新版本"},
    {13, L"版本号"},
    {14, L"类型"},
    {15, L"必须更新"},
    {16, L"推荐更新"},
    {17, L"软件包大小"},
    {18, L"发布时间"},
    {19, L"新版本的描述"},
    {20, L"字节"},
    {21, L"正在收集版本更新信息..."},
    {22, L"开始下载更新文件"},
    {23, L"正在下载更新文件"},
    {24, L"文件下载中"},
    {25, L"下载更新文件完成"},
    {26, L"下载更新文件成功"},
    {27, L"下载更新文件失败"},
    {28, L"总大小"},
    {29, L"已完成"},
    {30, L"收集版本更新信息失败"},
    {31, L"Velmora管理检查到有更新，请单击该图标进行下载、安装"},
    {32, L"更新文件已准备就绪，请单击该图标进行安装"},
    {33, L"正在安装更新文件..."},
    {34, L"安装更新需要关闭“Velmora管理客户端”。\n您想现在关闭客户端并安装这些更新吗？"},
    {35, L"更新文件安装完成"},
    {36, L"更新文件安装失败"},
    {37, L"成功完成更新"},
    {38, L"更新文件安装完成，当您重新启动计算机后就会生效"},
    {39, L"更新文件安装完成，当您重新启动Velmora管理客户端就会生效"},
    {40, L"关于 Velmora更新"},
    {41, L"Windows 套接字初始化失败。"},
    {42, L"版本"},
    {43, L"Velmora首页"},
    {44, L"正在配置Velmora管理客户端，请稍候..."},
    {45, L"连接版本更新服务失败，正在重新建立连接..."},
    {46, L"下载更新文件失败，正在重新建立连接..."},
    {47, L"收集版本更新信息失败，正在重新建立连接..."},
    {48, L"如果下载速度过慢，请"},
    {49, L"，手动下载客户端安装包。"},
    {50, L"点击进入下载页面"},
};

// The same ids in the same order as kSimplified; GetUiText picks this table only when the code
// matches "cht".
const UiTextEntry kTraditional[kUiTextCount] = {
    {1, L"Velmora更新"},
    {2, L"Velmora管理"},
    {3, L"確定"},
    {4, L"取消"},
    {5, L"下載"},
    {6, L"重試"},
    {7, L"安裝"},
    {8, L"Velmora版本更新"},
    {9, L"更新還沒有成功完成，您確定要取消更新嗎？"},
    {10, L"您當前安裝的是最新版本"},
    {11, L"檢查到有更新"},
    {12, L"發現新版本"},
    {13, L"版本號"},
    {14, L"類型"},
    {15, L"必須更新"},
    {16, L"推薦更新"},
    {17, L"軟件包大小"},
    {18, L"發佈時間"},
    {19, L"新版本的描述"},
    {20, L"字節"},
    {21, L"正在收集版本更新信息..."},
    {22, L"開始下載更新文件"},
    {23, L"正在下載更新文件"},
    {24, L"文件下載中"},
    {25, L"下載更新文件完成"},
    {26, L"下載更新文件成功"},
    {27, L"下載更新文件失敗"},
    {28, L"總大小"},
    {29, L"已完成"},
    {30, L"收集版本更新信息失敗"},
    {31, L"Velmora管理檢查到有更新，請單擊該圖標進行下載、安裝"},
    {32, L"更新文件已準備就緒，請單擊該圖標進行安裝"},
    {33, L"正在安裝更新文件..."},
    {34, L"安裝更新需要關閉“Velmora管理客戶端”。\n您想現在關閉客戶端並安裝這些更新嗎？"},
    {35, L"更新文件安裝完成"},
    {36, L"更新文件安裝失敗"},
    {37, L"成功完成更新"},
    {38, L"更新文件安裝完成，當您重新啟動計算機後就會生效"},
    {39, L"更新文件安裝完成，當您重新啟動Velmora管理客戶端就會生效"},
    {40, L"關於 Velmora更新"},
    {41, L"Windows 套接字初始化失敗。"},
    {42, L"版本"},
    {43, L"Velmora首頁"},
    {44, L"正在配置Velmora管理客戶端，請稍候..."},
    {45, L"鏈接版本更新服務失敗，正在重新建立連接..."},
    {46, L"下載更新文件失敗，正在重新建立連接..."},
    {47, L"收集版本更新信息失敗，正在重新建立連接..."},
    {48, L"如果下載速度過慢，請"},
    {49, L"，手動下載客戶端安裝包。"},
    {50, L"點擊進入下載頁面"},
};

// _wcsicmp ignores case, so "CHT" and "Cht" also select Traditional, while an empty code matches
// nothing.
bool SameCode(const std::wstring& code, const wchar_t* wanted) {
  return _wcsicmp(code.c_str(), wanted) == 0;
}

}  // namespace

// Example: GetUiText(4, L"CHT") picks kTraditional and finds id 4 at index 3. GetUiText(51,
// L"chs") scans all 50 entries of kSimplified and returns an empty string.
std::wstring GetUiText(int id, const std::wstring& language) {
  // Any code other than the two known ones falls back to Simplified, the product's home market.
  const UiTextEntry* table = SameCode(language, L"cht") ? kTraditional : kSimplified;
  for (int i = 0; i < kUiTextCount; ++i) {
    if (table[i].id == id) return table[i].text;
  }
  // Ids 0, negative or above 50 all end here.
  return std::wstring();
}
