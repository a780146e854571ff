/*
 * Reads an optional sign and the decimal digits after leading white space, saturating to the
 * int32_t range; text with no digits gives 0.
 */
#include "updater/base/leading_integer.h"

#include <cwctype>
#include <limits>

int32_t LeadingInteger(const wchar_t* text) {
  if (!text) return 0;
  const wchar_t* p = text;
  while (*p && std::iswspace(*p)) ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') negative = *p++ == L'-';
  // The limit is one past the maximum, so "-2147483648" yields the minimum, while "9999999999"
  // clamps to 2147483647.
  const int64_t limit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
  int64_t value = 0;
  for (; *p >= L'0' && *p <= L'9'; ++p) {
    value = value * 10 + (*p - L'0');
    if (value > limit) value = limit;
  }
  if (negative) return static_cast<int32_t>(-value);
  return static_cast<int32_t>(value >= limit ? limit - 1 : value);
}
