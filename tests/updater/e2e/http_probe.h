// A bare HTTP/1.0 exchange over Winsock from a chosen loopback source address: what a client at
// that address gets from a server, status line, headers and body as they came.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace e2e {

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string headers;
  std::string body;
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    size_t at = headers.find(key);
    if (at == std::string::npos) return std::string();
    at += key.size();
    return headers.substr(at, headers.find("\r\n", at) - at);
  }
};

// Sends `method target` (with `body` as a form) from `source` to 127.0.0.1:`port` and reads the
// answer until the server closes.
inline HttpAnswer HttpExchange(const std::string& source, const std::string& port,
                               const std::string& method, const std::string& target,
                               const std::string& body = "") {
  HttpAnswer answer;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return answer;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    DWORD timeoutMs = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
               sizeof timeoutMs);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr(source.c_str());
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(std::stoi(port)));
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    std::string request =
        method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + port + "\r\nAccept: */*\r\n";
    if (!body.empty())
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    std::string received;
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        send(s, request.data(), static_cast<int>(request.size()), 0) ==
            static_cast<int>(request.size())) {
      char buffer[4096];
      for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, n);
    }
    closesocket(s);
    const size_t end = received.find("\r\n\r\n");
    if (received.compare(0, 5, "HTTP/") == 0 && end != std::string::npos) {
      answer.status = std::atoi(received.c_str() + received.find(' ') + 1);
      answer.headers = received.substr(0, end + 2);
      answer.body = received.substr(end + 4);
    }
  }
  WSACleanup();
  return answer;
}

// The updater's service request from `source`.
inline HttpAnswer ServiceRequest(const std::string& source, const std::string& port) {
  return HttpExchange(source, port, "POST", "/client/dud/version/update",
                      "action=win-client-update");
}

}  // namespace e2e
