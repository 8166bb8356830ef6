// The HTTP transport on Windows. Requests fail with a transport error until
// the WinHTTP transport lands: a gs:// source is refused with a clear
// message rather than a missing scheme.
#include <windows.h>

#include "base/format.h"
#include "objstore/http.h"

namespace tarnwell::objstore {

struct HttpStream::Session {};
struct HttpStream::Pool {};

HttpStream::HttpStream(std::shared_ptr<Pool> pool, std::shared_ptr<Session> s, const Context& ctx, std::string what)
    : pool_(std::move(pool)), s_(std::move(s)), multi_(nullptr), ctx_(ctx), what_(std::move(what)) {}

HttpStream::~HttpStream() = default;

base::IOResult HttpStream::Read(base::Bytes) { return {0, ErrBodyClosed}; }

Error HttpStream::Close() {
  closed_.store(true);
  return Error();
}

HttpClient::HttpClient(HttpOptions opt) : opt_(std::move(opt)), pool_(std::make_shared<HttpStream::Pool>()) {}

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpStream>> HttpClient::Open(const Context&, const HttpRequest& req) {
  return Error::Typed(base::Format("%s: HTTP is not available in the Windows build yet", req.what),
                      TransportError{static_cast<int>(ERROR_NOT_SUPPORTED)});
}

}  // namespace tarnwell::objstore
