// The reference update server as a process, through a real HTTP client: the service answer, the
// files, every fault switch, the control file read at each request, the request log and a prompt
// stop in the middle of a stall.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/p2p/support/child_process.h"

namespace {

// At 300000 bytes, the "cut 1000" case ends well inside the body, and the first and last 100 bytes
// checked for "wrong-body" lie far apart.
constexpr size_t kFileSize = 300000;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed makes the content the same on every run. The bytes are arbitrary, so they are
    // compared with == inside EXPECT_TRUE, and a failure does not print 300000 bytes.
    std::mt19937 random(7);
    m_content.resize(kFileSize);
    for (char& c : m_content) c = static_cast<char>(random());
    // The release root holds patch/bin/core.dll and service.conf. The "outside" folder sits next
    // to the root, and patch/link is a symlink into it, which lets the tests ask for a file beyond
    // the root.
    ASSERT_EQ(
        p2ptest::RunShell("mkdir -p '" + Root() + "/patch/bin' '" + m_folder.Path() + "/outside'"),
        0);
    WriteFile(Root() + "/patch/bin/core.dll", m_content);
    WriteFile(Root() + "/service.conf", "# test release\nver=2.1.2\ndownload-url={server}/\n");
    WriteFile(m_folder.Path() + "/outside/secret", "secret");
    ASSERT_EQ(
        symlink((m_folder.Path() + "/outside/secret").c_str(), (Root() + "/patch/link").c_str()),
        0);
    m_address = p2ptest::UniqueLoopbackPrefix() + "1";
  }

  std::string Root() const { return m_folder.Path() + "/release"; }
  std::string Log() const { return m_folder.Path() + "/requests.log"; }
  std::string Control() const { return m_folder.Path() + "/control"; }

  // Starts the server on a free port; the port file tells which.
  std::unique_ptr<p2ptest::ChildProcess> Start(std::vector<std::string> extra = {}) {
    // The server listens on port 0 and writes the port it got to the port file. That file is read
    // only after "listening" appears. If the line does not come within 10 s, Start returns
    // nullptr, and every test asserts on that.
    std::vector<std::string> argv = {
        UPDATE_SERVER_PATH,        "--root", Root(), "--listen",  m_address + ":0", "--port-file",
        m_folder.Path() + "/port", "--log",  Log(),  "--control", Control()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto server = std::make_unique<p2ptest::ChildProcess>(argv);
    if (!server->WaitForLine("listening", 10000)) return nullptr;
    m_port = std::stoi(ReadAll(m_folder.Path() + "/port"));
    return server;
  }

  // Each call builds a new client. The 10 s read timeout is well above the 300 ms stalls of the
  // fault cases.
  httplib::Client Client() {
    httplib::Client client(m_address, m_port);
    client.set_read_timeout(10, 0);
    return client;
  }

  // Posts the form the update service expects. It returns the body on 200, otherwise "status N",
  // or "status -1" when no response came, so a mismatch shows up in the expectation's message.
  std::string ServiceAnswer(const std::string& path) {
    auto result = Client().Post(path.c_str(), "action=win-client-update",
                                "application/x-www-form-urlencoded");
    return result && result->status == 200
               ? result->body
               : "status " + std::to_string(result ? result->status : -1);
  }

  p2ptest::TempFolder m_folder;
  std::string m_content;
  std::string m_address;
  int m_port = 0;
};

TEST_F(UpdateServerTest, ServiceAnswerComesFromTheReleaseSettings) {
  auto server = Start({"--prefix", "/pre/"});
  ASSERT_TRUE(server);
  const std::string base = "http://" + m_address + ":" + std::to_string(m_port);
  // Worked through: ver=2.1.2 becomes the ver element, and download-url "{server}/" becomes base +
  // "/". The root element defaults to win-client-update, and the lines end in CRLF with a
  // two-space indent.
  EXPECT_EQ(ServiceAnswer("/pre/client/dud/version/update"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<win-client-update>\r\n"
            "  <ver>2.1.2</ver>\r\n  <download-url>" +
                base +
                "/</download-url>\r\n"
                "</win-client-update>\r\n");
  // Without the prefix it is just another POST, echoed back.
  EXPECT_EQ(ServiceAnswer("/client/dud/version/update"), "action=win-client-update\n");
  // Read at every request: a changed setting shows at once.
  WriteFile(Root() + "/service.conf", "root=result\nver=1.5.0\n");
  // root=result renames the element. The new file has no download-url, so that element is left
  // out.
  EXPECT_EQ(ServiceAnswer("/pre/client/dud/version/update"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<result>\r\n  <ver>1.5.0</ver>\r\n"
            "</result>\r\n");
  auto wrongAction = Client().Post("/pre/client/dud/version/update", "action=other",
                                   "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrongAction);
  EXPECT_EQ(wrongAction->status, 400);
}

TEST_F(UpdateServerTest, CommandLineOverridesTheSettings) {
  // These flags win over service.conf: its "{server}/" URL and the default root name both give
  // way.
  auto server = Start({"--ver", "3.0.0", "--download-url", "http://files.example/r/",
                       "--answer-root", "Win-Client-Update"});
  ASSERT_TRUE(server);
  EXPECT_EQ(ServiceAnswer("/client/dud/version/update"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Win-Client-Update>\r\n"
            "  <ver>3.0.0</ver>\r\n  <download-url>http://files.example/r/</download-url>\r\n"
            "</Win-Client-Update>\r\n");
}

TEST_F(UpdateServerTest, ServesFilesAndNothingOutsideTheFolder) {
  auto server = Start();
  ASSERT_TRUE(server);
  auto file = Client().Get("/patch/bin/core.dll");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->get_header_value("Content-Length"), std::to_string(kFileSize));
  EXPECT_TRUE(file->body == m_content);
  struct Case {
    const char* path;
  } refused[] = {{"/patch/../service.conf"},
                 {"/patch/link"},
                 {"/patch"},
                 {"/missing"},
                 {"/patch/bin/core.dll/x"}};
  // These paths go up with "..", follow a symlink out of the root, name a folder or a missing
  // file, or run on past a file. Every one must get 404.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    auto result = Client().Get(c.path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
  }
}

TEST_F(UpdateServerTest, EachFaultSwitchMisbehavesAsSaid) {
  auto server = Start();
  ASSERT_TRUE(server);
  // kWhole means an exact match. kChanged means the same length but different first and last 100
  // bytes. kNone means an empty body, checked only when the status is 200. kCut means exactly the
  // first 1000 bytes and a failed result.
  enum Body { kWhole, kChanged, kNone, kCut };
  struct Case {
    const char* rule;
    int status;
    Body body;
    const char* lengthHeader;  // expected Content-Length; "" for none
    const char* transfer;      // expected Transfer-Encoding
    int atLeastMs;
  } cases[] = {
      {"", 200, kWhole, "300000", "", 0},
      {"status 404", 404, kNone, nullptr, "", 0},
      {"status 407", 407, kNone, nullptr, "", 0},
      {"status 408", 408, kNone, nullptr, "", 0},
      {"status 500", 500, kNone, nullptr, "", 0},
      {"cut 1000", 200, kCut, "300000", "", 0},
      {"stall-head 300", 200, kWhole, "300000", "", 300},
      {"stall-body 300", 200, kWhole, "300000", "", 300},
      {"stall-middle 300", 200, kWhole, "300000", "", 300},
      {"chunked", 200, kWhole, "", "chunked", 0},
      {"no-length", 200, kWhole, "", "", 0},
      {"wrong-body", 200, kChanged, "300000", "", 0},
      {"empty", 200, kNone, "0", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    WriteFile(Control(), std::string("# comment\n/patch/bin/* ") + c.rule + "\n");
    std::string received;
    const auto begin = std::chrono::steady_clock::now();
    httplib::Headers headers;
    int status = 0;
    // The callbacks record the status, headers and bytes as they arrive. This way they are still
    // there when the transfer fails, as in the cut case.
    auto result = Client().Get(
        "/patch/bin/core.dll",
        [&](const httplib::Response& response) {
          status = response.status;
          headers = response.headers;
          return true;
        },
        [&](const char* data, size_t size) {
          received.append(data, size);
          return true;
        });
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - begin)
                             .count();
    EXPECT_EQ(status, c.status);
    // All three stall kinds must take at least 300 ms. The stall happens before the headers,
    // before the body, or in the middle of it.
    EXPECT_GE(elapsed, c.atLeastMs);
    switch (c.body) {
      case kWhole:
        EXPECT_TRUE(result);
        EXPECT_TRUE(received == m_content);
        break;
      case kChanged:
        EXPECT_EQ(received.size(), m_content.size());
        EXPECT_NE(received.substr(0, 100), m_content.substr(0, 100));
        EXPECT_NE(received.substr(kFileSize - 100), m_content.substr(kFileSize - 100));
        break;
      case kNone:
        if (c.status == 200) {
          EXPECT_EQ(received, "");
        }
        break;
      case kCut:
        EXPECT_FALSE(result);  // the connection closed before the announced length
        EXPECT_EQ(received, m_content.substr(0, 1000));
        break;
    }
    // A null length skips the check for the error statuses. An empty string requires that the
    // header be absent, as for chunked and no-length.
    if (c.lengthHeader) {
      auto length = headers.find("Content-Length");
      EXPECT_EQ(length == headers.end() ? "" : length->second, c.lengthHeader);
    }
    // Transfer-Encoding is checked in every case, so only "chunked" may send it.
    auto transfer = headers.find("Transfer-Encoding");
    EXPECT_EQ(transfer == headers.end() ? "" : transfer->second, c.transfer);
  }
}

// "serve" answers with another file of the folder: a forged body or signature in place of the
// real one. A file outside the folder, or none, is not served.
TEST_F(UpdateServerTest, ServeSwitchAnswersWithAnotherFile) {
  auto server = Start();
  ASSERT_TRUE(server);
  const struct {
    const char* rule;
    int status;
    std::string body;
  } cases[] = {
      {"serve service.conf", 200, "# test release\nver=2.1.2\ndownload-url={server}/\n"},
      {"serve ../outside", 404, ""},
      {"serve missing.sig", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    WriteFile(Control(), std::string("/patch/bin/core.dll ") + c.rule + "\n");
    auto result = Client().Get("/patch/bin/core.dll");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(result->body, c.body);
    }
  }
  // Without a file the rule does not parse and is skipped.
  WriteFile(Control(), "/patch/bin/core.dll serve\n");
  auto whole = Client().Get("/patch/bin/core.dll");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->body == m_content);
}

TEST_F(UpdateServerTest, CountedRulesRunOutAndCommandLineRulesApply) {
  // times=2 limits the rule to the first two requests, so the statuses run 500, 500, then the
  // normal 200, 200.
  auto server = Start({"--fault", "/patch/bin/core.dll status 500 times=2"});
  ASSERT_TRUE(server);
  const int expected[] = {500, 500, 200, 200};
  for (int status : expected) {
    auto result = Client().Get("/patch/bin/core.dll");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, status);
  }
  // A rule that does not parse is skipped; the rest of the control file still applies.
  WriteFile(Control(), "/patch/bin/core.dll frobnicate\n/patch/bin/core.dll status 408\n");
  auto result = Client().Get("/patch/bin/core.dll");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 408);
}

TEST_F(UpdateServerTest, LogsEveryRequestWithItsFields) {
  auto server = Start();
  ASSERT_TRUE(server);
  // This rule gives the third request its "fault=status:404" field in the log.
  WriteFile(Control(), "/patch/missing status 404\n");
  ServiceAnswer("/client/dud/version/update");
  Client().Get("/patch/bin/core.dll");
  Client().Get("/patch/missing");
  // Both the echo and the log list the parts by name, upload before user, not in the order sent.
  // Only the log percent-encodes spaces.
  httplib::MultipartFormDataItems parts = {{"user", "li wei", "", ""},
                                           {"upload", "abc", "a b.txt", "text/plain"}};
  auto echo = Client().Post("/upload", parts);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "upload=abc\nuser=li wei\n");
  std::istringstream log(ReadAll(Log()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  // Exactly one log line per request: two POSTs and two GETs.
  ASSERT_EQ(lines.size(), 4u) << ReadAll(Log());
  EXPECT_EQ(lines[0],
            "POST /client/dud/version/update HTTP/1.1 status=200 form.action=win-client-update");
  EXPECT_EQ(lines[1], "GET /patch/bin/core.dll HTTP/1.1 status=200");
  EXPECT_EQ(lines[2], "GET /patch/missing HTTP/1.1 status=404 fault=status:404");
  EXPECT_EQ(lines[3],
            "POST /upload HTTP/1.1 status=200 part.upload=abc part.upload.filename=a%20b.txt "
            "part.user=li%20wei");
}

TEST_F(UpdateServerTest, StopsPromptlyDuringAStall) {
  // The rule matches every path with "*" and holds each request for 600 s before the headers. The
  // test can finish only if stopping cuts the stall short.
  auto server = Start({"--fault", "* stall-head 600000"});
  ASSERT_TRUE(server);
  std::thread request([this] { Client().Get("/patch/bin/core.dll"); });
  // The request is logged when it arrives, before its stall.
  for (int i = 0; i < 200 && ReadAll(Log()).empty(); ++i) usleep(20000);
  EXPECT_NE(ReadAll(Log()), "");
  // The server must exit with code 0 within 5 s, even mid-stall. The join then waits for the
  // client call, which ends when the connection closes or after its 10 s read timeout.
  EXPECT_EQ(server->Stop(5000), 0);
  EXPECT_TRUE(server->WaitForLine("stopped", 1000));
  request.join();
}

}  // namespace
