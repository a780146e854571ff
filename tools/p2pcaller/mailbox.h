// The peer's signalling channel to the driver: two plain files outside any network namespace.
// The peer appends lines to its outbox and reads the lines the driver appends to its inbox.
// Files work the same for a native peer inside a namespace and for a Windows peer under Wine,
// and need no socket of the caller's own (a Windows caller must not start Winsock before the
// library does).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace p2pcaller {

class Outbox {
 public:
  explicit Outbox(const std::string& path);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  // Appends one line (also echoed on standard output); safe from several threads.
  void Line(const std::string& line);

 private:
  std::mutex m_mutex;
  std::FILE* m_file = nullptr;
};

class Inbox {
 public:
  explicit Inbox(const std::string& path) : m_path(path) {}
  // The complete lines appended since the last call.
  std::vector<std::string> NewLines();

 private:
  std::string m_path;
  long m_offset = 0;
  std::string m_partial;
};

}  // namespace p2pcaller
