#include "tarnwell/replica/url.h"

#include <cctype>
#include <cstring>
#include <string>

#include "base/format.h"

namespace tarnwell {

namespace {

using base::Errorf;
using base::Result;

// Which part of a URL a text comes from: each has its own rules for escapes.
enum class Part { kPath, kQueryComponent, kHost, kZone, kUserinfo, kFragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// unreserved / sub-delims, plus ":" for the port and brackets for IP literals.
bool isHostChar(unsigned char c) { return isAlnum(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:[]", c)); }

// pchar and "/": what a path may hold as written.
bool isPathChar(unsigned char c) { return isAlnum(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:@/", c)); }

bool isUserinfoChar(unsigned char c) {
  // "@" may appear: the authority is split at its last "@".
  return isAlnum(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:%@", c));
}

Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Errorf("invalid URL escape %q", s.substr(i, 3));
      }
      std::string_view esc = s.substr(i, 3);
      auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // A host may escape only non-ASCII bytes, and "%25" introduces an IPv6 zone.
      if (part == Part::kHost && v < 0x80 && esc != "%25") return Errorf("invalid URL escape %q", esc);
      // A zone may escape, but not to smuggle in bytes a host could not hold.
      if (part == Part::kZone && esc != "%25" && v != ' ' && v < 0x80 && !isHostChar(v)) {
        return Errorf("invalid URL escape %q", esc);
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if (c == '+' && part == Part::kQueryComponent) {
      out.push_back(' ');
    } else {
      if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && !isHostChar(c)) {
        return Errorf("invalid character %q in host name", s.substr(i, 1));
      }
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

// Percent-escapes what `keep` rejects; escapes already written stay as they are.
template <typename Keep>
std::string escapeKeeping(std::string_view raw, Keep keep) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '%' || keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 15]);
    }
  }
  return out;
}

// RFC 3986 scheme: a letter, then letters, digits, "+", "-", ".", then ":".
// Text that cannot start a scheme is a relative reference, not an error.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error::New("missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return std::pair<std::string, std::string_view>{scheme, raw.substr(i + 1)};
    }
    break;
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validIPLiteral(std::string_view lit) {
  if (lit.empty()) return false;
  if (lit[0] == 'v' || lit[0] == 'V') {  // IPvFuture
    for (char c : lit) {
      if (c == '[' || c == ']' || !isHostChar(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  for (char c : lit) {
    if (!isHex(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  return true;
}

Result<std::string> parseIPLiteralHost(std::string_view host) {
  size_t close = host.rfind(']');
  if (close == std::string_view::npos) return base::Error::New("missing ']' in host");
  std::string_view port = host.substr(close + 1);
  if (!validOptionalPort(port)) return Errorf("invalid port %q after host", port);
  std::string_view inside = host.substr(1, close - 1);
  size_t zone = inside.find("%25");
  if (!validIPLiteral(inside.substr(0, zone))) return Errorf("invalid IP literal %q in host", inside);
  if (zone == std::string_view::npos) return unescape(host, Part::kHost);
  auto before = unescape(host.substr(0, 1 + zone), Part::kHost);
  if (!before) return before.error();
  auto zoneText = unescape(inside.substr(zone), Part::kZone);
  if (!zoneText) return zoneText.error();
  auto after = unescape(host.substr(close), Part::kHost);
  if (!after) return after.error();
  return *before + *zoneText + *after;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') return parseIPLiteralHost(host);
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) {
    return Errorf("invalid port %q after host", host.substr(colon));
  }
  size_t bracket = host.find_first_of("[]");
  if (bracket != std::string_view::npos) return Errorf("invalid character %q in host name", host.substr(bracket, 1));
  return unescape(host, Part::kHost);
}

Result<URLUserinfo> parseUserinfo(std::string_view raw) {
  for (char c : raw) {
    if (!isUserinfoChar(static_cast<unsigned char>(c))) return base::Error::New("invalid userinfo");
  }
  URLUserinfo user;
  size_t colon = raw.find(':');
  auto name = unescape(raw.substr(0, colon), Part::kUserinfo);
  if (!name) return name.error();
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(raw.substr(colon + 1), Part::kUserinfo);
    if (!password) return password.error();
    user.password = std::move(*password);
  }
  return user;
}

base::Error parseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
  auto host = parseHost(hostPart);
  if (!host) return host.error();
  u.host = std::move(*host);
  u.rawHost = std::string(hostPart);
  if (at == std::string_view::npos) return base::Error();
  auto user = parseUserinfo(authority.substr(0, at));
  if (!user) return user.error();
  u.user = std::move(*user);
  u.rawUserinfo = std::string(authority.substr(0, at));
  return base::Error();
}

base::Error checkCharacters(std::string_view raw) {
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return base::Error::New("invalid control character in URL");
    if (c == ' ') return base::Error::New("invalid space in URL");
  }
  return base::Error();
}

// Splits `rest` (the text after the scheme, without the fragment) into the
// authority, path and query of `u`.
base::Error parseHierarchy(std::string_view rest, URL& u) {
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (auto checked = unescape(u.rawQuery, Part::kQueryComponent); !checked) return checked.error();

  bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted && !u.scheme.empty()) {
    // A rootless path after a scheme is opaque (RFC 3986 §3.3).
    if (auto checked = unescape(rest, Part::kPath); !checked) return checked.error();
    u.opaque = std::string(rest);
    return base::Error();
  }
  if (!rooted && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
    // It would read as a scheme (RFC 3986 §4.2).
    return base::Error::New("first path segment in URL cannot contain colon");
  }
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (base::Error err = parseAuthority(authority.substr(0, slash), u)) return err;
  }
  auto path = unescape(rest, Part::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  u.rawPath = std::string(rest);
  return base::Error();
}

}  // namespace

std::string URL::EscapedPath() const { return escapeKeeping(rawPath, isPathChar); }

std::string URL::EscapedFragment() const {
  return escapeKeeping(rawFragment, [](unsigned char c) { return isPathChar(c) || c == '?'; });
}

Result<URL> ParseURL(std::string_view raw) {
  auto fail = [raw](const base::Error& cause) { return Errorf("parse url %q: %w", raw, cause); };
  if (base::Error err = checkCharacters(raw)) return fail(err);
  URL u;
  std::string_view rest = raw;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    rest = raw.substr(0, hash);
    auto fragment = unescape(raw.substr(hash + 1), Part::kFragment);
    if (!fragment) return fail(fragment.error());
    u.fragment = std::move(*fragment);
    u.rawFragment = std::string(raw.substr(hash + 1));
  }
  auto scheme = splitScheme(rest);
  if (!scheme) return fail(scheme.error());
  u.scheme = std::move(scheme->first);
  if (base::Error err = parseHierarchy(scheme->second, u)) return fail(err);
  return u;
}

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Part::kQueryComponent); }

Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Part::kPath); }

Result<URLValues> ParseQuery(std::string_view query) {
  URLValues values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return base::Error::New("invalid semicolon separator in query");
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) return key.error();
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return value.error();
    values[*key].push_back(std::move(*value));
  }
  return values;
}

}  // namespace tarnwell
