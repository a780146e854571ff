/*
 * Outbox writes each line to standard output and, when its file opened, appends it to that file,
 * holding a mutex so lines from several threads never interleave. Inbox reopens its file on every
 * call, reads on from the byte offset where the last call stopped, and returns only the lines that
 * end in a newline. A trailing fragment is kept and completed by the next call.
 */
#include "tools/p2pcaller/mailbox.h"

namespace p2pcaller {

Outbox::Outbox(const std::string& path) {
  // An empty path or a failed open leaves m_file null, so Line then only prints.
  if (!path.empty()) m_file = std::fopen(path.c_str(), "ab");
}

Outbox::~Outbox() {
  if (m_file) std::fclose(m_file);
}

void Outbox::Line(const std::string& line) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (!m_file) return;
  std::fprintf(m_file, "%s\n", line.c_str());
  std::fflush(m_file);
}

std::vector<std::string> Inbox::NewLines() {
  std::vector<std::string> lines;
  if (m_path.empty()) return lines;
  std::FILE* file = std::fopen(m_path.c_str(), "rb");
  if (!file) return lines;
  // If the seek fails nothing new is read, but lines already buffered in m_partial are still split
  // out below.
  if (std::fseek(file, m_offset, SEEK_SET) == 0) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      m_offset += static_cast<long>(n);
      m_partial.append(buffer, n);
    }
  }
  std::fclose(file);
  size_t end;
  while ((end = m_partial.find('\n')) != std::string::npos) {
    std::string line = m_partial.substr(0, end);
    // A CRLF ending loses its "\r", so "close\r\n" yields "close".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    m_partial.erase(0, end + 1);
  }
  return lines;
}

}  // namespace p2pcaller
