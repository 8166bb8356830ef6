#include "objstore/http.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "objstore/url_escape.h"

namespace tarnwell::objstore {

const Error ErrBodyClosed = Error::New("http: read on closed response body");

bool IsTransportError(const Error& err) { return base::As<TransportError>(err) != nullptr; }

std::string HttpResponse::Header(std::string_view name) const {
  auto it = headers.find(lowerASCII(name));
  return it == headers.end() ? std::string() : it->second;
}

// --- request bodies -----------------------------------------------------------

void ConcatBody::AddText(std::string text) {
  const auto n = static_cast<int64_t>(text.size());
  size_ += n;
  parts_.push_back(Part{std::move(text), nullptr, 0, n});
}

void ConcatBody::AddRange(base::ReaderAt& r, int64_t off, int64_t n) {
  size_ += n;
  parts_.push_back(Part{std::string(), &r, off, n});
}

base::IOResult ConcatBody::ReadAt(base::Bytes p, int64_t off) {
  size_t done = 0;
  int64_t start = 0;  // offset of the current part in the body
  for (const Part& part : parts_) {
    if (done == p.size()) break;
    const int64_t end = start + part.n;
    const int64_t at = off + static_cast<int64_t>(done);
    if (at >= start && at < end) {
      const int64_t in = at - start;
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(p.size() - done), part.n - in));
      if (part.r != nullptr) {
        base::IOResult r = part.r->ReadAt(p.subspan(done, want), part.off + in);
        done += r.n;
        if (r.n < want) {
          // The source is shorter than it was said to be.
          return {done, !r.err || r.err == base::ErrEOF ? base::ErrUnexpectedEOF : r.err};
        }
      } else {
        std::memcpy(p.data() + done, part.text.data() + in, want);
        done += want;
      }
    }
    start = end;
  }
  return {done, done < p.size() ? base::ErrEOF : Error()};
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req, std::string& body, int64_t limit) {
  auto st = Open(ctx, req);
  if (!st) return st.error();
  auto all = base::ReadAll(**st, limit);
  HttpResponse resp = (*st)->response();
  (void)(*st)->Close();
  if (!all) {
    const Error& err = all.error();
    if (IsTransportError(err) || base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) {
      return err;
    }
    return base::Errorf("%s: response body: %w", req.what, err);
  }
  body.assign(all->begin(), all->end());
  return resp;
}

}  // namespace tarnwell::objstore
