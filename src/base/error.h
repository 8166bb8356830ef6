// Errors are values. An empty Error means success; otherwise it carries a
// message and, optionally, the errors it wraps. Named errors are single values
// compared by identity (Is walks the whole chain, joined errors included);
// typed errors carry a payload found with As<T>.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity: use it for named errors.
  static Error New(std::string message);
  // A new error that wraps `causes` (one: wrapped, several: joined).
  static Error Wrapping(std::string message, std::vector<Error> causes);
  // A new error carrying `payload`, found later with As<T>.
  template <typename T>
  static Error Typed(std::string message, T payload, std::vector<Error> causes = {}) {
    Error e = Wrapping(std::move(message), std::move(causes));
    std::const_pointer_cast<Rep>(e.rep_)->payload = std::move(payload);
    return e;
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when failed
  const std::string& message() const;
  const std::vector<Error>& causes() const;
  const std::any* payload() const { return rep_ ? &rep_->payload : nullptr; }

  // Identity: two errors are the same error only when one is a copy of the other.
  bool operator==(const Error& o) const { return rep_ == o.rep_; }

 private:
  struct Rep {
    std::string message;
    std::vector<Error> causes;
    std::any payload;
  };
  std::shared_ptr<const Rep> rep_;
};

// Writes the message, or "<nil>" for success (for test output and logs).
std::ostream& operator<<(std::ostream& os, const Error& err);

// Is reports whether `target` is `err` or any error `err` wraps or joins.
bool Is(const Error& err, const Error& target);

// As finds the first error in the chain whose payload is a T.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* p = std::any_cast<T>(err.payload())) return p;
  for (const Error& c : err.causes()) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

// Wrap returns "prefix: cause" wrapping cause, or success when cause is ok.
Error Wrap(const Error& cause, std::string_view prefix);
// Join returns an error wrapping every failed error in `errs`, messages joined
// by newlines; success when none failed.
Error Join(std::vector<Error> errs);

// A failure of the operating system, carrying errno. On Windows `win` is the
// system error code the failure came with (GetLastError), and `code` the
// errno that stands for it, so that the predicates below hold on both.
struct SysErrno {
  int code = 0;
  uint32_t win = 0;
};
// "op path: strerror" carrying errno.
Error SysError(std::string_view op, std::string_view path, int code);
// The errno carried by err's chain, or 0.
int ErrnoOf(const Error& err);
// Whether any system error in err's chain (joined branches included) carries
// `code`.
bool HasErrno(const Error& err, int code);

// Named end-of-stream and common stream errors.
extern const Error ErrEOF;            // "EOF": the end of a stream
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"
extern const Error ErrShortBuffer;    // "short buffer"
extern const Error ErrShortWrite;     // "short write"
extern const Error ErrClosedPipe;     // "io: read/write on closed pipe"
extern const Error ErrNotExist;       // "file does not exist"
extern const Error ErrExist;          // "file already exists"
extern const Error ErrNotRegular;     // "not a regular file"
extern const Error ErrNoValue;        // "result holds no value"

// True when err says a file or object does not exist: ErrNotExist or ENOENT.
bool IsNotExist(const Error& err);
// True when err says a file already exists: ErrExist or EEXIST.
bool IsExist(const Error& err);

// Result<T> is a value or an error, never both and never a made-up T: T need
// not be default-constructible. Made from a success without a value it fails
// with ErrNoValue, so that a forgotten value never passes for one. Reading the
// value of a failed result aborts the process with the error's text; error()
// of a successful result is the empty (success) Error.
//
// Error's boolean says "failed", Result's says "succeeded": test a Result
// with ok() where both appear side by side.
namespace result_detail {
[[noreturn]] void NoValueAccess(const Error& err);
}  // namespace result_detail

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT
  // Anything a T can be made from implicitly (a derived pointer, a literal).
  template <typename U>
  requires(!std::same_as<std::remove_cvref_t<U>, T> && !std::same_as<std::remove_cvref_t<U>, Error> &&
           !std::same_as<std::remove_cvref_t<U>, Result> && std::is_convertible_v<U&&, T>) Result(U&& value)
      : value_(std::in_place, std::forward<U>(value)) {}          // NOLINT
  Result(Error err) : err_(err ? std::move(err) : ErrNoValue) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return value_.has_value(); }
  const Error& error() const { return err_; }

  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T&& operator*() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }

 private:
  T& checked() {
    if (!value_) result_detail::NoValueAccess(err_);
    return *value_;
  }
  const T& checked() const {
    if (!value_) result_detail::NoValueAccess(err_);
    return *value_;
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace base
