// The update server's request log: one line per request, written and flushed when the request
// arrives (before any stall), so a test can tell what was and was not fetched.
//
//   METHOD PATH VERSION status=CODE [fault=NAME,...] [form.NAME=VALUE ...] [part.NAME=VALUE ...]
//        [part.NAME.filename=FILE ...] [header.NAME=VALUE ...]
//
// PATH keeps its query ("?a=b"). form.* are the fields of a url-encoded body, part.* the parts
// of a multipart body (as the server's multipart parser saw them); header.* only with
// --log-headers. Values are percent-encoded where they hold "%", blanks, control or non-ASCII
// bytes, so every token is one word.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace update_server {

class RequestLog {
 public:
  RequestLog() = default;
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Appends to `path`; false when it cannot be opened. Without a file the log goes nowhere.
  bool Open(const std::string& path);
  void Write(const std::string& line);

  static std::string Encoded(const std::string& value);

 private:
  std::mutex m_mutex;
  FILE* m_file = nullptr;
};

}  // namespace update_server
