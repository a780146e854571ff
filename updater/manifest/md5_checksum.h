// CMD5Checksum: the MD5 digest (RFC 1321) of a file as 32 lowercase hexadecimal digits, the form
// the update manifest uses. An instance lives for one computation.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

class CMD5Checksum {
 public:
  // Digest of the file, opened read-only with sharing for all (another program may be writing
  // it). Returns false, with `digest` emptied, when the file cannot be opened or read.
  static bool DigestFile(const std::wstring& path, std::wstring& digest);

  // The same over an open file, from its current position to its end.
  static bool DigestOpenFile(HANDLE file, std::wstring& digest);

  // Digest of a memory buffer.
  static std::wstring DigestBuffer(const void* data, size_t size);

  virtual ~CMD5Checksum() = default;

 private:
  CMD5Checksum();
  void Update(const unsigned char* data, size_t size);
  std::wstring Final();
  void Transform(const unsigned char block[64]);

  unsigned char m_buffer[64];
  uint32_t m_count[2];  // bit count, low word first
  uint32_t m_state[4];
};
