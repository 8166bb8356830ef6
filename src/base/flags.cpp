#include "base/flags.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/file.h"
#include "base/format.h"

namespace base {

const Error ErrHelp = Error::New("flag: help requested");

namespace {

bool parseBool(const std::string& v, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (v == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (v == f) return out = false, true;
  }
  return false;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto bad = [&] { return Errorf("time: invalid duration %q", orig); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return bad();
    std::string num(s.substr(0, i));
    if (num == "." || std::count(num.begin(), num.end(), '.') > 1) return bad();
    long double v = std::strtold(num.c_str(), nullptr);
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else if (unit.empty())
      return Errorf("time: missing unit in duration %q", orig);
    else
      return Errorf("time: unknown unit %q in duration %q", std::string(unit), orig);
    total += v * scale;
    if (total > 9.2e18L) return bad();
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem) {
      std::string f = std::to_string(rem + unit).substr(1);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "\xC2\xB5s";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t h = u / 3600000000000ULL;
  uint64_t rest = u % 3600000000000ULL;
  uint64_t m = rest / 60000000000ULL;
  uint64_t sns = rest % 60000000000ULL;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += frac(sns, 1000000000) + "s";
  return out;
}

FlagSet::FlagSet(std::string name, std::function<void(const std::string&)> output)
    : name_(std::move(name)), output_(output ? std::move(output) : [](const std::string& s) { (void)WriteStderr(s); }) {
  header_ = Format("Usage of %s:", name_);
}

void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = def;
  flags_.push_back({name, Kind::kString, target, def.empty() ? "" : Quote(def), std::move(usage)});
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_.push_back({name, Kind::kBool, target, def ? "true" : "", std::move(usage)});
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_.push_back({name, Kind::kInt, target, def ? std::to_string(def) : "", std::move(usage)});
}

void FlagSet::Duration(const std::string& name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                       std::string usage) {
  *target = def;
  flags_.push_back({name, Kind::kDuration, target, def.count() ? FormatDuration(def) : "", std::move(usage)});
}

void FlagSet::Func(const std::string& name, std::string typeName, std::function<Error(const std::string&)> parse,
                   std::string usage) {
  flags_.push_back({name, Kind::kFunc, nullptr, "", std::move(usage), false, std::move(typeName), std::move(parse)});
}

bool FlagSet::IsSet(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return f.set;
  }
  return false;
}

std::string FlagSet::Usage() const {
  std::map<std::string, const Flag*> sorted;
  for (const Flag& f : flags_) sorted[f.name] = &f;
  std::string out = header_ + "\n";
  for (const auto& [name, f] : sorted) {
    out += "  -" + name;
    switch (f->kind) {
      case Kind::kString: out += " string"; break;
      case Kind::kInt: out += " int"; break;
      case Kind::kDuration: out += " duration"; break;
      case Kind::kFunc: out += " " + f->typeName; break;
      case Kind::kBool: break;
    }
    out += "\n    \t";
    out += f->usage;
    if (!f->def.empty()) out += " (default " + f->def + ")";
    out += "\n";
  }
  return out;
}

Error FlagSet::fail(const Error& err) {
  output_(err.message() + "\n" + Usage());
  return err;
}

Error FlagSet::set(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString: *static_cast<std::string*>(f.target) = value; break;
    case Kind::kBool: {
      bool v = true;
      if (!parseBool(value, v)) {
        return fail(Errorf("invalid boolean value %q for -%s: %v", value, f.name, "parse error"));
      }
      *static_cast<bool*>(f.target) = v;
      break;
    }
    case Kind::kInt: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || p != value.data() + value.size()) {
        return fail(Errorf("invalid value %q for flag -%s: %v", value, f.name,
                           ec == std::errc::result_out_of_range ? "value out of range" : "parse error"));
      }
      *static_cast<int64_t*>(f.target) = v;
      break;
    }
    case Kind::kDuration: {
      auto d = ParseDuration(value);
      if (!d) return fail(Errorf("invalid value %q for flag -%s: %v", value, f.name, "parse error"));
      *static_cast<std::chrono::nanoseconds*>(f.target) = *d;
      break;
    }
    case Kind::kFunc:
      if (Error err = f.parse(value)) {
        return fail(Errorf("invalid value %q for flag -%s: %s", value, f.name, err.message()));
      }
      break;
  }
  f.set = true;
  return Error();
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(Errorf("bad flag syntax: %s", arg));
    ++i;
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* def = nullptr;
    for (Flag& f : flags_) {
      if (name == f.name) def = &f;
    }
    if (!def) {
      if (name == "help" || name == "h") {
        output_(Usage());
        return ErrHelp;
      }
      return fail(Errorf("flag provided but not defined: -%s", name));
    }
    if (def->kind == Kind::kBool) {
      if (Error err = set(*def, hasValue ? value : "true")) return err;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail(Errorf("flag needs an argument: -%s", name));
      value = args[i++];
    }
    if (Error err = set(*def, value)) return err;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

}  // namespace base
