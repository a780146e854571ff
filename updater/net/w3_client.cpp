/*
 * Wraps WinINet for the updater's transfers. Connect opens a session and a connection, and Get,
 * PostForm and PostMultipart each open a request on that connection. Free functions such as
 * SendRequest, OpenUrl, QueryStatusCode and ReadBody drive a client from outside. Internal steps
 * report failure by throwing W3Failure, which Connect and SendRequest catch and turn into false
 * after closing handles. Every blocking WinINet call runs through RunBlocking on a runner that
 * Abort interrupts. Handles live in atomic slots, so Abort or CloseHandles on another thread can
 * close them. Form fields and cookies are malloc-owned pointer arrays that the Clear methods free.
 */
#include "updater/net/w3_client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "updater/framework/unique_handle.h"
#include "updater/manifest/release_keys.h"

namespace {

// A reason text raised inside a request operation; SendRequest and Connect turn it into false.
struct W3Failure {
  // Both catch sites use only the type; the reason text is not read.
  const char* reason;
};

[[noreturn]] void Raise(const char* reason) { throw W3Failure{reason}; }

// Copies at most capacity - 1 characters and always terminates.
void CopyText(char* target, size_t capacity, const char* source) {
  if (!source) source = "";
  size_t n = strlen(source);
  // Example: capacity 4 with "hello" copies "hel" plus the terminator. Capacity must be at least
  // 1.
  if (n >= capacity) n = capacity - 1;
  memcpy(target, source, n);
  target[n] = '\0';
}

char* DuplicateText(const char* text) {
  // Null becomes an empty copy. The result is null only when malloc fails, which callers check.
  if (!text) text = "";
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

// Grows a pointer array by one element, the way both lists grow.
template <typename T>
bool Append(T**& list, int32_t& count, T* item) {
  // Each call grows the array by exactly one pointer. On failure the old array and count stay
  // intact.
  T** grown = static_cast<T**>(realloc(list, sizeof(T*) * (static_cast<size_t>(count) + 1)));
  if (!grown) return false;
  list = grown;
  list[count++] = item;
  return true;
}

void CloseInternetHandle(std::atomic<HINTERNET>& slot) {
  // The exchange empties the slot before closing, so two threads closing the same slot close the
  // handle once.
  if (HINTERNET handle = slot.exchange(nullptr)) InternetCloseHandle(handle);
}

// Certificate problems the user may accept in the system dialog before the request is sent again.
bool IsCertificateError(DWORD error) {
  return error == ERROR_INTERNET_SEC_CERT_DATE_INVALID ||
         error == ERROR_INTERNET_SEC_CERT_CN_INVALID || error == ERROR_INTERNET_POST_IS_NON_SECURE ||
         error == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED || error == ERROR_INTERNET_INVALID_CA;
}

// A dialog that keeps answering "send again" without fixing anything must not loop forever.
constexpr int kCertificateRounds = 8;

bool AcceptedInCertificateDialog(HINTERNET request, DWORD error, bool strict) {
  // Strict checking leaves no certificate problem to the user: the request fails.
  if (strict) return false;
  // Only ERROR_SUCCESS from the dialog lets the caller send again; a cancel or any other result
  // ends the retries.
  return InternetErrorDlg(GetDesktopWindow(), request, error,
                          FLAGS_ERROR_UI_FLAGS_GENERATE_DATA | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS,
                          nullptr) == ERROR_SUCCESS;
}

int LeadingInteger(const char* text) {
  long value = 0;
  const char* p = text;
  while (*p >= '0' && *p <= '9' && value < 100000000) value = value * 10 + (*p++ - '0');
  return static_cast<int>(value);
}

bool ReadWholeFile(const wchar_t* path, std::string& content, bool& opened) {
  opened = false;
  // Write sharing lets a file that another process holds open for writing still be read.
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  opened = true;
  char piece[1024];
  DWORD n = 0;
  while (ReadFile(file, piece, sizeof(piece), &n, nullptr) && n > 0) content.append(piece, n);
  CloseHandle(file);
  return true;
}

}  // namespace

// Strict certificate checking follows whether signed releases are required and is fixed at
// construction.
CW3Client::CW3Client() : m_strictCertificates(ConfiguredReleaseKeys().required) {
  m_server[0] = m_object[0] = m_user[0] = m_password[0] = '\0';
}

CW3Client::~CW3Client() {
  ClearFormFields();
  ClearCookies();
}

void CW3Client::Abort() {
  // The flag is raised before the runner is interrupted and the handles are closed, so a handle
  // that Keep stores after the close sees the flag and is closed too.
  m_aborted.store(true);
  m_runner.Interrupt();
  CloseHandles();
}

void CW3Client::ClearAbort() { m_aborted.store(false); }

bool CW3Client::Aborted() const { return m_aborted.load(); }

// The result sits in a shared_ptr that the call captures, so its storage does not depend on this
// frame. An abort before or during the call gives ok false with ERROR_OPERATION_ABORTED.
CW3Client::CallResult CW3Client::RunBlocking(std::function<void(CallResult&)> call) {
  auto result = std::make_shared<CallResult>();
  if (Aborted() || !m_runner.Run([result, call] { call(*result); }, m_aborted)) {
    CallResult aborted;
    aborted.error = ERROR_OPERATION_ABORTED;
    return aborted;
  }
  return *result;
}

bool CW3Client::Keep(std::atomic<HINTERNET>& slot, HINTERNET handle) {
  slot.store(handle);
  // The owner raises its stop flag before it closes the handles: a handle stored after that
  // close must not live on, or the cancelled transfer would carry on with it.
  if (!Aborted()) return true;
  CloseInternetHandle(slot);
  return false;
}

bool CW3Client::Connect(const char* server, unsigned port, const char* user, const char* password,
                        ServiceType type, const char* agent) {
  try {
    // Lengths are checked before any handle opens, so a server, user or password too long for its
    // field fails without a connection.
    if (!server || strlen(server) >= sizeof(m_server)) Raise("connect failed...");
    if ((user && strlen(user) >= sizeof(m_user)) ||
        (password && strlen(password) >= sizeof(m_password)))
      Raise("connect failed...");
    HINTERNET session =
        InternetOpenA(agent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!session || !Keep(m_session, session)) Raise("open internet failed...");

    // Port 0 picks the scheme's default: 0 with kServiceHttps gives 443.
    INTERNET_PORT chosen = static_cast<INTERNET_PORT>(port & 0xFFFF);
    DWORD service = INTERNET_SERVICE_HTTP, flags = 0;
    DWORD_PTR context = 0;
    switch (type) {
      case kServiceFtp:
        if (!chosen) chosen = INTERNET_DEFAULT_FTP_PORT;
        service = INTERNET_SERVICE_FTP;
        flags = INTERNET_FLAG_PASSIVE;
        break;
      case kServiceHttp:
        if (!chosen) chosen = INTERNET_DEFAULT_HTTP_PORT;
        // Only HTTP connections carry this client as context.
        context = reinterpret_cast<DWORD_PTR>(this);
        break;
      case kServiceHttps:
        if (!chosen) chosen = INTERNET_DEFAULT_HTTPS_PORT;
        break;
      // Any other type, such as the -1 that OpenUrl passes for an unknown scheme, fails after the
      // session has opened; the catch closes it.
      default:
        Raise("connect failed...");
    }
    HINTERNET connection =
        InternetConnectA(session, server, chosen, user, password, service, flags, context);
    if (!connection || !Keep(m_connection, connection)) Raise("connect failed...");
    if (InternetAttemptConnect(0) != ERROR_SUCCESS) Raise("connect failed...");

    // Fields are stored only after every step has succeeded, so a failed Connect keeps the former
    // server, port and type. A null user or password also keeps the former text.
    CopyText(m_server, sizeof(m_server), server);
    m_port = chosen;
    m_serviceType = type;
    if (user) CopyText(m_user, sizeof(m_user), user);
    if (password) CopyText(m_password, sizeof(m_password), password);
    return true;
  } catch (const W3Failure&) {
    CloseHandles();
    return false;
  }
}

void CW3Client::CloseRequest() { CloseInternetHandle(m_request); }

void CW3Client::CloseHandles() {
  CloseInternetHandle(m_request);
  CloseInternetHandle(m_connection);
  CloseInternetHandle(m_session);
}

void CW3Client::SetObject(const char* object) { CopyText(m_object, sizeof(m_object), object); }

void CALLBACK CW3Client::StatusCallback(HINTERNET, DWORD_PTR context, DWORD, void*, DWORD) {
  // Records the tick of the latest status event; only a nonzero context is dereferenced.
  if (context) reinterpret_cast<CW3Client*>(context)->m_lastActivityTick.store(GetTickCount());
}

HINTERNET CW3Client::OpenRequest(const char* verb, const char* object, const char* referrer,
                                 DWORD flags, DWORD_PTR context) {
  HINTERNET connection = m_connection.load();
  if (!connection) Raise("handle not opened...");
  const char* acceptTypes[] = {"*/*", nullptr};
  // Every request is sent as HTTP/1.0 and accepts any type.
  HINTERNET request = HttpOpenRequestA(connection, verb, object, "HTTP/1.0", referrer,
                                       acceptTypes, flags, context);
  if (!request) Raise("request failed...");
  // The former request is closed only after the new one has opened, so the slot never holds two
  // requests.
  CloseRequest();
  if (!Keep(m_request, request)) Raise("request failed...");
  return request;
}

void CW3Client::AddHeaders(bool multipart) {
  HINTERNET request = m_request.load();
  // A length of -1 makes WinINet read the header text up to its terminator.
  if (!HttpAddRequestHeadersA(request, "Accept: */*\r\n", static_cast<DWORD>(-1),
                              HTTP_ADDREQ_FLAG_REPLACE))
    Raise("additional header failed...");
  if (multipart) {
    std::string type = std::string("Content-Type: multipart/form-data; boundary=") +
                       kMultipartBoundary + "\r\n";
    if (!HttpAddRequestHeadersA(request, type.c_str(), static_cast<DWORD>(-1),
                                HTTP_ADDREQ_FLAG_ADD_IF_NEW))
      Raise("additional header failed...");
  }
}

std::string CW3Client::CookieUrl() const {
  std::string url;
  if (m_serviceType == kServiceHttp) url = "http://";
  if (m_serviceType == kServiceHttps) url = "https://";
  url += m_server;
  bool defaultPort = (m_serviceType == kServiceHttp && m_port == 80) ||
                     (m_serviceType == kServiceHttps && m_port == 443);
  if (!defaultPort) url += ":" + std::to_string(m_port);
  url += m_object;
  return url;
}

void CW3Client::SetCookies() {
  if (m_cookieCount == 0) return;
  std::string url = CookieUrl();
  // Every stored cookie is set for this URL before each request, and the first failure aborts the
  // request.
  for (int i = 0; i < m_cookieCount; ++i)
    if (!InternetSetCookieA(url.c_str(), m_cookies[i]->name, m_cookies[i]->value))
      Raise("add cookie failed...");
}

bool CW3Client::Get(const char* object, const char* referrer) {
  DWORD flags = INTERNET_FLAG_NO_CACHE_WRITE;
  // Unlike the POST methods, GET on https adds only INTERNET_FLAG_SECURE and makes no
  // certificate-dialog rounds.
  if (m_serviceType == kServiceHttps) flags |= INTERNET_FLAG_SECURE;
  SetObject(object);
  HINTERNET request = OpenRequest("GET", object, referrer, flags, 0);
  AddHeaders(false);
  SetCookies();
  CallResult sent = RunBlocking([request](CallResult& r) {
    r.ok = HttpSendRequestA(request, nullptr, 0, nullptr, 0);
    r.error = r.ok ? 0 : GetLastError();
  });
  if (!sent.ok) Raise("request failed...");
  return true;
}

// Fields are joined as name=value with "&" and are not encoded: a=1 and b=2 give "a=1&b=2".
std::string CW3Client::FormBody() const {
  std::string body;
  for (int i = 0; i < m_formFieldCount; ++i) {
    if (i) body += '&';
    body += m_formFields[i]->name;
    body += '=';
    body += m_formFields[i]->value;
  }
  return body;
}

DWORD CW3Client::SecureFlags() const {
  // Outside strict mode a certificate whose name does not match the host is also accepted.
  return m_strictCertificates ? INTERNET_FLAG_SECURE
                              : INTERNET_FLAG_SECURE | INTERNET_FLAG_IGNORE_CERT_CN_INVALID;
}

bool CW3Client::PostForm(const char* object, const char* referrer) {
  DWORD flags =
      INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_FORMS_SUBMIT;
  if (m_serviceType == kServiceHttps) flags |= SecureFlags();
  SetObject(object);
  HINTERNET request = OpenRequest("POST", object, referrer, flags, 0);
  AddHeaders(false);
  SetCookies();
  auto body = std::make_shared<std::string>(FormBody());
  static const char kFormType[] = "Content-Type: application/x-www-form-urlencoded\r\n";
  // Up to 8 sends. A certificate error that the user accepts in the dialog sends again; any other
  // error, a refusal or strict mode ends the loop and raises.
  for (int round = 0; round < kCertificateRounds; ++round) {
    CallResult sent = RunBlocking([request, body](CallResult& r) {
      r.ok = HttpSendRequestA(request, kFormType, sizeof(kFormType) - 1, &(*body)[0],
                              static_cast<DWORD>(body->size()));
      r.error = r.ok ? 0 : GetLastError();
    });
    if (sent.ok) return true;
    DWORD error = sent.error;
    // A redirect that needs confirmation counts as sent; the caller then reads whatever status the
    // request holds.
    if (error == ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION) return true;
    if (!IsCertificateError(error) ||
        !AcceptedInCertificateDialog(request, error, m_strictCertificates))
      break;
  }
  Raise("request failed...");
}

std::string CW3Client::MultipartBody() const {
  std::string body;
  char line[64];
  // Each field becomes one part opened by "--" and the boundary. File parts add a filename and the
  // file's bytes, and the closing "--boundary--" line follows the last part.
  for (int i = 0; i < m_formFieldCount; ++i) {
    const FormField& field = *m_formFields[i];
    body += "--";
    body += kMultipartBoundary;
    body += "\r\nContent-Disposition: form-data; name=\"";
    body += field.name;
    if (!field.isFile) {
      body += "\"\r\n\r\n";
      body += field.value;
      body += "\r\n";
      continue;
    }
    body += "\"; filename=\"";
    body += field.value;
    body += "\"\r\n\r\n";
    bool opened = false;
    // A file that cannot be opened contributes its header lines only.
    if (ReadWholeFile(field.filePath, body, opened)) body += "\r\n";
  }
  snprintf(line, sizeof(line), "--%s--\r\n", kMultipartBoundary);
  body += line;
  return body;
}

bool CW3Client::PostMultipart(const char* object, const char* referrer) {
  DWORD flags =
      INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_FORMS_SUBMIT;
  if (m_serviceType == kServiceHttps) flags |= SecureFlags();
  SetObject(object);
  HINTERNET request =
      OpenRequest("POST", object, referrer, flags, reinterpret_cast<DWORD_PTR>(this));
  // The callback is set on this request only, with this client as context, so StatusCallback can
  // update the activity tick during the upload.
  if (InternetSetStatusCallbackA(request, &CW3Client::StatusCallback) ==
      INTERNET_INVALID_STATUS_CALLBACK)
    Raise("Set Status Callback failed...");
  AddHeaders(true);
  SetCookies();
  // Built whole before sending; a std::string grows with the files, so a file that grew since
  // its size was taken cannot overrun the body.
  auto body = std::make_shared<std::string>(MultipartBody());
  char length[64];
  // Content-Length is the exact size of the built body and is fixed before any byte is sent.
  snprintf(length, sizeof(length), "Content-Length: %d\r\n", static_cast<int>(body->size()));
  if (!HttpAddRequestHeadersA(request, length, static_cast<DWORD>(-1),
                              HTTP_ADDREQ_FLAG_ADD_IF_NEW))
    Raise("additional header failed...");
  bool sent = false;
  // HSR_INITIATE only starts the request; the body follows through InternetWriteFile and the
  // request is then ended.
  for (int round = 0; round < kCertificateRounds && !sent; ++round) {
    CallResult started = RunBlocking([request](CallResult& r) {
      INTERNET_BUFFERSA buffers = {};
      buffers.dwStructSize = sizeof(buffers);
      r.ok = HttpSendRequestExA(request, &buffers, nullptr, HSR_INITIATE, 0);
      r.error = r.ok ? 0 : GetLastError();
    });
    if (started.ok) {
      sent = true;
      break;
    }
    if (!IsCertificateError(started.error) ||
        !AcceptedInCertificateDialog(request, started.error, m_strictCertificates))
      break;
  }
  if (!sent) Raise("request failed");
  constexpr size_t kWritePiece = 10240;
  // Writes pieces of at most 10240 bytes: a 25000-byte body goes as 10240, 10240 and 4520. A write
  // of 0 bytes raises instead of looping forever.
  for (size_t offset = 0; offset < body->size();) {
    DWORD piece = static_cast<DWORD>(std::min(kWritePiece, body->size() - offset));
    CallResult written = RunBlocking([request, body, offset, piece](CallResult& r) {
      r.ok = InternetWriteFile(request, body->data() + offset, piece, &r.count);
    });
    if (!written.ok || written.count == 0) Raise("request failed");
    offset += written.count;
  }
  // Ending the request completes it, so its status and body can be read afterwards.
  CallResult ended = RunBlocking([request](CallResult& r) {
    r.ok = HttpEndRequestA(request, nullptr, HSR_INITIATE, 0);
  });
  if (!ended.ok) Raise("request failed");
  return true;
}

void CW3Client::AddActionField() { AddFormField("action", "win-client-update"); }

void CW3Client::AddFormField(const char* name, const char* value) {
  // calloc zeroes isFile and filePath, so a plain field is never taken for a file.
  FormField* field = static_cast<FormField*>(calloc(1, sizeof(FormField)));
  if (!field) return;
  field->name = DuplicateText(name);
  field->value = DuplicateText(value);
  // If any allocation fails, the field is dropped whole; free ignores a null part.
  if (!field->name || !field->value || !Append(m_formFields, m_formFieldCount, field)) {
    free(field->name);
    free(field->value);
    free(field);
  }
}

void CW3Client::AddFileField(const char* name, const char* fileName, const wchar_t* path) {
  AddFormField(name, fileName);
  FormField* field = m_formFields[m_formFieldCount - 1];
  field->isFile = 1;
  // The path is copied up to 511 characters and always terminated.
  wcsncpy(field->filePath, path ? path : L"", 511);
  field->filePath[511] = L'\0';
}

void CW3Client::AddCookie(const char* name, const char* value) {
  Cookie* cookie = static_cast<Cookie*>(calloc(1, sizeof(Cookie)));
  if (!cookie) return;
  cookie->name = DuplicateText(name);
  cookie->value = DuplicateText(value);
  if (!cookie->name || !cookie->value || !Append(m_cookies, m_cookieCount, cookie)) {
    free(cookie->name);
    free(cookie->value);
    free(cookie);
  }
}

void CW3Client::ClearFormFields() {
  for (int i = 0; i < m_formFieldCount; ++i) {
    free(m_formFields[i]->name);
    free(m_formFields[i]->value);
    free(m_formFields[i]);
  }
  // The array and count are reset, so clearing twice does nothing and the next field starts a
  // fresh array.
  free(m_formFields);
  m_formFields = nullptr;
  m_formFieldCount = 0;
}

void CW3Client::ClearCookies() {
  for (int i = 0; i < m_cookieCount; ++i) {
    free(m_cookies[i]->name);
    free(m_cookies[i]->value);
    free(m_cookies[i]);
  }
  free(m_cookies);
  m_cookies = nullptr;
  m_cookieCount = 0;
}

bool SendRequest(const char* object, CW3Client& client, RequestKind kind) {
  bool sent = false;
  try {
    switch (kind) {
      case kRequestGet:
        sent = client.Get(object, nullptr);
        break;
      case kRequestPostForm:
        sent = client.PostForm(object, nullptr);
        break;
      case kRequestPostMultipart:
        sent = client.PostMultipart(object, nullptr);
        break;
      default:
        break;
    }
  } catch (const W3Failure&) {
    sent = false;
  }
  // On success the object is stored again. On failure only the request handle closes, and the
  // connection stays open for another attempt.
  if (sent) {
    client.SetObject(object);
    return true;
  }
  client.CloseRequest();
  return false;
}

bool SplitUrl(const char* url, UrlParts& parts) {
  parts = UrlParts();
  if (!url) return false;
  std::string text = url;
  size_t at = 0;
  size_t colon = text.find(':');
  // A scheme is recognised only as "name:/". In "host:8080/x" no slash follows the colon, so the
  // scheme defaults to http.
  if (colon != std::string::npos && colon + 1 < text.size() && text[colon + 1] == '/') {
    parts.scheme = text.substr(0, colon);
    at = std::min(colon + 3, text.size());
  } else {
    parts.scheme = "http";
  }
  size_t slash = text.find('/', at);
  size_t hostEnd = slash == std::string::npos ? text.size() : slash;
  // Credentials belong to the authority only: an "@" in the path is part of the path.
  size_t sign = text.find('@', at);
  if (sign != std::string::npos && sign < hostEnd) {
    std::string credentials = text.substr(at, sign - at);
    size_t split = credentials.find(':');
    // Credentials without a colon are dropped: "u@host" yields no user.
    if (split != std::string::npos) {
      parts.user = credentials.substr(0, split);
      parts.password = credentials.substr(split + 1);
    }
    at = sign + 1;
  }
  std::string hostPart = text.substr(at, hostEnd - at);
  size_t portColon = hostPart.find(':');
  if (portColon != std::string::npos) {
    parts.host = hostPart.substr(0, portColon);
    // The port is the leading digits after the colon: "h:8080x" gives 8080, and "h:" gives 0,
    // which Connect turns into the scheme's default.
    parts.port = static_cast<unsigned>(LeadingInteger(hostPart.c_str() + portColon + 1));
  } else {
    parts.host = hostPart;
    parts.port = parts.scheme == "https" ? 443 : parts.scheme == "ftp" ? 21 : 80;
  }
  parts.path = slash == std::string::npos ? "/" : text.substr(slash);
  // Every part has to fit the 1024-byte fields the callers copy it into.
  for (std::string* part :
       {&parts.scheme, &parts.user, &parts.password, &parts.host, &parts.path})
    if (part->size() > 1023) part->resize(1023);
  return true;
}

bool OpenUrl(const char* url, CW3Client& client) {
  UrlParts parts;
  if (!SplitUrl(url, parts)) return false;
  ServiceType type = static_cast<ServiceType>(-1);
  // "https" is tested first because it also begins with "http".
  if (parts.scheme.compare(0, 5, "https") == 0)
    type = kServiceHttps;
  else if (parts.scheme.compare(0, 4, "http") == 0)
    type = kServiceHttp;
  else if (parts.scheme.compare(0, 3, "ftp") == 0)
    type = kServiceFtp;
  // A path cut to the object field would name another file: such a URL is refused.
  if (parts.path.size() >= sizeof(client.m_object)) return false;
  client.SetObject(parts.path.c_str());
  return client.Connect(parts.host.c_str(), parts.port,
                        parts.user.empty() ? nullptr : parts.user.c_str(),
                        parts.password.empty() ? nullptr : parts.password.c_str(), type,
                        kClientUserAgent);
}

int QueryStatusCode(CW3Client& client) {
  char buffer[1024] = {};
  DWORD length = sizeof(buffer);
  HINTERNET request = client.Request();
  // A missing request or a failed query reads as 404.
  if (!request || !HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE, buffer, &length, nullptr))
    return 404;
  buffer[sizeof(buffer) - 1] = '\0';
  return LeadingInteger(buffer);
}

long QueryContentLength(CW3Client& client) {
  char buffer[1024] = {};
  DWORD length = sizeof(buffer);
  HINTERNET request = client.Request();
  // 0 stands for unknown: no request, no header, or a value that does not start with digits.
  if (!request ||
      !HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, buffer, &length, nullptr))
    return 0;
  buffer[sizeof(buffer) - 1] = '\0';
  // Lengths above 2 GiB do not fit the result; they read as unknown rather than wrapping.
  long long value = 0;
  for (const char* p = buffer; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > 0x7FFFFFFF) return 0;
  }
  return static_cast<long>(value);
}

int ReadBody(char* buffer, CW3Client& client, int size) {
  HINTERNET request = client.Request();
  if (!request || size < 0) return -1;  // "connection failed..."
  // The read buffer is reused across calls and replaced only when too small: size 1023 needs 1024
  // bytes.
  if (!client.m_readBuffer || client.m_readBuffer->size() < static_cast<size_t>(size) + 1)
    client.m_readBuffer = std::make_shared<std::vector<char>>(static_cast<size_t>(size) + 1);
  auto piece = client.m_readBuffer;
  CW3Client::CallResult read = client.RunBlocking([request, piece, size](CW3Client::CallResult& r) {
    r.ok = InternetReadFile(request, piece->data(), static_cast<DWORD>(size), &r.count);
  });
  // After an abort the client drops its reference, so the next read allocates a fresh buffer. The
  // copy the call captured keeps the old buffer alive for as long as the call holds it.
  if (read.error == ERROR_OPERATION_ABORTED) client.m_readBuffer.reset();
  // A failed read closes the request and returns 0, the same value as the end of the body. The
  // count check keeps the copy within the caller's size plus terminator.
  if (!read.ok || read.count > static_cast<DWORD>(size)) {
    buffer[0] = '\0';
    client.CloseRequest();  // "response failed..."
    return 0;
  }
  memcpy(buffer, piece->data(), read.count);
  buffer[read.count] = '\0';
  return static_cast<int>(read.count);
}

void ApplyConnectionOptions(CW3Client& client) {
  HINTERNET connection = client.Connection();
  if (!connection) return;
  // Allows 30 s to connect with 10 retries, and 60 s to receive.
  const std::pair<DWORD, DWORD> options[] = {
      {INTERNET_OPTION_CONNECT_TIMEOUT, 30000},
      {INTERNET_OPTION_CONNECT_RETRIES, 10},
      {INTERNET_OPTION_RECEIVE_TIMEOUT, 60000},
      {INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, 60000},
  };
  for (const auto& option : options) {
    DWORD value = option.second;
    InternetSetOptionExW(connection, option.first, &value, sizeof(value), 0);
  }
}
