// Digests one file and prints the digest and the time taken, for comparison with md5sum.
#include <windows.h>

#include <cstdio>

#include "updater/manifest/md5_checksum.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: md5_bench FILE\n");
    return 2;
  }
  LARGE_INTEGER freq, start, end;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&start);
  std::wstring digest;
  bool ok = CMD5Checksum::DigestFile(argv[1], digest);
  QueryPerformanceCounter(&end);
  if (!ok) return 1;
  std::printf("%ls %.3f\n", digest.c_str(),
              double(end.QuadPart - start.QuadPart) / double(freq.QuadPart));
  return 0;
}
