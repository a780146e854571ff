// The servers with_servers.sh starts for a network test, as a Windows program under Wine sees
// them: two update servers ("a" on 127.0.0.1, "b" on 127.0.0.2, one port), their release
// folders, control files and request logs, and a hidden window that records the messages the
// workers send and post.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_path.h"
#include "tests/support/wait_until.h"
#include "updater/net/download_job.h"
#include "updater/net/service_answer.h"

namespace nettest {

inline std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

inline unsigned ServerPort() { return static_cast<unsigned>(atoi(Env("VELMORA_NET_PORT").c_str())); }
inline unsigned ProxyPort() { return static_cast<unsigned>(atoi(Env("VELMORA_PROXY_PORT").c_str())); }
inline bool HaveServers() { return !Env("VELMORA_NET_DIR").empty() && ServerPort() != 0; }

// One of the two update servers.
class UpdateServer {
 public:
  explicit UpdateServer(const std::string& name)
      : m_unix(Env("VELMORA_NET_DIR") + "/" + name),
        m_address(name == "a" ? "127.0.0.1" : "127.0.0.2") {}

  const std::string& Address() const { return m_address; }
  std::string Url(const std::string& path) const {
    return "http://" + m_address + ":" + std::to_string(ServerPort()) + path;
  }
  std::wstring WideUrl(const std::string& path) const {
    std::string url = Url(path);
    return std::wstring(url.begin(), url.end());
  }
  std::wstring RootPath(const std::string& relative) const {
    return testsupport::HostPath((m_unix + "/root/" + relative).c_str());
  }

  void WriteFile(const std::string& relative, const std::string& content) const {
    for (size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1))
      CreateDirectoryW(RootPath(relative.substr(0, slash)).c_str(), nullptr);
    std::ofstream out(RootPath(relative).c_str(), std::ios::binary | std::ios::trunc);
    out << content;
  }
  // The service answer's settings (service.conf): key=value lines.
  void SetAnswer(const std::string& settings) const { WriteFile("service.conf", settings); }
  // Fault rules, one per line (the server reads them again at every request).
  void SetFaults(const std::string& rules) const { Write("control", rules); }
  void ClearLog() const { Write("log", ""); }
  void Reset() const {
    SetFaults("");
    ClearLog();
  }

  std::vector<std::string> Requests() const {
    std::ifstream in(testsupport::HostPath((m_unix + "/log").c_str()).c_str());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
  // Requests whose line starts with "METHOD PATH ".
  int Count(const std::string& method, const std::string& path) const {
    int n = 0;
    for (const std::string& line : Requests())
      if (line.compare(0, method.size() + path.size() + 2, method + " " + path + " ") == 0) ++n;
    return n;
  }

 private:
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream out(testsupport::HostPath((m_unix + "/" + name).c_str()).c_str(),
                      std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::string m_unix;
  std::string m_address;
};

// One message as the recorder saw it.
struct Recorded {
  UINT message;
  WPARAM code;
  DownloadJob job;        // a copy, for download events
  int32_t answerStatus;   // for service answers
  std::wstring version;
  std::wstring downloadUrl;
  bool lParamWasAnswer;
};

// A hidden window on the creating thread that records download events (sent) and service answers
// (posted). A download handler may run extra code on the worker's job while the worker waits.
class MessageRecorder {
 public:
  MessageRecorder() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &MessageRecorder::Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VelmoraNetTestRecorder";
    RegisterClassW(&wc);
    m_window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               wc.hInstance, this);
  }
  ~MessageRecorder() {
    if (m_window) DestroyWindow(m_window);
  }
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  HWND Window() const { return m_window; }
  std::vector<Recorded>& Messages() { return m_messages; }
  std::function<void(WPARAM, DownloadJob&)> onDownloadEvent;
  ServiceAnswer* expectedAnswer = nullptr;

  std::vector<WPARAM> Codes(UINT message) const {
    std::vector<WPARAM> codes;
    for (const Recorded& r : m_messages)
      if (r.message == message) codes.push_back(r.code);
    return codes;
  }
  // Waits (pumping) until `count` messages with a final download code (4 or 5) arrived.
  bool WaitForFinalEvents(size_t count, DWORD timeoutMs = 30000) {
    return testsupport::WaitUntil([&] { return FinalEvents() >= count; }, timeoutMs);
  }
  size_t FinalEvents() const {
    size_t n = 0;
    for (const Recorded& r : m_messages)
      if (r.message == UM_DOWNLOAD_EVENT && (r.code == 4 || r.code == 5)) ++n;
    return n;
  }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<MessageRecorder*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message == UM_DOWNLOAD_EVENT) {
      Recorded r = {};
      r.message = message;
      r.code = wParam;
      DownloadJob& job = *reinterpret_cast<DownloadJob*>(lParam);
      r.job = job;
      self->m_messages.push_back(r);
      if (self->onDownloadEvent) self->onDownloadEvent(wParam, job);
      return 0;
    }
    if (self && message == WM_USER + 103) {
      Recorded r = {};
      r.message = message;
      r.code = wParam;
      const auto* answer = reinterpret_cast<const ServiceAnswer*>(lParam);
      r.lParamWasAnswer = answer == self->expectedAnswer;
      if (answer) {
        r.answerStatus = answer->status;
        r.version = answer->version;
        r.downloadUrl = answer->downloadUrl;
      }
      self->m_messages.push_back(r);
      return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }

  HWND m_window = nullptr;
  std::vector<Recorded> m_messages;
};

}  // namespace nettest
