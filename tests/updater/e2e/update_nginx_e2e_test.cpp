// The whole update service on a stock nginx, with no update server running: the publisher's
// nginx configuration, made live the way a deployment does it (the link, then a reload), answers
// the service request, serves the release and refuses the rest; velmora.exe updates from it,
// unattended and interactively; a staged configuration answers by client address.
#include "tests/updater/e2e/http_probe.h"
// (Winsock before windows.h.)
#include <gtest/gtest.h>

#include "tests/updater/e2e/e2e_fixture.h"

namespace {

using e2e::Exists;
using e2e::HttpExchange;
using e2e::ReleaseServers;
using e2e::ServiceRequest;
using e2e::Updater;
using e2e::UpdateWorld;

class UpdateNginxE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::HaveServers()) << "run through with_release_servers.sh";
    ASSERT_FALSE(m_servers.ServicePort().empty()) << "with_release_servers.sh --nginx-service";
    // nginx alone: no update server to fall back on.
    ASSERT_TRUE(m_servers.Port().empty());
    m_servers.Reset();
    m_world.PointAt("127.0.0.1:" + m_servers.ServicePort());
  }

  // The answer the service gives for `version` with the default download address.
  std::string AnswerFor(const std::string& version) const {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<win-client-update>\r\n  <ver>" +
           version + "</ver>\r\n  <download-url>http://127.0.0.1:" + m_servers.ServicePort() +
           "/</download-url>\r\n</win-client-update>\r\n";
  }
  // Requests of nginx's access log: lines holding `"METHOD PATH HTTP/` and status `status`.
  int ServiceCount(const std::string& method, const std::string& path, int status = 200) const {
    std::istringstream lines(m_servers.ServiceLog());
    int n = 0;
    for (std::string line; std::getline(lines, line);)
      n += line.find("\"" + method + " " + path + " HTTP/") != std::string::npos &&
           line.find("\" " + std::to_string(status) + " ") != std::string::npos;
    return n;
  }
  // Release 2.1.3 beside 2.1.2: the same main program with another core.dll.
  DWORD Publish213(const std::wstring& extra) {
    for (const wchar_t* folder : {L"c213", L"c213\\bin", L"c213\\data"})
      CreateDirectoryW(m_world.Temp(folder).c_str(), nullptr);
    CopyFileW(m_world.Temp(L"c212\\Velmora.exe").c_str(),
              m_world.Temp(L"c213\\Velmora.exe").c_str(), FALSE);
    e2e::WriteBytes(m_world.Temp(L"c213\\bin\\core.dll"), "core 2.1.3");
    e2e::WriteBytes(m_world.Temp(L"c213\\readme.txt"), "unchanged");
    e2e::WriteBytes(m_world.Temp(L"c213\\data\\new.dat"), "new in 2.1.2");
    e2e::ChildProcess publisher;
    if (!publisher.Start(testsupport::Quoted(testsupport::HostPath(PUBLISHER_EXE)) + L" --client " +
                         testsupport::Quoted(m_world.Temp(L"c213")) + L" --version 2.1.3 --from " +
                         testsupport::Quoted(m_world.Temp(L"c212")) + L" --out " +
                         testsupport::Quoted(m_servers.ReleaseFolder()) + L" " + extra))
      return 9999;
    if (!publisher.WaitForExit(60000)) return 9998;
    return publisher.ExitCode();
  }

  ReleaseServers m_servers;
  UpdateWorld m_world;
};

TEST_F(UpdateNginxE2ETest, UnattendedUpdateThenNothingToDo) {
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder()), 0u);
  ASSERT_EQ(m_servers.SwitchService("nginx/2.1.2"), "ok");
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  testsupport::StandInClient client(m_world.DetachedClientExe(), m_world.Temp(L"client.log"));
  ASSERT_TRUE(client.Start());

  Updater updater;
  ASSERT_TRUE(updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), 1)));
  ASSERT_TRUE(updater.WaitForExit(90000)) << updater.Describe() << "\n" << m_servers.ServiceLog();
  EXPECT_TRUE(client.WaitForLog("copydata code=10 ")) << client.Log();
  EXPECT_TRUE(m_world.HasRelease212());
  EXPECT_FALSE(Exists(m_world.Install(L"update")));
  EXPECT_EQ(ServiceCount("POST", "/client/dud/version/update"), 1) << m_servers.ServiceLog();
  EXPECT_EQ(ServiceCount("GET", "/win-client-update-2.1.2.xml"), 1);
  EXPECT_EQ(ServiceCount("GET", "/patch/Velmora.exe"), 1);
  EXPECT_EQ(ServiceCount("GET", "/patch/bin/core.dll"), 1);
  EXPECT_EQ(ServiceCount("GET", "/patch/data/new.dat"), 1);
  EXPECT_EQ(ServiceCount("GET", "/patch/readme.txt"), 0);

  m_servers.ClearLogs();
  const std::string before = client.Log();
  Updater again;
  ASSERT_TRUE(again.Start(e2e::LaunchArguments(m_world.InstallFolder(), 1)));
  ASSERT_TRUE(again.WaitForExit(60000));
  EXPECT_EQ(ServiceCount("POST", "/client/dud/version/update"), 1) << m_servers.ServiceLog();
  EXPECT_EQ(ServiceCount("GET", "/win-client-update-2.1.2.xml"), 1);
  EXPECT_EQ(m_servers.ServiceLog().find("GET /patch/"), std::string::npos);
  EXPECT_EQ(client.Log().substr(before.size()).find("copydata"), std::string::npos);
}

// Mode 0: the user reads the release notes, presses Download, then Install, and confirms.
TEST_F(UpdateNginxE2ETest, InteractiveUpdate) {
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder()), 0u);
  ASSERT_EQ(m_servers.SwitchService("nginx/2.1.2"), "ok");
  ASSERT_TRUE(m_world.Configure(L"chs", 0));
  Updater updater;
  ASSERT_TRUE(updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), 0)));
  HWND dialog = nullptr;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        dialog = updater.Dialog();
        return dialog &&
               Updater::Text(dialog, e2e::kReleaseNotes).find(L"(notes-chs)") != std::wstring::npos;
      },
      30000))
      << updater.Describe() << "\n"
      << m_servers.ServiceLog();
  ASSERT_TRUE(updater.Press(L"\u4e0b\u8f7d")) << updater.Describe();
  ASSERT_TRUE(updater.Press(L"\u5b89\u88c5")) << updater.Describe() << "\n"
                                              << m_servers.ServiceLog();
  ASSERT_TRUE(updater.Answer(L"\u6210\u529f\u5b8c\u6210\u66f4\u65b0", IDOK)) << updater.Describe();
  EXPECT_TRUE(m_world.HasRelease212());
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return IsWindowEnabled(GetDlgItem(dialog, e2e::kCancelButton)); }));
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(e2e::kCancelButton, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, e2e::kCancelButton)));
  EXPECT_TRUE(updater.WaitForExit(30000));
  EXPECT_EQ(ServiceCount("GET", "/patch/bin/core.dll"), 1) << m_servers.ServiceLog();
}

// What the service carries: the answer, the release's files whole with their lengths; and what
// it refuses: folders, the publisher's bookkeeping, its own configuration, other methods.
TEST_F(UpdateNginxE2ETest, ServesTheReleaseAndRefusesEverythingElse) {
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder()), 0u);
  ASSERT_EQ(m_servers.SwitchService("nginx/2.1.2"), "ok");
  const std::string port = m_servers.ServicePort();
  const std::string release = m_servers.Dir() + "/release";
  e2e::WriteBytes(testsupport::HostPath((release + "/patch/bin/core.dll.partial").c_str()), "x");

  e2e::HttpAnswer answer = ServiceRequest("127.0.0.1", port);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, AnswerFor("2.1.2"));
  EXPECT_EQ(answer.Header("Content-Type"), "text/xml");

  struct Served {
    const char* path;
  } served[] = {{"/win-client-update-2.1.2.xml"},
                {"/win-client-update.xml"},
                {"/patch/bin/core.dll"},
                {"/patch/Velmora.exe"},
                {"/VelmoraSetup-2.1.2.exe"}};
  for (const Served& s : served) {
    SCOPED_TRACE(s.path);
    const std::string bytes = e2e::ReadBytes(testsupport::HostPath((release + s.path).c_str()));
    ASSERT_FALSE(bytes.empty());
    e2e::HttpAnswer get = HttpExchange("127.0.0.1", port, "GET", s.path);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, bytes);
    EXPECT_EQ(get.Header("Content-Length"), std::to_string(bytes.size()));
    e2e::HttpAnswer head = HttpExchange("127.0.0.1", port, "HEAD", s.path);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(bytes.size()));
  }
  struct Refused {
    const char* method;
    const char* path;
    int status;
  } refused[] = {
      {"GET", "/", 404},
      {"GET", "/patch/", 404},
      {"GET", "/patch/bin/", 404},
      {"GET", "/patch", 404},
      {"GET", "/nginx", 404},
      {"GET", "/nginx/2.1.2/http.conf", 404},
      {"GET", "/service.conf", 404},
      {"GET", "/files-2.1.2.txt", 404},
      {"GET", "/patch/bin/core.dll.partial", 404},
      {"GET", "/patch/../service.conf", 404},
      {"GET", "/missing.xml", 404},
      {"GET", "/client/dud/version/update", 405},
      {"PUT", "/client/dud/version/update", 405},
      {"POST", "/win-client-update.xml", 405},
      {"DELETE", "/patch/bin/core.dll", 405},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    e2e::HttpAnswer got = HttpExchange("127.0.0.1", port, r.method, r.path);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.body.find("<ver>"), std::string::npos);
    EXPECT_EQ(got.body.find("ver=2.1.2"), std::string::npos);
  }
}

// A staged rollout: half of the clients, chosen by address, get 2.1.3 and the others keep 2.1.2;
// then 2.1.3 for all, and a rollback to 2.1.2, each by switching the link and reloading.
TEST_F(UpdateNginxE2ETest, StagedRolloutAnswersByClientAddress) {
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder()), 0u);
  ASSERT_EQ(Publish213(L"--stage 50"), 0u);
  ASSERT_EQ(m_servers.SwitchService("nginx/2.1.3-stage-50"), "ok");
  const std::string port = m_servers.ServicePort();
  // nginx hashes the client's address: 127.0.0.2 falls in the first half, 127.0.0.1 not.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(ServiceRequest("127.0.0.1", port).body, AnswerFor("2.1.2"));
    EXPECT_EQ(ServiceRequest("127.0.0.2", port).body, AnswerFor("2.1.3"));
  }
  // Over many clients the share is about half.
  int newer = 0, older = 0;
  for (int host = 1; host <= 100; ++host) {
    const std::string body = ServiceRequest("127.0.1." + std::to_string(host), port).body;
    newer += body == AnswerFor("2.1.3");
    older += body == AnswerFor("2.1.2");
  }
  EXPECT_EQ(newer + older, 100);
  EXPECT_GE(newer, 30);
  EXPECT_LE(newer, 70);
  // Both releases' files are there for their clients.
  EXPECT_EQ(HttpExchange("127.0.0.1", port, "GET", "/win-client-update-2.1.2.xml").status, 200);
  EXPECT_EQ(HttpExchange("127.0.0.2", port, "GET", "/win-client-update-2.1.3.xml").status, 200);

  ASSERT_EQ(m_servers.SwitchService("nginx/2.1.3"), "ok");
  EXPECT_EQ(ServiceRequest("127.0.0.1", port).body, AnswerFor("2.1.3"));
  EXPECT_EQ(ServiceRequest("127.0.0.2", port).body, AnswerFor("2.1.3"));
  ASSERT_EQ(m_servers.SwitchService("nginx/2.1.2"), "ok");
  EXPECT_EQ(ServiceRequest("127.0.0.1", port).body, AnswerFor("2.1.2"));
  EXPECT_EQ(ServiceRequest("127.0.0.2", port).body, AnswerFor("2.1.2"));
  // A configuration nginx refuses is never made live: the service keeps answering.
  e2e::WriteBytes(
      testsupport::HostPath((m_servers.Dir() + "/release/nginx/2.1.2/http.conf").c_str()),
      "map broken {\n");
  EXPECT_NE(m_servers.SwitchService("nginx/2.1.2"), "ok");
  EXPECT_EQ(ServiceRequest("127.0.0.1", port).body, AnswerFor("2.1.2"));
}

}  // namespace
