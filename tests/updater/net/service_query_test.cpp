// The update-service query against two real update servers (127.0.0.1 stands for the default
// host, 127.0.0.2 for the razodev.ini override, both on one port), through real WinINet and
// MSXML under Wine.
#include "updater/net/service_query.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/debug_capture.h"
#include "tests/support/temp_folder.h"
#include "tests/updater/net/net_fixture.h"

namespace {

using nettest::MessageRecorder;
using nettest::ServerPort;
using nettest::UpdateServer;

// Widens byte by byte, which is only correct for the ASCII text used in these tests.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Deleting first means an empty value leaves no file at all, and no earlier row's file survives
// into the next.
void WriteOverride(const testsupport::TempFolder& folder, const std::string& value) {
  std::wstring ini = folder.Path(L"razodev.ini");
  DeleteFileW(ini.c_str());
  if (!value.empty())
    WritePrivateProfileStringW(L"SERVER", L"main_control", Wide(value).c_str(), ini.c_str());
}

struct AddressCase {
  const char* name;
  const char* override;  // razodev.ini value, empty: no file
  const wchar_t* url;
  unsigned port;
  int result;
  const wchar_t* server;
  const wchar_t* path;
  // This is the port Port() must report after configuration.
  unsigned storedPort;
};

// Port choice runs as follows: a nonzero port argument beats the override's port, which beats the
// scheme default (80, or 443 for https). A path after the override host goes in front of the
// service path.
TEST(ConfigureServiceAddressTest, Table) {
  const AddressCase cases[] = {
      {"no override", "", L"", 0, 1, L"update.velmora.example", L"/client/dud/version/update",
       80},
      {"override host:port", "host.example:8080", L"", 0, 1, L"host.example",
       L"/client/dud/version/update", 8080},
      {"override host/prefix", "host.example/prefix", L"", 0, 1, L"host.example",
       L"/prefix/client/dud/version/update", 80},
      {"port argument wins", "host.example:8080", L"", 9000, 1, L"host.example",
       L"/client/dud/version/update", 9000},
      {"https URL", "", L"https://secure.example/svc", 0, 1, L"secure.example",
       L"/svc/client/dud/version/update", 443},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new install folder, so its override file stands alone.
    testsupport::TempFolder install;
    WriteOverride(install, c.override);
    UpdateServiceQuery query;
    ASSERT_EQ(ConfigureServiceAddress(query, c.url, c.port, install.Root()), c.result);
    EXPECT_TRUE(query.AddressValid());
    EXPECT_EQ(query.Server(), c.server);
    EXPECT_EQ(query.RequestPath(), c.path);
    EXPECT_EQ(query.Port(), c.storedPort);
  }
}

TEST(ConfigureServiceAddressTest, AnUnusableAddressKeepsTheFormerOne) {
  testsupport::TempFolder install;
  UpdateServiceQuery query;
  // A valid first address is configured so the later failures have something to keep.
  ASSERT_EQ(ConfigureServiceAddress(query, L"http://first.example:81/", 0, install.Root()), 1);
  for (const wchar_t* bad : {L"ftp://other.example/", L"http://other.example:http/", L"nothing"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(bad)));
    // A wrong scheme, a non-numeric port or no URL at all returns 0 and marks the address invalid.
    // Server and Port still hold first.example:81.
    EXPECT_EQ(ConfigureServiceAddress(query, bad, 0, install.Root()), 0);
    EXPECT_FALSE(query.AddressValid());
    EXPECT_EQ(query.Server(), L"first.example");
    EXPECT_EQ(query.Port(), 81u);
  }
}

class ServiceQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nettest::HaveServers()) GTEST_SKIP() << "run through with_servers.sh";
    for (UpdateServer* s : {&a, &b}) s->Reset();
    // The two hosts answer different versions (2.0.0 from a, 3.0.0 from b, with a /b/ download
    // URL), so the posted version shows which one answered.
    a.SetAnswer("ver=2.0.0\ndownload-url={server}/\n");
    b.SetAnswer("ver=3.0.0\ndownload-url={server}/b/\n");
    query.SetAnswerRecord(&answer);
    // Lets the recorder compare each posted lParam with this test's answer record; that comparison
    // is what lParamWasAnswer reports.
    recorder.expectedAnswer = &answer;
  }

  // One query; true when it ended by itself after posting exactly one answer.
  bool RunQuery() {
    // Cancels any earlier query, so each run starts from a stopped one.
    CancelQuery(query);
    StartQuery(query, recorder.Window());
    bool posted = testsupport::WaitUntil(
        [&] { return !recorder.Codes(UM_SERVICE_ANSWER).empty() && !query.Running(); }, 30000);
    // Messages posted before the thread ended are delivered here, so a duplicate UM_SERVICE_ANSWER
    // would show in the size check.
    testsupport::PumpMessages();
    return posted && recorder.Codes(UM_SERVICE_ANSWER).size() == 1;
  }

  UpdateServer a{"a"}, b{"b"};
  ServiceAnswer answer = {};
  UpdateServiceQuery query{"127.0.0.1"};
  MessageRecorder recorder;
  testsupport::TempFolder install;
};

struct QueryCase {
  const char* name;
  std::string override;  // razodev.ini value
  unsigned port;         // ConfigureServiceAddress port argument
  const char* answerA;   // service.conf of the default host, null: the standard one
  const char* faultsA;
  const char* faultsB;
  WPARAM code;
  const wchar_t* version;
  std::string url;
  int postsA, postsB;
  const char* pathB;  // the path the override server was asked for
};

TEST_F(ServiceQueryTest, Table) {
  const std::string port = std::to_string(ServerPort());
  const std::string svc = "/client/dud/version/update";
  const std::string override = "127.0.0.2:" + port;
  const std::string urlA = "http://127.0.0.1:" + port + "/";
  const std::string urlB = "http://127.0.0.2:" + port + "/b/";
  // The fallback rule shows in the counts. The prefix row gets 500 from b, then posts to a, giving
  // 1, 1 and version 2.0.0. A 404 from the default host ends with code 0 and nothing sent to b. A
  // 408 from the override ends with code 5 and a is never asked.
  const QueryCase cases[] = {
      {"no override", "", ServerPort(), nullptr, "", "", 3, L"2.0.0", urlA, 1, 0, ""},
      {"override host:port", override, 0, nullptr, "", "", 3, L"3.0.0", urlB, 0, 1, svc.c_str()},
      {"override host/prefix", override + "/prefix", 0, nullptr, "",
       "/prefix/client/dud/version/update status 500", 3, L"2.0.0", urlA, 1, 1,
       "/prefix/client/dud/version/update"},
      {"override answering 404, then the default host", override, 0, nullptr, "",
       "* status 404", 3, L"2.0.0", urlA, 1, 1, svc.c_str()},
      {"override unusable, then the default host", override, 0, nullptr, "", "* empty",
       3, L"2.0.0", urlA, 1, 1, svc.c_str()},
      {"default host 404: no fallback", "", ServerPort(), nullptr, "* status 404", "", 0, L"", "",
       1, 0, ""},
      {"408: code 5, no fallback", override, 0, nullptr, "", "* status 408", 5, L"", "", 0, 1,
       svc.c_str()},
      {"root result with ver and no download-url", "", ServerPort(), "root=result\nver=1.5.0\n",
       "", "", 3, L"1.5.0", "", 1, 0, ""},
      {"root in another case", "", ServerPort(), "root=Win-Client-Update\nver=1.5.0\n", "", "", 2,
       L"", "", 1, 0, ""},
      {"no ver element", "", ServerPort(), "download-url={server}/\n", "", "", 2, L"", "", 1, 0,
       ""},
      {"empty body", "", ServerPort(), nullptr, "* empty", "", 1, L"", "", 1, 0, ""},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The server logs are cleared per row, so the POST counts cover only this row.
    for (UpdateServer* s : {&a, &b}) s->ClearLog();
    a.SetAnswer(c.answerA ? c.answerA : "ver=2.0.0\ndownload-url={server}/\n");
    // A fault line gets its newline only when the row has one; an empty string clears the previous
    // row's faults.
    a.SetFaults(c.faultsA[0] ? std::string(c.faultsA) + "\n" : "");
    b.SetFaults(c.faultsB[0] ? std::string(c.faultsB) + "\n" : "");
    WriteOverride(install, c.override);
    // Port 0 lets the override, or the default host, decide the port.
    ASSERT_EQ(ConfigureServiceAddress(query, L"", c.port, install.Root()), 1);
    // Clearing here makes back() below this row's answer.
    recorder.Messages().clear();
    ASSERT_TRUE(RunQuery());
    const nettest::Recorded& posted = recorder.Messages().back();
    EXPECT_EQ(posted.code, c.code);
    EXPECT_TRUE(posted.lParamWasAnswer);
    if (c.code == 3) {
      EXPECT_EQ(posted.version, c.version);
      EXPECT_EQ(posted.downloadUrl, Wide(c.url));
    }
    EXPECT_EQ(a.Count("POST", svc), c.postsA);
    int postsB = 0;
    // Counts POSTs to b on any path; the check on pathB then pins which path was used.
    for (const std::string& line : b.Requests())
      if (line.compare(0, 5, "POST ") == 0) ++postsB;
    EXPECT_EQ(postsB, c.postsB);
    if (c.postsB) EXPECT_EQ(b.Count("POST", c.pathB), 1);
    // The body is the one form field.
    for (const std::string& line : a.Requests())
      EXPECT_NE(line.find("form.action=win-client-update"), std::string::npos) << line;
  }
}

// Code 1 also comes from the empty-body row of the table, so both an unreachable host and an empty
// answer give 1.
TEST_F(ServiceQueryTest, UnreachableServiceGivesCode1) {
  // Nothing listens on port 1; WinINet connects only when the request is sent.
  ASSERT_EQ(ConfigureServiceAddress(query, L"", 1, install.Root()), 1);
  ASSERT_TRUE(RunQuery());
  EXPECT_EQ(recorder.Messages().back().code, 1u);
}

TEST_F(ServiceQueryTest, CancelDuringAStalledAnswerPostsNothingAndEndsTheThread) {
  // The 30 s stall outlasts the 20 s wait below, so the cancel is certain to land while the
  // request is still open.
  a.SetFaults("* stall-head 30000\n");
  ASSERT_EQ(ConfigureServiceAddress(query, L"", ServerPort(), install.Root()), 1);
  StartQuery(query, recorder.Window());
  // Waiting until a has the POST makes sure the query thread is inside the request, not before it.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return a.Count("POST", "/client/dud/version/update") == 1; }, 20000));
  // Captures debug output from here on only, so the check covers CancelQuery alone.
  testsupport::DebugCapture debug;
  CancelQuery(query);
  // Running is already false when CancelQuery returns, and the captured output shows the thread
  // ended without being terminated.
  EXPECT_FALSE(query.Running());
  EXPECT_FALSE(debug.Contains("thread is terminated"));
  testsupport::PumpMessages();
  // A cancelled query posts no answer, even after pending messages are pumped.
  EXPECT_TRUE(recorder.Messages().empty());
}

}  // namespace
