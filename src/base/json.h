// A small JSON writer whose escaping is part of the command's interface:
// compact output, members in the order written, "<", ">", "&", U+2028 and
// U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029, each byte that
// starts no valid UTF-8 sequence replaced by U+FFFD (written \ufffd), other
// control characters as \b \f \n \r \t or \u00XX.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Inserts an already encoded JSON value.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// The quoted, escaped JSON string for s.
std::string JsonQuote(std::string_view s);

}  // namespace base
