#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir_test.h"

namespace base {
namespace {

using namespace std::chrono_literals;

std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

using FileTest = TempDirTest;

TEST_F(FileTest, PositionalReadWriteTruncateStat) {
  auto f = File::Open(Path("db"), File::kRead | File::kWrite | File::kCreate | File::kExclusive, 0640);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE(f->WriteAt(AsBytes("page-two"), 4096).err.ok());
  ASSERT_TRUE(f->WriteAt(AsBytes("page-one"), 0).err.ok());
  ASSERT_TRUE(f->Sync().ok());

  auto st = f->Stat();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->size, 4096 + 8);
  EXPECT_TRUE(st->is_regular);
  EXPECT_EQ(
      st->mode, 0640u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());

  uint8_t buf[8];
  IOResult res = f->ReadAt(Bytes(buf), 4096);
  EXPECT_EQ(std::string(buf, buf + res.n), "page-two");
  EXPECT_TRUE(res.err.ok());
  res = f->ReadAt(Bytes(buf), 4100);  // runs past the end
  EXPECT_EQ(std::string(buf, buf + res.n), "-two");
  EXPECT_EQ(res.err, ErrEOF);
  // The positional calls leave the stream position alone.
  auto all = ReadAll(*f);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 4104u);
  EXPECT_EQ(Str(*all).substr(0, 8), "page-one");
  EXPECT_EQ(f->Read(Bytes(buf)).err, ErrEOF);

  ASSERT_TRUE(f->Truncate(4).ok());
  EXPECT_EQ(Stat(Path("db"))->size, 4);
  EXPECT_TRUE(f->Close().ok());
  EXPECT_FALSE(f->Close().ok());  // closing twice is a failure, not a crash
  EXPECT_EQ(*ReadFileString(Path("db")), "page");

  EXPECT_TRUE(IsExist(File::Open(Path("db"), File::kWrite | File::kCreate | File::kExclusive).error()));
}

TEST_F(FileTest, MissingFiles) {
  auto f = File::OpenRead(Path("missing"));
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(IsNotExist(f.error()));
  EXPECT_EQ(ErrnoOf(f.error()), ENOENT);
  EXPECT_EQ(f.error().message(), "open " + Path("missing") + ": No such file or directory");
  EXPECT_TRUE(IsNotExist(Wrap(Stat(Path("missing")).error(), "inventory")));
  EXPECT_TRUE(IsNotExist(ReadDir(Path("missing")).error()));
  EXPECT_TRUE(IsNotExist(Remove(Path("missing"))));
  EXPECT_TRUE(RemoveAll(Path("missing")).ok());
}

// A file without a name: usable through its handle, private, and nothing in
// the directory at any time, so nothing can be left behind.
TEST_F(FileTest, CreateUnnamedTempLeavesNothingInTheDirectory) {
  std::vector<File> files;
  for (int i = 0; i < 20; ++i) {
    auto f = CreateUnnamedTemp(dir_, "tarnwell-validated-*.pgf");
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f->name(), dir_ + "/tarnwell-validated-*.pgf");
    EXPECT_EQ(f->Stat()->mode, 0600u);
    const std::string data = "copy " + std::to_string(i);
    ASSERT_TRUE(f->WriteAt(AsBytes(data), 0).err.ok());
    files.push_back(std::move(*f));
  }
  EXPECT_TRUE(ReadDir(dir_)->empty());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string want = "copy " + std::to_string(i);
    std::vector<uint8_t> b(want.size());
    ASSERT_TRUE(files[i].ReadAt(b, 0).err.ok());
    EXPECT_EQ(Str(b), want);
  }
  EXPECT_TRUE(IsNotExist(CreateUnnamedTemp(Path("missing"), "x-*").error()));
  EXPECT_EQ(ErrnoOf(CreateUnnamedTemp(dir_, "../escape-*").error()), EINVAL);
}

TEST_F(FileTest, CreateTempIsExclusivePrivateAndUnique) {
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    auto f = CreateTemp(dir_, "tarnwell-validated-*.pgf");
    ASSERT_TRUE(f.ok()) << f.error().message();
    std::string base = PathBase(f->name());
    EXPECT_EQ(PathDir(f->name()), dir_);
    EXPECT_EQ(base.rfind("tarnwell-validated-", 0), 0u) << base;
    EXPECT_EQ(base.substr(base.size() - 4), ".pgf");
    EXPECT_GT(base.size(), std::string("tarnwell-validated-.pgf").size());
    EXPECT_EQ(f->Stat()->mode, 0600u);
    EXPECT_TRUE(names.insert(base).second) << base;
    // Opened for reading and writing.
    ASSERT_TRUE(f->WriteAt(AsBytes("x"), 0).err.ok());
    uint8_t b;
    EXPECT_EQ(f->ReadAt(Bytes(&b, 1), 0).n, 1u);
  }
  EXPECT_EQ(ReadDir(dir_)->size(), 200u);
  EXPECT_TRUE(IsNotExist(CreateTemp(Path("missing"), "x-*").error()));
  EXPECT_EQ(ErrnoOf(CreateTemp(dir_, "../escape-*").error()), EINVAL);
  EXPECT_EQ(ErrnoOf(MkdirTemp(dir_, "a/b-*").error()), EINVAL);

  auto d = MkdirTemp(dir_, "stage-*");
  ASSERT_TRUE(d.ok());
  auto st = Stat(*d);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->is_dir);
  EXPECT_EQ(st->mode, 0700u);
  EXPECT_NE(*d, *MkdirTemp(dir_, "stage-*"));
}

TEST_F(FileTest, LinkNeverOverwrites) {
  ASSERT_TRUE(WriteFileString(Path("new"), "rebuilt").ok());
  ASSERT_TRUE(WriteFileString(Path("existing"), "precious").ok());
  ASSERT_TRUE(Link(Path("new"), Path("out")).ok());
  EXPECT_EQ(*ReadFileString(Path("out")), "rebuilt");

  Error err = Link(Path("new"), Path("existing"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(ErrnoOf(err), EEXIST);
  EXPECT_TRUE(IsExist(Wrap(err, "publish")));
  EXPECT_FALSE(IsNotExist(err));
  EXPECT_EQ(err.message(), "link " + Path("new") + " " + Path("existing") + ": File exists");
  EXPECT_EQ(*ReadFileString(Path("existing")), "precious");
}

TEST_F(FileTest, ReadDirSortedAndRemoveAll) {
  for (const char* name : {"b", "a", "c.pgf", "A", "0"}) ASSERT_TRUE(WriteFileString(Path(name), name).ok());
  ASSERT_TRUE(Mkdir(Path("level")).ok());
  ASSERT_TRUE(Mkdir(Path("level/9")).ok());
  ASSERT_TRUE(WriteFileString(Path("level/9/snap"), "s").ok());
  ASSERT_EQ(::symlink(dir_.c_str(), Path("level/loop").c_str()), 0);

  auto entries = ReadDir(dir_);
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"0", "A", "a", "b", "c.pgf", "level/"}));

  EXPECT_FALSE(Remove(Path("level")).ok());  // not empty
  EXPECT_EQ(ErrnoOf(Remove(Path("level"))), ENOTEMPTY);
  // The symlink is removed, not followed.
  ASSERT_TRUE(RemoveAll(Path("level")).ok());
  EXPECT_TRUE(IsNotExist(Lstat(Path("level")).error()));
  EXPECT_EQ(ReadDir(dir_)->size(), 5u);
  ASSERT_TRUE(Remove(Path("a")).ok());
  EXPECT_EQ(ReadDir(dir_)->size(), 4u);
}

TEST_F(FileTest, ChtimesAndAbs) {
  ASSERT_TRUE(WriteFileString(Path("f"), "").ok());
  SysTime when = SysTime(std::chrono::seconds(1700000000)) + 250ms;
  ASSERT_TRUE(Chtimes(Path("f"), when, when).ok());
  EXPECT_EQ(Stat(Path("f"))->mtime, when);
  EXPECT_TRUE(SyncDir(dir_).ok());

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*Abs("x/../y"), PathJoin(cwd, "y"));
  EXPECT_EQ(*Abs("/a//b/"), "/a/b");
}

// Close from another thread ends a Read that waits for data (here on a FIFO
// whose writer never writes) with EBADF, and the file stays closed after.
TEST_F(FileTest, CloseInterruptsAReadWaitingForData) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // does not wait for a reader
  ASSERT_GE(writer, 0);
  auto f = File::OpenRead(fifo);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->CloseInterruptsRead());
  ASSERT_EQ(::write(writer, "a", 1), 1);

  std::atomic<bool> first{false};
  auto reading = std::async(std::launch::async, [&] {
    uint8_t buf[8];
    IOResult r = f->Read(Bytes(buf));
    EXPECT_EQ(r.n, 1u);
    first = true;
    return f->Read(Bytes(buf));  // nothing more ever comes
  });
  while (!first) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // usually inside the second Read by now; either way it must end
  EXPECT_TRUE(f->Close().ok());
  const bool ended = reading.wait_for(30s) == std::future_status::ready;
  if (!ended) {
    ASSERT_EQ(::write(writer, "b", 1), 1);  // frees the reader so the test can end
  }
  ASSERT_TRUE(ended) << "Close did not interrupt the Read";
  IOResult r = reading.get();
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(ErrnoOf(r.err), EBADF) << r.err.message();
  uint8_t buf[8];
  EXPECT_EQ(ErrnoOf(f->Read(Bytes(buf)).err), EBADF);
  EXPECT_EQ(ErrnoOf(f->Close()), EBADF);
  ::close(writer);
}

TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  };
  Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"./", "."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/../..", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathClean(c.in), c.want) << '"' << c.in << '"';
}

TEST(PathTest, JoinDirBase) {
  EXPECT_EQ(PathJoin("a", "b"), "a/b");
  EXPECT_EQ(PathJoin("a/", "/b/"), "a/b");
  EXPECT_EQ(PathJoin("a", ""), "a");
  EXPECT_EQ(PathJoin("", "b"), "b");
  EXPECT_EQ(PathJoin("", ""), "");
  EXPECT_EQ(PathJoin("/r", "../.."), "/");

  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  };
  Case cases[] = {
      {"", ".", "."},   {"/", "/", "/"},      {"a", ".", "a"},
      {"/a", "/", "a"}, {"a/b/", "a/b", "b"}, {"/x/y/z.pgf", "/x/y", "z.pgf"},
      {"//", "/", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathDir(c.in), c.dir) << c.in;
    EXPECT_EQ(PathBase(c.in), c.base) << c.in;
  }
}

}  // namespace
}  // namespace base
