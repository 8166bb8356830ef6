// The Windows platform layer, run under Wine by scripts/test.sh: the file
// services on the wide API, locks that SQLite's own win32 locking sees,
// interruptible reads, the temporary directory, CNG's SHA-256 and the
// paths the local replica client builds.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/assert_ok.h"
#include "base/file.h"
#include "base/scope_guard.h"
#include "base/signal_watcher.h"
#include "base/win32.h"
#include "file/replica_client.h"
#include "internal/file_lock.h"
#include "internal/mkdir_all.h"
#include "tarnwell/recovery/digest.h"

namespace {

using base::File;

bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", "orvane-platform-*");
    ASSERT_OK(d);
    dir_ = *d;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  std::string Path(const std::string& name) const { return base::PathJoin(dir_, name); }

  std::string dir_;
};

TEST_F(PlatformTest, TempDirIsNativeAndAbsolute) {
  const std::string t = base::TempDir();
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[1], ':') << t;
  EXPECT_EQ(t.find('/'), std::string::npos) << t;
  EXPECT_EQ(dir_.rfind(t, 0), 0u) << dir_;
}

TEST_F(PlatformTest, PathsUseBackslashes) {
  EXPECT_EQ(base::PathJoin("C:\\replicas\\main", "pgf"), "C:\\replicas\\main\\pgf");
  EXPECT_EQ(base::PathClean("C:/replicas//main/./x/.."), "C:\\replicas\\main");
  EXPECT_EQ(base::PathDir("C:\\d\\out.sqlite"), "C:\\d");
  EXPECT_EQ(base::PathBase("C:\\d\\out.sqlite"), "out.sqlite");
  EXPECT_EQ(base::PathDir("C:\\out.sqlite"), "C:\\");
  EXPECT_EQ(base::PathClean("\\\\server\\share\\a\\..\\b"), "\\\\server\\share\\b");
  // Object names and URL paths stay slash-separated.
  EXPECT_EQ(base::PathJoin("prefix/db", "pgf"), "prefix/db/pgf");
  tarnwell::file::ReplicaClient c("C:\\replicas\\main");
  EXPECT_EQ(c.PGFFilePath(0, 1, 1), "C:\\replicas\\main\\pgf\\0\\0000000000000001-0000000000000001.pgf");
}

TEST_F(PlatformTest, UnicodeNamesRoundTrip) {
  const std::string name = "r\xc3\xa9plica-\xe6\x97\xa5\xe6\x9c\xac.pgf";  // réplica-日本.pgf
  ASSERT_OK(base::WriteFileString(Path(name), "data"));
  auto entries = base::ReadDir(dir_);
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, name);
  auto back = base::ReadFileString(Path(name));
  ASSERT_OK(back);
  EXPECT_EQ(*back, "data");
}

TEST_F(PlatformTest, ExclusiveCreationAndMissingPaths) {
  auto f = File::Open(Path("x"), File::kWrite | File::kCreate | File::kExclusive, 0600);
  ASSERT_OK(f);
  auto again = File::Open(Path("x"), File::kWrite | File::kCreate | File::kExclusive, 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::IsExist(again.error())) << again.error();

  auto missing = File::OpenRead(Path("nope\\deeper"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error();
  const base::SysErrno* e = base::As<base::SysErrno>(missing.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->win, static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
}

// ReadAt on one thread never moves the position Write goes on from: the
// staging copy is read back behind its writer through the same handle.
TEST_F(PlatformTest, PositionalReadsLeaveTheWritePositionAlone) {
  auto f = File::Open(Path("f"), File::kRead | File::kWrite | File::kCreate | File::kExclusive, 0600);
  ASSERT_OK(f);
  ASSERT_EQ(f->Write(base::AsBytes(std::string_view("hello "))).n, 6u);
  uint8_t buf[5];
  base::IOResult r = f->ReadAt(base::Bytes(buf, 5), 0);
  ASSERT_OK(r.err);
  EXPECT_EQ(std::string(buf, buf + 5), "hello");
  ASSERT_EQ(f->Write(base::AsBytes(std::string_view("world"))).n, 5u);
  ASSERT_OK(f->WriteAt(base::AsBytes(std::string_view("H")), 0).err);
  r = f->ReadAt(base::Bytes(buf, 5), 20);
  EXPECT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err;
  ASSERT_OK(f->Sync());
  ASSERT_OK(f->Truncate(8));
  auto st = f->Stat();
  ASSERT_OK(st);
  EXPECT_EQ(st->size, 8);
  EXPECT_TRUE(st->is_regular);
  ASSERT_OK(f->Close());
  auto back = base::ReadFileString(Path("f"));
  ASSERT_OK(back);
  EXPECT_EQ(*back, "Hello wo");
}

TEST_F(PlatformTest, HardLinksNeverReplace) {
  ASSERT_OK(base::WriteFileString(Path("a"), "one"));
  ASSERT_OK(base::WriteFileString(Path("taken"), "other"));
  ASSERT_OK(base::Link(Path("a"), Path("b")));
  base::Error err = base::Link(Path("a"), Path("taken"));
  EXPECT_TRUE(base::IsExist(err)) << err;

  // LinkFile links the open file, whatever name it was opened by. Wine
  // keeps a handle's name as it was opened, so there the file keeps it.
  auto f = File::OpenRead(Path("a"));
  ASSERT_OK(f);
  if (!underWine()) {
    ASSERT_OK(base::Rename(Path("a"), Path("moved")));
  } else {
    ASSERT_OK(base::Link(Path("a"), Path("moved")));
  }
  ASSERT_OK(base::LinkFile(*f, Path("published")));
  EXPECT_TRUE(base::IsExist(base::LinkFile(*f, Path("taken"))));
  auto pub = base::Stat(Path("published")), moved = base::Stat(Path("moved"));
  ASSERT_OK(pub);
  ASSERT_OK(moved);
  EXPECT_EQ(pub->ino, moved->ino);
  auto back = base::ReadFileString(Path("taken"));
  ASSERT_OK(back);
  EXPECT_EQ(*back, "other");
}

TEST_F(PlatformTest, DirectoriesListRemoveAndSync) {
  ASSERT_OK(base::Mkdir(Path("sub")));
  ASSERT_OK(base::WriteFileString(Path("sub\\b"), ""));
  ASSERT_OK(base::WriteFileString(Path("a"), ""));
  auto entries = base::ReadDir(dir_);
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_FALSE((*entries)[0].is_dir);
  EXPECT_EQ((*entries)[1].name, "sub");
  EXPECT_TRUE((*entries)[1].is_dir);
  EXPECT_OK(base::SyncDir(dir_));
  EXPECT_TRUE(base::Remove(Path("sub")));  // not empty
  EXPECT_OK(base::RemoveAll(Path("sub")));
  EXPECT_TRUE(base::IsNotExist(base::Stat(Path("sub")).error()));
  EXPECT_TRUE(base::IsNotExist(base::ReadDir(Path("sub")).error()));
}

// A file in the way of a directory is the system's "path not found" (3).
TEST_F(PlatformTest, MkdirAllOverAFileIsPathNotFound) {
  ASSERT_OK(base::WriteFileString(Path("file"), ""));
  base::Error err = tarnwell::internal::MkdirAll(Path("file"), std::nullopt);
  const base::SysErrno* e = base::As<base::SysErrno>(err);
  ASSERT_NE(e, nullptr) << err;
  EXPECT_EQ(e->win, 3u);
  EXPECT_EQ(err.message().rfind("mkdir " + Path("file") + ": ", 0), 0u) << err;
  EXPECT_OK(tarnwell::internal::MkdirAll(Path("x\\y\\z"), std::nullopt));
  auto st = base::Stat(Path("x\\y\\z"));
  ASSERT_OK(st);
  EXPECT_TRUE(st->is_dir);
}

// A file where a directory is listed is no missing directory: a replica
// level that is a file must fail the inventory, as it does on Linux, not
// pass for an empty level.
TEST_F(PlatformTest, ListingAFileIsNotADirectory) {
  ASSERT_OK(base::WriteFileString(Path("file"), "x"));
  auto entries = base::ReadDir(Path("file"));
  ASSERT_FALSE(entries);
  EXPECT_FALSE(base::IsNotExist(entries.error())) << entries.error();
  const base::SysErrno* e = base::As<base::SysErrno>(entries.error());
  ASSERT_NE(e, nullptr) << entries.error();
  EXPECT_EQ(e->win, static_cast<uint32_t>(ERROR_DIRECTORY)) << entries.error();
  auto missing = base::ReadDir(Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error();
}

// Absolute paths take the long-path prefix, so that a path past MAX_PATH
// opens on Windows; names that start with a dot (the recovery's temporary
// database) too. Only "." and ".." parts need the system's own clean-up.
TEST_F(PlatformTest, LongPathPrefix) {
  using base::win32::PathW;
  EXPECT_EQ(PathW("C:\\out\\.orvane-recovery-1.sqlite"), L"\\\\?\\C:\\out\\.orvane-recovery-1.sqlite");
  EXPECT_EQ(PathW("C:/d/.hidden/x"), L"\\\\?\\C:\\d\\.hidden\\x");
  EXPECT_EQ(PathW("\\\\srv\\share\\.x"), L"\\\\?\\UNC\\srv\\share\\.x");
  EXPECT_EQ(PathW("C:\\d\\..\\x"), L"C:\\d\\..\\x");
  EXPECT_EQ(PathW("C:\\d\\.\\x"), L"C:\\d\\.\\x");
  EXPECT_EQ(PathW("C:\\d\\.."), L"C:\\d\\..");
  EXPECT_EQ(PathW("rel\\.x"), L"rel\\.x");

  // A temporary database next to an output deeper than MAX_PATH.
  std::string deep = dir_;
  while (deep.size() <= MAX_PATH) deep = base::PathJoin(deep, std::string(60, 'd'));
  ASSERT_OK(tarnwell::internal::MkdirAll(deep, std::nullopt));
  auto f = base::CreateTemp(deep, ".orvane-recovery-*.sqlite");
  ASSERT_OK(f);
  ASSERT_OK(base::WriteAll(*f, base::AsBytes(std::string_view("db"))));
  ASSERT_OK(base::LinkFile(*f, base::PathJoin(deep, "out.sqlite")));
  EXPECT_OK(f->Close());
  EXPECT_OK(base::Remove(f->name()));
  auto back = base::ReadFileString(base::PathJoin(deep, "out.sqlite"));
  ASSERT_OK(back);
  EXPECT_EQ(*back, "db");
}

TEST_F(PlatformTest, UnnamedTempLeavesNothing) {
  {
    auto f = base::CreateUnnamedTemp(dir_, "tarnwell-validated-*.pgf");
    ASSERT_OK(f);
    ASSERT_OK(base::WriteAll(*f, base::AsBytes(std::string_view("copy"))));
    uint8_t buf[4];
    ASSERT_OK(f->ReadAt(base::Bytes(buf, 4), 0).err);
    EXPECT_EQ(std::string(buf, buf + 4), "copy");
  }
  auto entries = base::ReadDir(dir_);
  ASSERT_OK(entries);
  EXPECT_TRUE(entries->empty());
  EXPECT_TRUE(base::CreateTemp(dir_, "a\\b*").error());
}

// Close from another thread ends a Read blocked on a pipe that has no data.
TEST_F(PlatformTest, CloseInterruptsABlockedRead) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
  base::ScopeGuard closeWrite([w] { ::CloseHandle(w); });
  File f(HandleToLong(r), "pipe");
  base::IOResult got;
  std::jthread reader([&] {
    uint8_t buf[16];
    got = f.Read(base::Bytes(buf, sizeof buf));
  });
  // Whether the Read has started or not, Close must make it return.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_OK(f.Close());
  reader.join();
  EXPECT_EQ(got.n, 0u);
  EXPECT_TRUE(got.err);
}

// The database lock is SQLite's: while it is held, a connection cannot
// read (SQLITE_BUSY); once released it can.
TEST_F(PlatformTest, DatabaseLockExcludesSQLite) {
  const std::string db = Path("db.sqlite");
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  base::ScopeGuard closeDB([conn] { sqlite3_close(conn); });
  ASSERT_EQ(sqlite3_exec(conn, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);

  auto f = File::Open(db, File::kRead | File::kWrite);
  ASSERT_OK(f);
  ASSERT_OK(tarnwell::internal::LockFileExclusive(*f));
  EXPECT_EQ(sqlite3_exec(conn, "SELECT * FROM t", nullptr, nullptr, nullptr), SQLITE_BUSY);
  ASSERT_OK(tarnwell::internal::UnlockFile(*f));
  EXPECT_EQ(sqlite3_exec(conn, "SELECT * FROM t", nullptr, nullptr, nullptr), SQLITE_OK);

  // Advisory locks: one holder at a time, seen by others.
  auto a = File::OpenRead(db), b = File::OpenRead(db);
  ASSERT_OK(a);
  ASSERT_OK(b);
  ASSERT_OK(tarnwell::internal::TryLockAdvisory(*a));
  EXPECT_TRUE(tarnwell::internal::TryLockAdvisory(*b));
  ASSERT_OK(tarnwell::internal::MarkAdvisoryLockHeld(*a));
  auto held = tarnwell::internal::AdvisoryLockHeld(db);
  ASSERT_OK(held);
  EXPECT_TRUE(*held);
}

TEST_F(PlatformTest, Sha256FromCNG) {
  auto d = tarnwell::SHA256Sum(base::AsBytes(std::string_view("abc")));
  ASSERT_OK(d);
  EXPECT_EQ(tarnwell::HexBytes(d->data(), d->size()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  base::BytesReader r(base::AsBytes(std::string_view("")));
  auto h = tarnwell::SHA256Hex(r);
  ASSERT_OK(h);
  EXPECT_EQ(*h, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Ctrl+C and Ctrl+Break reach the watcher's callback through the console
// control handler, on the watcher's thread, counted from 1.
TEST(SignalWatcherTest, ConsoleEventsReachTheWatcher) {
  if (::GetConsoleWindow() == nullptr && !::AllocConsole()) GTEST_SKIP() << "no console to send events on";
  std::atomic<int> seen{0};
  base::SignalWatcher w([&](int count) { seen.store(count); });
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) GTEST_SKIP() << "console events cannot be sent here";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.load() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen.load(), 1);
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  while (seen.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen.load(), 2);
}

}  // namespace
