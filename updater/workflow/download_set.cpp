/*
 * Helpers over the download set: sizes parsed from manifest text, summed with a clamp so that a
 * hostile size cannot overflow, a scan telling whether downloads are still running or some failed,
 * and an insert-or-overwrite keyed by source name.
 */
#include "updater/workflow/download_set.h"

#include <cwchar>
#include <limits>

int64_t ItemSize(const DownloadItem& item) { return _wcstoi64(item.entry.size, nullptr, 10); }

int64_t AddByteCounts(int64_t a, int64_t b) {
  if (a < 0) a = 0;
  if (b < 0) b = 0;
  const int64_t most = std::numeric_limits<int64_t>::max();
  // With a = max - 5 and b = 10, b exceeds the room left, so the sum stays at max.
  return b > most - a ? most : a + b;
}

int64_t SumItemSizes(const DownloadSet& set, bool all) {
  int64_t sum = 0;
  for (const auto& [name, item] : set) {
    if (all || item->status == ItemDownloaded) sum = AddByteCounts(sum, ItemSize(*item));
  }
  return sum;
}

FailedItems CollectFailedItems(const DownloadSet& set, std::wstring& list) {
  list.clear();
  bool failed = false;
  for (const auto& [name, item] : set) {
    // One outstanding item decides the result, whatever failures were seen.
    if (item->status == ItemPending || item->status == ItemDownloading) return kItemsOutstanding;
    if (item->status == ItemDownloadFailed) {
      list += L"    " + name + L"\n";
      failed = true;
    }
  }
  return failed ? kSomeFailed : kNoneFailed;
}

void StoreItem(DownloadSet& set, const DownloadItem& item) {
  // operator[] inserts an empty pointer for a new name, so one lookup serves both cases.
  std::unique_ptr<DownloadItem>& slot = set[item.entry.name];
  if (slot)
    *slot = item;
  else
    slot = std::make_unique<DownloadItem>(item);
}
