#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/assert_ok.h"
#include "base/format.h"

namespace base {
namespace {

const Error ErrNamed = Error::New("named failure");

struct CodeError {
  int code;
};

TEST(ErrorTest, EmptyIsSuccessAndWrapKeepsIt) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_OK(ok);
  EXPECT_EQ(ok.message(), "");
  EXPECT_TRUE(Wrap(ok, "open").ok());
  EXPECT_TRUE(Join({Error(), Error()}).ok());
}

TEST(ErrorTest, WrapGivesPrefixColonCause) {
  Error err = Wrap(Wrap(ErrNamed, "read page 7"), "restore");
  EXPECT_EQ(err.message(), "restore: read page 7: named failure");
  EXPECT_TRUE(Is(err, ErrNamed));
}

TEST(ErrorTest, IdentityNotMessage) {
  Error twin = Error::New("named failure");
  EXPECT_FALSE(Is(twin, ErrNamed));
  EXPECT_FALSE(Is(Wrap(twin, "x"), ErrNamed));
  Error copy = ErrNamed;
  EXPECT_TRUE(Is(copy, ErrNamed));
}

TEST(ErrorTest, IsThroughDeepWrappingAndJoins) {
  Error other = Error::New("other");
  Error deep = ErrNamed;
  for (int i = 0; i < 50; ++i) deep = Errorf("layer %d: %w", i, deep);
  EXPECT_TRUE(Is(deep, ErrNamed));

  // Both causes of a "%w: %w" error stay reachable, however deep either is.
  Error joined = Wrap(Errorf("%w: %w", Wrap(other, "a"), deep), "top");
  EXPECT_EQ(joined.message().substr(0, 15), "top: a: other: ");
  EXPECT_TRUE(Is(joined, other));
  EXPECT_TRUE(Is(joined, ErrNamed));
  EXPECT_FALSE(Is(joined, ErrEOF));

  Error j = Join({Error(), other, Error(), ErrNamed});
  EXPECT_EQ(j.message(), "other\nnamed failure");
  EXPECT_TRUE(Is(j, other));
  EXPECT_TRUE(Is(j, ErrNamed));
}

TEST(ErrorTest, AsFindsTypedErrorsAnywhereInTheChain) {
  Error typed = Error::Typed("code 7", CodeError{7});
  Error chain = Wrap(Errorf("%w: %w", ErrNamed, Wrap(typed, "inner")), "outer");
  const CodeError* c = As<CodeError>(chain);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_EQ(As<CodeError>(Wrap(ErrNamed, "x")), nullptr);
  EXPECT_EQ(As<CodeError>(Error()), nullptr);
  // A typed error can itself wrap a named one.
  Error both = Error::Typed("both", CodeError{9}, {ErrNamed});
  EXPECT_TRUE(Is(Wrap(both, "y"), ErrNamed));
  EXPECT_EQ(As<CodeError>(Wrap(both, "y"))->code, 9);
}

TEST(ErrorTest, SysErrorCarriesErrno) {
  Error err = SysError("open", "/no/such", ENOENT);
  EXPECT_EQ(err.message(), "open /no/such: No such file or directory");
  EXPECT_EQ(ErrnoOf(err), ENOENT);
  EXPECT_EQ(SysError("getwd", "", EACCES).message(), "getwd: Permission denied");

  struct Case {
    Error err;
    bool not_exist, exist;
  };
  Error deep = Wrap(Errorf("stage: %w", Wrap(err, "copy")), "recover");
  Case cases[] = {
      {err, true, false},
      {deep, true, false},
      {ErrNotExist, true, false},
      {Wrap(ErrExist, "link"), false, true},
      {SysError("link", "a b", EEXIST), false, true},
      {SysError("open", "x", EACCES), false, false},
      {Error::New("no such file or directory"), false, false},
      // Joined: the ENOENT is not the first errno of the chain.
      {Errorf("%w: %w", SysError("close", "x", EIO), err), true, false},
      {Error(), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNotExist(c.err), c.not_exist) << c.err.message();
    EXPECT_EQ(IsExist(c.err), c.exist) << c.err.message();
  }
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd value %d", v);
  return v / 2;
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> r = Half(8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 4);
  Result<int> bad = Half(3);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "odd value 3");

  Result<std::unique_ptr<std::string>> owned = std::make_unique<std::string>("page");
  std::unique_ptr<std::string> taken = std::move(owned).value();
  EXPECT_EQ(*taken, "page");

  // A result made from a success without a value must not pass for success
  // and must not hand back an empty error.
  Result<int> hollow = Error();
  EXPECT_FALSE(hollow.ok());
  EXPECT_FALSE(hollow.error().ok());
}

// A type with no default: a Result must never need to make one up.
struct Page {
  explicit Page(int n) : pgno(n) {}
  int pgno;
};

TEST(ErrorTest, ResultNeedsNoDefaultValue) {
  Result<Page> failed = Errorf("page %d missing", 7);
  EXPECT_FALSE(failed.ok());
  Result<Page> got = Page(3);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.error().ok());
  EXPECT_EQ(got->pgno, 3);

  // Converting values: a derived pointer, a text literal.
  struct Base {
    virtual ~Base() = default;
  };
  struct Derived : Base {};
  Result<std::unique_ptr<Base>> up = std::make_unique<Derived>();
  EXPECT_NE(up->get(), nullptr);
  Result<std::string> text = "x";
  EXPECT_EQ(*text, "x");
}

TEST(ErrorDeathTest, ReadingTheValueOfAFailedResultAborts) {
  Result<int> bad = Half(3);
  EXPECT_DEATH((void)*bad, "value read from a failed result: odd value 3");
  EXPECT_DEATH((void)bad.value(), "odd value 3");
  Result<std::string> hollow = Error();
  EXPECT_DEATH((void)hollow->size(), "result holds no value");
}

}  // namespace
}  // namespace base
