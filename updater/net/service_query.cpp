/*
 * Runs the update-service query. ConfigureServiceAddress turns a URL, or the default or
 * ini-overridden host, into a server, port, service type and request path. StartQuery resets the
 * client's form body and wakes the worker thread. Handler then runs one or two rounds and posts
 * the result code together with a pointer to the answer record. The stop flag, notify window and
 * message are atomics shared by the dialog thread and the worker, and CancelQuery and ResetQuery
 * clear them before stopping the thread. StopThread aborts the client before its bounded wait, so
 * a blocked network call returns instead of holding the thread.
 */
#include "updater/net/service_query.h"

#include <cwchar>
#include <cwctype>

#include "updater/base/file_helpers.h"
#include "updater/framework/text_encoding.h"
#include "updater/manifest/release_keys.h"
#include "updater/net/proxy_logon.h"

#ifndef VELMORA_UPDATE_SERVICE_HOST
#define VELMORA_UPDATE_SERVICE_HOST "update.velmora.example"
#endif

const char kDefaultServiceHost[] = VELMORA_UPDATE_SERVICE_HOST;

namespace {

constexpr wchar_t kServicePath[] = L"client/dud/version/update";
constexpr UINT kQueryStopWaitMs = 1000;
// The answer has to fit the conversion buffer of 5120 characters; the raw body is read only a
// little beyond it (a multi-byte code page may need more bytes than characters), so that a
// runaway body cannot grow without bound.
constexpr size_t kAnswerChars = 5119;
// At 4 bytes per character this keeps at most 4 * 5120 = 20480 bytes before the body is judged
// unusable.
constexpr size_t kAnswerBytesRead = 4 * (kAnswerChars + 1);

// Result of ParseServiceUrl: type is kQueryServiceHttp or kQueryServiceHttps, and port is the
// scheme's default until an explicit port replaces it.
struct ServiceUrl {
  int32_t type = 0;
  std::wstring server;
  unsigned port = 0;
  std::wstring object;
};

// scheme "://" [user[:password]@] host [":" port] [object]; http and https only.
bool ParseServiceUrl(const std::wstring& url, ServiceUrl& parsed) {
  size_t schemeEnd = url.find(L"://");
  if (schemeEnd == std::wstring::npos) return false;
  std::wstring scheme = url.substr(0, schemeEnd);
  for (wchar_t& c : scheme) c = static_cast<wchar_t>(std::towlower(c));
  if (scheme == L"http") {
    parsed.type = kQueryServiceHttp;
    parsed.port = 80;
  } else if (scheme == L"https") {
    parsed.type = kQueryServiceHttps;
    parsed.port = 443;
  } else {
    return false;
  }
  size_t at = schemeEnd + 3;
  size_t slash = url.find(L'/', at);
  std::wstring authority = url.substr(at, slash == std::wstring::npos ? std::wstring::npos
                                                                      : slash - at);
  size_t sign = authority.rfind(L'@');
  if (sign != std::wstring::npos) authority.erase(0, sign + 1);
  size_t colon = authority.find(L':');
  if (colon != std::wstring::npos) {
    std::wstring digits = authority.substr(colon + 1);
    // The port must be 1 to 5 digits in the range 1..65535; "host:" or "host:99999" makes the
    // whole URL unusable.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of(L"0123456789") != std::wstring::npos)
      return false;
    unsigned long port = std::wcstoul(digits.c_str(), nullptr, 10);
    if (port == 0 || port > 65535) return false;
    parsed.port = static_cast<unsigned>(port);
    authority.erase(colon);
  }
  if (authority.empty()) return false;
  parsed.server = authority;
  // Without a path the object is "/"; otherwise it keeps its leading slash, as in "/api".
  parsed.object = slash == std::wstring::npos ? L"/" : url.substr(slash);
  return true;
}

std::wstring OverrideHost(const std::wstring& mainProgramFolder) {
  std::wstring ini = GetInstallFolder(mainProgramFolder) + L"\\razodev.ini";
  wchar_t value[128] = {};
  // A missing file, section or key yields the empty default, which keeps the built-in host; the
  // call cuts values longer than the 128-character buffer.
  GetPrivateProfileStringW(L"SERVER", L"main_control", L"", value, 128, ini.c_str());
  return value;
}

// The service is asked over http at the host. Once signed releases are demanded it may also be
// asked over https: a host value that starts with "https://" is then taken as the address.
std::wstring ServiceAddressOf(const std::wstring& host) {
  if (ConfiguredReleaseKeys().required && _wcsnicmp(host.c_str(), L"https://", 8) == 0)
    return host.back() == L'/' ? host : host + L"/";
  return L"http://" + host + L"/";
}

}  // namespace

ServiceAnswer& ProcessServiceAnswer() {
  static ServiceAnswer answer;
  return answer;
}

UpdateServiceQuery::UpdateServiceQuery(const char* defaultHost)
    : m_defaultHost(defaultHost ? defaultHost : ""), m_answer(&ProcessServiceAnswer()) {}

UpdateServiceQuery::~UpdateServiceQuery() { ResetQuery(*this); }

int ConfigureServiceAddress(UpdateServiceQuery& query, const std::wstring& url, unsigned port,
                            const std::wstring& mainProgramFolder) {
  std::wstring address = url;
  if (address.empty()) {
    // The default host is narrow text and is widened with the ANSI code page.
    std::wstring host = framework::FromMultiByte(query.m_defaultHost, CP_ACP);
    std::wstring override = OverrideHost(mainProgramFolder);
    if (!override.empty()) host = override;
    address = ServiceAddressOf(host);
  }
  ServiceUrl parsed;
  if (!ParseServiceUrl(address, parsed)) {
    query.m_addressValid = 0;
    return 0;
  }
  // Ensures exactly one slash before the service path: "/" gives "/client/dud/version/update" and
  // "/api" gives "/api/client/dud/version/update".
  if (parsed.object.empty() || parsed.object.back() != L'/') parsed.object += L'/';
  query.m_server = parsed.server;
  query.m_requestPath = parsed.object + kServicePath;
  // A nonzero port argument overrides the port taken from the URL.
  query.m_port = port ? (port & 0xFFFF) : parsed.port;
  query.m_serviceType = parsed.type;
  query.m_addressValid = 1;
  return 1;
}

void UpdateServiceQuery::StopThread() {
  m_client.Abort();
  m_thread.Stop(kQueryStopWaitMs);
  if (m_wakeEvent) platform::CloseEventObject(m_wakeEvent);
  m_wakeEvent = nullptr;
}

int StartQuery(UpdateServiceQuery& query, HWND window) {
  // The stop flag stays raised while the client's handles and form fields are reset, and is
  // lowered only after the thread and notify target are in place.
  query.m_stop.store(1);
  query.m_client.CloseHandles();
  query.m_client.ClearFormFields();
  query.m_client.AddActionField();
  if (!query.m_wakeEvent) query.m_wakeEvent = platform::CreateEventObject(true, false);
  if (!query.m_thread.IsRunning())
    query.m_thread.Start(&query.m_wakeEvent, &UpdateServiceQuery::Handler, &query);
  query.m_notifyWindow.store(window);
  query.m_notifyMessage.store(UM_SERVICE_ANSWER);
  query.m_stop.store(0);
  // An earlier StopThread leaves the client's abort flag set; without clearing it here, every
  // blocking call of the new round would fail at once.
  query.m_client.ClearAbort();
  if (query.m_wakeEvent) platform::SetEventObject(query.m_wakeEvent);
  return 1;
}

void CancelQuery(UpdateServiceQuery& query) {
  // The notify target is cleared before the thread stops, so a round that ends during the wait
  // finds no window to post to.
  query.m_notifyWindow.store(nullptr);
  query.m_notifyMessage.store(0);
  query.m_stop.store(1);
  query.StopThread();
}

void ResetQuery(UpdateServiceQuery& query) {
  query.m_stop.store(1);
  query.StopThread();
  query.m_server.clear();
  query.m_requestPath.clear();
  query.m_port = 0;
  query.m_addressValid = 0;
  query.m_serviceType = kQueryServiceHttp;
}

int UpdateServiceQuery::RunRound(const std::string& server, const std::string& path) {
  // Any stored type other than kQueryServiceHttp is sent as https.
  ServiceType type = m_serviceType == kQueryServiceHttp ? kServiceHttp : kServiceHttps;
  if (!m_client.Connect(server.c_str(), m_port, nullptr, nullptr, type, kClientUserAgent))
    return kQueryConnectFailed;
  ApplyConnectionOptions(m_client);
  // Each round gets a fresh ProxyLogon, so the stored credentials are tried once per round before
  // the dialog is shown.
  ProxyLogon logon;
  for (;;) {
    if (m_stop.load()) return kQuerySendFailed;
    if (!SendRequest(path.c_str(), m_client, kRequestPostForm)) return kQuerySendFailed;
    // A status that cannot be read counts as 404 and ends the round as kQueryConnectFailed.
    int status = QueryStatusCode(m_client);
    // After a 407 is answered the same request is sent again; the stop check at the top of the
    // loop ends repeated log-ons once the query is cancelled.
    if (status == 407) {
      if (!logon.Answer(m_client)) return kQuerySendFailed;  // "open proxy error"
      continue;
    }
    if (status == 408) return kQueryTimedOut;
    if (status != 200) return kQueryConnectFailed;
    std::string body;
    char piece[1024];
    int n;
    // Reads up to 1023 bytes per call. ReadBody returns 0 at the end of the body or on a failed
    // read, and -1 without a request; either value ends the loop.
    while ((n = ReadBody(piece, m_client, sizeof(piece) - 1)) > 0) {
      body.append(piece, static_cast<size_t>(n));
      if (body.size() > kAnswerBytesRead) return kQueryUnusable;
    }
    // A cancel during the read leaves a partial body, which is not parsed.
    if (m_stop.load()) return kQuerySendFailed;
    if (body.empty()) return kQuerySendFailed;
    std::wstring text = framework::FromMultiByte(body, CP_ACP);
    // The length is checked again after conversion: 5119 characters pass, and 5120 make the answer
    // unusable.
    if (text.size() > kAnswerChars) return kQueryUnusable;
    ParseServiceAnswer(text, *m_answer);
    return m_answer->status == kAnswerParsed ? kQueryAnswered : kQueryUnusable;
  }
}

uint32_t UpdateServiceQuery::Handler(void* context, platform::EventHandle) {
  UpdateServiceQuery& query = *static_cast<UpdateServiceQuery*>(context);
  *query.m_answer = ServiceAnswer{};
  std::string path = framework::ToMultiByte(query.m_requestPath, CP_ACP);
  std::string server = framework::ToMultiByte(query.m_server, CP_ACP);
  bool fallbackUsed = false;
  int code = kQuerySendFailed;
  while (!query.m_stop.load()) {
    code = query.RunRound(server, path);
    query.m_client.CloseHandles();
    // A connect, send or unusable failure against a host other than the default repeats once
    // against the default host, with path "/client/dud/version/update". A timeout or a parsed
    // answer ends the query at once.
    if ((code == kQueryConnectFailed || code == kQuerySendFailed || code == kQueryUnusable) &&
        !fallbackUsed && server != query.m_defaultHost) {
      fallbackUsed = true;
      server = query.m_defaultHost;
      // The default address's own path, with its leading slash: a relative object is not a
      // request target an HTTP server accepts.
      path = "/" + framework::ToMultiByte(kServicePath, CP_ACP);
      *query.m_answer = ServiceAnswer{};
      continue;
    }
    break;
  }
  HWND window = query.m_notifyWindow.load();
  // Nothing is posted after a cancel or once the window is gone. lParam points at the shared
  // record, which the next query clears.
  if (!query.m_stop.load() && window && IsWindow(window))
    PostMessageW(window, query.m_notifyMessage.load(), static_cast<WPARAM>(code),
                 reinterpret_cast<LPARAM>(query.m_answer));
  return 0;
}
