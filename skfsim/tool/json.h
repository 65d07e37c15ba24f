// Compact JSON for the tool's --json output, read by scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace skfsim::tool {

// A JSON string literal of s. UTF-8 passes as it is; a byte that is not
// part of valid UTF-8 becomes \u00XX, so that the output stays valid JSON.
std::string JsonString(const std::string& s);

// Builds one JSON value; commas and nesting are kept track of here.
class Json {
 public:
  Json& BeginObject() { return Open('{'); }
  Json& EndObject() { return Close('}'); }
  Json& BeginArray() { return Open('['); }
  Json& EndArray() { return Close(']'); }
  Json& Key(const std::string& k);
  Json& Str(const std::string& v) { return Raw(JsonString(v)); }
  Json& Num(std::uint64_t v) { return Raw(std::to_string(v)); }
  Json& Bool(bool v) { return Raw(v ? "true" : "false"); }
  Json& Null() { return Raw("null"); }
  const std::string& Text() const { return text_; }

 private:
  Json& Open(char c);
  Json& Close(char c);
  Json& Raw(const std::string& v);
  void Separate();

  std::string text_;
  std::vector<bool> first_;  // per open level: nothing written in it yet
  bool afterKey_ = false;
};

}  // namespace skfsim::tool
