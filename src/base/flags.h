// Command-line flags, shared by every command: "-name value", "-name=value",
// "--name value" and "--name=value"; a boolean flag takes no separate value
// ("-name" or "-name=false"); "--" or the first argument that is not a flag
// ends the flags. Errors read as they do in every command: the message, then
// the usage listing, on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// "flag: help requested": -h, -help or --help was given (the usage listing has
// been written).
extern const Error ErrHelp;

// Durations in the "300ms", "1.5s", "2h45m" form: a sequence of decimal
// numbers, each with a unit (ns, us, µs, ms, s, m, h); "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// The same form back: "1s", "1m30s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

class FlagSet {
 public:
  // `output` receives parse errors and the usage listing; standard error by
  // default.
  explicit FlagSet(std::string name, std::function<void(const std::string&)> output = {});

  // Each flag writes its default into *target at once; Parse overwrites it.
  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);
  void Int(const std::string& name, int64_t* target, int64_t def, std::string usage);
  void Duration(const std::string& name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                std::string usage);
  // A flag of the caller's own type: Parse hands its text to `parse`, whose
  // error is the reason given in "invalid value ... for flag -name: reason".
  // `typeName` is the word the usage listing shows after the flag's name.
  void Func(const std::string& name, std::string typeName, std::function<Error(const std::string&)> parse,
            std::string usage);

  // Parses args (without the program or subcommand name). On a bad flag the
  // message and the usage listing go to the output and the error is returned;
  // on -h/-help the listing goes out and ErrHelp is returned.
  Error Parse(const std::vector<std::string>& args);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether Parse saw the flag.
  bool IsSet(std::string_view name) const;
  // "Usage of <name>:" and one entry per flag, sorted by name.
  std::string Usage() const;
  // Text printed before the flag listing (replaces "Usage of <name>:").
  void SetUsageHeader(std::string header) { header_ = std::move(header); }

 private:
  enum class Kind { kString, kBool, kInt, kDuration, kFunc };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string def;  // the default in text form, "" when zero
    std::string usage;
    bool set = false;
    std::string typeName = {};                            // kFunc
    std::function<Error(const std::string&)> parse = {};  // kFunc
  };
  Error fail(const Error& err);
  Error set(Flag& f, const std::string& value);

  std::string name_;
  std::string header_;
  std::function<void(const std::string&)> output_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace base
