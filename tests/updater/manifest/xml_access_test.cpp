// The MXP_ layer against the prefix's real MSXML, called through the names this program exports
// (the same object velupdater.exe exports them from; check-mxp-exports.sh checks the program's
// table).
#include "updater/manifest/xml_access.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <fstream>
#include <string>

#include "tests/support/temp_folder.h"
#include "updater/framework/text_encoding.h"

namespace {

// Pointers to the exported MXP_ functions, each typed with decltype from its declaration, so a
// signature change in the header breaks compilation here instead of failing at run time.
struct Mxp {
  decltype(&MXP_Init) Init;
  decltype(&MXP_LoadFile) LoadFile;
  decltype(&MXP_LoadBuffer) LoadBuffer;
  decltype(&MXP_GetChild) GetChild;
  decltype(&MXP_GetChildByIndex) GetChildByIndex;
  decltype(&MXP_GetChildCount) GetChildCount;
  decltype(&MXP_GetFirstChildNode) GetFirstChildNode;
  decltype(&MXP_GetNextNode) GetNextNode;
  decltype(&MXP_GetAttrValue) GetAttrValue;
  decltype(&MXP_CheckLoad) CheckLoad;
  decltype(&MXP_ReportError) ReportError;
  decltype(&MXP_Release) Release;
};

// GetModuleHandleW(nullptr) is the test executable, so this looks the name up in the program's own
// export table; ASSERT_NE in a void function only returns from Resolve, leaving the pointer null.
template <typename F>
void Resolve(F& function, const char* name) {
  function = reinterpret_cast<F>(GetProcAddress(GetModuleHandleW(nullptr), name));
  ASSERT_NE(nullptr, function) << name << " is not exported";
}

// Resolves every function once, on first use, into a function-local static; later calls return the
// same table without looking anything up again.
const Mxp& Layer() {
  static Mxp mxp = [] {
    Mxp m = {};
    Resolve(m.Init, "MXP_Init");
    Resolve(m.LoadFile, "MXP_LoadFile");
    Resolve(m.LoadBuffer, "MXP_LoadBuffer");
    Resolve(m.GetChild, "MXP_GetChild");
    Resolve(m.GetChildByIndex, "MXP_GetChildByIndex");
    Resolve(m.GetChildCount, "MXP_GetChildCount");
    Resolve(m.GetFirstChildNode, "MXP_GetFirstChildNode");
    Resolve(m.GetNextNode, "MXP_GetNextNode");
    Resolve(m.GetAttrValue, "MXP_GetAttrValue");
    Resolve(m.CheckLoad, "MXP_CheckLoad");
    Resolve(m.ReportError, "MXP_ReportError");
    Resolve(m.Release, "MXP_Release");
    return m;
  }();
  return mxp;
}

// Reads the node name through the layer's own helper and fails the test if the helper reports
// failure.
std::wstring Name(IXMLDOMNode* node) {
  std::wstring name;
  EXPECT_TRUE(GetXmlNodeName(node, name));
  return name;
}

// Same pattern as Name, for the node's text.
std::wstring Text(IXMLDOMNode* node) {
  std::wstring text;
  EXPECT_TRUE(GetXmlNodeText(node, text));
  return text;
}

// A root preceded by a declaration, a comment and a processing instruction, with white space,
// comments, CDATA and processing instructions between the elements.
const wchar_t kDocument[] =
    L"<?xml version=\"1.0\"?>\n"
    L"<!-- leading comment -->\n"
    L"<?app instruction?>\n"
    L"<update>\n"
    L"  <!-- inside -->\n"
    L"  <install a=\"1\" version=\"x\">text<![CDATA[cdata]]></install>\n"
    L"  <?pi inside?>\n"
    L"  <Install/>\n"
    L"  <cab/>\n"
    L"  text between\n"
    L"  <install>second</install>\n"
    L"</update>\n";

// Every test starts with MXP_Init and ends with MXP_Release, both expected to return kMxpOk, so a
// test that leaves the layer unable to release fails in TearDown.
class XmlAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, Layer().Release);
    ASSERT_EQ(kMxpOk, Layer().Init());
  }
  void TearDown() override { EXPECT_EQ(kMxpOk, Layer().Release()); }

  // On a failed load the test fails, but an empty pointer is still returned so the caller's own
  // checks can run.
  XmlNodePtr Load(const wchar_t* text) {
    XmlNodePtr root;
    EXPECT_EQ(kMxpOk, Layer().LoadBuffer(text, root.Receive()));
    return root;
  }
};

// The root must be the first element, update, and not the declaration, comment or instruction
// before it, whether the text comes from memory or from a file.
TEST_F(XmlAccess, LoadersSkipToTheFirstElement) {
  XmlNodePtr root = Load(kDocument);
  ASSERT_TRUE(root);
  EXPECT_EQ(L"update", Name(root.Get()));

  testsupport::TempFolder folder;
  std::wstring path = folder.Path(L"doc.xml");
  {
    // The file name is converted to the ANSI code page for the stream, while the content is
    // written as UTF-8, which a declaration without an encoding implies.
    std::ofstream out(framework::ToMultiByte(path, CP_ACP), std::ios::binary);
    out << framework::ToMultiByte(kDocument, CP_UTF8);
  }
  XmlNodePtr fileRoot;
  ASSERT_EQ(kMxpOk, Layer().LoadFile(path.c_str(), fileRoot.Receive()));
  EXPECT_EQ(L"update", Name(fileRoot.Get()));
}

TEST_F(XmlAccess, GetChildMatchesWholeNameExactly) {
  XmlNodePtr root = Load(kDocument);
  // The first install holds a text node and a CDATA section, so its whole text is the two joined:
  // textcdata.
  struct Case {
    const wchar_t* name;
    int result;
    const wchar_t* text;
  } cases[] = {
      {L"install", kMxpOk, L"textcdata"},  // the first of two
      {L"Install", kMxpOk, L""},
      {L"INSTALL", kMxpNotFound, nullptr},  // differs only in case
      {L"instal", kMxpNotFound, nullptr},
      {L"installx", kMxpNotFound, nullptr},
      {L"", kMxpNotFound, nullptr},
      {L"update", kMxpNotFound, nullptr},  // children only, not the node itself
  };
  for (const Case& c : cases) {
    // Preset to a non-null value so a not-found result must overwrite it with null; the check on
    // child below then shows the out pointer was cleared.
    IXMLDOMNode* raw = reinterpret_cast<IXMLDOMNode*>(1);
    int result = Layer().GetChild(root.Get(), c.name, &raw);
    XmlNodePtr child(raw);
    EXPECT_EQ(c.result, result) << c.name;
    if (c.text) {
      ASSERT_TRUE(child) << c.name;
      EXPECT_EQ(c.text, Text(child.Get())) << c.name;
    } else {
      EXPECT_FALSE(child) << c.name;
    }
  }
}

TEST_F(XmlAccess, NavigationReturnsElementsOnly) {
  XmlNodePtr root = Load(kDocument);
  // White-space text, comments, CDATA and instructions are in the tree (white space is kept)...
  IXMLDOMNode* first = nullptr;
  // MSXML's own get_firstChild returns the white-space text node after the update tag, showing the
  // DOM keeps it.
  ASSERT_EQ(S_OK, root.Get()->get_firstChild(&first));
  XmlNodePtr firstNode(first);
  DOMNodeType type = NODE_INVALID;
  firstNode.Get()->get_nodeType(&type);
  EXPECT_EQ(NODE_TEXT, type);

  // ...but never come back from the navigation functions.
  std::wstring walked;
  XmlNodePtr node;
  // The walk visits element children in document order and ends when GetNextNode gives
  // kMxpNotFound with a null node; both install elements and the capitalised Install appear.
  ASSERT_EQ(kMxpOk, Layer().GetFirstChildNode(root.Get(), node.Receive()));
  while (node) {
    walked += Name(node.Get()) + L";";
    XmlNodePtr next;
    int result = Layer().GetNextNode(node.Get(), next.Receive());
    EXPECT_EQ(next ? kMxpOk : kMxpNotFound, result);
    node = std::move(next);
  }
  EXPECT_EQ(L"install;Install;cab;install;", walked);

  int32_t count = -1;
  ASSERT_EQ(kMxpOk, Layer().GetChildCount(root.Get(), &count));
  // Four elements: comments, the instruction, CDATA and text between elements are not counted.
  EXPECT_EQ(4, count);

  struct Case {
    int32_t index;
    int result;
    const wchar_t* name;
  } cases[] = {
      {0, kMxpOk, L"install"},        {1, kMxpOk, L"Install"},    {2, kMxpOk, L"cab"},
      {3, kMxpOk, L"install"},        {4, kMxpNotFound, nullptr}, {1000, kMxpNotFound, nullptr},
      {-1, kMxpBadArgument, nullptr},
  };
  for (const Case& c : cases) {
    XmlNodePtr child;
    EXPECT_EQ(c.result, Layer().GetChildByIndex(root.Get(), c.index, child.Receive())) << c.index;
    if (c.name) {
      ASSERT_TRUE(child);
      EXPECT_EQ(c.name, Name(child.Get()));
    } else {
      EXPECT_FALSE(child);
    }
  }

  // An element without element children: count 0, no first child.
  XmlNodePtr cab;
  ASSERT_EQ(kMxpOk, Layer().GetChild(root.Get(), L"cab", cab.Receive()));
  ASSERT_EQ(kMxpOk, Layer().GetChildCount(cab.Get(), &count));
  EXPECT_EQ(0, count);
  XmlNodePtr none;
  EXPECT_EQ(kMxpNotFound, Layer().GetFirstChildNode(cab.Get(), none.Receive()));
  EXPECT_FALSE(none);
}

TEST_F(XmlAccess, AttributeValues) {
  // kMxpAttrBufferChars - 1 characters plus the terminator fill the layer's buffer exactly;
  // tooLong is one character more and no longer fits.
  std::wstring longest(kMxpAttrBufferChars - 1, L'x');
  std::wstring tooLong(kMxpAttrBufferChars, L'y');
  std::wstring text =
      L"<r><none/><a ver=\"1.4.3\" Ver=\"upper\" empty=\"\" amp=\"a&amp;b\" "
      L"cjk=\"\u7248\u672c\" longest=\"" +
      longest + L"\" toolong=\"" + tooLong + L"\"/></r>";
  XmlNodePtr root = Load(text.c_str());
  XmlNodePtr none, a;
  ASSERT_EQ(kMxpOk, Layer().GetChild(root.Get(), L"none", none.Receive()));
  ASSERT_EQ(kMxpOk, Layer().GetChild(root.Get(), L"a", a.Receive()));

  // Preset to a non-null value so the test can see that a failed lookup sets it to null.
  const wchar_t* value = L"untouched";
  EXPECT_EQ(kMxpNotFound, Layer().GetAttrValue(none.Get(), L"ver", &value));
  EXPECT_EQ(nullptr, value);

  struct Case {
    const wchar_t* name;
    int result;
    std::wstring value;
  } cases[] = {
      {L"ver", kMxpOk, L"1.4.3"},        {L"Ver", kMxpOk, L"upper"},  // names are matched exactly
      {L"VER", kMxpNotFound, L""},       {L"ve", kMxpNotFound, L""},
      {L"empty", kMxpOk, L""},           {L"amp", kMxpOk, L"a&b"},
      {L"cjk", kMxpOk, L"\u7248\u672c"}, {L"longest", kMxpOk, longest},
      {L"toolong", kMxpNotFound, L""},  // never handed out cut short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, Layer().GetAttrValue(a.Get(), c.name, &value)) << c.name;
    if (c.result == kMxpOk) {
      ASSERT_NE(nullptr, value);
      EXPECT_EQ(c.value, value) << c.name;
    } else {
      EXPECT_EQ(nullptr, value) << c.name;
    }
  }

  // The value lives in the layer's one buffer: the next lookup replaces it.
  const wchar_t* first = nullptr;
  const wchar_t* second = nullptr;
  ASSERT_EQ(kMxpOk, Layer().GetAttrValue(a.Get(), L"ver", &first));
  ASSERT_EQ(kMxpOk, Layer().GetAttrValue(a.Get(), L"Ver", &second));
  // A caller that kept the first pointer now reads upper, not 1.4.3, so values must be copied
  // before the next lookup.
  EXPECT_EQ(first, second);
  EXPECT_STREQ(L"upper", first);

  // The whole value stays available to the layer's own callers.
  std::wstring whole;
  // GetXmlAttribute returns into a std::wstring, so it gives the full value that GetAttrValue
  // refused to cut short.
  EXPECT_EQ(kMxpOk, GetXmlAttribute(a.Get(), L"toolong", whole));
  EXPECT_EQ(tooLong, whole);
}

// Texts that are empty, not well formed, without a root or with two roots, with a repeated
// attribute, an undeclared entity or a forbidden control character, all fail with kMxpNotFound and
// leave no node; a missing file fails the same way.
TEST_F(XmlAccess, TextsThatAreNotDocuments) {
  const wchar_t* cases[] = {
      L"",
      L"   ",
      L"plain text",
      L"<update>",
      L"<update></Update>",
      L"<a><b></a></b>",
      L"<a x=\"1\" x=\"2\"/>",
      L"<a/><b/>",
      L"<!-- only a comment -->",
      L"<?xml version=\"1.0\"?>",
      L"<a>&undefined;</a>",
      L"<a>\x01</a>",
  };
  for (const wchar_t* text : cases) {
    XmlNodePtr root;
    EXPECT_EQ(kMxpNotFound, Layer().LoadBuffer(text, root.Receive())) << text;
    EXPECT_FALSE(root) << text;
  }
  XmlNodePtr root;
  EXPECT_EQ(kMxpNotFound, Layer().LoadFile(L"C:\\no\\such\\folder\\doc.xml", root.Receive()));
  EXPECT_FALSE(root);
}

// All calls run while the table is built; each one with a null pointer or a negative index must
// return kMxpBadArgument, and none may write a node into out.
TEST_F(XmlAccess, BadArguments) {
  XmlNodePtr root = Load(L"<r a=\"1\"><c/></r>");
  IXMLDOMNode* node = root.Get();
  IXMLDOMNode* out = nullptr;
  int32_t count = 0;
  const wchar_t* value = nullptr;
  const Mxp& m = Layer();
  struct Case {
    const char* call;
    int result;
  } cases[] = {
      {"LoadFile(null path)", m.LoadFile(nullptr, &out)},
      {"LoadFile(null out)", m.LoadFile(L"x.xml", nullptr)},
      {"LoadBuffer(null text)", m.LoadBuffer(nullptr, &out)},
      {"LoadBuffer(null out)", m.LoadBuffer(L"<r/>", nullptr)},
      {"GetChild(null node)", m.GetChild(nullptr, L"c", &out)},
      {"GetChild(null name)", m.GetChild(node, nullptr, &out)},
      {"GetChild(null out)", m.GetChild(node, L"c", nullptr)},
      {"GetChildByIndex(null node)", m.GetChildByIndex(nullptr, 0, &out)},
      {"GetChildByIndex(-1)", m.GetChildByIndex(node, -1, &out)},
      {"GetChildByIndex(null out)", m.GetChildByIndex(node, 0, nullptr)},
      {"GetChildCount(null node)", m.GetChildCount(nullptr, &count)},
      {"GetChildCount(null out)", m.GetChildCount(node, nullptr)},
      {"GetFirstChildNode(null node)", m.GetFirstChildNode(nullptr, &out)},
      {"GetFirstChildNode(null out)", m.GetFirstChildNode(node, nullptr)},
      {"GetNextNode(null node)", m.GetNextNode(nullptr, &out)},
      {"GetNextNode(null out)", m.GetNextNode(node, nullptr)},
      {"GetAttrValue(null node)", m.GetAttrValue(nullptr, L"a", &value)},
      {"GetAttrValue(null name)", m.GetAttrValue(node, nullptr, &value)},
      {"GetAttrValue(null out)", m.GetAttrValue(node, L"a", nullptr)},
      {"CheckLoad(null document)", m.CheckLoad(nullptr, &count)},
      {"ReportError(null error)", m.ReportError(nullptr, &count)},
  };
  for (const Case& c : cases) EXPECT_EQ(kMxpBadArgument, c.result) << c.call;
  EXPECT_EQ(nullptr, out);
}

TEST_F(XmlAccess, OneDocumentCreatedOnDemand) {
  // Every call but MXP_Init creates the document when there is none.
  ASSERT_EQ(kMxpOk, Layer().Release());
  ASSERT_EQ(kMxpOk, Layer().Release());  // twice is harmless
  XmlNodePtr root;
  // Two releases in a row still leave the layer usable: the load after them must succeed and
  // return the root r.
  ASSERT_EQ(kMxpOk, Layer().LoadBuffer(L"<r><c/></r>", root.Receive()));

  EXPECT_EQ(L"r", Name(root.Get()));
}

// MXP_CheckLoad reads the parse error of a document that has loaded (or failed to load) a text;
// this one is the test's own, since the layer does not hand its document out.
TEST_F(XmlAccess, CheckLoadReportsTheParseError) {
  // The class and interface identifiers are written out and passed to CoCreateInstance, which
  // creates a DOM document in process for this test to load texts into.
  const CLSID domDocument = {
      0x2933BF90, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
  const IID documentInterface = {
      0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
  IXMLDOMDocument* raw = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(domDocument, nullptr, CLSCTX_INPROC_SERVER, documentInterface,
                                   reinterpret_cast<void**>(&raw)));
  framework::UniqueResource<IXMLDOMDocument*, ComReleaser> document(raw);
  // With async off, loadXML finishes parsing before it returns, so the parse error is ready when
  // CheckLoad reads it.
  raw->put_async(VARIANT_FALSE);

  struct Case {
    const wchar_t* text;
    bool error;
  } cases[] = {{L"<r><c/></r>", false}, {L"<r><c></r>", true}, {L"", true}, {L"<s/>", false}};
  for (const Case& c : cases) {
    BSTR text = SysAllocString(c.text);
    VARIANT_BOOL ok = VARIANT_FALSE;
    raw->loadXML(text, &ok);
    SysFreeString(text);
    // Any value here must be overwritten, with 0 or with an error code.
    int32_t code = 12345;
    ASSERT_EQ(kMxpOk, Layer().CheckLoad(raw, &code)) << c.text;
    if (c.error) {
      EXPECT_NE(0, code) << c.text;
    } else {
      EXPECT_EQ(0, code) << c.text;
    }
    IXMLDOMParseError* parseError = nullptr;
    ASSERT_EQ(S_OK, raw->get_parseError(&parseError));
    int32_t unused = 0;
    // ReportError is handed the parse error object directly and must accept it whether the last
    // load failed or not.
    EXPECT_EQ(kMxpOk, Layer().ReportError(parseError, &unused));
    parseError->Release();
  }
}

// The text declares an external entity naming a local file; the load may be refused, but if it
// succeeds the file's content must not appear in the element's text.
TEST_F(XmlAccess, ExternalEntitiesAreNotResolved) {
  testsupport::TempFolder folder;
  std::wstring secretPath = folder.Path(L"secret.txt");
  {
    std::ofstream out(framework::ToMultiByte(secretPath, CP_ACP), std::ios::binary);
    out << "SECRET-CONTENT";
  }
  std::wstring text =
      L"<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///" + secretPath + L"\">]><r><v>&x;</v></r>";
  XmlNodePtr root;
  int result = Layer().LoadBuffer(text.c_str(), root.Receive());
  if (result == kMxpOk) {
    XmlNodePtr v;
    ASSERT_EQ(kMxpOk, Layer().GetChild(root.Get(), L"v", v.Receive()));
    EXPECT_EQ(std::wstring::npos, Text(v.Get()).find(L"SECRET"));
  } else {
    EXPECT_EQ(kMxpNotFound, result);
  }
}

TEST_F(XmlAccess, EntityExpansionBombIsBounded) {
  std::wstring text = L"<!DOCTYPE r [<!ENTITY a0 \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">";
  // Each of a1 to a12 holds ten references to the entity before it, so every level multiplies the
  // expansion of a0's text by ten.
  for (int i = 1; i <= 12; ++i) {
    std::wstring previous = L"&a" + std::to_wstring(i - 1) + L";";
    std::wstring value;
    for (int k = 0; k < 10; ++k) value += previous;
    text += L"<!ENTITY a" + std::to_wstring(i) + L" \"" + value + L"\">";
  }
  text += L"]><r>&a12;</r>";
  XmlNodePtr root;
  int result = Layer().LoadBuffer(text.c_str(), root.Receive());
  // Either refused or loaded without expanding 10^12 copies; in both cases the call returns.
  EXPECT_TRUE(result == kMxpOk || result == kMxpNotFound) << result;
}

// holding is set once the worker has the layer lock; never is not set by the test, so the worker
// waits until it is terminated or 30 seconds pass.
struct HoldShared {
  HANDLE holding;
  HANDLE never;
};

// Takes the layer lock on the stack, then blocks, so the lock is still held when the thread is
// terminated and its destructor never runs.
DWORD WINAPI HoldLayerUntilTerminated(void* p) {
  HoldShared* s = static_cast<HoldShared*>(p);
  XmlLayerLock lock;
  SetEvent(s->holding);
  WaitForSingleObject(s->never, 30000);
  return 0;
}

// A worker that holds the layer and is then terminated (the bounded stop of a worker thread)
// must not leave the layer locked for everyone else.
TEST_F(XmlAccess, LayerSurvivesATerminatedHolder) {
  HoldShared shared{CreateEventW(nullptr, TRUE, FALSE, nullptr),
                    CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = CreateThread(nullptr, 0, HoldLayerUntilTerminated, &shared, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(shared.holding, 10000));
  // Termination skips the lock's destructor, so the load below succeeds only if the layer recovers
  // a lock whose owner ended without releasing it.
  TerminateThread(thread, 1);
  // Waits until the thread has ended, so the load below runs after the holder is gone instead of
  // racing with it.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
  CloseHandle(thread);

  XmlNodePtr root;
  EXPECT_EQ(kMxpOk, Layer().LoadBuffer(L"<after/>", root.Receive()));
  CloseHandle(shared.holding);
  CloseHandle(shared.never);
}

struct SessionShared {
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
};

// Sixty rounds, each loading a root of twenty children all named first or second; the name comes
// from the round number plus the thread id, so it changes every round.
DWORD WINAPI WalkOwnDocuments(void* p) {
  SessionShared* s = static_cast<SessionShared*>(p);
  CoInitialize(nullptr);
  const wchar_t* names[] = {L"first", L"second"};
  for (int round = 0; round < 60; ++round) {
    const wchar_t* name = names[(round + GetCurrentThreadId()) % 2];
    std::wstring text = L"<r>";
    for (int i = 0; i < 20; ++i) text += std::wstring(L"<") + name + L"/>";
    text += L"</r>";
    // The lock covers the load, the walk and any MXP_Release in this round, so the other thread
    // cannot load its own document in between.
    XmlLayerLock lock;
    XmlNodePtr root;
    if (MXP_LoadBuffer(text.c_str(), root.Receive()) != kMxpOk) {
      ++s->failures;
      continue;
    }
    XmlNodePtr c;
    MXP_GetFirstChildNode(root.Get(), c.Receive());
    while (c) {
      std::wstring n;
      // A child with the other name means another load replaced this thread's document during the
      // walk.
      if (!GetXmlNodeName(c.Get(), n) || n != name) ++s->mismatches;
      XmlNodePtr next;
      MXP_GetNextNode(c.Get(), next.Receive());
      c = std::move(next);
    }
    // The root is dropped before MXP_Release, which runs on rounds 0, 7, 14 and so on, so the
    // layer's document is released and created again while the other thread waits.
    root.Reset();
    if (round % 7 == 0) MXP_Release();
  }
  return 0;
}

// Two threads walking their own documents: each walk holds the layer, so the other thread's
// loads and releases never replace a document under it.
TEST_F(XmlAccess, SessionsOnTwoThreadsDoNotInterleave) {
  SessionShared shared;
  HANDLE threads[2];
  for (HANDLE& t : threads) {
    t = CreateThread(nullptr, 0, WalkOwnDocuments, &shared, 0, nullptr);
    ASSERT_NE(nullptr, t);
  }
  // Both threads must finish within 120 seconds; a deadlock between them shows up as a timeout
  // here.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, threads, TRUE, 120000));
  for (HANDLE t : threads) CloseHandle(t);
  EXPECT_EQ(0, shared.mismatches.load());
  EXPECT_EQ(0, shared.failures.load());
}

}  // namespace
