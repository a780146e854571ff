// ServiceAnswer: the update service's answer, as the query thread hands it to the main dialog.
// The dialog reads it only while it handles the posted message; the record stays valid until the
// next query starts.
#pragma once

#include <cstdint>
#include <string>

enum ServiceAnswerStatus : int32_t { kAnswerUnusable = 2, kAnswerParsed = 3 };

struct ServiceAnswer {
  int32_t status;
  wchar_t version[128];
  wchar_t downloadUrl[1024];
};

// Reads the answer XML through the MXP_ layer into `answer`: status 3 with the "ver" text (and
// the "download-url" text when present), or status 2 when the text is not a usable answer. Texts
// that do not fit the record make the answer unusable rather than being cut.
void ParseServiceAnswer(const std::wstring& text, ServiceAnswer& answer);
