// The HTTP transport on Windows: WinHTTP in asynchronous mode, one session
// per client (WinHTTP keeps and reuses its connections), one request handle
// per exchange. Each call is issued and then waited for together with the
// exchange's end: Close and cancellation signal that and close the handles,
// so a wait returns at once whatever WinHTTP still does. What a call in
// flight writes to (the read buffer, the body chunk) belongs to the
// exchange's Session, which WinHTTP's closing callback releases last.
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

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

// One exchange: its handles, the wake-ups of its waits and the buffers its
// calls in flight use. Kept alive by `self` until WinHTTP closes the request
// handle (the last callback), so no callback ever finds it gone.
struct HttpStream::Session {
  std::shared_ptr<Pool> pool;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  HANDLE done = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);  // a call completed
  HANDLE ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);  // Close or cancellation
  std::atomic<bool> closing{false};
  std::atomic<DWORD> error{0}, bytes{0};  // of the call that completed
  std::vector<uint8_t> buf = std::vector<uint8_t>(kChunk);
  size_t off = 0, len = 0;  // unread bytes of buf
  base::Mutex selfMu;
  std::shared_ptr<Session> self GUARDED_BY(selfMu);
  // Orders the issuing of a call against End's closing of the handles, so
  // no call is ever made on a closed handle.
  std::mutex issueMu;

  ~Session() {
    ::CloseHandle(done);
    ::CloseHandle(ended);
  }

  // Ends the exchange: a wait returns at once; the handles close.
  void End() {
    std::lock_guard lk(issueMu);
    if (closing.exchange(true)) return;
    ::SetEvent(ended);
    if (request) ::WinHttpCloseHandle(request);
    if (connect) ::WinHttpCloseHandle(connect);
  }

  // Issues one call (fn returns its BOOL) unless the exchange has ended,
  // then waits for its completion: 0, or the failure's code.
  template <typename Fn>
  DWORD Call(Fn fn) {
    {
      std::lock_guard lk(issueMu);
      if (closing.load()) return ERROR_WINHTTP_OPERATION_CANCELLED;
      if (!fn()) return ::GetLastError();
    }
    return Wait();
  }

  DWORD Wait() {
    HANDLE hs[2] = {done, ended};
    const DWORD w = ::WaitForMultipleObjects(2, hs, FALSE, INFINITE);
    return w == WAIT_OBJECT_0 ? error.load() : static_cast<DWORD>(ERROR_WINHTTP_OPERATION_CANCELLED);
  }

  static void CALLBACK OnStatus(HINTERNET h, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD infoLen) {
    auto* s = reinterpret_cast<Session*>(ctx);
    if (s == nullptr || h != s->request) return;
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: s->Complete(0, 0); break;
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE: s->Complete(0, info ? *static_cast<DWORD*>(info) : 0); break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: s->Complete(0, infoLen); break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: s->Complete(0, info ? *static_cast<DWORD*>(info) : 0); break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        s->Complete(info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
        break;
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
        std::shared_ptr<Session> last;
        {
          base::MutexLock lk(s->selfMu);
          last = std::move(s->self);
        }
        break;
      }
      default: break;
    }
  }

 private:
  void Complete(DWORD err, DWORD n) {
    error.store(err);
    bytes.store(n);
    ::SetEvent(done);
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
  auto fail = [&](DWORD code = ::GetLastError()) {
    result_ = static_cast<int>(code);
    return finalError();
  };
  s_->pool = pool_;
  s_->connect = ::WinHttpConnect(pool_->session, host.c_str(), uc.nPort, 0);
  if (!s_->connect) return fail();
  s_->request = ::WinHttpOpenRequest(
      s_->connect, base::win32::Widen(req.method).c_str(), target.empty() ? L"/" : target.c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (!s_->request) return fail();
  {
    // From here WinHTTP calls back into the session until the handle closes.
    base::MutexLock sl(s_->selfMu);
    s_->self = s_;
  }
  DWORD_PTR cbctx = reinterpret_cast<DWORD_PTR>(s_.get());
  ::WinHttpSetOption(s_->request, WINHTTP_OPTION_CONTEXT_VALUE, &cbctx, sizeof cbctx);
  if (::WinHttpSetStatusCallback(s_->request, &Session::OnStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return fail();
  }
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
  HINTERNET r = s_->request;
  if (s_->closing.load()) return finalError();

  body_ = req.body;
  const int64_t size = body_ ? body_->Size() : 0;
  if (DWORD e = s_->Call([&] {
        return ::WinHttpSendRequest(r, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                    static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0,
                                    static_cast<DWORD>(size), cbctx);
      })) {
    return fail(e);
  }
  if (body_) {
    std::vector<uint8_t>& chunk = s_->buf;
    while (bodyPos_ < size) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, size - bodyPos_));
      base::IOResult got = body_->ReadAt(base::Bytes(chunk.data(), want), bodyPos_);
      if (got.n < want) {
        bodyErr_ = base::Errorf("%s: request body: %w", what_, got.err ? got.err : base::ErrUnexpectedEOF);
        return bodyErr_;
      }
      if (DWORD e = s_->Call([&] { return ::WinHttpWriteData(r, chunk.data(), static_cast<DWORD>(want), nullptr); })) {
        return fail(e);
      }
      bodyPos_ += s_->bytes.load();
    }
  }
  if (DWORD e = s_->Call([&] { return ::WinHttpReceiveResponse(r, nullptr); })) return fail(e);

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
  Session& s = *s_;
  if (s.off == s.len) {
    if (done_) return {0, base::ErrEOF};
    // What has arrived, then that much: a read for more than has arrived
    // is not what WinHTTP's asynchronous reads are made for.
    DWORD e = s.Call([&] { return ::WinHttpQueryDataAvailable(s.request, nullptr); });
    const DWORD avail = std::min<DWORD>(s.bytes.load(), static_cast<DWORD>(s.buf.size()));
    if (!e && avail > 0) {
      e = s.Call([&] { return ::WinHttpReadData(s.request, s.buf.data(), avail, nullptr); });
    }
    if (e) {
      result_ = static_cast<int>(e);
      return {0, finalError()};
    }
    s.off = 0;
    s.len = avail > 0 ? s.bytes.load() : 0;
    if (s.len == 0) {
      done_ = true;
      return {0, base::ErrEOF};
    }
  }
  const size_t n = std::min(p.size(), s.len - s.off);
  std::memcpy(p.data(), s.buf.data() + s.off, n);
  s.off += n;
  return {n, Error()};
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
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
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
