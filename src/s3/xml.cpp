#include "s3/xml.h"

#include <charconv>
#include <cstdint>

namespace tarnwell::s3 {

namespace {

// The position just past the opening tag of `name` at or after `from`, and
// whether it closed itself ("<name/>"); npos when there is none.
size_t openTag(std::string_view xml, std::string_view name, size_t from, bool& selfClosed) {
  for (size_t at = xml.find('<', from); at != std::string_view::npos; at = xml.find('<', at + 1)) {
    if (xml.compare(at + 1, name.size(), name) != 0) continue;
    const size_t after = at + 1 + name.size();
    if (after >= xml.size()) return std::string_view::npos;
    const char c = xml[after];
    if (c != '>' && c != '/' && c != ' ' && c != '\t' && c != '\r' && c != '\n') continue;
    const size_t close = xml.find('>', after);
    if (close == std::string_view::npos) return std::string_view::npos;
    selfClosed = xml[close - 1] == '/';
    return close + 1;
  }
  return std::string_view::npos;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

std::vector<std::string_view> XMLElements(std::string_view xml, std::string_view name) {
  std::vector<std::string_view> out;
  const std::string closing = "</" + std::string(name) + ">";
  size_t pos = 0;
  for (;;) {
    bool selfClosed = false;
    const size_t start = openTag(xml, name, pos, selfClosed);
    if (start == std::string_view::npos) return out;
    if (selfClosed) {
      out.emplace_back();
      pos = start;
      continue;
    }
    const size_t end = xml.find(closing, start);
    if (end == std::string_view::npos) return out;
    out.push_back(xml.substr(start, end - start));
    pos = end + closing.size();
  }
}

std::string XMLText(std::string_view xml, std::string_view name) {
  auto e = XMLElements(xml, name);
  return e.empty() ? std::string() : XMLUnescape(e.front());
}

std::string XMLUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    const std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") {
      out += '&';
    } else if (ent == "lt") {
      out += '<';
    } else if (ent == "gt") {
      out += '>';
    } else if (ent == "quot") {
      out += '"';
    } else if (ent == "apos") {
      out += '\'';
    } else if (ent.size() > 1 && ent[0] == '#') {
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      const std::string_view digits = ent.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || cp > 0x10ffff) {
        out += s[i];
        continue;
      }
      appendUTF8(out, cp);
    } else {
      out += s[i];
      continue;
    }
    i = semi;
  }
  return out;
}

std::string XMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tarnwell::s3
