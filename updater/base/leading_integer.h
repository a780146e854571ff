// The leading decimal integer of a text: optional white space and sign, then digits up to the
// first other character; 0 when there are none. Values beyond 32 bits are clamped.
#pragma once

#include <cstdint>

int32_t LeadingInteger(const wchar_t* text);
