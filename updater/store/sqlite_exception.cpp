/*
 * Builds the wrapper's exception from a result code and a message and names the code: engine codes
 * 0 to 25 by table position, 100 and 101 as row and done, and 1000 as the wrapper's own error.
 */
#include "updater/store/sqlite_exception.h"

namespace {

// Each name sits at the index equal to its code, so SQLITE_SCHEMA is element 17; errorCodeAsString
// depends on this order.
const wchar_t* const kEngineCodeNames[] = {
    L"SQLITE_OK",       L"SQLITE_ERROR",     L"SQLITE_INTERNAL", L"SQLITE_PERM",
    L"SQLITE_ABORT",    L"SQLITE_BUSY",      L"SQLITE_LOCKED",   L"SQLITE_NOMEM",
    L"SQLITE_READONLY", L"SQLITE_INTERRUPT", L"SQLITE_IOERR",    L"SQLITE_CORRUPT",
    L"SQLITE_NOTFOUND", L"SQLITE_FULL",      L"SQLITE_CANTOPEN", L"SQLITE_PROTOCOL",
    L"SQLITE_EMPTY",    L"SQLITE_SCHEMA",    L"SQLITE_TOOBIG",   L"SQLITE_CONSTRAINT",
    L"SQLITE_MISMATCH", L"SQLITE_MISUSE",    L"SQLITE_NOLFS",    L"SQLITE_AUTH",
    L"SQLITE_FORMAT",   L"SQLITE_RANGE",
};

}  // namespace

CppSQLite3Exception::CppSQLite3Exception(int errorCode, const wchar_t* text)
    : m_errorCode(errorCode) {
  // Example: code 5 with text "database is locked" gives "SQLITE_BUSY[5]: database is locked"; a
  // null text leaves the message ending in ": ".
  m_message = errorCodeAsString(errorCode);
  m_message += L"[" + std::to_wstring(errorCode) + L"]: ";
  if (text) m_message += text;
}

const wchar_t* CppSQLite3Exception::errorCodeAsString(int errorCode) {
  constexpr int kNamed = sizeof(kEngineCodeNames) / sizeof(kEngineCodeNames[0]);
  // Codes above the table, such as 26 or an extended code like 261, and every negative code go on
  // to the switch; unless they are 100, 101 or 1000 they come out as UNKNOWN_ERROR.
  if (errorCode >= 0 && errorCode < kNamed) return kEngineCodeNames[errorCode];
  switch (errorCode) {
    case 100:
      return L"SQLITE_ROW";
    case 101:
      return L"SQLITE_DONE";
    case CPPSQLITE_ERROR:
      return L"CPPSQLITE_ERROR";
    default:
      return L"UNKNOWN_ERROR";
  }
}
