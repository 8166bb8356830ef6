#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class MemorySink final : public LogSink {
 public:
  void WriteLine(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// The line without its time stamp, which is checked once on its own.
std::string Body(const std::string& line) {
  size_t sp = line.find(' ');
  return sp == std::string::npos ? line : line.substr(sp + 1);
}

TEST(LogTest, OneKeyValueLinePerRecord) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink);
  log.Info("recovered", {{"txid", "00000000000000ff"}, {"pages", 42}, {"dry", false}});
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_THAT(sink->lines[0],
              MatchesRegex(R"(time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z level=INFO .*)"));
  EXPECT_EQ(Body(sink->lines[0]), "level=INFO msg=recovered txid=00000000000000ff pages=42 dry=false");
  EXPECT_EQ(sink->lines[0].find('\n'), std::string::npos);
}

TEST(LogTest, LevelsAndMinimum) {
  struct Case {
    Level min;
    std::vector<std::string> want;
  };
  Case cases[] = {
      {Level::kTrace, {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::kDebug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::kInfo, {"INFO", "WARN", "ERROR"}},
      {Level::kError, {"ERROR"}},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<MemorySink>();
    Logger log(sink, c.min);
    log.Trace("m");
    log.Debug("m");
    log.Info("m");
    log.Warn("m");
    log.Error("m");
    std::vector<std::string> got;
    for (const auto& l : sink->lines) {
      std::string b = Body(l);
      got.push_back(b.substr(6, b.find(' ') - 6));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(log.Enabled(Level::kDebug), c.min <= Level::kDebug);
  }
  EXPECT_FALSE(Logger(std::make_shared<MemorySink>()).Enabled(Level::kDebug));  // info by default
}

TEST(LogTest, GroupsPrefixKeys) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, Level::kDebug);
  Logger file = log.With({{"run", 1}}).WithGroup("file");
  file.Debug("deleting pgf file", {{"level", 3}, {"minTXID", "0000000000000001"}});
  file.WithGroup("").WithGroup("sub").With({{"k", "v"}}).Info("nested", {{"x", 2}});
  log.Info("ungrouped", {{"level", 0}});
  EXPECT_THAT(sink->lines, ElementsAre(::testing::_, ::testing::_, ::testing::_));
  EXPECT_EQ(Body(sink->lines[0]),
            "level=DEBUG msg=\"deleting pgf file\" run=1 file.level=3 file.minTXID=0000000000000001");
  EXPECT_EQ(Body(sink->lines[1]), "level=INFO msg=nested run=1 file.sub.k=v file.sub.x=2");
  EXPECT_EQ(Body(sink->lines[2]), "level=INFO msg=ungrouped level=0");
}

TEST(LogTest, ValuesQuotedWhenNeeded) {
  struct Case {
    std::string in, want;
  };
  Case cases[] = {
      {"plain", "plain"},
      {"/var/replica/pgf/0", "/var/replica/pgf/0"},
      {"C:\\dir", "C:\\dir"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"k=v", R"("k=v")"},
      {"say \"x\"", R"("say \"x\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\t", R"("tab\t")"},
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogValue(c.in), c.want) << c.want;

  auto sink = std::make_shared<MemorySink>();
  Logger(sink).Warn("cannot read", {{"err", Error::New("open a b: denied")}, {"size", uint64_t{7}}});
  EXPECT_EQ(Body(sink->lines.at(0)), "level=WARN msg=\"cannot read\" err=\"open a b: denied\" size=7");
}

}  // namespace
}  // namespace base
