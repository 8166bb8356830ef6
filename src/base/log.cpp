#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/file.h"
#include "base/utf8.h"

namespace base {

namespace {

class StderrLineSink final : public LogSink {
 public:
  void WriteLine(std::string_view line) override {
    std::string buf(line);
    buf.push_back('\n');
    MutexLock lk(mu_);
    (void)WriteStderr(buf);
  }

 private:
  Mutex mu_;  // whole lines: one write(2) sequence at a time
};

std::string Now() {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd(day);
  const hh_mm_ss<milliseconds> t(now - day);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(t.hours().count()), static_cast<int>(t.minutes().count()),
                static_cast<int>(t.seconds().count()), static_cast<int>(t.subseconds().count()));
  return buf;
}

void AppendAttr(std::string& out, std::string_view prefix, const Attr& a) {
  out += ' ';
  out += prefix;
  out += a.key;
  out += '=';
  out += LogValue(a.value);
}

Logger& DefaultSlot() {
  static Logger* l = new Logger();
  return *l;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

// A value goes unquoted when it is one visible word: no spaces, no '=' or
// quote, no control characters, nothing that is not valid printable UTF-8.
std::string LogValue(std::string_view v) {
  bool plain = !v.empty();
  for (size_t i = 0; plain && i < v.size();) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      plain = c > ' ' && c != '=' && c != '"' && c != 0x7f;
      ++i;
      continue;
    }
    size_t n = ValidUTF8SequenceLength(v.substr(i));
    plain = n > 0 && IsPrintableRune(DecodeUTF8(v.substr(i, n)));
    i += n;
  }
  return plain ? std::string(v) : Quote(v);
}

std::shared_ptr<LogSink> StderrSink() {
  static std::shared_ptr<LogSink> s = std::make_shared<StderrLineSink>();
  return s;
}

Logger::Logger(std::shared_ptr<LogSink> sink, Level min) : sink_(std::move(sink)), min_(min) {}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  for (const Attr& a : attrs) AppendAttr(l.bound_, prefix_, a);
  return l;
}

Logger Logger::WithGroup(std::string_view name) const {
  Logger l = *this;
  if (!name.empty()) {
    l.prefix_ += name;
    l.prefix_ += '.';
  }
  return l;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l) || !sink_) return;
  std::string line = "time=" + Now();
  line += " level=";
  line += LevelName(l);
  line += " msg=";
  line += LogValue(msg);
  line += bound_;
  for (const Attr& a : attrs) AppendAttr(line, prefix_, a);
  sink_->WriteLine(line);
}

const Logger& DefaultLogger() { return DefaultSlot(); }
void SetDefaultLogger(Logger l) { DefaultSlot() = std::move(l); }

}  // namespace base
