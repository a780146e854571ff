// DownloadJob: one file for the download worker. The workflow allocates and fills it and hands it
// to the worker's queue; the worker sends it back with every download event and frees it after
// processing.
#pragma once

#include <windows.h>

#include <cstdint>

#include "updater/base/window_messages.h"

enum DownloadEvent : WPARAM {
  kDownloadStarted = 1,    // processing begins; every input field is valid
  kDownloadProgress = 2,   // a piece was written: received, last piece, total size
  kDownloadFailed = 4,     // not sent when the worker was stopped
  kDownloadCompleted = 5,  // the verified file is in its destination folder
};

struct DownloadJob {
  uint8_t force;              // non-zero: always download; 0: reuse a verified destination file
  wchar_t url[1024];          // full URL of the file
  wchar_t expectedMd5[128];   // 32 lowercase hex digits, or empty for no check
  wchar_t key[512];           // the workflow's lookup key; not used by the worker
  wchar_t fileName[512];      // local file name, no folder
  wchar_t destination[1024];  // folder the file is moved into
  int64_t totalSize;          // expected length; 0 = unknown, then taken from Content-Length
  int64_t received;           // bytes written so far
  int64_t lastPiece;          // bytes of the latest piece
  wchar_t expectedSha256[65]; // a signed release's SHA-256 (64 lowercase hex digits), or empty
  UINT eventMessage;          // message of this job's events; 0: the worker's UM_DOWNLOAD_EVENT
};
