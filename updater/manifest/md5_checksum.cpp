#include "md5_checksum.h"

#include <cstring>

namespace {

constexpr DWORD kPieceSize = 1024;

// Per-round shift amounts and the sine-derived constants of RFC 1321, in step order.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

inline uint32_t RotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : m_h(h) {}
  ~FileHandle() {
    if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return m_h; }

 private:
  HANDLE m_h;
};

}  // namespace

CMD5Checksum::CMD5Checksum()
    : m_buffer{}, m_count{0, 0}, m_state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

bool CMD5Checksum::DigestFile(const std::wstring& path, std::wstring& digest) {
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    digest.clear();
    return false;
  }
  return DigestOpenFile(file.get(), digest);
}

bool CMD5Checksum::DigestOpenFile(HANDLE file, std::wstring& digest) {
  digest.clear();
  CMD5Checksum md5;
  // Reading a whole stretch of pieces at once is the same digest as piece by piece, with far
  // fewer system calls.
  unsigned char pieces[64 * kPieceSize];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, pieces, sizeof pieces, &got, nullptr)) return false;
    if (got == 0) break;
    md5.Update(pieces, got);
  }
  digest = md5.Final();
  return true;
}

std::wstring CMD5Checksum::DigestBuffer(const void* data, size_t size) {
  CMD5Checksum md5;
  md5.Update(static_cast<const unsigned char*>(data), size);
  return md5.Final();
}

void CMD5Checksum::Update(const unsigned char* data, size_t size) {
  size_t used = (m_count[0] >> 3) & 63;
  uint64_t bits = (static_cast<uint64_t>(m_count[1]) << 32 | m_count[0]) + (uint64_t(size) << 3);
  m_count[0] = static_cast<uint32_t>(bits);
  m_count[1] = static_cast<uint32_t>(bits >> 32);

  size_t offset = 0;
  if (used > 0) {
    size_t take = 64 - used < size ? 64 - used : size;
    std::memcpy(m_buffer + used, data, take);
    offset = take;
    if (used + take < 64) return;
    Transform(m_buffer);
  }
  for (; offset + 64 <= size; offset += 64) Transform(data + offset);
  std::memcpy(m_buffer, data + offset, size - offset);
}

std::wstring CMD5Checksum::Final() {
  unsigned char length[8];
  for (int i = 0; i < 4; ++i) {
    length[i] = static_cast<unsigned char>(m_count[0] >> (8 * i));
    length[4 + i] = static_cast<unsigned char>(m_count[1] >> (8 * i));
  }
  static const unsigned char kPadding[64] = {0x80};
  size_t used = (m_count[0] >> 3) & 63;
  Update(kPadding, used < 56 ? 56 - used : 120 - used);
  Update(length, 8);

  static const wchar_t kHex[] = L"0123456789abcdef";
  std::wstring text;
  text.reserve(32);
  for (uint32_t word : m_state) {
    for (int i = 0; i < 4; ++i) {
      unsigned byte = (word >> (8 * i)) & 0xff;
      text += kHex[byte >> 4];
      text += kHex[byte & 15];
    }
  }
  return text;
}

void CMD5Checksum::Transform(const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
           uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
  }
  uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
  for (int step = 0; step < 64; ++step) {
    uint32_t f;
    int k;
    switch (step / 16) {
      case 0:
        f = (b & c) | (~b & d);
        k = step;
        break;
      case 1:
        f = (d & b) | (~d & c);
        k = (5 * step + 1) & 15;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * step + 5) & 15;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * step) & 15;
        break;
    }
    uint32_t rotated = RotateLeft(a + f + kSine[step] + x[k], kShift[step]);
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
}
