/*
 * Wraps one process-wide MSXML document behind C-callable functions that return small integer
 * results. A kernel mutex serializes every exported entry point except MXP_CheckLoad and
 * MXP_ReportError. Each locked call first makes sure the shared document exists, creating it
 * through MXP_Init if needed. Loads hand back the root element, and the navigation calls walk
 * element children and siblings, skipping text, comments and other non-element nodes. Node
 * references cross the boundary as raw COM pointers that the receiver releases; attribute values
 * are copied into one shared buffer.
 */
#include "xml_access.h"

#include <oleauto.h>

#include <cwchar>
#include <utility>

namespace {

// The DOMDocument class and the two interfaces the layer asks for, by their fixed ids, so that
// nothing depends on which MSXML import library the tool chain carries.
constexpr CLSID kClsidDomDocument = {
    0x2933BF90, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
constexpr IID kIidXmlDomDocument = {
    0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
constexpr IID kIidXmlDomNode = {
    0x2933BF80, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

// The single shared document. It stays null until MXP_Init succeeds and is replaced or cleared
// only while the layer's mutex is held.
IXMLDOMDocument* g_document = nullptr;
// Shared output of MXP_GetAttrValue. Each call overwrites it, so a pointer handed out stays
// meaningful only until the next call.
wchar_t g_attrBuffer[kMxpAttrBufferChars];

// A kernel mutex rather than a critical section: when a worker holding the layer is terminated
// after its bounded stop wait, the next caller gets the mutex back (WAIT_ABANDONED) instead of
// waiting forever.
HANDLE LayerMutex() {
  // The mutex is created once, on first use. If creation fails, Get returns null and XmlLayerLock
  // proceeds without holding anything.
  static framework::UniqueKernelHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  return mutex.Get();
}

struct BstrFree {
  void operator()(BSTR text) const { SysFreeString(text); }
};
using BstrPtr = framework::UniqueResource<BSTR, BstrFree>;

// Pairs VariantInit with VariantClear so a BSTR stored in the variant is freed on every return
// path.
struct VariantOwner {
  VARIANT value;
  VariantOwner() { VariantInit(&value); }
  ~VariantOwner() { VariantClear(&value); }
  VariantOwner(const VariantOwner&) = delete;
  VariantOwner& operator=(const VariantOwner&) = delete;
};

template <typename Interface>
using ComPtr = framework::UniqueResource<Interface*, ComReleaser>;

bool IsElement(IXMLDOMNode* node) {
  DOMNodeType type = NODE_INVALID;
  return node->get_nodeType(&type) == S_OK && type == NODE_ELEMENT;
}

// Skips to the first element among `node` and its following siblings; null when there is none.
XmlNodePtr FirstElementFrom(XmlNodePtr node) {
  while (node) {
    if (IsElement(node.Get())) return node;
    XmlNodePtr next;
    // At the end of the list get_nextSibling gives S_FALSE, and any failure is treated the same
    // way, which ends the loop.
    if (node.Get()->get_nextSibling(next.Receive()) != S_OK) next.Reset();
    node = std::move(next);
  }
  return node;
}

// An S_FALSE or a failure both come back as a null pointer, which the loops here treat as "no more
// nodes".
XmlNodePtr FirstChild(IXMLDOMNode* node) {
  XmlNodePtr child;
  if (node->get_firstChild(child.Receive()) != S_OK) child.Reset();
  return child;
}

XmlNodePtr NextSibling(IXMLDOMNode* node) {
  XmlNodePtr sibling;
  if (node->get_nextSibling(sibling.Receive()) != S_OK) sibling.Reset();
  return sibling;
}

// The document has been loaded: its first element child is the root.
int TakeRoot(IXMLDOMNode** root) {
  ComPtr<IXMLDOMNode> documentNode;
  if (FAILED(g_document->QueryInterface(kIidXmlDomNode,
                                        reinterpret_cast<void**>(documentNode.Receive()))) ||
      !documentNode) {
    return kMxpNotFound;
  }
  XmlNodePtr element = FirstElementFrom(FirstChild(documentNode.Get()));
  if (!element) return kMxpNotFound;
  *root = element.Release();
  return kMxpOk;
}

// May call MXP_Init while the caller already holds the lock. This works because a Windows mutex
// can be re-acquired by the thread that owns it.
bool EnsureDocument() { return g_document || MXP_Init() == kMxpOk; }

// Walks a node's child list, calling `visit(element, position)` for each element child in order
// until it returns true. False when the list or its length cannot be had.
template <typename Visit>
bool ForEachElementInList(IXMLDOMNode* node, Visit visit) {
  ComPtr<IXMLDOMNodeList> list;
  if (node->get_childNodes(list.Receive()) != S_OK || !list) return false;
  long length = 0;
  if (list.Get()->get_length(&length) != S_OK) return false;
  // Counts element children only. For children text, a, text, b, c, the positions are 0 for a, 1
  // for b and 2 for c.
  int32_t position = 0;
  for (long i = 0; i < length; ++i) {
    XmlNodePtr item;
    // An item that cannot be fetched is skipped and does not use up a position.
    if (list.Get()->get_item(i, item.Receive()) != S_OK || !item) continue;
    if (!IsElement(item.Get())) continue;
    if (visit(std::move(item), position++)) break;
  }
  return true;
}

}  // namespace

XmlLayerLock::XmlLayerLock() {
  HANDLE mutex = LayerMutex();
  if (!mutex) return;
  DWORD wait = WaitForSingleObject(mutex, INFINITE);
  // WAIT_ABANDONED still grants ownership. Any other result leaves m_held false, and the
  // destructor then releases nothing.
  m_held = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

XmlLayerLock::~XmlLayerLock() {
  // One release per successful wait, so nested locks taken on the same thread unwind in step.
  if (m_held) ReleaseMutex(LayerMutex());
}

int MXP_Init() {
  XmlLayerLock lock;
  try {
    if (g_document) return kMxpOk;
    // S_FALSE (already initialised) and RPC_E_CHANGED_MODE (another apartment) both leave COM
    // usable on this thread; only the creation below decides.
    CoInitialize(nullptr);
    ComPtr<IXMLDOMDocument> document;
    HRESULT hr = CoCreateInstance(kClsidDomDocument, nullptr, CLSCTX_INPROC_SERVER,
                                  kIidXmlDomDocument, reinterpret_cast<void**>(document.Receive()));
    // A creation failure is reported as 1, not 2; the value 2 is returned only by callers of
    // EnsureDocument.
    if (FAILED(hr) || !document) return kMxpBadArgument;
    IXMLDOMDocument* d = document.Get();
    // A document whose set-up failed is not kept: a load on it could run asynchronously or
    // resolve external entities named by the text it loads.
    if (FAILED(d->put_async(VARIANT_FALSE)) || FAILED(d->put_validateOnParse(VARIANT_FALSE)) ||
        FAILED(d->put_resolveExternals(VARIANT_FALSE)) ||
        FAILED(d->put_preserveWhiteSpace(VARIANT_TRUE))) {
      return kMxpBadArgument;
    }
    // The global takes over the reference; only MXP_Release gives it back.
    g_document = document.Release();
    return kMxpOk;
  } catch (...) {
    return kMxpException;
  }
}

int MXP_LoadFile(const wchar_t* path, IXMLDOMNode** root) {
  if (!path || !root) return kMxpBadArgument;
  *root = nullptr;
  XmlLayerLock lock;
  try {
    if (!EnsureDocument()) return kMxpNoDocument;
    VariantOwner source;
    // The type is set only after the allocation succeeds, so on failure VariantClear sees VT_EMPTY
    // and frees nothing.
    V_BSTR(&source.value) = SysAllocString(path);
    if (!V_BSTR(&source.value)) return kMxpNotFound;
    V_VT(&source.value) = VT_BSTR;
    VARIANT_BOOL loaded = VARIANT_FALSE;
    // A failed load returns S_FALSE with loaded false, so both the HRESULT and the flag are
    // checked.
    if (g_document->load(source.value, &loaded) != S_OK || loaded != VARIANT_TRUE) {
      return kMxpNotFound;
    }
    return TakeRoot(root);
  } catch (...) {
    return kMxpException;
  }
}

int MXP_LoadBuffer(const wchar_t* text, IXMLDOMNode** root) {
  if (!text || !root) return kMxpBadArgument;
  *root = nullptr;
  XmlLayerLock lock;
  try {
    if (!EnsureDocument()) return kMxpNoDocument;
    BstrPtr source(SysAllocString(text));
    if (!source) return kMxpNotFound;
    VARIANT_BOOL loaded = VARIANT_FALSE;
    // The text replaces whatever the shared document held before, just as MXP_LoadFile does.
    if (g_document->loadXML(source.Get(), &loaded) != S_OK || loaded != VARIANT_TRUE) {
      return kMxpNotFound;
    }
    return TakeRoot(root);
  } catch (...) {
    return kMxpException;
  }
}

int MXP_GetChild(IXMLDOMNode* node, const wchar_t* name, IXMLDOMNode** child) {
  if (!node || !name || !child) return kMxpBadArgument;
  *child = nullptr;
  XmlLayerLock lock;
  try {
    if (!EnsureDocument()) return kMxpNoDocument;
    std::wstring nodeName;
    // Each step moves to the next sibling and then skips ahead to an element, so only elements are
    // compared. The comparison is an exact, case-sensitive std::wstring equality.
    for (XmlNodePtr c = FirstElementFrom(FirstChild(node)); c;
         c = FirstElementFrom(NextSibling(c.Get()))) {
      // A child whose name cannot be read is passed over rather than ending the search.
      if (GetXmlNodeName(c.Get(), nodeName) && nodeName == name) {
        *child = c.Release();
        return kMxpOk;
      }
    }
    return kMxpNotFound;
  } catch (...) {
    return kMxpException;
  }
}

int MXP_GetChildByIndex(IXMLDOMNode* node, int32_t index, IXMLDOMNode** child) {
  if (!node || index < 0 || !child) return kMxpBadArgument;
  *child = nullptr;
  XmlLayerLock lock;
  try {
    if (!EnsureDocument()) return kMxpNoDocument;
    XmlNodePtr found;
    // Returning true at the matching position stops the walk. An index at or past the element
    // count leaves found null, giving 3.
    if (!ForEachElementInList(node, [&](XmlNodePtr element, int32_t position) {
          if (position != index) return false;
          found = std::move(element);
          return true;
        })) {
      return kMxpNotFound;
    }
    if (!found) return kMxpNotFound;
    *child = found.Release();
    return kMxpOk;
  } catch (...) {
    return kMxpException;
  }
}

int MXP_GetChildCount(IXMLDOMNode* node, int32_t* count) {
  if (!node || !count) return kMxpBadArgument;
  XmlLayerLock lock;
  try {
    if (!EnsureDocument()) return kMxpNoDocument;
    int32_t elements = 0;
    // The visitor never stops the walk, so every element is counted. *count is left untouched when
    // the list cannot be had.
    if (!ForEachElementInList(node, [&](XmlNodePtr, int32_t) {
          ++elements;
          return false;
        })) {
      return kMxpNotFound;
    }
    *count = elements;
    return kMxpOk;
  } catch (...) {
    return kMxpException;
  }
}

int MXP_GetFirstChildNode(IXMLDOMNode* node, IXMLDOMNode** child) {
  if (!node || !child) return kMxpBadArgument;
  *child = nullptr;
  XmlLayerLock lock;
  try {
    if (!EnsureDocument()) return kMxpNoDocument;
    XmlNodePtr element = FirstElementFrom(FirstChild(node));
    if (!element) return kMxpNotFound;
    *child = element.Release();
    return kMxpOk;
  } catch (...) {
    return kMxpException;
  }
}

int MXP_GetNextNode(IXMLDOMNode* node, IXMLDOMNode** sibling) {
  if (!node || !sibling) return kMxpBadArgument;
  *sibling = nullptr;
  XmlLayerLock lock;
  try {
    if (!EnsureDocument()) return kMxpNoDocument;
    XmlNodePtr element = FirstElementFrom(NextSibling(node));
    if (!element) return kMxpNotFound;
    *sibling = element.Release();
    return kMxpOk;
  } catch (...) {
    return kMxpException;
  }
}

int GetXmlAttribute(IXMLDOMNode* node, const wchar_t* name, std::wstring& value) {
  value.clear();
  if (!node || !name) return kMxpBadArgument;
  ComPtr<IXMLDOMNamedNodeMap> attributes;
  if (node->get_attributes(attributes.Receive()) != S_OK || !attributes) return kMxpNotFound;
  // Rewinds the map's enumerator so each lookup starts from the first attribute.
  attributes.Get()->reset();
  std::wstring attrName;
  for (;;) {
    XmlNodePtr attribute;
    if (attributes.Get()->nextNode(attribute.Receive()) != S_OK || !attribute) break;
    // These checks run before the name test, so an earlier attribute that cannot be read, or whose
    // value is not a BSTR, ends the lookup with 3 even when a later attribute matches.
    if (!GetXmlNodeName(attribute.Get(), attrName)) return kMxpNotFound;
    VariantOwner attrValue;
    if (attribute.Get()->get_nodeValue(&attrValue.value) != S_OK) return kMxpNotFound;
    if (V_VT(&attrValue.value) != VT_BSTR) return kMxpNotFound;
    if (attrName != name) continue;
    BSTR text = V_BSTR(&attrValue.value);
    // The length comes from SysStringLen, so embedded zero characters are kept. A null BSTR gives
    // an empty value.
    value.assign(text ? text : L"", text ? SysStringLen(text) : 0);
    return kMxpOk;
  }
  return kMxpNotFound;
}

int MXP_GetAttrValue(IXMLDOMNode* node, const wchar_t* name, const wchar_t** value) {
  if (!node || !name || !value) return kMxpBadArgument;
  *value = nullptr;
  XmlLayerLock lock;
  try {
    // Cleared at the start, so after any call that gets past its argument check, a pointer from an
    // earlier call reads as empty.
    g_attrBuffer[0] = L'\0';
    if (!EnsureDocument()) return kMxpNoDocument;
    std::wstring text;
    int result = GetXmlAttribute(node, name, text);
    if (result != kMxpOk) return result;
    // With 1024 slots, a 1023-character value fits alongside its terminator, while a
    // 1024-character value gives 3.
    if (text.size() >= kMxpAttrBufferChars) return kMxpNotFound;
    // Copies size + 1 characters so the terminator comes along.
    wmemcpy(g_attrBuffer, text.c_str(), text.size() + 1);
    *value = g_attrBuffer;
    return kMxpOk;
  } catch (...) {
    return kMxpException;
  }
}

int MXP_CheckLoad(IXMLDOMDocument* document, int32_t* errorCode) {
  if (!document || !errorCode) return kMxpBadArgument;
  try {
    // Starts at E_FAIL, so if the parse-error object cannot be had, E_FAIL is what lands in
    // *errorCode while the result is still 0.
    long code = E_FAIL;
    ComPtr<IXMLDOMParseError> parseError;
    if (document->get_parseError(parseError.Receive()) == S_OK && parseError) {
      // S_FALSE with code 0 is how MSXML says "no error".
      if (FAILED(parseError.Get()->get_errorCode(&code))) code = E_FAIL;
      if (code != 0) {
        int32_t unused = 0;
        MXP_ReportError(parseError.Get(), &unused);
      }
    }
    *errorCode = static_cast<int32_t>(code);
    return kMxpOk;
  } catch (...) {
    return kMxpException;
  }
}

int MXP_ReportError(IXMLDOMParseError* parseError, int32_t* /*unused*/) {
  if (!parseError) return kMxpBadArgument;
  try {
    long line = 0, position = 0, code = 0;
    // Failures in these getters are ignored, so the values simply keep their zero or null starting
    // values.
    parseError->get_line(&line);
    parseError->get_linepos(&position);
    parseError->get_errorCode(&code);
    BstrPtr reason, url;
    parseError->get_reason(reason.Receive());
    parseError->get_url(url.Receive());
    // The text is composed only when the error reports a line above zero.
    if (line > 0) {
      // Composed for a debugging session to look at; nothing shows or logs it.
      wchar_t numbers[128];
      swprintf(numbers, 128, L"\nError on line %ld, position %ld\nError (%lx) text: ", line,
               position, static_cast<unsigned long>(code));
      std::wstring text = L"Error processing XML file: ";
      text += url ? url.Get() : L"";
      text += numbers;
      text += reason ? reason.Get() : L"";
      (void)text;
    }
    return kMxpOk;
  } catch (...) {
    return kMxpException;
  }
}

int MXP_Release() {
  XmlLayerLock lock;
  try {
    if (g_document) {
      // Drops only the layer's own reference. The next locked call recreates a fresh document
      // through EnsureDocument.
      g_document->Release();
      g_document = nullptr;
    }
    return kMxpOk;
  } catch (...) {
    return kMxpException;
  }
}

bool GetXmlNodeName(IXMLDOMNode* node, std::wstring& name) {
  name.clear();
  if (!node) return false;
  BstrPtr text;
  if (node->get_nodeName(text.Receive()) != S_OK) return false;
  // S_OK with a null BSTR still returns true, with an empty name.
  if (text) name.assign(text.Get(), SysStringLen(text.Get()));
  return true;
}

bool GetXmlNodeText(IXMLDOMNode* node, std::wstring& text) {
  text.clear();
  if (!node) return false;
  BstrPtr value;
  if (node->get_text(value.Receive()) != S_OK) return false;
  // As with names, S_OK with a null BSTR returns true with empty text.
  if (value) text.assign(value.Get(), SysStringLen(value.Get()));
  return true;
}
