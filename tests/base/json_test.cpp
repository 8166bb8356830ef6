#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace base {
namespace {

TEST(JsonTest, CompactOutputInDeclaredOrder) {
  JsonWriter w;
  w.BeginObject()
      .Key("status")
      .String("restored")
      .Key("zeta")
      .Int(-3)
      .Key("alpha")
      .Uint(std::numeric_limits<uint64_t>::max())
      .Key("used")
      .BeginArray()
      .BeginObject()
      .Key("level")
      .Int(9)
      .Key("dry")
      .Bool(false)
      .EndObject()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Null()
      .EndArray()
      .Key("raw")
      .Raw(R"({"recovery_protocol":1})")
      .Key("ok")
      .Bool(true)
      .EndObject();
  EXPECT_EQ(w.str(), R"({"status":"restored","zeta":-3,"alpha":18446744073709551615,)"
                     R"("used":[{"level":9,"dry":false},{},[],null],"raw":{"recovery_protocol":1},"ok":true})");

  JsonWriter v;
  v.BeginObject().Key("recovery_protocol").Int(1).EndObject();
  EXPECT_EQ(v.Take(), R"({"recovery_protocol":1})");

  JsonWriter top;
  top.BeginArray().String("a").Int(1).EndArray();
  EXPECT_EQ(top.str(), R"(["a",1])");
}

TEST(JsonTest, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"<a> & b", R"("\u003ca\u003e \u0026 b")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", R"("sep\u2028par\u2029")"},
      {"h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      // Invalid UTF-8 becomes U+FFFD, one for each byte that starts no valid
      // sequence; an encoded U+FFFD stays as it came.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.want;

  // Keys are escaped the same way.
  JsonWriter w;
  w.BeginObject().Key("a<b").String("C:\\db & \"x\"").EndObject();
  EXPECT_EQ(w.str(), R"({"a\u003cb":"C:\\db \u0026 \"x\""})");
}

}  // namespace
}  // namespace base
