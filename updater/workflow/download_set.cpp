#include "updater/workflow/download_set.h"

#include <cwchar>

int64_t ItemSize(const DownloadItem& item) { return _wcstoi64(item.entry.size, nullptr, 10); }

int64_t SumItemSizes(const DownloadSet& set, bool all) {
  int64_t sum = 0;
  for (const auto& [name, item] : set) {
    if (all || item->status == ItemDownloaded) sum += ItemSize(*item);
  }
  return sum;
}

FailedItems CollectFailedItems(const DownloadSet& set, std::wstring& list) {
  list.clear();
  bool failed = false;
  for (const auto& [name, item] : set) {
    if (item->status == ItemPending || item->status == ItemDownloading) return kItemsOutstanding;
    if (item->status == ItemDownloadFailed) {
      list += L"    " + name + L"\n";
      failed = true;
    }
  }
  return failed ? kSomeFailed : kNoneFailed;
}

void StoreItem(DownloadSet& set, const DownloadItem& item) {
  std::unique_ptr<DownloadItem>& slot = set[item.entry.name];
  if (slot)
    *slot = item;
  else
    slot = std::make_unique<DownloadItem>(item);
}
