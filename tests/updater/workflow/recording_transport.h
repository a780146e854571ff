// A transport that only records what the update cycle asks of the service query and the
// download worker; tests deliver answers and download events themselves.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "updater/workflow/update_transport.h"

namespace testsupport {

class RecordingTransport : public IUpdateTransport {
 public:
  void StartQuery() override {
    ++queries;
    Note("start query");
  }
  void CancelQuery() override { Note("cancel query"); }
  void FetchManifest(const DownloadJob& job) override {
    manifests.push_back(job);
    ++starts;
    Note("fetch manifest");
  }
  void QueueDownload(const DownloadJob& job) override {
    queued.push_back(job);
    Note("queue");
  }
  void StartDownloads() override {
    ++starts;
    Note("start downloads");
  }
  void CancelDownloads() override {
    ++cancels;
    Note("cancel downloads");
    if (onCancel) onCancel();
    queued.clear();
    manifests.clear();
  }

  // Every call in order, for tests that care about the order.
  std::vector<std::string> calls;
  std::vector<DownloadJob> queued;     // file jobs
  std::vector<DownloadJob> manifests;  // manifest jobs
  int queries = 0;
  int starts = 0;
  int cancels = 0;
  // Runs inside CancelDownloads, where the real worker drains its queue on the caller's thread.
  std::function<void()> onCancel;

 private:
  void Note(const char* what) { calls.push_back(what); }
};

}  // namespace testsupport
