// The HTTP transport on libcurl (the multi interface, one easy handle per
// pooled session).
#include "objstore/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "objstore/url_escape.h"

namespace tarnwell::objstore {

namespace {

// A download keeps at most this much unread before it pauses the transfer.
constexpr size_t kHighWater = size_t{1} << 20;
// libcurl's receive buffer; larger pieces mean fewer callbacks on fast links.
constexpr long kReceiveBuffer = 256 * 1024;
// Idle sessions kept, each with its connection: as many as the most requests
// a run keeps in flight (512 fetches ahead plus 8 listings for each of the
// ten levels), so none is reopened.
constexpr size_t kMaxIdleSessions = 592;
// The longest a blocked transfer sleeps before it looks at its context again
// (cancellation and Close also wake it at once).
constexpr int kPollMillis = 1000;

std::once_flag gCurlInit;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// --- sessions -------------------------------------------------------------------

namespace {

// DNS answers and TLS sessions shared by every handle of one client.
struct Share {
  CURLSH* sh = nullptr;
  std::mutex mu[CURL_LOCK_DATA_LAST];

  Share() {
    sh = curl_share_init();
    if (sh == nullptr) return;
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (sh != nullptr) curl_share_cleanup(sh);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mu[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->mu[data].unlock(); }
};

}  // namespace

// One easy handle driven through its own multi handle. The multi handle owns
// the connection cache, so a session handed back to the pool keeps its
// connection open for the next request.
struct HttpStream::Session {
  std::shared_ptr<Share> share;  // outlives the handles that use it
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  ~Session() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

struct HttpStream::Pool {
  std::shared_ptr<Share> share = std::make_shared<Share>();
  base::Mutex mu;
  std::vector<std::shared_ptr<Session>> idle GUARDED_BY(mu);

  std::shared_ptr<Session> Acquire() {
    {
      base::MutexLock lk(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_shared<Session>();
    s->share = share;
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    if (s->multi == nullptr || s->easy == nullptr) return nullptr;
    return s;
  }

  void Release(std::shared_ptr<Session> s) {
    curl_easy_reset(s->easy);
    base::MutexLock lk(mu);
    if (idle.size() < kMaxIdleSessions) idle.push_back(std::move(s));
  }
};

// --- one exchange -----------------------------------------------------------------

HttpStream::HttpStream(std::shared_ptr<Pool> pool, std::shared_ptr<Session> s, const Context& ctx, std::string what)
    : pool_(std::move(pool)), s_(s), multi_(s->multi), ctx_(ctx), what_(std::move(what)) {}

HttpStream::~HttpStream() { (void)Close(); }

Error HttpStream::start(const HttpRequest& req, const HttpOptions& opt) {
  base::MutexLock lk(io_);
  CURL* e = s_->easy;
  if (s_->share->sh != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, s_->share->sh);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(opt.stallTimeout.count() / 1000)));
  if (!opt.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opt.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpStream::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpStream::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &HttpStream::onRead);
  curl_easy_setopt(e, CURLOPT_READDATA, this);
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &HttpStream::onSeek);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, this);

  body_ = req.body;
  const curl_off_t bodySize = body_ ? body_->Size() : 0;
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);  // the answer has no body to wait for
  } else if (req.method == "PUT") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, bodySize);
  } else {
    if (body_) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, bodySize);
    }
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // A body goes out at once: waiting for "100 Continue" costs a round trip
  // (or a second, with servers that never send it).
  std::vector<std::string> lines;
  for (const auto& [k, v] : req.headers) lines.push_back(v.empty() ? k + ";" : k + ": " + v);
  if (body_ || req.method == "PUT" || req.method == "POST") lines.push_back("Expect:");
  for (const std::string& l : lines) {
    curl_slist* n = curl_slist_append(headers_, l.c_str());
    if (n == nullptr) return base::Errorf("%s: out of memory", what_);
    headers_ = n;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

  if (curl_multi_add_handle(s_->multi, e) != CURLM_OK) return base::Errorf("%s: cannot start transfer", what_);
  attached_ = true;
  stopWake_ = base::AfterFunc(ctx_, [s = s_] { curl_multi_wakeup(s->multi); });
  while (!headDone_ && !done_) {
    if (Error err = pumpOnce()) return err;
  }
  if (!headDone_) return finalError();
  return Error();
}

// Drives the transfer one step; sleeps until the network, a cancellation or
// a Close has something for it when the step moved nothing.
Error HttpStream::pumpOnce() {
  if (closed_.load()) return ErrBodyClosed;
  if (Error err = ctx_.Err()) return err;
  const size_t before = buf_.size();
  const bool head = headDone_, paused = paused_;
  int running = 0;
  CURLMcode mc = curl_multi_perform(s_->multi, &running);
  if (mc != CURLM_OK) return base::Errorf("%s: %s", what_, curl_multi_strerror(mc));
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(s_->multi, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == s_->easy) {
      done_ = true;
      result_ = m->data.result;
    }
  }
  if (done_ || buf_.size() != before || headDone_ != head || paused_ != paused) return Error();
  curl_multi_poll(s_->multi, nullptr, 0, kPollMillis, nullptr);
  return Error();
}

Error HttpStream::finalError() const {
  if (result_ == CURLE_OK) return base::ErrEOF;
  if (closed_.load()) return ErrBodyClosed;
  if (bodyErr_) return bodyErr_;
  const char* msg = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(static_cast<CURLcode>(result_));
  return Error::Typed(base::Format("%s: %s", what_, msg), TransportError{result_});
}

base::IOResult HttpStream::Read(base::Bytes p) {
  base::MutexLock lk(io_);
  if (closed_.load() || !s_) return {0, ErrBodyClosed};
  for (;;) {
    if (off_ < buf_.size()) {
      const size_t n = std::min(p.size(), buf_.size() - off_);
      std::memcpy(p.data(), buf_.data() + off_, n);
      off_ += n;
      if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
      }
      return {n, Error()};
    }
    if (p.empty()) return {0, Error()};
    if (done_) return {0, finalError()};
    if (paused_) {
      paused_ = false;
      curl_easy_pause(s_->easy, CURLPAUSE_CONT);  // may deliver data right here
      continue;
    }
    if (Error err = pumpOnce()) return {0, err};
  }
}

Error HttpStream::Close() {
  if (closed_.exchange(true)) return Error();
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  base::MutexLock lk(io_);
  release();
  return Error();
}

void HttpStream::release() {
  if (stopWake_) {
    stopWake_();
    stopWake_ = nullptr;
  }
  if (s_ && attached_) curl_multi_remove_handle(s_->multi, s_->easy);
  attached_ = false;
  if (headers_ != nullptr) curl_slist_free_all(headers_);
  headers_ = nullptr;
  if (s_) pool_->Release(std::move(s_));
  s_.reset();
  std::vector<uint8_t>().swap(buf_);
  off_ = 0;
}

size_t HttpStream::onHeader(char* b, size_t size, size_t n, void* self) {
  auto* st = static_cast<HttpStream*>(self);
  const size_t len = size * n;
  std::string_view line = trim(std::string_view(b, len));
  if (line.starts_with("HTTP/")) {
    st->resp_ = HttpResponse{};
    st->headDone_ = false;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      int code = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
      }
      st->resp_.status = code;
    }
  } else if (line.empty()) {
    if (st->resp_.status >= 200) st->headDone_ = true;  // 1xx heads are followed by the real one
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    st->resp_.headers.emplace(lowerASCII(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

size_t HttpStream::onWrite(char* b, size_t size, size_t n, void* self) {
  auto* st = static_cast<HttpStream*>(self);
  const size_t len = size * n;
  if (st->closed_.load()) return 0;  // ends the transfer
  if (st->buf_.size() - st->off_ >= kHighWater) {
    st->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl offers the same bytes again after the pause
  }
  if (st->off_ > 0) {
    st->buf_.erase(st->buf_.begin(), st->buf_.begin() + static_cast<std::ptrdiff_t>(st->off_));
    st->off_ = 0;
  }
  st->buf_.insert(st->buf_.end(), b, b + len);
  return len;
}

size_t HttpStream::onRead(char* b, size_t size, size_t n, void* self) {
  auto* st = static_cast<HttpStream*>(self);
  if (st->closed_.load()) return CURL_READFUNC_ABORT;
  if (!st->body_) return 0;
  base::IOResult r = st->body_->ReadAt(base::Bytes(reinterpret_cast<uint8_t*>(b), size * n), st->bodyPos_);
  st->bodyPos_ += static_cast<int64_t>(r.n);
  if (r.err && r.err != base::ErrEOF) {
    st->bodyErr_ = r.err;
    return CURL_READFUNC_ABORT;
  }
  return r.n;
}

int HttpStream::onSeek(void* self, int64_t off, int origin) {
  auto* st = static_cast<HttpStream*>(self);
  if (origin != SEEK_SET || off < 0) return CURL_SEEKFUNC_CANTSEEK;
  st->bodyPos_ = off;
  return CURL_SEEKFUNC_OK;
}

// --- the client ---------------------------------------------------------------------

HttpClient::HttpClient(HttpOptions opt) : opt_(std::move(opt)) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  pool_ = std::make_shared<HttpStream::Pool>();
}

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpStream>> HttpClient::Open(const Context& ctx, const HttpRequest& req) {
  if (Error err = ctx.Err()) return err;
  auto s = pool_->Acquire();
  if (!s) return base::Errorf("%s: cannot create a transfer handle", req.what);
  std::unique_ptr<HttpStream> st(new HttpStream(pool_, std::move(s), ctx, req.what));
  if (Error err = st->start(req, opt_)) return err;  // the stream's destructor hands the session back
  return st;
}

}  // namespace tarnwell::objstore
