// Structured logging: a record is a level, a message and key=value
// attributes. The text handler writes one line per record:
//   time=2026-01-02T03:04:05.678Z level=INFO msg="recovered" key=value
// Groups prefix the keys of later attributes ("file.", "gs.").
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/thread_annotations.h"

namespace base {

enum class Level : int { kTrace = -8, kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

std::string_view LevelName(Level l);

struct Attr {
  Attr(std::string k, const FmtArg& v) : key(std::move(k)), value(FormatArgs("%v", {v})) {}
  std::string key;
  std::string value;
};

// Receives finished lines (without the newline).
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// Keeps every line in memory, for callers (tests, diagnostics) that read
// what was logged. Safe across threads.
class MemorySink final : public LogSink {
 public:
  void WriteLine(std::string_view line) override {
    MutexLock lk(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    MutexLock lk(mu_);
    return lines_;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Writes lines to standard error, whole lines at a time.
std::shared_ptr<LogSink> StderrSink();

class Logger {
 public:
  // A logger that drops every record below `min`.
  explicit Logger(std::shared_ptr<LogSink> sink = StderrSink(), Level min = Level::kInfo);

  Logger With(std::initializer_list<Attr> attrs) const;
  Logger WithGroup(std::string_view name) const;
  bool Enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(min_); }
  Level min_level() const { return min_; }

  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Trace(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kTrace, msg, attrs); }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kError, msg, attrs); }

 private:
  std::shared_ptr<LogSink> sink_;
  Level min_;
  std::string prefix_;  // group prefix, "a.b." form
  std::string bound_;   // pre-rendered " key=value" attributes
};

// The process's logger; SetDefaultLogger replaces it (not while others log).
const Logger& DefaultLogger();
void SetDefaultLogger(Logger l);

// Renders a value for a text line: as is when it needs no quoting, else %q.
std::string LogValue(std::string_view v);

}  // namespace base
