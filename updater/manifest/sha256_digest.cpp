/*
 * Computes SHA-256 digests of buffers and files through CNG. Each public function makes one
 * RunningDigest, which opens the algorithm provider and a hash object. It feeds the data in pieces
 * of at most 64 KiB and finishes either into 32 raw bytes or into 64 lowercase hex digits. A
 * RunningDigest serves one digest: it is finished once and then destroyed.
 */
#include "updater/manifest/sha256_digest.h"

#include <vector>

#include "updater/manifest/bcrypt_algorithm.h"

namespace {

constexpr size_t kDigestBytes = 32;
// This is both the largest count per BCryptHashData call and the read size for files.
constexpr DWORD kPieceBytes = 64 * 1024;

// One running digest; the provider's own state object lives inside the hash handle.
class RunningDigest {
 public:
  RunningDigest() {
    // A missing provider or a failed hash creation leaves m_hash null, which Ready() reports;
    // callers check Ready() before Add or Finish.
    if (m_algorithm.Get() &&
        BCryptCreateHash(m_algorithm.Get(), &m_hash, nullptr, 0, nullptr, 0, 0) != 0)
      m_hash = nullptr;
  }
  ~RunningDigest() {
    if (m_hash) BCryptDestroyHash(m_hash);
  }
  RunningDigest(const RunningDigest&) = delete;
  RunningDigest& operator=(const RunningDigest&) = delete;

  bool Ready() const { return m_hash != nullptr; }
  bool Add(const void* data, size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // BCryptHashData takes a 32-bit count.
    while (size > 0) {
      // Example: 200000 bytes go in as 65536, 65536, 65536 and 3392.
      ULONG piece = size > kPieceBytes ? kPieceBytes : static_cast<ULONG>(size);
      if (BCryptHashData(m_hash, const_cast<PUCHAR>(bytes), piece, 0) != 0) return false;
      bytes += piece;
      size -= piece;
    }
    return true;
  }
  bool FinishBytes(unsigned char digest[kDigestBytes]) {
    return BCryptFinishHash(m_hash, digest, kDigestBytes, 0) == 0;
  }
  std::wstring Finish() {
    unsigned char digest[kDigestBytes];
    // A failed finish gives empty text, which Sha256OfOpenFile treats as failure.
    if (!FinishBytes(digest)) return std::wstring();
    static const wchar_t kHex[] = L"0123456789abcdef";
    std::wstring text;
    for (unsigned char b : digest) {
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
    return text;
  }

 private:
  CBCryptAlgorithm m_algorithm{BCRYPT_SHA256_ALGORITHM};
  BCRYPT_HASH_HANDLE m_hash = nullptr;
};

}  // namespace

std::wstring Sha256OfBuffer(const void* data, size_t size) {
  RunningDigest digest;
  if (!digest.Ready() || !digest.Add(data, size)) return std::wstring();
  return digest.Finish();
}

bool Sha256Bytes(const void* data, size_t size, unsigned char digest[32]) {
  RunningDigest running;
  return running.Ready() && running.Add(data, size) && running.FinishBytes(digest);
}

bool Sha256OfOpenFile(HANDLE file, std::wstring& digest) {
  digest.clear();
  RunningDigest running;
  if (!running.Ready()) return false;
  LARGE_INTEGER start = {};
  // Rewinding first makes the digest cover the whole file, whatever position the handle had.
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return false;
  std::vector<unsigned char> piece(kPieceBytes);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, piece.data(), kPieceBytes, &got, nullptr)) return false;
    if (got == 0) break;
    if (!running.Add(piece.data(), got)) return false;
  }
  digest = running.Finish();
  return !digest.empty();
}

bool Sha256OfFile(const std::wstring& path, std::wstring& digest) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    digest.clear();
    return false;
  }
  bool ok = Sha256OfOpenFile(file, digest);
  // The handle is closed whether or not the digest succeeded.
  CloseHandle(file);
  return ok;
}

bool IsSha256Text(const std::wstring& text) {
  // Uppercase digits are refused, to match the lowercase text that Finish produces.
  if (text.size() != 2 * kDigestBytes) return false;
  for (wchar_t c : text)
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  return true;
}
