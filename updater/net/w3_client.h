// CW3Client: the updater's one HTTP client, a small synchronous layer over WinINet. One instance
// holds at most one session, one connection and one request; every operation blocks the calling
// thread. The body is not read here: callers pull it with ReadBody.
//
// Calling order: Connect (or OpenUrl) -> ApplyConnectionOptions -> SendRequest -> QueryStatusCode
// -> QueryContentLength -> ReadBody until 0 -> CloseHandles.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "updater/net/blocking_call.h"

enum ServiceType : int32_t { kServiceFtp = 0, kServiceHttp = 1, kServiceHttps = 2 };
enum RequestKind : int32_t { kRequestGet = 0, kRequestPostForm = 1, kRequestPostMultipart = 2 };

// One field of a form or multipart body. A file field's value is the file name shown to the
// server; its content is read from filePath when the body is built.
struct FormField {
  char* name;
  char* value;
  wchar_t filePath[512];
  int32_t isFile;
};

struct Cookie {
  char* name;
  char* value;
};

// The user agent every caller of this system sends.
constexpr char kClientUserAgent[] = "Mozilla/4.0 (compatible; )";
// Delimiter text of multipart bodies; each delimiter line is two hyphens followed by it.
constexpr char kMultipartBoundary[] = "--MULTI-PARTS-FORM-DATA-BOUNDARY";

class CW3Client {
 public:
  CW3Client();
  // Frees form fields and cookies. Handles are the owner's to close (CloseHandles) beforehand.
  virtual ~CW3Client();
  CW3Client(const CW3Client&) = delete;
  CW3Client& operator=(const CW3Client&) = delete;

  // Opens session and connection. port 0 means the service's default port; user and password
  // may be null. False with every handle closed on failure.
  virtual bool Connect(const char* server, unsigned port, const char* user, const char* password,
                       ServiceType type, const char* agent);
  // Each opens and sends one request on the current connection; failures are raised as reason
  // texts and turned into false by SendRequest.
  virtual bool PostMultipart(const char* object, const char* referrer);
  virtual bool PostForm(const char* object, const char* referrer);
  virtual bool Get(const char* object, const char* referrer);

  // The one field this system sends: action=win-client-update.
  void AddActionField();
  void AddFormField(const char* name, const char* value);
  // A multipart file part named `name`, shown to the server as `fileName`, read from `path`.
  void AddFileField(const char* name, const char* fileName, const wchar_t* path);
  void AddCookie(const char* name, const char* value);
  void ClearFormFields();
  void ClearCookies();

  // Closes request, connection and session (in that order) and leaves them null. Every handle
  // is closed exactly once, whichever thread gets to it first.
  void CloseHandles();
  void CloseRequest();

  // Cancels from another thread: the owner's blocked call returns at once with a failure, the
  // handles are closed, and every later operation fails until ClearAbort. A handle the owner
  // opens after the abort is closed again at once, so a cancel that came just before a handle
  // was stored still ends the transfer.
  void Abort();
  void ClearAbort();
  bool Aborted() const;

  HINTERNET Session() const { return m_session.load(); }
  HINTERNET Connection() const { return m_connection.load(); }
  HINTERNET Request() const { return m_request.load(); }

  const char* Server() const { return m_server; }
  const char* Object() const { return m_object; }
  const char* User() const { return m_user; }
  const char* Password() const { return m_password; }
  unsigned Port() const { return m_port; }
  ServiceType Type() const { return m_serviceType; }
  int FormFieldCount() const { return m_formFieldCount; }
  const FormField* FormFieldAt(int index) const { return m_formFields[index]; }
  int CookieCount() const { return m_cookieCount; }
  uint32_t LastActivityTick() const { return m_lastActivityTick.load(); }

  // Certificate checking of https requests. Not strict (as designed): the form posts accept a
  // certificate for another host name, and a certificate problem goes to the system dialog,
  // where the user may accept it. Strict (the default once signed releases are demanded,
  // release_keys.h): every request checks the whole certificate, host name included, and a
  // problem fails the request without any dialog.
  void SetStrictCertificates(bool strict) { m_strictCertificates = strict; }
  bool StrictCertificates() const { return m_strictCertificates; }

  // Body builders, exposed so their exact bytes can be checked.
  std::string FormBody() const;
  std::string MultipartBody() const;
  // "http://server[:port]object" for the cookies, the port left out for (http, 80) and
  // (https, 443); no scheme for ftp.
  std::string CookieUrl() const;

 private:
  friend bool SendRequest(const char* object, CW3Client& client, RequestKind kind);
  friend bool OpenUrl(const char* url, CW3Client& client);
  friend int ReadBody(char* buffer, CW3Client& client, int size);

  HINTERNET OpenRequest(const char* verb, const char* object, const char* referrer, DWORD flags,
                        DWORD_PTR context);
  void AddHeaders(bool multipart);
  void SetCookies();
  void SetObject(const char* object);
  DWORD SecureFlags() const;
  bool Keep(std::atomic<HINTERNET>& slot, HINTERNET handle);
  struct CallResult {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD count = 0;
  };
  // A WinINet call that may block, run so that Abort can end the wait (blocking_call.h).
  CallResult RunBlocking(std::function<void(CallResult&)> call);
  static void CALLBACK StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status,
                                      void* info, DWORD infoLength);

  std::atomic<uint32_t> m_lastActivityTick{0};
  std::atomic<HINTERNET> m_session{nullptr};
  std::atomic<HINTERNET> m_connection{nullptr};
  std::atomic<HINTERNET> m_request{nullptr};
  char m_server[1024];
  char m_object[256];
  char m_user[128];
  char m_password[128];
  unsigned m_port = 80;
  ServiceType m_serviceType = kServiceHttp;
  FormField** m_formFields = nullptr;
  Cookie** m_cookies = nullptr;
  int32_t m_formFieldCount = 0;
  int32_t m_cookieCount = 0;
  std::atomic<bool> m_aborted{false};
  bool m_strictCertificates;
  BlockingCallRunner m_runner;
  // Read pieces land here first: a read left behind by Abort must not write into the caller's
  // buffer after the caller has moved on.
  std::shared_ptr<std::vector<char>> m_readBuffer;
};

// Runs Get (kind 0), PostForm (1) or PostMultipart (2). True with the object remembered; false
// with the request handle closed and null.
bool SendRequest(const char* object, CW3Client& client, RequestKind kind);

// Splits the URL, remembers its path as the object and connects with the scheme's service type.
bool OpenUrl(const char* url, CW3Client& client);

// The parts of a URL; each fits 1023 characters (longer parts are cut).
struct UrlParts {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  unsigned port = 0;
  std::string path;
};
bool SplitUrl(const char* url, UrlParts& parts);

// The response status, 404 when it cannot be read.
int QueryStatusCode(CW3Client& client);
// The Content-Length header, 0 when absent or unreadable.
long QueryContentLength(CW3Client& client);
// Reads at most `size` bytes and writes a zero byte after them (the buffer holds size + 1 bytes).
// Returns the count, 0 at the end of the body or after a failed read (the request is then
// closed), -1 when no request is open.
int ReadBody(char* buffer, CW3Client& client, int size);

// Connect and receive time-outs and connect retries, set on the connection after Connect.
void ApplyConnectionOptions(CW3Client& client);
