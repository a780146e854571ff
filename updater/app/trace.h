// The start-up trace hook. Trace lines are formatted only in builds that define
// VELUPDATER_TRACE; shipped builds discard them, so that the debugger output carries nothing but
// the lines that must always reach it.
#pragma once

#ifdef VELUPDATER_TRACE
void Trace(const wchar_t* format, ...);
#else
inline void Trace(const wchar_t*, ...) {}
#endif
