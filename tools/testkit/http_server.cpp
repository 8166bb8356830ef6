#include "testkit/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <thread>

#include "base/thread_annotations.h"

namespace testkit::http {

struct Server::State {
  int listenFd = -1;
  uint16_t port = 0;
  Handler handler;

  mutable base::Mutex mu;
  std::condition_variable cv;
  bool stopping GUARDED_BY(mu) = false;

  int dropCount GUARDED_BY(mu) = 0;
  int64_t dropAfter GUARDED_BY(mu) = 0;
  std::chrono::microseconds paceDelay GUARDED_BY(mu){0};
  size_t paceChunk GUARDED_BY(mu) = 64 * 1024;
  bool stall GUARDED_BY(mu) = false;
  int64_t stallAfter GUARDED_BY(mu) = 0;
  uint64_t stallEpoch GUARDED_BY(mu) = 0;
  int stalled GUARDED_BY(mu) = 0;
  std::chrono::microseconds requestDelay GUARDED_BY(mu){0};

  std::vector<Logged> log GUARDED_BY(mu);
  std::function<void(const Logged&)> observer GUARDED_BY(mu);
  std::atomic<int> accepted{0};
  std::atomic<int64_t> answered{0};
  std::atomic<int> inFlight{0};
  std::atomic<int> peakInFlight{0};

  struct Slot {
    int fd;
    std::thread th;
    std::atomic<bool> done{false};
  };
  base::Mutex connMu;
  std::list<Slot> conns GUARDED_BY(connMu);
  std::thread acceptor;

  void AcceptLoop();
  void Serve(Slot& slot);
  // False when the connection is to be closed.
  bool Exchange(Conn& c, const Request& req);
  bool SendMedia(Conn& c, const Response& r);
};

// Sends a download's body under the download faults in force when it
// started: a cut after N bytes, a pause after every chunk, a stall.
bool Server::State::SendMedia(Conn& c, const Response& r) {
  int64_t dropAt = -1, stallAt = -1;
  uint64_t epoch = 0;
  std::chrono::microseconds pace{0};
  size_t chunk = 1 << 20;
  {
    base::MutexLock lk(mu);
    if (dropCount > 0) {
      --dropCount;
      dropAt = dropAfter;
    }
    if (stall) {
      stallAt = stallAfter;
      epoch = stallEpoch;
    }
    if (paceDelay.count() > 0) {
      pace = paceDelay;
      chunk = paceChunk;
    }
  }
  const char* data = r.media->data() + r.begin;
  const int64_t total = static_cast<int64_t>(r.length);
  for (int64_t sent = 0;;) {
    // A stall holds back bytes still to come: a download that ends at the
    // stall point is whole.
    if (sent == stallAt && sent < total) {
      base::MutexLock lk(mu);
      ++stalled;
      cv.notify_all();
      lk.Wait(cv, [&]() REQUIRES(mu) { return stopping || stallEpoch != epoch; });
      --stalled;
      if (stopping) return false;
    }
    if (sent == dropAt) return false;
    if (sent == total) return true;
    int64_t n = std::min<int64_t>(total - sent, static_cast<int64_t>(chunk));
    if (stallAt > sent) n = std::min(n, stallAt - sent);
    if (dropAt > sent) n = std::min(n, dropAt - sent);
    if (!c.SendAll(data + sent, static_cast<size_t>(n))) return false;
    sent += n;
    if (pace.count() > 0 && sent < total) {
      base::MutexLock lk(mu);
      if (lk.WaitFor(cv, pace, [&]() REQUIRES(mu) { return stopping; })) return false;
    }
  }
}

bool Server::State::Exchange(Conn& c, const Request& req) {
  {
    base::MutexLock lk(mu);
    const auto delay = requestDelay;
    if (delay.count() > 0 && lk.WaitFor(cv, delay, [&]() REQUIRES(mu) { return stopping; })) return false;
  }
  Handled h = handler(req);
  Logged entry{req.method, req.target, h.op, h.resp.status};
  std::function<void(const Logged&)> observe;
  {
    base::MutexLock lk(mu);
    if (log.size() < 100000) log.push_back(entry);
    observe = observer;
  }
  if (observe) observe(entry);
  const bool close = req.WantsClose();
  ++answered;  // before the answer, so a client that has it sees it counted
  if (!c.SendHead(h.resp, close)) return false;
  if (h.resp.media && !h.headOnly && !SendMedia(c, h.resp)) return false;
  return !close;
}

void Server::State::Serve(Slot& slot) {
  Conn c(slot.fd);
  for (;;) {
    Request req;
    if (!c.ReadHead(req) || !c.ReadBody(req)) break;
    const int now = ++inFlight;
    for (int peak = peakInFlight.load(); now > peak && !peakInFlight.compare_exchange_weak(peak, now);) {
    }
    const bool more = Exchange(c, req);
    --inFlight;
    if (!more) break;
  }
  ::shutdown(slot.fd, SHUT_RDWR);
  slot.done = true;
}

void Server::State::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    {
      base::MutexLock lk(mu);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
    }
    if (fd < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted;
    base::MutexLock lk(connMu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done) {
        it->th.join();
        ::close(it->fd);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    Slot& slot = conns.emplace_back();
    slot.fd = fd;
    slot.th = std::thread([this, &slot] { Serve(slot); });
  }
}

base::Result<std::unique_ptr<Server>> Server::Start(Handler handler) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::SysError("socket", "", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    base::Error err = base::SysError("listen", "127.0.0.1", errno);
    ::close(fd);
    return err;
  }
  std::unique_ptr<Server> s(new Server());
  s->state_ = std::make_shared<State>();
  State* st = s->state_.get();
  st->listenFd = fd;
  st->port = ntohs(addr.sin_port);
  st->handler = std::move(handler);
  st->acceptor = std::thread([st] { st->AcceptLoop(); });
  return s;
}

Server::~Server() {
  State& st = *state_;
  {
    base::MutexLock lk(st.mu);
    st.stopping = true;
  }
  st.cv.notify_all();
  ::shutdown(st.listenFd, SHUT_RDWR);
  st.acceptor.join();
  ::close(st.listenFd);
  base::MutexLock lk(st.connMu);
  for (auto& slot : st.conns) ::shutdown(slot.fd, SHUT_RDWR);
  for (auto& slot : st.conns) {
    slot.th.join();
    ::close(slot.fd);
  }
  st.conns.clear();
}

uint16_t Server::port() const { return state_->port; }

void Server::DropDownloadsAfter(int64_t bytes, int count) {
  base::MutexLock lk(state_->mu);
  state_->dropAfter = bytes;
  state_->dropCount = count;
}

void Server::PaceDownloads(std::chrono::microseconds delay, size_t chunk) {
  base::MutexLock lk(state_->mu);
  state_->paceDelay = delay;
  state_->paceChunk = std::max<size_t>(chunk, 1);
}

void Server::StallDownloadsAfter(int64_t bytes) {
  base::MutexLock lk(state_->mu);
  state_->stall = true;
  state_->stallAfter = bytes;
}

void Server::ReleaseStalls() {
  {
    base::MutexLock lk(state_->mu);
    state_->stall = false;
    ++state_->stallEpoch;
  }
  state_->cv.notify_all();
}

int Server::StalledDownloads() const {
  base::MutexLock lk(state_->mu);
  return state_->stalled;
}

void Server::ClearDownloadFaults() {
  {
    base::MutexLock lk(state_->mu);
    state_->dropCount = 0;
    state_->paceDelay = std::chrono::microseconds(0);
  }
  ReleaseStalls();
}

void Server::SetRequestDelay(std::chrono::microseconds delay) {
  base::MutexLock lk(state_->mu);
  state_->requestDelay = delay;
}

std::vector<Server::Logged> Server::Requests() const {
  base::MutexLock lk(state_->mu);
  return state_->log;
}

void Server::ClearRequests() {
  base::MutexLock lk(state_->mu);
  state_->log.clear();
}

void Server::OnRequest(std::function<void(const Logged&)> fn) {
  base::MutexLock lk(state_->mu);
  state_->observer = std::move(fn);
}

int Server::ConnectionsAccepted() const { return state_->accepted; }
int64_t Server::RequestsAnswered() const { return state_->answered; }
int Server::PeakRequestsInFlight() const { return state_->peakInFlight; }

void Server::ResetCounts() {
  base::MutexLock lk(state_->mu);
  state_->log.clear();
  state_->accepted = 0;
  state_->answered = 0;
  state_->peakInFlight = state_->inFlight.load();
}

}  // namespace testkit::http
