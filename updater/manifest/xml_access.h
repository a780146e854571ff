// The MXP_ layer: a thin function layer over one process-wide MSXML DOM document (the
// DOMDocument class, created through COM by its class id). It loads a file or a text, hands back
// the root element, and offers element-only navigation and attribute lookup with small integer
// results instead of HRESULTs. velupdater.exe exports the twelve functions by their plain names
// (cdecl, so GetProcAddress(exe, "MXP_Init") finds them), for other programs to use the same
// layer.
//
// Results shared by all functions:
//    0  success
//    1  bad argument (null node, name, text, path or out pointer; negative index); for MXP_Init:
//       the document could not be created or configured
//    2  the document could not be created (MXP_Init failed inside another function)
//    3  not found, not loaded, or an MSXML call failed
//   -1  an exception was raised inside the layer
//
// Nodes handed out are COM references the caller owns and releases (XmlNodePtr does it).
//
// One thread at a time: each call holds the layer's lock, and a caller that walks a loaded
// document over several calls holds an XmlLayerLock for the whole walk, so that another thread's
// load or MXP_Release cannot replace the document under it.
#pragma once

#include <windows.h>
// windows.h first: msxml.h needs its types.
#include <msxml.h>

#include <cstdint>
#include <string>

#include "updater/framework/unique_handle.h"

#define MXP_EXPORT extern "C" __declspec(dllexport)

enum MxpResult : int {
  kMxpOk = 0,
  kMxpBadArgument = 1,
  kMxpNoDocument = 2,
  kMxpNotFound = 3,
  kMxpException = -1,
};

// The attribute-value buffer holds this many characters, terminator included.
constexpr size_t kMxpAttrBufferChars = 1024;

// Creates the document (async off, no validation, no external resolution, white space kept);
// 0 when it already exists.
MXP_EXPORT int MXP_Init();
// Loads a file / a text into the document and gives its first element child.
MXP_EXPORT int MXP_LoadFile(const wchar_t* path, IXMLDOMNode** root);
MXP_EXPORT int MXP_LoadBuffer(const wchar_t* text, IXMLDOMNode** root);
// The first element child whose name equals `name` exactly (case-sensitive).
MXP_EXPORT int MXP_GetChild(IXMLDOMNode* node, const wchar_t* name, IXMLDOMNode** child);
// The element child at zero-based `index` among element children.
MXP_EXPORT int MXP_GetChildByIndex(IXMLDOMNode* node, int32_t index, IXMLDOMNode** child);
MXP_EXPORT int MXP_GetChildCount(IXMLDOMNode* node, int32_t* count);
MXP_EXPORT int MXP_GetFirstChildNode(IXMLDOMNode* node, IXMLDOMNode** child);
// The next element sibling; none: *sibling is null and the result 3.
MXP_EXPORT int MXP_GetNextNode(IXMLDOMNode* node, IXMLDOMNode** sibling);
// The value of the attribute named exactly `name`, in the layer's buffer, valid until the next
// MXP_GetAttrValue call. A value longer than the buffer is not handed out cut short: result 3.
MXP_EXPORT int MXP_GetAttrValue(IXMLDOMNode* node, const wchar_t* name, const wchar_t** value);
// The document's parse error code (E_FAIL when the parse-error object cannot be had).
MXP_EXPORT int MXP_CheckLoad(IXMLDOMDocument* document, int32_t* errorCode);
// Composes the diagnostic text of a parse error; the text goes nowhere.
MXP_EXPORT int MXP_ReportError(IXMLDOMParseError* parseError, int32_t* unused);
// Releases the document. COM stays initialised on the thread that created it.
MXP_EXPORT int MXP_Release();

struct ComReleaser {
  void operator()(IUnknown* object) const { object->Release(); }
};
using XmlNodePtr = framework::UniqueResource<IXMLDOMNode*, ComReleaser>;

// Holds the layer for a sequence of calls (load, walk, release). Re-entrant on one thread.
class XmlLayerLock {
 public:
  XmlLayerLock();
  ~XmlLayerLock();
  XmlLayerLock(const XmlLayerLock&) = delete;
  XmlLayerLock& operator=(const XmlLayerLock&) = delete;

 private:
  bool m_held = false;
};

// Helpers for the layer's callers (not exported). Both return false, with the text emptied,
// when MSXML cannot give the value.
// The node's name (an element's tag name).
bool GetXmlNodeName(IXMLDOMNode* node, std::wstring& name);
// The node's text: the text of all its descendants joined, as MSXML gives it.
bool GetXmlNodeText(IXMLDOMNode* node, std::wstring& text);
// The whole value of the attribute named exactly `name`, whatever its length: 0, 1 for a null
// node or name, 3 when the node has no such attribute or MSXML fails. Takes no lock itself.
int GetXmlAttribute(IXMLDOMNode* node, const wchar_t* name, std::wstring& value);
