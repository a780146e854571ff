// Fixed-size, zero-terminated UTF-16 fields of the records that cross threads (jobs, answers,
// manifest entries).
#pragma once

#include <cstddef>
#include <cwchar>
#include <string>

// Copies `text` into the field, cut to fit, always terminated. False when it had to be cut.
template <size_t N>
bool CopyField(wchar_t (&field)[N], const std::wstring& text) {
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  wmemcpy(field, text.data(), n);
  field[n] = L'\0';
  return n == text.size();
}

// The field's text up to its terminator, never beyond the field.
template <size_t N>
std::wstring FieldText(const wchar_t (&field)[N]) {
  return std::wstring(field, wcsnlen(field, N));
}
