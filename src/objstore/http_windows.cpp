// The HTTP transport on Windows: WinHTTP in synchronous mode, one session
// per client (WinHTTP keeps and reuses its connections), one request handle
// per exchange. Closing the request handle is WinHTTP's way to end a call in
// progress on another thread: Close and cancellation both do that, once,
// and the handle's value is never used again after it.
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "base/win32.h"
#include "objstore/http.h"
#include "objstore/url_escape.h"

namespace tarnwell::objstore {

namespace {

constexpr DWORD kChunk = 256 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string winhttpText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string what = n > 0 ? base::win32::Narrow(std::wstring_view(text, n)) : "";
  if (text) ::LocalFree(text);
  what = std::string(trim(what));
  return what.empty() ? "WinHTTP error " + std::to_string(code) : what;
}

}  // namespace

// The client's WinHTTP session, shared by its streams.
struct HttpStream::Pool {
  HINTERNET session = nullptr;
  ~Pool() {
    if (session) ::WinHttpCloseHandle(session);
  }
};

// One exchange's handles. `mu` orders Close and cancellation (which close
// the request handle once) against the calls that use it.
struct HttpStream::Session {
  std::mutex mu;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  bool ended = false;  // the request handle was closed
  int inUse = 0;       // calls on the request handle in progress

  // The request handle for one call, or null once ended.
  HINTERNET Begin() {
    std::lock_guard lk(mu);
    if (ended) return nullptr;
    ++inUse;
    return request;
  }
  void Done() {
    std::lock_guard lk(mu);
    --inUse;
  }
  // Ends the exchange: a call in progress fails at once.
  void End() {
    HINTERNET r = nullptr;
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = true;
      r = request;
    }
    if (r) ::WinHttpCloseHandle(r);
  }
  ~Session() {
    End();
    if (connect) ::WinHttpCloseHandle(connect);
  }
};

HttpStream::HttpStream(std::shared_ptr<Pool> pool, std::shared_ptr<Session> s, const Context& ctx, std::string what)
    : pool_(std::move(pool)), s_(std::move(s)), multi_(nullptr), ctx_(ctx), what_(std::move(what)) {}

HttpStream::~HttpStream() { (void)Close(); }

// The error of a failed WinHTTP call: the stream's own end, the context's,
// or the transport's.
Error HttpStream::finalError() const NO_THREAD_SAFETY_ANALYSIS {
  if (closed_.load()) return ErrBodyClosed;
  if (Error err = ctx_.Err()) return err;
  if (bodyErr_) return bodyErr_;
  return Error::Typed(base::Format("%s: %s", what_, winhttpText(static_cast<DWORD>(result_))), TransportError{result_});
}

Error HttpStream::start(const HttpRequest& req, const HttpOptions& opt) {
  base::MutexLock lk(io_);
  const std::wstring url = base::win32::Widen(req.url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &uc)) {
    return base::Errorf("%s: invalid URL", what_);
  }
  const std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
  const std::wstring target = std::wstring(uc.lpszUrlPath, uc.dwUrlPathLength) +
                              std::wstring(uc.lpszExtraInfo ? uc.lpszExtraInfo : L"", uc.dwExtraInfoLength);
  auto fail = [&] {
    result_ = static_cast<int>(::GetLastError());
    return finalError();
  };
  s_->connect = ::WinHttpConnect(pool_->session, host.c_str(), uc.nPort, 0);
  if (!s_->connect) return fail();
  s_->request = ::WinHttpOpenRequest(
      s_->connect, base::win32::Widen(req.method).c_str(), target.empty() ? L"/" : target.c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (!s_->request) return fail();
  const int connect = static_cast<int>(opt.connectTimeout.count());
  const int stall = static_cast<int>(opt.stallTimeout.count());
  ::WinHttpSetTimeouts(s_->request, connect, connect, stall, stall);
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(s_->request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);

  std::wstring headers;
  for (const auto& [k, v] : req.headers) headers += base::win32::Widen(k + ": " + v) + L"\r\n";
  if (!opt.userAgent.empty()) headers += base::win32::Widen("User-Agent: " + opt.userAgent) + L"\r\n";

  // Cancellation ends the exchange as Close does.
  stopWake_ = base::AfterFunc(ctx_, [s = s_] { s->End(); });
  HINTERNET r = s_->Begin();
  if (!r) return finalError();
  struct Leave {
    Session* s;
    ~Leave() { s->Done(); }
  } leave{s_.get()};

  body_ = req.body;
  const int64_t size = body_ ? body_->Size() : 0;
  if (!::WinHttpSendRequest(r, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, static_cast<DWORD>(size),
                            0)) {
    return fail();
  }
  if (body_) {
    std::vector<uint8_t> chunk(kChunk);
    while (bodyPos_ < size) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, size - bodyPos_));
      base::IOResult got = body_->ReadAt(base::Bytes(chunk.data(), want), bodyPos_);
      if (got.n < want) {
        bodyErr_ = base::Errorf("%s: request body: %w", what_, got.err ? got.err : base::ErrUnexpectedEOF);
        return bodyErr_;
      }
      DWORD sent = 0;
      if (!::WinHttpWriteData(r, chunk.data(), static_cast<DWORD>(want), &sent)) return fail();
      bodyPos_ += sent;
    }
  }
  if (!::WinHttpReceiveResponse(r, nullptr)) return fail();

  DWORD status = 0, len = sizeof status;
  if (!::WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &len, WINHTTP_NO_HEADER_INDEX)) {
    return fail();
  }
  resp_.status = static_cast<int>(status);
  len = 0;
  ::WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &len,
                        WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(len / sizeof(wchar_t) + 1, L'\0');
  if (::WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &len,
                            WINHTTP_NO_HEADER_INDEX)) {
    raw.resize(len / sizeof(wchar_t));
    const std::string text = base::win32::Narrow(raw);
    size_t i = text.find("\r\n");  // past the status line
    while (i != std::string::npos && i + 2 < text.size()) {
      const size_t j = text.find("\r\n", i + 2);
      const std::string_view line =
          std::string_view(text).substr(i + 2, (j == std::string::npos ? text.size() : j) - i - 2);
      if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        resp_.headers.emplace(lowerASCII(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      }
      i = j;
    }
  }
  headDone_ = true;
  return Error();
}

base::IOResult HttpStream::Read(base::Bytes p) {
  base::MutexLock lk(io_);
  if (closed_.load() || !s_) return {0, ErrBodyClosed};
  if (p.empty()) return {0, Error()};
  if (done_) return {0, base::ErrEOF};
  HINTERNET r = s_->Begin();
  if (!r) return {0, finalError()};
  DWORD got = 0;
  const BOOL ok = ::WinHttpReadData(r, p.data(), static_cast<DWORD>(std::min<size_t>(p.size(), 1u << 30)), &got);
  if (!ok) result_ = static_cast<int>(::GetLastError());
  s_->Done();
  if (!ok) return {0, finalError()};
  if (got == 0) {
    done_ = true;
    return {0, base::ErrEOF};
  }
  return {got, Error()};
}

Error HttpStream::Close() {
  if (closed_.exchange(true)) return Error();
  // Ends a Read in progress on another thread before taking io_ from it.
  // s_ changes only here, after this, so another thread's Read (which
  // holds io_) leaves it as it is while it is read.
  if (Session* s = s_.get()) s->End();
  base::MutexLock lk(io_);
  if (stopWake_) (void)stopWake_();
  stopWake_ = nullptr;
  s_.reset();
  body_.reset();
  return Error();
}

HttpClient::HttpClient(HttpOptions opt) : opt_(std::move(opt)), pool_(std::make_shared<HttpStream::Pool>()) {
  pool_->session = ::WinHttpOpen(base::win32::Widen(opt_.userAgent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
}

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpStream>> HttpClient::Open(const Context& ctx, const HttpRequest& req) {
  if (Error err = ctx.Err()) return err;
  if (!pool_->session) {
    return Error::Typed(base::Format("%s: %s", req.what, winhttpText(::GetLastError())), TransportError{-1});
  }
  std::unique_ptr<HttpStream> st(new HttpStream(pool_, std::make_shared<HttpStream::Session>(), ctx, req.what));
  if (Error err = st->start(req, opt_)) return err;
  return st;
}

}  // namespace tarnwell::objstore
