// Not a test: one download through DownloadWorker (length and MD5 checked), for
// scripts/bench-download.sh. Prints the milliseconds from queueing to the final event.
//   net_download_bench URL EXPECTED_MD5 SIZE DESTINATION_FOLDER
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/updater/net/net_fixture.h"
#include "updater/manifest/md5_checksum.h"
#include "updater/net/download_worker.h"
#include "updater/net/w3_client.h"

namespace {

double Seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return (to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// The parts of the worker's time on their own: the body through CW3Client alone (WinINet and
// the cancellable hand-over, no file), one synchronous message per piece from another thread,
// and the MD5 of the finished file.
void Breakdown(const wchar_t* url, const std::wstring& file, unsigned pieces) {
  LARGE_INTEGER a, b;
  CW3Client client;
  std::string ansi(url, url + wcslen(url));
  QueryPerformanceCounter(&a);
  long long total = 0;
  if (OpenUrl(ansi.c_str(), client) && SendRequest(client.Object(), client, kRequestGet)) {
    static char piece[20480];
    int n;
    while ((n = ReadBody(piece, client, sizeof(piece) - 1)) > 0) total += n;
  }
  QueryPerformanceCounter(&b);
  client.CloseHandles();
  printf("body through CW3Client only: %.3f s (%lld bytes)\n", Seconds(a, b), total);

  nettest::MessageRecorder recorder;
  recorder.onDownloadEvent = [&](WPARAM code, DownloadJob&) {
    recorder.Messages().clear();
    if (code == 5) PostQuitMessage(0);
  };
  struct Sender {
    HWND window;
    unsigned count;
    static DWORD WINAPI Run(void* p) {
      auto* s = static_cast<Sender*>(p);
      DownloadJob job = {};
      for (unsigned i = 0; i < s->count; ++i)
        SendMessageW(s->window, UM_DOWNLOAD_EVENT, 2, reinterpret_cast<LPARAM>(&job));
      SendMessageW(s->window, UM_DOWNLOAD_EVENT, 5, reinterpret_cast<LPARAM>(&job));
      return 0;
    }
  } sender{recorder.Window(), pieces};
  QueryPerformanceCounter(&a);
  HANDLE thread = CreateThread(nullptr, 0, &Sender::Run, &sender, 0, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  QueryPerformanceCounter(&b);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  printf("%u messages sent from another thread: %.3f s\n", pieces + 1, Seconds(a, b));

  std::wstring digest;
  QueryPerformanceCounter(&a);
  CMD5Checksum::DigestFile(file, digest);
  QueryPerformanceCounter(&b);
  printf("CMD5Checksum of the file: %.3f s\n", Seconds(a, b));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: net_download_bench URL MD5 SIZE FOLDER\n");
    return 2;
  }
  nettest::MessageRecorder recorder;
  size_t progress = 0;
  WPARAM final = 0;
  LARGE_INTEGER firstPiece = {}, lastPiece = {};
  recorder.onDownloadEvent = [&](WPARAM code, DownloadJob&) {
    recorder.Messages().clear();  // only the handler's own counts matter here
    if (code == 2) {
      ++progress;
      QueryPerformanceCounter(&lastPiece);
      if (progress == 1) firstPiece = lastPiece;
    }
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
  auto ms = [&](const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
    return (to.QuadPart - from.QuadPart) * 1000.0 / frequency.QuadPart;
  };
  // Where the time goes: up to the first piece (connection, request), the body (reads, file
  // writes, one synchronous progress message per piece), then the checks and the move.
  printf("%.0f ms, final event %u, %u progress events (first piece %.0f ms, body %.0f ms, "
         "MD5 and move %.0f ms)\n",
         ms(start, end), static_cast<unsigned>(final), static_cast<unsigned>(progress),
         ms(start, firstPiece), ms(firstPiece, lastPiece), ms(lastPiece, end));
  if (final == 5)
    Breakdown(argv[1], std::wstring(argv[4]) + L"\\velmora-bench-download.bin",
              static_cast<unsigned>(progress));
  return final == 5 ? 0 : 1;
}
