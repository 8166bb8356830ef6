#include "cmd/tarnwell/metrics_server.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/flags.h"
#include "base/format.h"
#include "base/thread_annotations.h"

namespace tarnwell::cmd {

namespace {

using base::Errorf;

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
// Worker threads for connections: enough for a scraper or two and a person
// with curl. Requests carry no body, so a small payload limit keeps a client
// that sends one from growing the process.
constexpr size_t kWorkers = 2;
constexpr size_t kMaxPayload = 4096;
// How long stopping waits for connections in progress: twice the library's
// read timeout, so that a scrape being answered finishes.
constexpr std::chrono::seconds kStopWait{10};

base::Error badAddress(const std::string& s, const char* why) { return Errorf("invalid -metrics-addr %q: %s", s, why); }

// The numeric form of `host` as a listening socket would bind it: the first
// address the resolver gives for a passive TCP socket.
base::Result<std::string> resolveNumeric(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return Errorf("-metrics-addr: resolve %q: %s", host, ::gai_strerror(rc));
  }
  char buf[NI_MAXHOST];
  int rc = ::getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(res);
  if (rc != 0) return Errorf("-metrics-addr: resolve %q: %s", host, ::gai_strerror(rc));
  return std::string(buf);
}

// errno as the failed bind or listen left it; the library reports only that
// it failed.
base::Error listenError(const MetricsAddress& addr, int code) {
  if (code == 0) return Errorf("-metrics-addr: cannot listen on %s", addr.String());
  return Errorf("-metrics-addr: %w", base::SysError("listen", addr.String(), code));
}

// SO_REUSEADDR only. The library's default also sets SO_REUSEPORT, with which
// a second process could bind a port in use and silently share it.
void listenSocketOptions(int sock) {
  int yes = 1;
  (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

std::string MetricsAddress::String() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

base::Result<MetricsAddress> ParseMetricsAddress(const std::string& s) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return badAddress(s, "want HOST:PORT");
  MetricsAddress a;
  a.host = s.substr(0, colon);
  if (a.host.starts_with('[')) {
    if (a.host.size() < 3 || !a.host.ends_with(']')) return badAddress(s, "unbalanced brackets");
    a.host = a.host.substr(1, a.host.size() - 2);
  } else if (a.host.find(':') != std::string::npos) {
    return badAddress(s, "an IPv6 address goes in brackets, as in [::1]:9090");
  }
  std::string_view port = std::string_view(s).substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() || a.port < 0 ||
      a.port > 65535) {
    return badAddress(s, "the port must be a number from 0 to 65535");
  }
  if (a.host.empty() || a.host == "localhost") a.host = "127.0.0.1";
  return a;
}

struct MetricsServer::Impl {
  httplib::Server server;
  MetricsAddress bound;
  base::Logger logger;

  // The serving thread's progress, for the start-up handshake.
  enum class State { kStarting, kServing, kEnded };
  base::Mutex mu;
  std::condition_variable cv;
  State state GUARDED_BY(mu) = State::kStarting;

  std::jthread thread;

  void setState(State s) {
    base::MutexLock lk(mu);
    state = s;
    cv.notify_all();
  }
};

base::Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(const MetricsAddress& addr,
                                                                  const internal::Registry& registry,
                                                                  const base::Logger& logger) {
  auto impl = std::make_unique<Impl>();
  impl->logger = logger;
  auto host = resolveNumeric(addr.host);
  if (!host) return host.error();
  impl->bound = MetricsAddress{*host, addr.port};

  httplib::Server& svr = impl->server;
  svr.set_socket_options(listenSocketOptions);
  svr.set_payload_max_length(kMaxPayload);
  // Everything but GET (and HEAD) of /metrics is answered before any body is
  // read.
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/metrics" && (req.method == "GET" || req.method == "HEAD")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.Get("/metrics", [&registry](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry.ExpositionText(), kContentType);
  });
  // The library calls this once it is accepting, from the serving thread.
  Impl* p = impl.get();
  svr.new_task_queue = [p] {
    p->setState(Impl::State::kServing);
    return new httplib::ThreadPool(kWorkers);
  };

  errno = 0;
  if (addr.port == 0) {
    int port = svr.bind_to_any_port(impl->bound.host);
    if (port < 0) return listenError(impl->bound, errno);
    impl->bound.port = port;
  } else if (!svr.bind_to_port(impl->bound.host, addr.port)) {
    return listenError(impl->bound, errno);
  }

  impl->thread = std::jthread([p] {
    if (!p->server.listen_after_bind()) p->logger.Warn("metrics server stopped", {{"addr", p->bound.String()}});
    p->setState(Impl::State::kEnded);
  });
  bool serving;
  {
    base::MutexLock lk(p->mu);
    lk.Wait(p->cv, [p]() NO_THREAD_SAFETY_ANALYSIS { return p->state != Impl::State::kStarting; });
    serving = p->state == Impl::State::kServing;
  }
  if (!serving) {
    impl->thread.join();
    return Errorf("-metrics-addr: serving on %s ended at once", impl->bound.String());
  }
  logger.Info("serving metrics",
              {{"addr", impl->bound.String()}, {"url", "http://" + impl->bound.String() + "/metrics"}});
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsServer::~MetricsServer() {
  // Start returned only once the thread was serving or had ended, so stop()
  // reaches a running server or finds nothing to do.
  impl_->server.stop();
  // The serving thread ends once its workers have finished their
  // connections, and the library ends a connection only when the client
  // stops sending: one that trickles a request a byte at a time would hold
  // the command's exit for as long as it likes. Past a bound, the thread is
  // left to the process's exit, with everything it uses.
  bool ended;
  {
    base::MutexLock lk(impl_->mu);
    ended = lk.WaitFor(impl_->cv, kStopWait,
                       [this]() NO_THREAD_SAFETY_ANALYSIS { return impl_->state == Impl::State::kEnded; });
  }
  if (ended) {
    impl_->thread.join();
    return;
  }
  impl_->logger.Warn("metrics server: a connection is still open, not waiting for it",
                     {{"addr", impl_->bound.String()}, {"waited", base::FormatDuration(kStopWait)}});
  impl_->thread.detach();
  (void)impl_.release();
}

const MetricsAddress& MetricsServer::Address() const { return impl_->bound; }

}  // namespace tarnwell::cmd
