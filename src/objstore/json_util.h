// The few JSON readings and the one writing the object stores' and token
// endpoints need: parse without exceptions, read a string field, write
// compactly with invalid UTF-8 replaced.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::objstore {

inline std::optional<nlohmann::json> parseJSON(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

inline std::string dumpJSON(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The string value of key, or "" when j is not an object or the value is
// missing or not a string.
inline std::string stringField(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace tarnwell::objstore
