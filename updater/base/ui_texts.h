// The 50 user-visible texts of the updater, in Simplified and Traditional Chinese. Every text the
// user sees is looked up here by id, so the two languages can never drift apart in code.
#pragma once

#include <string>

// Text `id` (1..50) in the table chosen by `language`: "cht" (any case) selects Traditional, every
// other code Simplified. An unknown id gives an empty text.
std::wstring GetUiText(int id, const std::wstring& language);
