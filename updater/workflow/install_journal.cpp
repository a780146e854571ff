#include "updater/workflow/install_journal.h"

#include <sstream>

#include "updater/framework/text_encoding.h"

namespace {

constexpr char kHeader[] = "velmora-install-journal 1";
// A journal is a few lines per file; anything far larger is not one.
constexpr DWORD kMaxJournalBytes = 16 * 1024 * 1024;

std::string Utf8(const std::wstring& text) { return framework::ToMultiByte(text, CP_UTF8); }
std::wstring Wide(const std::string& text) { return framework::FromMultiByte(text, CP_UTF8); }

bool StartsWith(const std::string& line, const char* prefix, std::string& rest) {
  const std::string p(prefix);
  if (line.compare(0, p.size(), p) != 0) return false;
  rest = line.substr(p.size());
  return true;
}

}  // namespace

bool CJournalFile::Create(const std::wstring& path) {
  Close();
  m_file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  return IsOpen();
}

CJournalFile::OpenResult CJournalFile::OpenExisting(const std::wstring& path) {
  Close();
  m_file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  if (IsOpen()) return OpenResult::kOpened;
  DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return OpenResult::kMissing;
  if (error == ERROR_SHARING_VIOLATION) return OpenResult::kBusy;
  return OpenResult::kFailed;
}

void CJournalFile::Close() {
  if (IsOpen()) CloseHandle(m_file);
  m_file = INVALID_HANDLE_VALUE;
}

bool CJournalFile::Append(const std::string& text) {
  if (!IsOpen()) return false;
  DWORD written = 0;
  if (!WriteFile(m_file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size())
    return false;
  // The step is on the disk before the move it allows, or the move it records, goes on.
  return FlushFileBuffers(m_file) != FALSE;
}

bool CJournalFile::WritePlan(const JournalRecord& plan) {
  std::string text = std::string(kHeader) + "\n";
  for (const JournalEntry& entry : plan.entries)
    text += std::string("file ") + (entry.replaces ? "1 " : "0 ") + Utf8(entry.relative) + "\n";
  for (const std::wstring& folder : plan.newFolders) text += "folder " + Utf8(folder) + "\n";
  text += "begin\n";
  return Append(text);
}

bool CJournalFile::MarkAside(size_t index) { return Append("aside " + std::to_string(index) + "\n"); }

bool CJournalFile::MarkIn(size_t index) { return Append("in " + std::to_string(index) + "\n"); }

bool CJournalFile::MarkCompleted() { return Append("done\n"); }

bool CJournalFile::Read(JournalRecord& record) {
  record = JournalRecord();
  if (!IsOpen()) return false;
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(m_file, &size) || size.QuadPart > kMaxJournalBytes) return false;
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  SetFilePointer(m_file, 0, nullptr, FILE_BEGIN);
  if (!bytes.empty() &&
      (!ReadFile(m_file, &bytes[0], static_cast<DWORD>(bytes.size()), &read, nullptr) ||
       read != bytes.size()))
    return false;
  // Only lines with their line end: the last one may have been cut off.
  size_t end = bytes.rfind('\n');
  bytes = end == std::string::npos ? std::string() : bytes.substr(0, end);
  // Empty, or the first line cut off: the plan never reached the disk, so nothing moved.
  if (bytes.empty()) return true;
  std::istringstream lines(bytes);
  std::string line, rest;
  if (!std::getline(lines, line) || line != kHeader) return false;
  while (std::getline(lines, line)) {
    if (!record.begun) {
      if (StartsWith(line, "file ", rest) && rest.size() >= 2 && rest[1] == ' ') {
        record.entries.push_back({Wide(rest.substr(2)), rest[0] == '1'});
      } else if (StartsWith(line, "folder ", rest)) {
        record.newFolders.push_back(Wide(rest));
      } else if (line == "begin") {
        record.begun = true;
      } else {
        return false;
      }
    } else if (line == "done") {
      record.completed = true;
    }
    // The step lines only tell how far the pass got; putting it back reads the files themselves,
    // which also covers a step done but not yet written down.
  }
  return true;
}
