#pragma once

#include <string>

namespace tools {

// `text` as XML character data: the service answer's values go between tags, never into
// attributes, so quotes need no escape.
inline std::string EscapedXml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

}  // namespace tools
