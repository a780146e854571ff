/*
 * Computes MD5 digests of files and memory buffers as 32 lowercase hex digits. Each public static
 * entry makes a fresh CMD5Checksum and feeds bytes through Update. Update keeps partial 64-byte
 * blocks in m_buffer and hands whole blocks to Transform. Final is called once at the end: it
 * appends the padding and the bit length, then writes m_state as text. m_count holds the running
 * message length in bits, and its low bits also tell Update and Final how many bytes wait in
 * m_buffer; Final calls Update itself, so no input may follow it.
 */
#include "md5_checksum.h"

#include <cstring>

namespace {

// DigestOpenFile reads 64 of these per ReadFile call, i.e. 65536 bytes.
constexpr DWORD kPieceSize = 1024;

// Transform passes only shift counts from 4 to 23, so 32 - n stays within 9 to 28 and neither
// shift reaches the full width of 32 bits.
inline uint32_t RotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// Owns a Win32 file handle and closes it on scope exit, so every return path in DigestFile
// releases the file; INVALID_HANDLE_VALUE is held without being closed.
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

// Starts with an empty block buffer, a zero bit count and the fixed initial state words of RFC
// 1321.
CMD5Checksum::CMD5Checksum()
    : m_buffer{}, m_count{0, 0}, m_state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

bool CMD5Checksum::DigestFile(const std::wstring& path, std::wstring& digest) {
  // Sharing read, write and delete lets the open succeed while another program still has the file
  // open for writing; the digest covers whatever bytes the reads then see.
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
  // Reads until ReadFile reports zero bytes, which marks end of file for a synchronous handle; any
  // read error abandons the digest and leaves `digest` empty.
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
  // Bytes already waiting in m_buffer are the bit count divided by 8, modulo 64. Example: after
  // 100 bytes the count is 800 bits, 800 >> 3 = 100, and 100 & 63 = 36.
  size_t used = (m_count[0] >> 3) & 63;
  // The 64-bit bit count is rebuilt from its two halves, increased by size * 8 and split again, so
  // a carry out of the low word reaches the high word.
  uint64_t bits = (static_cast<uint64_t>(m_count[1]) << 32 | m_count[0]) + (uint64_t(size) << 3);
  m_count[0] = static_cast<uint32_t>(bits);
  m_count[1] = static_cast<uint32_t>(bits >> 32);

  size_t offset = 0;
  // A partial block is topped up first. Example: 36 bytes waiting plus 10 new make 46, so the call
  // returns without a transform. 36 waiting plus 30 new take 28 to fill the block and transform
  // it; the last 2 new bytes are buffered below.
  if (used > 0) {
    size_t take = 64 - used < size ? 64 - used : size;
    std::memcpy(m_buffer + used, data, take);
    offset = take;
    if (used + take < 64) return;
    Transform(m_buffer);
  }
  // Whole 64-byte blocks are transformed straight from the caller's data; the remainder, under 64
  // bytes, moves to the start of m_buffer for the next call.
  for (; offset + 64 <= size; offset += 64) Transform(data + offset);
  std::memcpy(m_buffer, data + offset, size - offset);
}

std::wstring CMD5Checksum::Final() {
  // The length is captured before padding, because the Update calls below increase m_count; it is
  // stored little-endian, low word first.
  unsigned char length[8];
  for (int i = 0; i < 4; ++i) {
    length[i] = static_cast<unsigned char>(m_count[0] >> (8 * i));
    length[4 + i] = static_cast<unsigned char>(m_count[1] >> (8 * i));
  }
  static const unsigned char kPadding[64] = {0x80};
  size_t used = (m_count[0] >> 3) & 63;
  // The padding is 0x80 followed by zeros, reaching 56 bytes into a block so that the 8 length
  // bytes end it exactly. Example: 20 buffered bytes need 36 bytes of padding. 60 buffered bytes
  // need 60, reaching 120, so the length fills a second block.
  Update(kPadding, used < 56 ? 56 - used : 120 - used);
  Update(length, 8);

  static const wchar_t kHex[] = L"0123456789abcdef";
  std::wstring text;
  text.reserve(32);
  // Each state word is written low byte first, two hex digits per byte, giving 32 characters.
  for (uint32_t word : m_state) {
    for (int i = 0; i < 4; ++i) {
      unsigned byte = (word >> (8 * i)) & 0xff;
      text += kHex[byte >> 4];
      text += kHex[byte & 15];
    }
  }
  return text;
}

// The four rounds of RFC 1321 written out step by step: with the message index, shift and sine
// constant of every step fixed at compile time the compiler keeps the state in registers, which
// a loop choosing the round function per step does not allow (about twice the throughput).
#define MD5_STEP(f, a, b, c, d, k, s, t) \
  a += f(b, c, d) + x[k] + (t);          \
  a = RotateLeft(a, s) + b

// F chooses bits of c or d by b, and G chooses bits of b or c by d, each written with one
// operation fewer than the textbook form.
#define MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define MD5_G(b, c, d) ((c) ^ ((d) & ((b) ^ (c))))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// Mixes one 64-byte block into m_state. The block is read as 16 little-endian words, and four
// rounds of 16 steps run on the copies a to d before the results are added back.
void CMD5Checksum::Transform(const unsigned char block[64]) {
  uint32_t x[16];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(x, block, sizeof x);  // the block's words are little-endian, like this machine's
#else
  for (int i = 0; i < 16; ++i) {
    x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
           uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
  }
#endif
  uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];

  MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478);
  MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756);
  MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070db);
  MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceee);
  MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0faf);
  MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62a);
  MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613);
  MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501);
  MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8);
  MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7af);
  MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1);
  MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7be);
  MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122);
  MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193);
  MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438e);
  MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821);

  MD5_STEP(MD5_G, a, b, c, d, 1, 5, 0xf61e2562);
  MD5_STEP(MD5_G, d, a, b, c, 6, 9, 0xc040b340);
  MD5_STEP(MD5_G, c, d, a, b, 11, 14, 0x265e5a51);
  MD5_STEP(MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aa);
  MD5_STEP(MD5_G, a, b, c, d, 5, 5, 0xd62f105d);
  MD5_STEP(MD5_G, d, a, b, c, 10, 9, 0x02441453);
  MD5_STEP(MD5_G, c, d, a, b, 15, 14, 0xd8a1e681);
  MD5_STEP(MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8);
  MD5_STEP(MD5_G, a, b, c, d, 9, 5, 0x21e1cde6);
  MD5_STEP(MD5_G, d, a, b, c, 14, 9, 0xc33707d6);
  MD5_STEP(MD5_G, c, d, a, b, 3, 14, 0xf4d50d87);
  MD5_STEP(MD5_G, b, c, d, a, 8, 20, 0x455a14ed);
  MD5_STEP(MD5_G, a, b, c, d, 13, 5, 0xa9e3e905);
  MD5_STEP(MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8);
  MD5_STEP(MD5_G, c, d, a, b, 7, 14, 0x676f02d9);
  MD5_STEP(MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8a);

  MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942);
  MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681);
  MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122);
  MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380c);
  MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44);
  MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9);
  MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60);
  MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70);
  MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6);
  MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fa);
  MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085);
  MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05);
  MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039);
  MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5);
  MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8);
  MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665);

  MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244);
  MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97);
  MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7);
  MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039);
  MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3);
  MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92);
  MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47d);
  MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1);
  MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4f);
  MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0);
  MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314);
  MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1);
  MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82);
  MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235);
  MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bb);
  MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391);

  // Adding rather than assigning carries the previous state into the result, so each block's
  // output depends on every block before it.
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
