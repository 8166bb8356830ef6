#include "tarnwell/tarnwell.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/file.h"
#include "base/format.h"

namespace tarnwell {
namespace {

TEST(NamedErrors, TextsAndIdentityThroughWrapping) {
  EXPECT_EQ(ErrStopIter.message(), "stop iterator");
  EXPECT_EQ(ErrPGFMissing.message(), "pgf file missing");
  EXPECT_EQ(ErrPGFCorrupted.message(), "pgf file corrupted");
  EXPECT_EQ(ErrChecksumMismatch.message(), "invalid replica, checksum mismatch");
  base::Error wrapped = base::Errorf("compact: %w", base::Wrap(ErrPGFCorrupted, "read"));
  EXPECT_TRUE(base::Is(wrapped, ErrPGFCorrupted));
  EXPECT_FALSE(base::Is(wrapped, ErrPGFMissing));
  // Same text, different error: identity, not text, decides.
  EXPECT_FALSE(base::Is(base::Error::New("pgf file corrupted"), ErrPGFCorrupted));
}

TEST(Layout, LevelDirAndFilePath) {
  struct Case {
    const char* root;
    int level;
    const char* dir;
  };
  const Case cases[] = {
      {"", 3, "pgf/3"},
      {".", 0, "pgf/0"},
      {"/", 0, "/pgf/0"},
      {"a/b/", 9, "a/b/pgf/9"},
      {"//r//./x/..", 1, "/r/pgf/1"},
      {"../up", 2, "../up/pgf/2"},
      {"c:\\replica", 4, "c:\\replica/pgf/4"},  // a backslash is not a separator here
      {"prefix", 12, "prefix/pgf/12"},
  };
  for (const Case& c : cases) EXPECT_EQ(PGFLevelDir(c.root, c.level), c.dir) << c.root;

  EXPECT_EQ(PGFFilePath("a/b/", 0, 1, 255), "a/b/pgf/0/0000000000000001-00000000000000ff.pgf");
  EXPECT_EQ(PGFFilePath("", 9, 1, 0xfedcba9876543210ull), "pgf/9/0000000000000001-fedcba9876543210.pgf");
}

TEST(PGFError, MessageWithAndWithoutPath) {
  base::Error cause = base::Error::New("boom");
  base::Error err = NewPGFError("open", "/r/pgf/0/x.pgf", 0, 1, 2, cause);
  EXPECT_EQ(err.message(), "open pgf file /r/pgf/0/x.pgf: boom");
  EXPECT_EQ(NewPGFError("write", "", 1, 3, 4, cause).message(), "write pgf file: boom");

  // The typed record travels with the error, through further wrapping too.
  base::Error outer = base::Errorf("restore: %w", err);
  const PGFError* e = base::As<PGFError>(outer);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Op, "open");
  EXPECT_EQ(e->Path, "/r/pgf/0/x.pgf");
  EXPECT_EQ(e->Level, 0);
  EXPECT_EQ(e->MinTXID, 1u);
  EXPECT_EQ(e->MaxTXID, 2u);
  EXPECT_TRUE(e->Unwrap() == cause);
  EXPECT_TRUE(base::Is(outer, cause));
  EXPECT_EQ(e->Hint, "");
  EXPECT_FALSE(e->IsAutoRecoverable());
}

TEST(PGFError, HintsFollowTheCause) {
  const std::string missing =
      "PGF file is missing. This can happen after VACUUM, manual checkpoint, or state corruption. "
      "Run 'tarnwell reset <db>' or delete the .sqlite-tarnwell directory and restart.";
  const std::string corrupted =
      "PGF file is corrupted. Delete the .sqlite-tarnwell directory and restart to recover from replica.";

  auto opened = base::File::OpenRead("/nonexistent-dir-for-tarnwell-test/x.pgf");
  ASSERT_FALSE(opened);
  struct Case {
    const char* name;
    base::Error cause;
    std::string hint;
  };
  const Case cases[] = {
      {"real open failure", opened.error(), missing},
      {"errno record", base::SysError("stat", "/p", ENOENT), missing},
      {"named not-exist", base::ErrNotExist, missing},
      {"missing, wrapped", base::Errorf("level 0: %w", ErrPGFMissing), missing},
      {"corrupted", ErrPGFCorrupted, corrupted},
      {"checksum mismatch, wrapped", base::Wrap(base::Wrap(ErrChecksumMismatch, "verify"), "sync"), corrupted},
      {"both: missing wins", base::Join({ErrChecksumMismatch, ErrPGFMissing}), missing},
      // The format library's own checksum error is a different error.
      {"pgf checksum error", pgf::ErrChecksumMismatch, ""},
      {"permission denied", base::SysError("open", "/p", EACCES), ""},
      {"plain", base::Error::New("pgf file missing"), ""},
  };
  for (const Case& c : cases) {
    base::Error err = NewPGFError("open", "/p", 0, 1, 1, c.cause);
    const PGFError* e = base::As<PGFError>(err);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Hint, c.hint) << c.name;
    EXPECT_EQ(e->IsAutoRecoverable(), !c.hint.empty()) << c.name;
    EXPECT_EQ(err.message().find("PGF file is"), std::string::npos) << "hint leaked into message: " << c.name;
  }
  EXPECT_EQ(NewPGFError("open", "/p", 0, 1, 1, opened.error()).message(),
            "open pgf file /p: " + opened.error().message());
}

}  // namespace
}  // namespace tarnwell
