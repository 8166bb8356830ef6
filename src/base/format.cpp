#include "base/format.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"

namespace base {

std::string Hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return std::string(buf, 16);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = ValidUTF8SequenceLength(s.substr(i));
    if (n == 0) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    uint32_t cp = DecodeUTF8(s.substr(i, n));
    if (!IsPrintableRune(cp)) {
      char buf[12];
      if (cp <= 0xffff) {
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", cp);
      }
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace {

struct Spec {
  bool zero = false;
  bool minus = false;
  int width = 0;
};

void Pad(std::string& out, const std::string& body, const Spec& spec) {
  int pad = spec.width - static_cast<int>(body.size());
  if (pad <= 0) {
    out += body;
    return;
  }
  if (spec.minus) {
    out += body;
    out.append(static_cast<size_t>(pad), ' ');
  } else if (spec.zero) {
    size_t sign = (!body.empty() && body[0] == '-') ? 1 : 0;
    out.append(body, 0, sign);
    out.append(static_cast<size_t>(pad), '0');
    out.append(body, sign);
  } else {
    out.append(static_cast<size_t>(pad), ' ');
    out += body;
  }
}

// The shortest text that reads back as v, in exponent form when the exponent
// is below -4 or at least 6, as %g does: 0.5, 100000, 1.234567e+06.
std::string ShortestFloat(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string sci(buf, end);
  size_t e = sci.find('e');
  if (e == std::string::npos) return sci;  // inf, nan
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) {
    // Two exponent digits at least: 1e+06, 1.5e-07.
    std::string mant = sci.substr(0, e);
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return mant + tail;
  }
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return fec == std::errc() ? std::string(buf, fend) : sci;
}

std::string Decimal(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kSigned: return std::to_string(a.i());
    case FmtArg::Kind::kUnsigned: return std::to_string(a.u());
    case FmtArg::Kind::kBool: return a.u() ? "true" : "false";
    case FmtArg::Kind::kFloat: return ShortestFloat(a.f());
    case FmtArg::Kind::kText: return std::string(a.s());
    case FmtArg::Kind::kError: return a.err()->ok() ? "<nil>" : a.err()->message();
  }
  return {};
}

std::string HexOf(const FmtArg& a) {
  char buf[32];
  switch (a.kind()) {
    case FmtArg::Kind::kSigned:
      if (a.i() < 0) {
        std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(-(a.i() + 1)) + 1ull);
      } else {
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(a.i()));
      }
      return buf;
    case FmtArg::Kind::kUnsigned:
    case FmtArg::Kind::kBool:
      std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(a.u()));
      return buf;
    case FmtArg::Kind::kText: {
      std::string out;
      for (unsigned char c : a.s()) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
      }
      return out;
    }
    default: return Decimal(a);
  }
}

std::string Verb(char verb, const FmtArg& a) {
  switch (verb) {
    case 's':
      if (a.kind() == FmtArg::Kind::kUnsigned && a.wide()) return Hex16(a.u());
      return Decimal(a);
    case 'd':
    case 'v':
    case 'w': return Decimal(a);
    case 'x': return HexOf(a);
    case 'q':
      if (a.kind() == FmtArg::Kind::kText) return Quote(a.s());
      if (a.kind() == FmtArg::Kind::kError) return Quote(Decimal(a));
      return Decimal(a);
    default: return std::string("%!") + verb + "(" + Decimal(a) + ")";
  }
}

std::string Render(std::string_view fmt, const std::vector<FmtArg>& args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 >= fmt.size()) {
      out.push_back(c);
      continue;
    }
    ++i;
    if (fmt[i] == '%') {
      out.push_back('%');
      continue;
    }
    Spec spec;
    for (; i < fmt.size() && (fmt[i] == '0' || fmt[i] == '-'); ++i) {
      if (fmt[i] == '0') spec.zero = true;
      if (fmt[i] == '-') spec.minus = true;
    }
    for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) spec.width = spec.width * 10 + (fmt[i] - '0');
    if (i >= fmt.size()) break;
    char verb = fmt[i];
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    if (verb == 'w' && wrapped && a.kind() == FmtArg::Kind::kError && *a.err()) wrapped->push_back(*a.err());
    Pad(out, Verb(verb, a), spec);
  }
  return out;
}

}  // namespace

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args) { return Render(fmt, args, nullptr); }

Error ErrorfArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::vector<Error> wrapped;
  std::string msg = Render(fmt, args, &wrapped);
  return Error::Wrapping(std::move(msg), std::move(wrapped));
}

}  // namespace base
