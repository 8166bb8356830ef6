#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace base {
namespace {

const Error ErrBoom = Error::New("boom");

TEST(FormatTest, Verbs) {
  const uint64_t txid = 0x2a;
  const uint64_t checksum = 0x8000000000000001;
  struct Case {
    std::string got, want;
  };
  Case cases[] = {
      {Format("%s", "text"), "text"},
      {Format("%s", std::string("a b")), "a b"},
      {Format("%s", txid), "000000000000002a"},
      {Format("%s", checksum), "8000000000000001"},
      {Format("%s", uint32_t{42}), "42"},
      {Format("%s", int64_t{-5}), "-5"},
      {Format("%d", txid), "42"},
      {Format("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Format("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Format("%d", -7), "-7"},
      {Format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Format("%x", 255), "ff"},
      {Format("%x", -255), "-ff"},
      {Format("%08x", uint32_t{0xbeef}), "0000beef"},
      {Format("%016x", txid), "000000000000002a"},
      {Format("%x", "AZ"), "415a"},
      {Format("%v", txid), "42"},
      {Format("%v", true), "true"},
      {Format("%v", 0.5), "0.5"},
      {Format("%v", 1234567.0), "1.234567e+06"},
      {Format("%v", 0.1 + 0.2), "0.30000000000000004"},
      {Format("%v", ErrBoom), "boom"},
      {Format("%v", Error()), "<nil>"},
      {Format("%w", Wrap(ErrBoom, "x")), "x: boom"},
      {Format("%q", "a\"b"), "\"a\\\"b\""},
      {Format("%q", ErrBoom), "\"boom\""},
      {Format("100%% of %d", 3), "100% of 3"},
      {Format("%d %d", 1), "1 %!d(MISSING)"},
      {Format("plain"), "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, NullTextIsEmpty) {
  const char* none = nullptr;
  EXPECT_EQ(Format("[%s]", none), "[]");
}

TEST(FormatTest, QuoteEscapes) {
  struct Case {
    std::string in, want;
  };
  Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\tc", R"("a\nb\tc")"},
      {"cr\r", R"("cr\x0d")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x01\x1b\x7f", R"("\x01\x1b\x7f")"},
      // Invalid UTF-8, byte by byte: a stray continuation, a bad lead, a
      // truncated sequence, an overlong form and an encoded surrogate.
      {"\x80", R"("\x80")"},
      {"\xff"
       "a",
       R"("\xffa")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Printable Unicode stays as it is.
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      // Invisible or direction-changing characters do not.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"evil\xe2\x80\xae"
       "fdp.exe",
       R"("evil\u202efdp.exe")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatTest, ErrorfWrapsEveryPercentW) {
  Error first = Error::New("first");
  Error err = Errorf("read %q at %d: %w: %w", "a.pgf", 7, first, ErrBoom);
  EXPECT_EQ(err.message(), "read \"a.pgf\" at 7: first: boom");
  EXPECT_TRUE(Is(err, first));
  EXPECT_TRUE(Is(err, ErrBoom));
  // %v prints an error without keeping it reachable.
  EXPECT_FALSE(Is(Errorf("note: %v", ErrBoom), ErrBoom));
  EXPECT_FALSE(Errorf("nothing failed").ok());
}

TEST(FormatTest, Hex16) {
  EXPECT_EQ(Hex16(0), "0000000000000000");
  EXPECT_EQ(Hex16(0xb90956c775a41001), "b90956c775a41001");
}

}  // namespace
}  // namespace base
