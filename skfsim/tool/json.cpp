/*
 * Builds JSON text by appending: a key, value or opening bracket first goes through Separate,
 * which decides on the comma from the innermost open level in first_, and strings are escaped by
 * JsonString.
 */
#include "json.h"

#include <cstdio>

#include "table.h"

namespace skfsim::tool {

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  char esc[16];
  for (std::size_t i = 0; i < s.size();) {
    auto [c, len] = DecodeUtf8(s, i);
    if (len == 1 && c >= 0x80) {  // not UTF-8
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  return out + "\"";
}

// A value right after its key takes no comma; Key has already written the one the pair needed.
void Json::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) text_ += ',';
    first_.back() = false;
  }
}

Json& Json::Key(const std::string& k) {
  Separate();
  text_ += JsonString(k) + ':';
  afterKey_ = true;
  return *this;
}

Json& Json::Raw(const std::string& v) {
  Separate();
  text_ += v;
  return *this;
}

Json& Json::Open(char c) {
  Separate();
  text_ += c;
  // Pushed after Separate, so that the comma is decided by the enclosing level.
  first_.push_back(true);
  return *this;
}

Json& Json::Close(char c) {
  text_ += c;
  first_.pop_back();
  return *this;
}

}  // namespace skfsim::tool
