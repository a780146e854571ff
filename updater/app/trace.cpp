#include "updater/app/trace.h"

#ifdef VELUPDATER_TRACE
#include <windows.h>

#include <cstdarg>
#include <cwchar>
#include <vector>

void Trace(const wchar_t* format, ...) {
  // Command lines can be long; grow the buffer until the line fits, up to a sane bound.
  for (size_t size = 512; size <= 65536; size *= 2) {
    std::vector<wchar_t> buffer(size);
    va_list args;
    va_start(args, format);
    int written = vswprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    if (written >= 0 && static_cast<size_t>(written) < buffer.size()) {
      OutputDebugStringW(buffer.data());
      return;
    }
  }
}
#endif
