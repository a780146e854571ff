#include "updater/net/service_answer.h"

#include <cwchar>

#include "updater/manifest/xml_access.h"

namespace {

// Copies the text when it fits the field with its terminator; a text that does not fit is not
// cut (a cut version or URL would name something else).
template <size_t N>
bool CopyField(wchar_t (&field)[N], const std::wstring& text) {
  if (text.size() >= N) return false;
  wmemcpy(field, text.c_str(), text.size() + 1);
  return true;
}

// The version text becomes part of the manifest's file name, which is written, moved and deleted
// in the temporary and update folders. Only the form a version has (digits and dots) can never
// name another folder or file.
bool IsVersionText(const std::wstring& text) {
  if (text.empty()) return false;
  for (wchar_t c : text) {
    if ((c < L'0' || c > L'9') && c != L'.') return false;
  }
  return true;
}

}  // namespace

void ParseServiceAnswer(const std::wstring& text, ServiceAnswer& answer) {
  answer.status = kAnswerParsed;
  auto unusable = [&answer] { answer.status = kAnswerUnusable; };
  XmlLayerLock lock;
  if (MXP_Init() != kMxpOk) return unusable();
  XmlNodePtr root;
  if (MXP_LoadBuffer(text.c_str(), root.Receive()) != kMxpOk || !root) return unusable();
  std::wstring name;
  if (!GetXmlNodeName(root.Get(), name) || (name != L"win-client-update" && name != L"result"))
    return unusable();
  XmlNodePtr version;
  std::wstring value;
  if (MXP_GetChild(root.Get(), L"ver", version.Receive()) != kMxpOk ||
      !GetXmlNodeText(version.Get(), value) || !IsVersionText(value) ||
      !CopyField(answer.version, value))
    return unusable();
  XmlNodePtr url;
  if (MXP_GetChild(root.Get(), L"download-url", url.Receive()) != kMxpOk) return;
  if (!GetXmlNodeText(url.Get(), value) || value.empty() || !CopyField(answer.downloadUrl, value))
    return unusable();
}
