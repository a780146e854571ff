// The product site the links point to when the client's configuration names no address of its
// own. Only the paths are fixed; the host is a deployment setting.
#pragma once

constexpr wchar_t kProductSite[] = L"http://www.velmora.example";
constexpr wchar_t kManualDownloadPath[] = L"/portal/cn/produnt/use_patternmain.jsp?btn=3#desk";
