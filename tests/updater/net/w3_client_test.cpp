// CW3Client: URL splitting, the request bodies byte for byte, and the requests as the real update
// server (cpp-httplib's parsers) sees them, through real WinINet under Wine.
#include "updater/net/w3_client.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_folder.h"
#include "tests/updater/net/net_fixture.h"

namespace {

struct SplitCase {
  const char* url;
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  unsigned port;
  const char* path;
};

// The rows show these rules. No scheme means http. Default ports are 80, 443 and 21 by scheme. A
// user part counts only as user:password, so "user@host" drops the user. An @ after the first
// slash stays in the path. An empty path becomes "/". "http:/" splits into an empty host.
TEST(SplitUrlTest, Table) {
  const SplitCase cases[] = {
      {"files.example/dir/a.bin", "http", "", "", "files.example", 80, "/dir/a.bin"},
      {"https://u:p@secure.example:81", "https", "u", "p", "secure.example", 81, "/"},
      {"https://secure.example/x?y=1", "https", "", "", "secure.example", 443, "/x?y=1"},
      {"ftp://ftp.example/pub", "ftp", "", "", "ftp.example", 21, "/pub"},
      {"http://host:8080/a/b", "http", "", "", "host", 8080, "/a/b"},
      {"http://user@host/", "http", "", "", "host", 80, "/"},
      {"http://host/path@with-at", "http", "", "", "host", 80, "/path@with-at"},
      {"host:99", "http", "", "", "host", 99, "/"},
      {"http:/", "http", "", "", "", 80, "/"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.url);
    UrlParts parts;
    ASSERT_TRUE(SplitUrl(c.url, parts));
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.user, c.user);
    EXPECT_EQ(parts.password, c.password);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, c.path);
  }
}

TEST(FormBodyTest, Bytes) {
  CW3Client client;
  EXPECT_EQ(client.FormBody(), "");
  client.AddActionField();
  EXPECT_EQ(client.FormBody(), "action=win-client-update");
  // "action=win-client-update" is 6 + 1 + 17 = 24 bytes.
  EXPECT_EQ(client.FormBody().size(), 24u);
  client.AddFormField("b", "two words&more");
  EXPECT_EQ(client.FormBody(), "action=win-client-update&b=two words&more");  // no escaping
  client.ClearFormFields();
  // After ClearFormFields the count is 0 and the body is empty again, as before any field.
  EXPECT_EQ(client.FormFieldCount(), 0);
  EXPECT_EQ(client.FormBody(), "");
}

// Writes content in one call, replacing any existing file.
void WriteBytes(const std::wstring& path, const std::string& content) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n = 0;
  WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
  CloseHandle(h);
}

TEST(MultipartBodyTest, Bytes) {
  const std::string d = "----MULTI-PARTS-FORM-DATA-BOUNDARY";
  CW3Client client;
  EXPECT_EQ(client.MultipartBody(), d + "--\r\n");
  // The boundary d is 34 characters; adding "--\r\n" gives 38 bytes for a body with no parts.
  EXPECT_EQ(client.MultipartBody().size(), 38u);

  testsupport::TempFolder folder;
  const std::wstring file = folder.Path(L"part.bin");
  std::string content(2500, '\0');
  // Because 13 is odd, i * 13 modulo 256 runs through every byte value, NUL, CR and LF included.
  // This shows file bytes go into the body unchanged.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
  WriteBytes(file, content);

  client.AddActionField();
  client.AddFileField("upload", "shown.bin", file.c_str());
  // A file that cannot be opened still gets its part headers but no content and no CRLF after
  // them, as the expected bytes below show.
  client.AddFileField("missing", "gone.bin", folder.Path(L"no-such-file").c_str());
  // Parts carry only Content-Disposition, with no Content-Type, and each separator line is d
  // itself.
  EXPECT_EQ(client.MultipartBody(),
            d + "\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nwin-client-update\r\n" +
                d + "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"shown.bin\"" +
                "\r\n\r\n" + content + "\r\n" + d +
                "\r\nContent-Disposition: form-data; name=\"missing\"; filename=\"gone.bin\"" +
                "\r\n\r\n" + d + "--\r\n");
}

// The cookie URL keeps the port only when it differs from the scheme's default, so http on 443
// keeps ":443".
TEST(CookieUrlTest, PortOnlyWhenNotTheSchemeDefault) {
  const struct {
    const char* opened;
    const char* cookieUrl;
  } cases[] = {
      {"https://cookie.example/obj", "https://cookie.example/obj"},
      {"https://cookie.example:8443/obj", "https://cookie.example:8443/obj"},
      {"http://cookie.example/obj", "http://cookie.example/obj"},
      {"http://cookie.example:443/obj", "http://cookie.example:443/obj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opened);
    CW3Client client;
    // An HTTP connection opens handles only, no traffic (FTP would log on at once).
    ASSERT_TRUE(OpenUrl(c.opened, client));
    EXPECT_EQ(client.CookieUrl(), c.cookieUrl);
    // 7 is not a request kind SendRequest accepts, so the call fails and leaves no request handle.
    EXPECT_FALSE(SendRequest("/obj", client, static_cast<RequestKind>(7)));
    EXPECT_EQ(client.Request(), nullptr);
    client.CloseHandles();
  }
}

TEST(ConnectTest, DefaultPortsAndLimits) {
  const struct {
    ServiceType type;
    unsigned port, stored;
  } cases[] = {{kServiceHttps, 0, 443}, {kServiceHttps, 8080, 8080}, {kServiceHttp, 0, 80},
               {kServiceHttp, 0x10000 + 81, 81}};
  for (const auto& c : cases) {
    CW3Client client;
    ASSERT_TRUE(client.Connect("host.example", c.port, "u", "p", c.type, kClientUserAgent));
    EXPECT_EQ(client.Port(), c.stored);
    EXPECT_STREQ(client.User(), "u");
    client.CloseHandles();
  }
  CW3Client client;
  // Unknown service type 5 fails and leaves neither a session nor a connection handle.
  EXPECT_FALSE(client.Connect("host.example", 0, nullptr, nullptr, static_cast<ServiceType>(5),
                              kClientUserAgent));
  EXPECT_EQ(client.Session(), nullptr);
  EXPECT_EQ(client.Connection(), nullptr);
  // No request open: status 404, no length, ReadBody -1; a request without a connection fails.
  char buffer[16];
  EXPECT_EQ(QueryStatusCode(client), 404);
  EXPECT_EQ(QueryContentLength(client), 0);
  EXPECT_EQ(ReadBody(buffer, client, 15), -1);
  EXPECT_FALSE(SendRequest("/x", client, kRequestGet));
  // A path that does not fit the object field is refused rather than cut.
  EXPECT_FALSE(OpenUrl(("http://host.example/" + std::string(300, 'p')).c_str(), client));
}

class W3ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nettest::HaveServers()) GTEST_SKIP() << "run through with_servers.sh";
    server.Reset();
  }
  // Reads pieces of at most 1023 bytes until ReadBody returns 0 at the end or -1 on failure.
  std::string Body() {
    std::string body;
    char piece[1024];
    int n;
    while ((n = ReadBody(piece, client, sizeof(piece) - 1)) > 0) body.append(piece, n);
    return body;
  }
  nettest::UpdateServer server{"a"};
  CW3Client client;
};

// The server's multipart parser sees every part with its name, file name and bytes.
TEST_F(W3ServerTest, MultipartBodyThroughARealParser) {
  testsupport::TempFolder folder;
  const std::wstring file = folder.Path(L"upload.txt");
  // 30000 bytes need three writes of up to 10240 bytes each, because two make only 20480.
  const std::string content(30000, 'z');  // several 10240-byte writes
  WriteBytes(file, content);
  ASSERT_TRUE(OpenUrl(server.Url("/echo").c_str(), client));
  // Connection options are applied between OpenUrl and SendRequest.
  ApplyConnectionOptions(client);
  client.AddActionField();
  client.AddFormField("note", "hello world");
  client.AddFileField("upload", "report.txt", file.c_str());
  ASSERT_TRUE(SendRequest("/echo", client, kRequestPostMultipart));
  EXPECT_EQ(QueryStatusCode(client), 200);
  // The echo handler returns each part as name=value on its own line, in the order the fields were
  // added.
  EXPECT_EQ(Body(), "action=win-client-update\nnote=hello world\nupload=" + content + "\n");
  EXPECT_NE(client.LastActivityTick(), 0u);
  client.CloseHandles();
  auto lines = server.Requests();
  ASSERT_EQ(lines.size(), 1u);
  // The server sees the file name given to AddFileField, not the file's path on disk.
  EXPECT_NE(lines[0].find("part.upload.filename=report.txt"), std::string::npos) << lines[0];
}

TEST_F(W3ServerTest, FormPostGetAndCookies) {
  server.WriteFile("plain.txt", "plain body");
  ASSERT_TRUE(OpenUrl(server.Url("/plain.txt").c_str(), client));
  // Object holds only the path part of the opened URL.
  EXPECT_STREQ(client.Object(), "/plain.txt");
  client.AddCookie("session", "abc");
  ASSERT_TRUE(SendRequest("/plain.txt", client, kRequestGet));
  EXPECT_EQ(QueryStatusCode(client), 200);
  // 10 is the length of "plain body".
  EXPECT_EQ(QueryContentLength(client), 10);
  EXPECT_EQ(Body(), "plain body");
  char rest[8];
  EXPECT_EQ(ReadBody(rest, client, 7), 0);  // the end stays the end
  client.ClearCookies();

  client.AddActionField();
  // No new OpenUrl: the POST to /echo uses the connection opened for /plain.txt.
  ASSERT_TRUE(SendRequest("/echo", client, kRequestPostForm));
  EXPECT_EQ(QueryStatusCode(client), 200);
  EXPECT_EQ(Body(), "action=win-client-update\n");
  client.CloseHandles();
  auto lines = server.Requests();
  ASSERT_EQ(lines.size(), 2u);
  // The first 25 characters cover the method, path and " HTTP/1.0 s", so both requests reach the
  // server as HTTP/1.0.
  EXPECT_EQ(lines[0].compare(0, 25, "GET /plain.txt HTTP/1.0 s"), 0) << lines[0];
  EXPECT_EQ(lines[1].compare(0, 21, "POST /echo HTTP/1.0 s"), 0) << lines[1];
}

}  // namespace
