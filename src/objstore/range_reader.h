// A ranged download that resumes by itself: when the connection drops it
// reopens where it stopped, backing off between reopens, until it has the
// bytes asked for. The store supplies how one ranged request is made and
// checked (its URL, signing, and what pins the bytes to one object version);
// the reader does the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "objstore/http.h"
#include "objstore/retry.h"
#include "objstore/store.h"

namespace tarnwell::objstore {

// What one ranged request gave.
struct RangeOpen {
  std::shared_ptr<HttpStream> stream;  // null: nothing to read (the range starts at or past the end)
  int64_t size = -1;                   // the object's full size; -1: the reply did not say
};

// Opens the range [pos, wantEnd) (wantEnd -1: to the end) under `ctx`. A
// transport failure (IsTransportError) is worth reopening; any other error
// ends the download.
using RangeOpener = std::function<Result<RangeOpen>(const Context& ctx, int64_t pos, int64_t wantEnd)>;

// Reads the answer to a ranged GET for [pos, ...): 206 must start at pos,
// 200 is only right from 0, 416 means nothing is left (the stream is then
// closed and null); any other status is left to `statusError`, which reads
// the body for the store's error. The size is the Content-Range total or,
// for a 200, the Content-Length.
Result<RangeOpen> CheckRangeReply(std::unique_ptr<HttpStream> st, int64_t pos, const std::string& what,
                                  const std::function<Error(HttpStream&)>& statusError);

struct RangeReaderOptions {
  RetryPolicy retry;
  base::Logger logger;
  std::string what;    // names the download in error texts
  std::string object;  // names the object in the log
};

// Sends the first request at once, so a missing object or a refused range
// fails here. `length` <= 0: to the end of the object.
Result<std::unique_ptr<ObjectReader>> OpenRangeReader(const Context& ctx, RangeOpener open, int64_t offset,
                                                      int64_t length, RangeReaderOptions opt);

}  // namespace tarnwell::objstore
