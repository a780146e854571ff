// Figures for scripts/bench-md5.sh (a program, not a test):
//   md5_bench FILE             digest of FILE through CMD5Checksum::DigestFile, and seconds taken
//   md5_bench --memory MIB     seconds to digest MIB MiB already in memory (no file system)
//   md5_bench --read FILE KIB  seconds to read FILE in pieces of KIB KiB without digesting it
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "updater/manifest/md5_checksum.h"

namespace {

class Stopwatch {
 public:
  Stopwatch() {
    QueryPerformanceFrequency(&m_frequency);
    QueryPerformanceCounter(&m_start);
  }
  double Seconds() const {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart - m_start.QuadPart) / double(m_frequency.QuadPart);
  }

 private:
  LARGE_INTEGER m_frequency, m_start;
};

int DigestFile(const wchar_t* path) {
  Stopwatch watch;
  std::wstring digest;
  bool ok = CMD5Checksum::DigestFile(path, digest);
  double seconds = watch.Seconds();
  if (!ok) return 1;
  std::printf("%ls %.3f\n", digest.c_str(), seconds);
  return 0;
}

int DigestMemory(long mebibytes) {
  std::vector<unsigned char> data(static_cast<size_t>(mebibytes) << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  Stopwatch watch;
  std::wstring digest = CMD5Checksum::DigestBuffer(data.data(), data.size());
  std::printf("%ls %.3f\n", digest.c_str(), watch.Seconds());
  return 0;
}

int ReadOnly(const wchar_t* path, long kibibytes) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  std::vector<unsigned char> piece(static_cast<size_t>(kibibytes) << 10);
  Stopwatch watch;
  unsigned long long total = 0;
  DWORD got = 0;
  while (ReadFile(file, piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr) && got > 0) {
    total += got;
  }
  double seconds = watch.Seconds();
  CloseHandle(file);
  std::printf("%llu %.3f\n", total, seconds);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2) return DigestFile(argv[1]);
  if (argc == 3 && std::wcscmp(argv[1], L"--memory") == 0) {
    return DigestMemory(std::wcstol(argv[2], nullptr, 10));
  }
  if (argc == 4 && std::wcscmp(argv[1], L"--read") == 0) {
    return ReadOnly(argv[2], std::wcstol(argv[3], nullptr, 10));
  }
  std::fprintf(stderr, "usage: md5_bench FILE | --memory MIB | --read FILE KIB\n");
  return 2;
}
