#include "internal/resumable_reader.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/format.h"

namespace tarnwell::internal {
namespace {

using base::Error;

const Error kNetDown = Error::New("connection reset by peer");
const Error kServerBusy = Error::New("503 service unavailable");

std::vector<uint8_t> FileBytes(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 % 251);
  return b;
}

// How one scripted open behaves.
struct Open {
  Error err{};           // the open fails with this
  int64_t deliver = -1;  // bytes the stream gives before its end; -1: up to the file's end
  enum End { kEOF, kError, kErrorWithData } end = kEOF;
  Error closeErr{};
};

// A stream over file[offset, offset+deliver) that then ends as scripted.
class ScriptedStream final : public base::ReadCloser {
 public:
  ScriptedStream(const std::vector<uint8_t>& file, int64_t offset, const Open& o) : o_(o) {
    size_t from = std::min(file.size(), static_cast<size_t>(offset));
    size_t n = o.deliver < 0 ? file.size() - from : std::min(file.size() - from, static_cast<size_t>(o.deliver));
    data_.assign(file.begin() + static_cast<ptrdiff_t>(from), file.begin() + static_cast<ptrdiff_t>(from + n));
  }
  base::IOResult Read(base::Bytes p) override {
    size_t n = std::min(p.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, p.begin());
    pos_ += n;
    if (pos_ < data_.size()) return {n, Error()};
    if (o_.end == Open::kErrorWithData) return {n, kNetDown};
    if (n > 0) return {n, Error()};
    return {0, o_.end == Open::kEOF ? base::ErrEOF : kNetDown};
  }
  Error Close() override { return o_.closeErr; }

 private:
  Open o_;
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

// Plays the scripted opens in order and records where each one started.
class ScriptedOpener final : public PGFFileOpener {
 public:
  ScriptedOpener(std::vector<uint8_t> file, std::deque<Open> script)
      : file_(std::move(file)), script_(std::move(script)) {}

  base::Result<std::unique_ptr<base::ReadCloser>> OpenPGFFile(const base::Context&, int level, pgf::TXID minTXID,
                                                              pgf::TXID maxTXID, int64_t offset,
                                                              int64_t size) override {
    EXPECT_EQ(level, 3);
    EXPECT_EQ(minTXID, 0x10u);
    EXPECT_EQ(maxTXID, 0x20u);
    EXPECT_EQ(size, 0) << "reopens read to the end of the file";
    offsets.push_back(offset);
    if (script_.empty()) return Error::New("unexpected open");
    Open o = script_.front();
    script_.pop_front();
    if (o.err) return o.err;
    return std::unique_ptr<base::ReadCloser>(std::make_unique<ScriptedStream>(file_, offset, o));
  }
  std::unique_ptr<base::ReadCloser> Stream(int64_t offset, const Open& o) {
    return std::make_unique<ScriptedStream>(file_, offset, o);
  }

  std::vector<int64_t> offsets;

 private:
  std::vector<uint8_t> file_;
  std::deque<Open> script_;
};

// Keeps "msg#attempt" of each record, and the whole lines.
class RecordSink final : public base::LogSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines.emplace_back(line);
    std::string msg = field(line, "msg=\"", '"');
    std::string attempt = field(line, " attempt=", ' ');
    records.push_back(attempt.empty() ? msg : msg + "#" + attempt);
  }
  static std::string field(std::string_view line, std::string_view key, char end) {
    size_t at = line.find(key);
    if (at == std::string_view::npos) return {};
    at += key.size();
    return std::string(line.substr(at, line.find(end, at) - at));
  }
  std::vector<std::string> records;
  std::vector<std::string> lines;
  std::mutex mu_;
};

struct Case {
  std::string name;
  int64_t size;        // the reader's expected size
  bool initialStream;  // the first script entry is handed in already open
  bool cancelled;      // the context is cancelled before reading
  std::deque<Open> script;
  size_t wantBytes;     // bytes delivered before the final result
  std::string wantErr;  // "EOF" or the final error's text
  std::vector<int64_t> wantOpens;
  std::vector<std::string> wantLog;
};

class ResumableReaderTest : public ::testing::TestWithParam<Case> {};

TEST_P(ResumableReaderTest, DeliversTheFileOrFailsAsScripted) {
  const Case& c = GetParam();
  const std::vector<uint8_t> file = FileBytes(1000);
  auto opener = std::make_shared<ScriptedOpener>(file, c.script);
  std::unique_ptr<base::ReadCloser> first;
  if (c.initialStream) {
    Open o = c.script.front();
    first = opener->Stream(0, o);
    opener = std::make_shared<ScriptedOpener>(file, std::deque<Open>(c.script.begin() + 1, c.script.end()));
  }
  auto sink = std::make_shared<RecordSink>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  if (c.cancelled) cancel();
  ResumableReader r =
      NewResumableReader(ctx, opener, 3, 0x10, 0x20, c.size, std::move(first), base::Logger(sink, base::Level::kDebug));

  std::vector<uint8_t> got;
  Error final;
  std::vector<uint8_t> buf(256);
  for (int calls = 0; calls < 100 && !final; ++calls) {
    auto [n, err] = r.Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    final = err;
  }
  ASSERT_TRUE(final) << "the reader never ended";
  EXPECT_EQ(final.message(), c.wantErr);
  if (c.wantErr == "EOF") {
    EXPECT_EQ(final, base::ErrEOF);
  }
  ASSERT_EQ(got.size(), c.wantBytes);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin())) << "bytes out of place";
  EXPECT_EQ(r.offset(), static_cast<int64_t>(c.wantBytes));
  EXPECT_EQ(opener->offsets, c.wantOpens);
  EXPECT_EQ(sink->records, c.wantLog);
  EXPECT_OK(r.Close());
}

const std::string kMax = "max retries exceeded reading pgf file (level=3, min=0000000000000010, max=0000000000000020, ";

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumableReaderTest,
    ::testing::Values(
        Case{"WholeFileFromOneOpen", 1000, false, false, {Open{}}, 1000, "EOF", {0}, {}},
        Case{"InitialStreamIsUsedFirst", 1000, true, false, {Open{}}, 1000, "EOF", {}, {}},
        Case{"ErrorWithDataReturnsBytesThenReopensAtTheirEnd",
             1000,
             false,
             false,
             {Open{.deliver = 600, .end = Open::kErrorWithData}, Open{}},
             1000,
             "EOF",
             {0, 600},
             {"read error on pgf file, reconnecting#1"}},
        Case{"ErrorAfterDataReopensWithinTheSameRead",
             1000,
             true,
             false,
             {Open{.deliver = 512, .end = Open::kError}, Open{}},
             1000,
             "EOF",
             {512},
             {"read error on pgf file, reconnecting#1"}},
        Case{"EarlyEndBeforeSizeReconnects",
             1000,
             false,
             false,
             {Open{.deliver = 600}, Open{}},
             1000,
             "EOF",
             {0, 600},
             {"premature EOF on pgf file, reconnecting#1"}},
        Case{"EarlyEndWithoutSizeIsTheEnd", 0, false, false, {Open{.deliver = 600}}, 600, "EOF", {0}, {}},
        Case{"EndAtSizeIsTheEndEvenIfTheFileIsLonger", 600, false, false, {Open{.deliver = 600}}, 600, "EOF", {0}, {}},
        Case{"ReopenNotExistEndsAtOnce",
             1000,
             false,
             false,
             {Open{.deliver = 600, .end = Open::kErrorWithData}, Open{.err = base::ErrNotExist}},
             600,
             "reopen pgf file at offset 600: file does not exist",
             {0, 600},
             {"read error on pgf file, reconnecting#1"}},
        Case{"ReopenWrappedCancellationEndsAtOnce",
             1000,
             false,
             false,
             {Open{.deliver = 600, .end = Open::kErrorWithData},
              Open{.err = base::Errorf("get object: %w", base::ErrDeadlineExceeded)}},
             600,
             "reopen pgf file at offset 600: get object: context deadline exceeded",
             {0, 600},
             {"read error on pgf file, reconnecting#1"}},
        Case{"CancelledContextStopsRetries",
             1000,
             false,
             true,
             {Open{.err = kServerBusy}},
             0,
             "reopen pgf file at offset 0: 503 service unavailable",
             {0},
             {}},
        Case{"TransientReopenFailureIsRetried",
             1000,
             false,
             false,
             {Open{.deliver = 600, .end = Open::kErrorWithData}, Open{.err = kServerBusy}, Open{}},
             1000,
             "EOF",
             {0, 600, 600},
             {"read error on pgf file, reconnecting#1", "reopen pgf file failed, retrying#1"}},
        Case{"FourReopenFailuresGiveUpWithTheLastCause",
             1000,
             false,
             false,
             {Open{.deliver = 600, .end = Open::kErrorWithData}, Open{.err = kServerBusy}, Open{.err = kServerBusy},
              Open{.err = kServerBusy}, Open{.err = kNetDown}},
             600,
             kMax + "offset=600): reopen pgf file at offset 600: connection reset by peer",
             {0, 600, 600, 600, 600},
             {"read error on pgf file, reconnecting#1", "reopen pgf file failed, retrying#1",
              "reopen pgf file failed, retrying#2", "reopen pgf file failed, retrying#3",
              "reopen pgf file failed, retrying#4"}},
        Case{"FourEmptyStreamsGiveUpWithoutCause",
             1000,
             false,
             false,
             {Open{.deliver = 600, .end = Open::kErrorWithData}, Open{.deliver = 0}, Open{.deliver = 0},
              Open{.deliver = 0}, Open{.deliver = 0}},
             600,
             kMax + "offset=600)",
             {0, 600, 600, 600, 600},
             {"read error on pgf file, reconnecting#1", "premature EOF on pgf file, reconnecting#1",
              "premature EOF on pgf file, reconnecting#2", "premature EOF on pgf file, reconnecting#3",
              "premature EOF on pgf file, reconnecting#4"}},
        Case{"CloseFailureOfADroppedStreamIsOnlyLogged",
             1000,
             false,
             false,
             {Open{.deliver = 300, .end = Open::kErrorWithData, .closeErr = kServerBusy}, Open{}},
             1000,
             "EOF",
             {0, 300},
             {"read error on pgf file, reconnecting#1", "close pgf file"}}),
    [](const auto& info) { return info.param.name; });

TEST(ResumableReaderLogTest, RecordsCarryTheFileIdentity) {
  auto opener = std::make_shared<ScriptedOpener>(FileBytes(1000), std::deque<Open>{Open{.deliver = 600}, Open{}});
  auto sink = std::make_shared<RecordSink>();
  ResumableReader r = NewResumableReader(base::Context::Background(), opener, 3, 0x10, 0x20, 1000, nullptr,
                                         base::Logger(sink, base::Level::kDebug));
  std::vector<uint8_t> buf(1000);
  EXPECT_EQ(r.Read(buf).n, 600u);
  EXPECT_EQ(r.Read(buf).n, 400u);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("level=DEBUG msg=\"premature EOF on pgf file, reconnecting\" level=3 "
                                "min=0000000000000010 max=0000000000000020 offset=600 size=1000 attempt=1"),
            std::string::npos)
      << sink->lines[0];
}

TEST(ResumableReaderLogTest, CloseWithoutStreamSucceedsAndClosesAnOpenOne) {
  auto opener = std::make_shared<ScriptedOpener>(FileBytes(10), std::deque<Open>{});
  ResumableReader idle = NewResumableReader(base::Context::Background(), opener, 3, 0x10, 0x20, 10, nullptr,
                                            base::Logger(std::make_shared<RecordSink>()));
  EXPECT_OK(idle.Close());
  ResumableReader open =
      NewResumableReader(base::Context::Background(), opener, 3, 0x10, 0x20, 10,
                         opener->Stream(0, Open{.closeErr = kNetDown}), base::Logger(std::make_shared<RecordSink>()));
  EXPECT_EQ(open.Close(), kNetDown);
}

}  // namespace
}  // namespace tarnwell::internal
