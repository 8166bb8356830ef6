#include "base/background_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/file.h"
#include "base/temp_dir_test.h"

namespace base {
namespace {

using BackgroundFileWriterTest = TempDirTest;

// Writes of every size, across block boundaries and past the blocks in
// flight, land in the file in order, with a flush behind them once the file
// is large.
TEST_F(BackgroundFileWriterTest, WritesEverythingInOrder) {
  auto f = File::Open(Path("out"), File::kWrite | File::kCreate | File::kTruncate);
  ASSERT_TRUE(f.ok()) << f.error().message();
  std::string want;
  {
    BackgroundFileWriter w(*f);
    for (size_t size : {size_t{1}, size_t{100} << 10, size_t{3} << 20, size_t{7}, size_t{128} << 10, size_t{2} << 20,
                        size_t{20} << 20}) {
      std::string chunk(size, '\0');
      for (size_t i = 0; i < size; ++i) chunk[i] = static_cast<char>('a' + (want.size() + i) % 23);
      IOResult res = w.Write(AsBytes(chunk));
      ASSERT_OK(res.err) << res.err.message();
      ASSERT_EQ(res.n, size);
      want += chunk;
    }
    ASSERT_OK(w.Close());
    EXPECT_OK(w.Close());
    // Nothing writes what comes after Close: it fails rather than vanish.
    EXPECT_TRUE(w.Write(AsBytes(std::string("late"))).err);
  }
  ASSERT_OK(f->Close());
  auto got = ReadFileString(Path("out"));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == want) << got->size() << " bytes, want " << want.size();
}

// A failed write is reported by a later Write or by Close, and writing on
// after it neither blocks nor loses the failure.
TEST_F(BackgroundFileWriterTest, ReportsAFailedWrite) {
  ASSERT_OK(WriteFileString(Path("ro"), ""));
  auto f = File::OpenRead(Path("ro"));
  ASSERT_TRUE(f.ok()) << f.error().message();
  BackgroundFileWriter w(*f);
  const std::string block(1 << 20, 'x');
  Error first;
  for (int i = 0; i < 64 && !first; ++i) first = w.Write(AsBytes(block)).err;
  Error closed = w.Close();
  ASSERT_TRUE(closed);
  if (first) {
    EXPECT_EQ(first.message(), closed.message());
  }
  EXPECT_EQ(w.Close().message(), closed.message());
}

// A large file is flushed behind the writes; a flush that fails (the device
// refuses it) fails Close, a second Close says so again, and dropping the
// writer without Close still ends both threads.
TEST(BackgroundFileWriterFlush, AFailedFlushFailsClose) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "dropped");
    auto f = File::Open("/dev/null", File::kWrite);  // takes writes, refuses a flush
    ASSERT_TRUE(f.ok()) << f.error().message();
    BackgroundFileWriter w(*f);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 40; ++i) ASSERT_OK(w.Write(AsBytes(block)).err);
    if (!close) continue;
    Error err = w.Close();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("sync"), std::string::npos) << err.message();
    EXPECT_EQ(w.Close().message(), err.message());
  }
}

}  // namespace
}  // namespace base
