// The launch modes of the updater's command line: how much of itself the updater shows and whether
// it checks for an update or only applies a waiting one.
#pragma once

#include <cstdint>

enum LaunchMode : int32_t {
  kLaunchInteractive = 0,
  kLaunchBackground = 1,
  kLaunchInteractiveNoTray = 2,
  kLaunchConfigure = 3,
  kLaunchConfigureSecond = 4,
};
