// URLs as RFC 3986 writes them, and form-encoded query values.
//
// ParseURL splits a URL reference into its parts and decodes the ones that
// carry data (user information, host, path, fragment), keeping what was
// written so that a URL can be given back in its escaped form. It rejects
// what is never valid: control characters and spaces anywhere, malformed
// percent-escapes, a port that is not all digits, characters a host may not
// hold, a scheme-less reference whose first segment has a colon. Like common
// URL libraries, it lets non-ASCII bytes and a few unsafe ASCII characters
// through in paths, queries and fragments; the escaped forms escape them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwell {

// Query values of a URL: key -> values in order.
using URLValues = std::map<std::string, std::vector<std::string>>;

struct URLUserinfo {
  std::string username;
  std::optional<std::string> password;
};

struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  // The text after "scheme:" when it does not start with "/" (e.g. "mailto:x");
  // then no other part but query and fragment is set.
  std::string opaque;
  std::optional<URLUserinfo> user;  // decoded
  std::string rawUserinfo;          // as written, without the "@"
  std::string host;                 // decoded, ":port" included when written
  std::string rawHost;              // as written
  std::string path;                 // decoded
  std::string rawPath;              // as written
  bool forceQuery = false;          // a "?" with nothing after it
  std::string rawQuery;             // as written, without the "?"
  std::string fragment;             // decoded
  std::string rawFragment;          // as written, without the "#"

  // The path as written, with escapes kept and any byte a path may not hold
  // as written percent-escaped.
  std::string EscapedPath() const;
  // The same for the fragment.
  std::string EscapedFragment() const;
};

base::Result<URL> ParseURL(std::string_view raw);

// Parses "k=v&k2=v2" form encoding: "+" is a space, %XX a byte. Fails on a
// malformed escape or a ";" (not a separator here, and ambiguous between
// servers).
base::Result<URLValues> ParseQuery(std::string_view query);

// Decodes one form-encoded query component.
base::Result<std::string> QueryUnescape(std::string_view s);
// Decodes one path segment or path ("+" stays a plus).
base::Result<std::string> PathUnescape(std::string_view s);

}  // namespace tarnwell
