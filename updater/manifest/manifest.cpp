#include "manifest.h"

#include <cwchar>
#include <new>
#include <utility>

#include "updater/manifest/versions.h"
#include "updater/manifest/xml_access.h"

namespace {

// Element names are ASCII; folding only A-Z keeps "MAİN" or similar look-alikes from matching.
bool EqualsIgnoringCase(const std::wstring& a, const wchar_t* b) {
  size_t n = wcslen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
    if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
    if (x != y) return false;
  }
  return true;
}

bool NameIs(IXMLDOMNode* node, const wchar_t* name) {
  std::wstring nodeName;
  return GetXmlNodeName(node, nodeName) && EqualsIgnoringCase(nodeName, name);
}

// A text longer than its field is outside the format. It is rejected rather than cut short: a
// cut name could name a different file, a cut hash or version would compare wrongly.
template <size_t N>
bool CopyField(wchar_t (&field)[N], const std::wstring& text) {
  if (text.size() >= N) return false;
  wmemcpy(field, text.c_str(), text.size() + 1);
  return true;
}

// An optional attribute; empty when missing.
std::wstring Attribute(IXMLDOMNode* node, const wchar_t* name) {
  std::wstring value;
  if (GetXmlAttribute(node, name, value) != kMxpOk) value.clear();
  return value;
}

XmlNodePtr FirstElement(IXMLDOMNode* parent) {
  XmlNodePtr child;
  if (MXP_GetFirstChildNode(parent, child.Receive()) != kMxpOk) child.Reset();
  return child;
}

XmlNodePtr NextElement(IXMLDOMNode* node) {
  XmlNodePtr sibling;
  if (MXP_GetNextNode(node, sibling.Receive()) != kMxpOk) sibling.Reset();
  return sibling;
}

// Only what is newer than the installed version counts; with no installed version, everything.
bool IsWanted(const std::wstring& version, const std::wstring& currentVersion) {
  return currentVersion.empty() || CompareVersions(version, currentVersion) == 1;
}

// One read of one manifest. The first fault ends every walk; the records keep what was read
// before it.
class ManifestReader {
 public:
  ManifestReader(const wchar_t* languageCode, const std::wstring& currentVersion)
      : m_languageCode(languageCode), m_currentVersion(currentVersion) {}

  ManifestFault Read(const std::wstring& manifestPath, InstallInfo& install, PackageInfo& package,
                     FileList& files, ReleaseNotes& notes) {
    if (MXP_Init() != kMxpOk) return ManifestFault::kXmlUnavailable;
    XmlNodePtr root;
    if (MXP_LoadFile(manifestPath.c_str(), root.Receive()) != kMxpOk) {
      return ManifestFault::kNotLoaded;
    }
    if (!NameIs(root.Get(), L"update")) return ManifestFault::kWrongRoot;

    XmlNodePtr node = RequiredChild(root.Get(), L"install", ManifestFault::kNoInstall);
    if (!node) return m_fault;
    ReadChildText(node.Get(), L"version", install.version);
    ReadChildText(node.Get(), L"mode", install.mode);
    ReadChildText(node.Get(), L"patch-start-ver", install.patchStartVer);
    if (m_fault != ManifestFault::kNone) return m_fault;

    node = RequiredChild(root.Get(), L"cab", ManifestFault::kNoCab);
    if (!node) return m_fault;
    ReadChildText(node.Get(), L"name", package.name);
    ReadChildText(node.Get(), L"size", package.size);
    ReadChildText(node.Get(), L"release-time", package.releaseTime);
    ReadChildText(node.Get(), L"hash", package.hash);
    ReadOptionalChildText(node.Get(), L"sha256", package.sha256);
    if (m_fault != ManifestFault::kNone) return m_fault;

    node = RequiredChild(root.Get(), L"patch", ManifestFault::kNoPatch);
    if (!node) return m_fault;
    ReadPatch(node.Get(), files);
    if (m_fault != ManifestFault::kNone) return m_fault;

    node = RequiredChild(root.Get(), L"release-notes", ManifestFault::kNoReleaseNotes);
    if (!node) return m_fault;
    ReadReleaseNotes(node.Get(), notes);
    return m_fault;
  }

 private:
  template <size_t N>
  void Store(wchar_t (&field)[N], const std::wstring& text) {
    if (!CopyField(field, text)) m_fault = ManifestFault::kTextTooLong;
  }

  // The optional child element `name` (exact) of `parent`: its text into `field`.
  template <size_t N>
  void ReadChildText(IXMLDOMNode* parent, const wchar_t* name, wchar_t (&field)[N]) {
    XmlNodePtr child;
    if (MXP_GetChild(parent, name, child.Receive()) != kMxpOk) return;
    std::wstring text;
    if (GetXmlNodeText(child.Get(), text)) Store(field, text);
  }

  // Like ReadChildText, but a text that does not fit leaves the field empty instead of failing:
  // an updater without signed releases must read a signed manifest as it reads any other.
  template <size_t N>
  void ReadOptionalChildText(IXMLDOMNode* parent, const wchar_t* name, wchar_t (&field)[N]) {
    XmlNodePtr child;
    if (MXP_GetChild(parent, name, child.Receive()) != kMxpOk) return;
    std::wstring text;
    if (GetXmlNodeText(child.Get(), text)) CopyField(field, text);
  }

  XmlNodePtr RequiredChild(IXMLDOMNode* parent, const wchar_t* name, ManifestFault missing) {
    XmlNodePtr child;
    if (MXP_GetChild(parent, name, child.Receive()) != kMxpOk) {
      child.Reset();
      m_fault = missing;
    }
    return child;
  }

  // Calls `visit(element)` for each element child of `parent` in document order, until a fault.
  template <typename Visit>
  void ForEachElement(IXMLDOMNode* parent, Visit visit) {
    for (XmlNodePtr c = FirstElement(parent); c && m_fault == ManifestFault::kNone;
         c = NextElement(c.Get())) {
      visit(c.Get());
    }
  }

  void AppendFileEntry(IXMLDOMNode* element, int32_t mainFlag, const std::wstring& packageVersion,
                       FileList& files) {
    FileEntry entry = {};
    entry.mainFlag = mainFlag;
    Store(entry.packageVersion, packageVersion);
    Store(entry.size, Attribute(element, L"size"));
    Store(entry.modify, Attribute(element, L"modify"));
    Store(entry.version, Attribute(element, L"ver"));
    Store(entry.hash, Attribute(element, L"hash"));
    CopyField(entry.sha256, Attribute(element, L"sha256"));
    std::wstring name;
    if (GetXmlNodeText(element, name)) {
      Store(entry.name, name);
      Store(entry.target, name.substr(0, name.find(L"._")));
    }
    if (m_fault == ManifestFault::kNone) files.entries.push_back(entry);
  }

  void ReadPatch(IXMLDOMNode* patch, FileList& files) {
    ForEachElement(patch, [&](IXMLDOMNode* element) {
      if (NameIs(element, L"main")) {
        AppendFileEntry(element, 1, std::wstring(), files);
      } else if (NameIs(element, L"package")) {
        std::wstring version = Attribute(element, L"ver");
        if (!IsWanted(version, m_currentVersion)) return;
        ForEachElement(element, [&](IXMLDOMNode* file) {
          if (NameIs(file, L"file")) AppendFileEntry(file, 0, version, files);
        });
      }
    });
  }

  void ReadReleaseNotes(IXMLDOMNode* releaseNotes, ReleaseNotes& notes) {
    ForEachElement(releaseNotes, [&](IXMLDOMNode* description) {
      if (!NameIs(description, L"description")) return;
      std::wstring version = Attribute(description, L"ver");
      if (!IsWanted(version, m_currentVersion)) return;
      ForEachElement(description, [&](IXMLDOMNode* i18n) {
        if (!NameIs(i18n, L"i18n") || !m_languageCode) return;
        if (!EqualsIgnoringCase(Attribute(i18n, L"lang"), m_languageCode)) return;
        notes.notes.emplace_back();
        ReleaseNote& note = notes.notes.back();
        note.version[0] = L'\0';
        ForEachElement(i18n, [&](IXMLDOMNode* item) {
          if (!NameIs(item, L"item")) return;
          // The version is set per item, so a language block without items keeps it empty.
          Store(note.version, version);
          if (m_fault != ManifestFault::kNone) return;
          std::wstring text;
          if (GetXmlNodeText(item, text) && !text.empty()) note.items.push_back(std::move(text));
        });
      });
    });
  }

  const wchar_t* m_languageCode;
  const std::wstring& m_currentVersion;
  ManifestFault m_fault = ManifestFault::kNone;
};

}  // namespace

ManifestParse ParseManifest(const wchar_t* languageCode, InstallInfo& install, ReleaseNotes& notes,
                            const std::wstring& currentVersion, const std::wstring& manifestPath,
                            PackageInfo& package, FileList& files) {
  // The whole read holds the layer, and the document is released on every path: the nodes are
  // all gone by the time MXP_Release runs, since Parse has returned.
  XmlLayerLock lock;
  ManifestFault fault;
  try {
    fault = ManifestReader(languageCode, currentVersion)
                .Read(manifestPath, install, package, files, notes);
  } catch (const std::bad_alloc&) {
    // A manifest with absurdly many entries or lines exhausts the 32-bit address space.
    fault = ManifestFault::kOutOfMemory;
  }
  MXP_Release();
  return ManifestParse{fault == ManifestFault::kNone ? 0 : 1, fault};
}
