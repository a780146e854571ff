// The one error type of the SQLite wrapper: an engine result code (or CPPSQLITE_ERROR for the
// wrapper's own errors) and the message "<code name>[<code>]: <text>".
#pragma once

#include <string>

constexpr int CPPSQLITE_ERROR = 1000;

class CppSQLite3Exception {
 public:
  CppSQLite3Exception(int errorCode, const wchar_t* text);
  CppSQLite3Exception(const CppSQLite3Exception& other) = default;
  CppSQLite3Exception& operator=(const CppSQLite3Exception& other) = default;
  ~CppSQLite3Exception() = default;

  int errorCode() const { return m_errorCode; }
  const wchar_t* errorMessage() const { return m_message.c_str(); }

  // "SQLITE_BUSY" for 5, "CPPSQLITE_ERROR" for 1000, "UNKNOWN_ERROR" for codes without a name.
  static const wchar_t* errorCodeAsString(int errorCode);

 private:
  int m_errorCode;
  std::wstring m_message;
};
