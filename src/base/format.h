// One formatter for every message of the system.
//
//   %s  text unchanged; an unsigned 64-bit value (TXID, checksum) as 16 hex digits
//   %d  decimal (TXIDs too)
//   %x  lower-case hex; width and zero flag honoured ("%08x", "%016x")
//   %q  double-quoted with backslash escapes (\" \\ \n \t, \xNN for other
//       control bytes and invalid UTF-8; printable Unicode stays, invisible
//       and direction-changing characters become \uNNNN or \UNNNNNNNN)
//   %v  the value's default form (unsigned 64-bit in decimal, floating point
//       in its shortest exact form)
//   %w  the wrapped error's message; Errorf keeps that error reachable
//   %%  a percent sign
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

class FmtArg {
 public:
  enum class Kind { kSigned, kUnsigned, kFloat, kBool, kText, kError };

  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) FmtArg(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kSigned;
      i_ = v;
    } else {
      kind_ = Kind::kUnsigned;
      u_ = v;
      wide_ = sizeof(T) == 8;
    }
  }
  FmtArg(bool v) : kind_(Kind::kBool), u_(v) {}                  // NOLINT
  FmtArg(double v) : kind_(Kind::kFloat), f_(v) {}               // NOLINT
  FmtArg(std::string_view v) : kind_(Kind::kText), s_(v) {}      // NOLINT
  FmtArg(const std::string& v) : kind_(Kind::kText), s_(v) {}    // NOLINT
  FmtArg(const char* v) : kind_(Kind::kText), s_(v ? v : "") {}  // NOLINT
  FmtArg(const Error& e) : kind_(Kind::kError), err_(&e) {}      // NOLINT

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool wide() const { return wide_; }
  std::string_view s() const { return s_; }
  const Error* err() const { return err_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool wide_ = false;
  std::string_view s_;
  const Error* err_ = nullptr;
};

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args);

template <typename... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  return FormatArgs(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// Errorf formats a message; the errors given to %w become its causes, so
// Is/As still find them.
Error ErrorfArgs(std::string_view fmt, const std::vector<FmtArg>& args);
template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  return ErrorfArgs(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// Quote gives the %q form of s.
std::string Quote(std::string_view s);
// Hex16 gives the 16-digit lower-case hex form of v (TXIDs and checksums).
std::string Hex16(uint64_t v);

}  // namespace base
