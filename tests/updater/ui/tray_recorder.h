// A recording stand-in for Shell_NotifyIconW: every command with a copy of the record it carried.
#pragma once
#include <vector>

#include "updater/ui/tray_icon.h"

namespace testsupport {

struct TraySent {
  DWORD command;
  NOTIFYICONDATAW record;
};

class TrayRecorder {
 public:
  std::vector<TraySent> calls;
  BOOL addResult = TRUE;

  CTrayIcon::NotifyFunction Function() {
    return [this](DWORD command, NOTIFYICONDATAW* record) {
      calls.push_back(TraySent{command, *record});
      return command == NIM_ADD ? addResult : TRUE;
    };
  }
  size_t Count(DWORD command) const {
    size_t n = 0;
    for (const TraySent& c : calls) n += c.command == command ? 1 : 0;
    return n;
  }
};

}  // namespace testsupport
