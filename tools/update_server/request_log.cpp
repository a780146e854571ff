/*
 * Appends request lines to one file, each written under the mutex and flushed at once, and
 * percent-encodes values so each stays one word.
 */
#include "tools/update_server/request_log.h"

namespace update_server {

RequestLog::~RequestLog() {
  if (m_file) std::fclose(m_file);
}

bool RequestLog::Open(const std::string& path) {
  m_file = std::fopen(path.c_str(), "a");
  return m_file != nullptr;
}

void RequestLog::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_file) return;
  std::fputs(line.c_str(), m_file);
  std::fputc('\n', m_file);
  std::fflush(m_file);
}

std::string RequestLog::Encoded(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    // Bytes up to space, from DEL up, and '%' itself become %XX; a space gives %20, '%' gives %25.
    if (c <= ' ' || c >= 0x7f || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace update_server
