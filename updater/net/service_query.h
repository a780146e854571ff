// UpdateServiceQuery: asks the update service, on a thread of its own, which client version is
// current and where its files lie, and posts the outcome to the main dialog. One per main dialog.
//
// Service request: POST (HTTP/1.0, form body action=win-client-update) to
// <server>:<port><prefix>/client/dud/version/update. A failed round against an overridden
// address is repeated once against the default host.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/eventthread/em_event_thread.h"
#include "updater/base/window_messages.h"
#include "updater/net/service_answer.h"
#include "updater/net/w3_client.h"

// Result codes posted as wParam.
enum ServiceQueryResult : int32_t {
  kQueryConnectFailed = 0,  // no connection, or a status other than 200, 407 and 408
  kQuerySendFailed = 1,     // not sent, empty body, transfer failure, refused proxy log-on
  kQueryUnusable = 2,       // the body is not a usable answer
  kQueryAnswered = 3,       // the answer was parsed
  kQueryTimedOut = 5,       // the service answered 408
};

// Service types of the stored address.
constexpr int32_t kQueryServiceHttp = 3;
constexpr int32_t kQueryServiceHttps = 4107;

// The product's update-service host (a build setting, VELMORA_UPDATE_SERVICE_HOST).
extern const char kDefaultServiceHost[];

// The one answer record of the process; every query writes it before posting.
ServiceAnswer& ProcessServiceAnswer();

class UpdateServiceQuery {
 public:
  // Tests name a default host of their own so that the fallback round reaches a real server.
  explicit UpdateServiceQuery(const char* defaultHost = kDefaultServiceHost);
  ~UpdateServiceQuery();
  UpdateServiceQuery(const UpdateServiceQuery&) = delete;
  UpdateServiceQuery& operator=(const UpdateServiceQuery&) = delete;

  // Where the answer is written; the process's record unless a test gives its own.
  void SetAnswerRecord(ServiceAnswer* answer) { m_answer = answer; }

  // The state ConfigureServiceAddress leaves, for tests and diagnostics.
  bool AddressValid() const { return m_addressValid != 0; }
  const std::wstring& Server() const { return m_server; }
  const std::wstring& RequestPath() const { return m_requestPath; }
  unsigned Port() const { return m_port; }
  int32_t ServiceTypeValue() const { return m_serviceType; }
  bool Running() const { return m_thread.IsRunning(); }

 private:
  friend int ConfigureServiceAddress(UpdateServiceQuery& query, const std::wstring& url,
                                     unsigned port, const std::wstring& mainProgramFolder);
  friend int StartQuery(UpdateServiceQuery& query, HWND window);
  friend void CancelQuery(UpdateServiceQuery& query);
  friend void ResetQuery(UpdateServiceQuery& query);
  static uint32_t Handler(void* context, platform::EventHandle signalled);
  int RunRound(const std::string& server, const std::string& path);
  void StopThread();

  std::atomic<int32_t> m_stop{0};
  int32_t m_addressValid = 0;
  std::atomic<HWND> m_notifyWindow{nullptr};
  std::atomic<UINT> m_notifyMessage{0};
  unsigned m_port = 0;
  int32_t m_serviceType = kQueryServiceHttp;
  std::wstring m_server;
  std::wstring m_requestPath;
  CW3Client m_client;
  platform::EventHandle m_wakeEvent = nullptr;
  CEMEventThread m_thread;
  std::string m_defaultHost;
  ServiceAnswer* m_answer;
};

// Fixes the service address: with an empty URL the default host, or the "main_control" value of
// section "SERVER" in <install folder>\razodev.ini when it has one. The install folder follows
// from the main client's folder of the launch parameters (GetInstallFolder). port 0 keeps the
// URL's port. 1 on success, 0 when the address cannot be used (the former address then stays).
int ConfigureServiceAddress(UpdateServiceQuery& query, const std::wstring& url, unsigned port,
                            const std::wstring& mainProgramFolder = std::wstring());
// Starts one query (after CancelQuery); the answer is posted to `window`. Returns 1.
int StartQuery(UpdateServiceQuery& query, HWND window);
// Stops a running query without a message and forgets the notify window.
void CancelQuery(UpdateServiceQuery& query);
// As CancelQuery, and forgets the address (dialog destruction).
void ResetQuery(UpdateServiceQuery& query);
