// The download set of one update cycle: what is fetched and installed, keyed by the file's name on
// the server. Items copy their manifest entry whole, so they outlive the manifest model.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "updater/manifest/manifest.h"

enum ItemKind : uint8_t {
  kItemPatchFile = 0,  // from the "patch/" folder of the base URL into the update folder
  kItemPackage = 1,    // the full installer, into the system temporary folder
};

enum ItemStatus : int32_t {
  ItemPending = 0,
  ItemDownloading = 1,
  ItemDownloaded = 2,
  ItemDownloadFailed = 3,
  ItemInstalled = 4,
  ItemInstallFailed = 5,
};

struct DownloadItem {
  uint8_t kind = kItemPatchFile;
  int32_t status = ItemPending;
  // name = the source name (the key), target = the install name below the install folder.
  FileEntry entry = {};
};

// Keys compare as strings; the map owns its items.
using DownloadSet = std::map<std::wstring, std::unique_ptr<DownloadItem>>;

// The entry's size text as a 64-bit count (0 when it holds no number).
int64_t ItemSize(const DownloadItem& item);

// Two byte counts added; a negative count adds nothing, and a sum beyond the 64-bit range stays at
// its largest value (sizes come from the manifest, which a hostile server writes).
int64_t AddByteCounts(int64_t a, int64_t b);

// Sum of the sizes of every item (`all`), or of the items already downloaded.
int64_t SumItemSizes(const DownloadSet& set, bool all);

// What CollectFailedItems found.
enum FailedItems : int {
  kNoneFailed = 0,        // every item is through and none failed
  kItemsOutstanding = 1,  // an item is still pending or downloading
  kSomeFailed = 2,        // nothing outstanding, at least one failed
};

// Empties `list`; then, unless an item is outstanding, appends "    <name>\n" for every failed
// download.
FailedItems CollectFailedItems(const DownloadSet& set, std::wstring& list);

// An item whose name is already a key overwrites that entry; otherwise it is added.
void StoreItem(DownloadSet& set, const DownloadItem& item);
