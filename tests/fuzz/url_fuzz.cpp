// Feeds arbitrary text to the URL and query parsers and to the replica URL
// forms built on them. Whatever the input, parsing ends with a value or an
// error; a parsed URL's escaped path must decode back to its path, and a
// parsed query must hold only what the text had room for.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwell/replica/replica_client.h"
#include "tarnwell/replica/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto u = tarnwell::ParseURL(text); u.ok() && u->opaque.empty()) {
    auto path = tarnwell::PathUnescape(u->EscapedPath());
    if (!path.ok() || *path != u->path) std::abort();
    (void)u->EscapedFragment();
  }

  if (auto q = tarnwell::ParseQuery(text); q.ok()) {
    size_t values = 0;
    for (const auto& [key, vs] : *q) values += vs.size();
    if (values > size + 1) std::abort();
  }
  (void)tarnwell::QueryUnescape(text);
  (void)tarnwell::PathUnescape(text);

  (void)tarnwell::ParseReplicaURLWithQuery(text);
  (void)tarnwell::splitS3AccessPointARN(text);
  (void)tarnwell::CleanReplicaURLPath(text);
  return 0;
}
