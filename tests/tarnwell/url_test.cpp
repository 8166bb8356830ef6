#include "tarnwell/replica/url.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwell {
namespace {

TEST(ParseURL, SplitsAndDecodesEveryPart) {
  auto u = ParseURL("GS://us%65r:p%40ss@host:8080/a%20b/c%2Fd?x=1&y=2#fr%61g");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "gs");
  ASSERT_TRUE(u->user);
  EXPECT_EQ(u->user->username, "user");
  EXPECT_EQ(u->user->password, "p@ss");
  EXPECT_EQ(u->rawUserinfo, "us%65r:p%40ss");
  EXPECT_EQ(u->host, "host:8080");
  EXPECT_EQ(u->path, "/a b/c/d");
  EXPECT_EQ(u->rawPath, "/a%20b/c%2Fd");
  EXPECT_EQ(u->rawQuery, "x=1&y=2");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_TRUE(u->opaque.empty());
}

TEST(ParseURL, Shapes) {
  struct Case {
    const char* raw;
    const char* scheme;
    const char* host;
    const char* path;
    const char* opaque;
  };
  const Case cases[] = {
      {"/var/replica", "", "", "/var/replica", ""},
      {"rel/dir", "", "", "rel/dir", ""},
      {"///x", "", "", "///x", ""},  // no scheme: three slashes are a path
      {"file:///x", "file", "", "/x", ""},
      {"gs://bucket", "gs", "bucket", "", ""},
      {"gs://", "gs", "", "", ""},
      {"gs://host:/x", "gs", "host:", "/x", ""},  // an empty port is allowed
      {"mailto:a@b", "mailto", "", "", "a@b"},
      {"file:rel/dir", "file", "", "", "rel/dir"},
      {"s3.x+y-z://b/k", "s3.x+y-z", "b", "/k", ""},
      {"http://[::1]:80/p", "http", "[::1]:80", "/p", ""},
      {"http://[fe80::1%25en0]/", "http", "[fe80::1%en0]", "/", ""},
      {"http://caf%C3%A9.example/", "http", "caf\xc3\xa9.example", "/", ""},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << c.raw << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
    EXPECT_EQ(u->opaque, c.opaque) << c.raw;
  }
}

TEST(ParseURL, QueryMarkAndFragmentCuts) {
  auto u = ParseURL("gs://b/x?");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->forceQuery);
  EXPECT_EQ(u->rawQuery, "");
  // Only the first "#" ends the query; a "?" after it belongs to the fragment.
  u = ParseURL("gs://b/x?a=1?b#f?g#h");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->forceQuery);
  EXPECT_EQ(u->rawQuery, "a=1?b");
  EXPECT_EQ(u->rawFragment, "f?g#h");
}

TEST(ParseURL, Rejections) {
  struct Case {
    std::string raw;
    const char* reason;
  };
  const Case cases[] = {
      {"gs://b/%zz", R"(invalid URL escape "%zz")"},
      {"gs://b/a%4", R"(invalid URL escape "%4")"},
      {"gs://b/a%", R"(invalid URL escape "%")"},
      {"gs://b/x?a=%g1", R"(invalid URL escape "%g1")"},
      {"gs://b/x#%", R"(invalid URL escape "%")"},
      {"gs:op%aque", R"(invalid URL escape "%aq")"},
      {"gs://us%er@b/", R"(invalid URL escape "%er")"},
      {"gs://host:8x/", R"(invalid port ":8x" after host)"},
      {"gs://host:-1/", R"(invalid port ":-1" after host)"},
      {"gs://a:b:80/", R"(invalid port ":b:80" after host)"},
      {"gs://[::1]x/", R"(invalid port "x" after host)"},
      {"gs://[::1/", "missing ']' in host"},
      {"gs://[zz]/", "invalid IP literal"},
      {"gs://a[b]/", R"(invalid character "[" in host name)"},
      {"gs://h{o}/", R"(invalid character "{" in host name)"},
      {"gs://h\"/", R"(invalid character "\"" in host name)"},
      {"gs://%41b/", R"(invalid URL escape "%41")"},               // a host escapes only non-ASCII bytes
      {"http://[fe80::1%25%0A]/", R"(invalid URL escape "%0A")"},  // a zone may not escape in a newline
      {"http://[fe80::1%25%2F]/", R"(invalid URL escape "%2F")"},
      {"gs://us{er@b/", "invalid userinfo"},
      {"gs://b/a b", "invalid space in URL"},
      {" gs://b/", "invalid space in URL"},
      {"gs://ho st/", "invalid space in URL"},
      {"gs://b/a\tb", "invalid control character in URL"},
      {"gs://b/a\nb", "invalid control character in URL"},
      {"gs://b/a\x7f", "invalid control character in URL"},
      {std::string("gs://b/a\0b", 10), "invalid control character in URL"},
      {":foo", "missing protocol scheme"},
      {"1ab:x/y", "first path segment in URL cannot contain colon"},
      {"./a:b", ""},  // allowed: the colon is not in the first segment
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.raw);
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(u) << c.raw << ": " << u.error().message();
      continue;
    }
    ASSERT_FALSE(u) << c.raw;
    const std::string& msg = u.error().message();
    EXPECT_EQ(msg.rfind("parse url \"", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << c.raw << " -> " << msg;
  }
}

TEST(ParseURL, EscapedFormsKeepEscapesAndEscapeTheRest) {
  auto u = ParseURL("file:///my%20db/caf\xc3\xa9/%2F\"q\"/a;b=c@d#x%20y{z}");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->EscapedPath(), "/my%20db/caf%C3%A9/%2F%22q%22/a;b=c@d");
  EXPECT_EQ(u->EscapedFragment(), "x%20y%7Bz%7D");
}

TEST(ParseQuery, FormEncoding) {
  auto q = ParseQuery("a=1&a=2&b=&c&&d=x+y%21&e=%3D%26&f=a=b");
  ASSERT_TRUE(q) << q.error().message();
  URLValues want{{"a", {"1", "2"}}, {"b", {""}}, {"c", {""}}, {"d", {"x y!"}}, {"e", {"=&"}}, {"f", {"a=b"}}};
  EXPECT_EQ(*q, want);
  EXPECT_TRUE(ParseQuery("")->empty());
  EXPECT_EQ(ParseQuery("k%2Bey+1=v")->count("k+ey 1"), 1u);
}

TEST(ParseQuery, Rejections) {
  EXPECT_EQ(ParseQuery("a=%zz").error().message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(ParseQuery("%=1").error().message(), R"(invalid URL escape "%")");
  EXPECT_EQ(ParseQuery("a=1;b=2").error().message(), "invalid semicolon separator in query");
}

TEST(Unescape, PlusIsASpaceOnlyInQueries) {
  EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
  EXPECT_FALSE(PathUnescape("%G0"));
}

}  // namespace
}  // namespace tarnwell
