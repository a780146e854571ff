// Not a test: one download through DownloadWorker (length and MD5 checked), for
// scripts/bench-download.sh. Prints the milliseconds from queueing to the final event.
//   net_download_bench URL EXPECTED_MD5 SIZE DESTINATION_FOLDER
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/updater/net/net_fixture.h"
#include "updater/net/download_worker.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: net_download_bench URL MD5 SIZE FOLDER\n");
    return 2;
  }
  nettest::MessageRecorder recorder;
  size_t progress = 0;
  WPARAM final = 0;
  recorder.onDownloadEvent = [&](WPARAM code, DownloadJob&) {
    if (code == 2) ++progress;
    if (code == 4 || code == 5) {
      final = code;
      PostQuitMessage(0);
    }
  };
  DownloadWorker worker;
  worker.SetNotifyWindow(recorder.Window());
  auto* job = new DownloadJob{};
  wcsncpy(job->url, argv[1], 1023);
  wcsncpy(job->expectedMd5, argv[2], 127);
  job->totalSize = _wtoi64(argv[3]);
  wcsncpy(job->fileName, L"velmora-bench-download.bin", 511);
  wcsncpy(job->destination, argv[4], 1023);
  job->force = 1;
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  worker.QueueJob(job);
  worker.StartDownloads();
  // A message loop as the main dialog runs it.
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  QueryPerformanceCounter(&end);
  worker.ShutdownDownloads();
  printf("%.0f ms, final event %u, %u progress events\n",
         (end.QuadPart - start.QuadPart) * 1000.0 / frequency.QuadPart,
         static_cast<unsigned>(final), static_cast<unsigned>(progress));
  return final == 5 ? 0 : 1;
}
