#include "base/context.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace {

using Clock = Context::Clock;
// A deadline's entry with the context thread: when, then a tie-breaker.
using TimerKey = std::pair<Clock::time_point, uint64_t>;

}  // namespace

// Ownership runs from parent to child only: a parent keeps its children (and
// through them their after-functions) alive until it ends or they end, as
// long as anything can still end it; a child sees its parent through a weak
// pointer, so no cycle forms.
//
// An after-function stays in `callbacks` until the context thread takes it
// out to run it, so stop() can tell "not yet run" (remove it) from "running"
// (wait for it) under the one lock.
struct Context::State : std::enable_shared_from_this<Context::State> {
  mutable Mutex mu;
  // Signalled when the context ends and when an after-function returns.
  mutable std::condition_variable cv;
  Error err GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t running GUARDED_BY(mu) = 0;  // the after-function being run, 0 when none
  std::map<uint64_t, std::shared_ptr<State>> children GUARDED_BY(mu);
  std::optional<TimerKey> timer GUARDED_BY(mu);
  std::weak_ptr<State> parent;  // set before the state is shared, then fixed
  uint64_t id_in_parent = 0;    // likewise

  void Cancel(const Error& why);
  // Runs after-function `id` unless stop() removed it first.
  void RunCallback(uint64_t id);
};

namespace {

// The process's one context thread: it runs every after-function and ends
// contexts at their deadlines, so neither costs a thread of its own and
// neither runs on the thread that cancels (which may hold locks of its own).
// It is joined when the process exits; after-functions still queued then run
// first.
class ContextThread {
 public:
  // Null once the process has begun to exit (the thread is gone).
  static ContextThread* Get();
  static bool OnIt();

  void Post(std::shared_ptr<Context::State> s, const std::vector<uint64_t>& ids) EXCLUDES(mu_);
  TimerKey AddTimer(Clock::time_point at, std::shared_ptr<Context::State> s) EXCLUDES(mu_);
  void RemoveTimer(const TimerKey& key) EXCLUDES(mu_);

  ContextThread() : thread_([this] { Loop(); }) {}
  ~ContextThread();

 private:
  void Loop() EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::shared_ptr<Context::State>, uint64_t>> queue_ GUARDED_BY(mu_);
  std::map<TimerKey, std::shared_ptr<Context::State>> timers_ GUARDED_BY(mu_);
  uint64_t next_timer_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // last: starts once the rest is built
};

// Set when the context thread's object is destroyed at exit; plain data, so
// it can still be read after that.
std::atomic<bool> gContextThreadGone{false};
thread_local bool tOnContextThread = false;

ContextThread* ContextThread::Get() {
  if (gContextThreadGone.load(std::memory_order_acquire)) return nullptr;
  static ContextThread t;
  return &t;
}

bool ContextThread::OnIt() { return tOnContextThread; }

ContextThread::~ContextThread() {
  {
    MutexLock lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  gContextThreadGone.store(true, std::memory_order_release);
}

void ContextThread::Post(std::shared_ptr<Context::State> s, const std::vector<uint64_t>& ids) {
  {
    MutexLock lk(mu_);
    for (uint64_t id : ids) queue_.emplace_back(s, id);
  }
  cv_.notify_all();
}

TimerKey ContextThread::AddTimer(Clock::time_point at, std::shared_ptr<Context::State> s) {
  TimerKey key;
  bool first;
  {
    MutexLock lk(mu_);
    key = {at, ++next_timer_};
    timers_.emplace(key, std::move(s));
    first = timers_.begin()->first == key;
  }
  if (first) cv_.notify_all();  // the thread sleeps until the earliest deadline
  return key;
}

void ContextThread::RemoveTimer(const TimerKey& key) {
  std::shared_ptr<Context::State> s;  // dropped after the lock
  MutexLock lk(mu_);
  auto it = timers_.find(key);
  if (it == timers_.end()) return;
  s = std::move(it->second);
  timers_.erase(it);
}

void ContextThread::Loop() {
#if !defined(_WIN32)
  // Signals are for the thread that waits for them, never this one.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
#endif
  tOnContextThread = true;
  MutexLock lk(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto [s, id] = std::move(queue_.front());
      queue_.pop_front();
      lk.Unlock();
      s->RunCallback(id);
      s.reset();  // may be the last reference: released without the lock
      lk.Lock();
      continue;
    }
    if (stopping_) return;
    if (timers_.empty()) {
      lk.Wait(cv_);
      continue;
    }
    const Clock::time_point at = timers_.begin()->first.first;
    if (Clock::now() < at) {
      (void)lk.WaitUntil(cv_, at);
      continue;
    }
    std::shared_ptr<Context::State> s = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    lk.Unlock();
    s->Cancel(ErrDeadlineExceeded);
    s.reset();
    lk.Lock();
  }
}

}  // namespace

void Context::State::Cancel(const Error& why) {
  auto self = shared_from_this();  // the parent's reference goes below
  std::vector<uint64_t> ids;
  std::map<uint64_t, std::shared_ptr<State>> kids;
  std::optional<TimerKey> t;
  {
    MutexLock lk(mu);
    if (err) return;
    err = why;
    for (const auto& [id, fn] : callbacks) ids.push_back(id);
    kids.swap(children);
    t.swap(timer);
  }
  cv.notify_all();
  ContextThread* ct = ContextThread::Get();
  if (t && ct) ct->RemoveTimer(*t);
  for (auto& [id, c] : kids) c->Cancel(why);
  if (!ids.empty()) {
    if (ct) {
      ct->Post(self, ids);
    } else {
      for (uint64_t id : ids) RunCallback(id);  // the process is exiting
    }
  }
  if (auto p = parent.lock()) {
    std::shared_ptr<State> mine;  // released after the parent's lock
    MutexLock lk(p->mu);
    auto it = p->children.find(id_in_parent);
    if (it != p->children.end()) {
      mine = std::move(it->second);
      p->children.erase(it);
    }
  }
}

void Context::State::RunCallback(uint64_t id) {
  std::function<void()> fn;
  {
    MutexLock lk(mu);
    auto it = callbacks.find(id);
    if (it == callbacks.end()) return;  // stopped first
    fn = std::move(it->second);
    callbacks.erase(it);
    running = id;
  }
  fn();
  fn = nullptr;  // it may own contexts: destroyed without the lock
  {
    MutexLock lk(mu);
    running = 0;
  }
  cv.notify_all();
}

Context Context::Background() { return Context(nullptr); }

Error Context::Err() const {
  if (!s_) return Error();
  MutexLock lk(s_->mu);
  return s_->err;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!s_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  MutexLock lk(s_->mu);
  while (!s_->err) {
    if (!lk.WaitUntil(s_->cv, until)) break;
  }
  return !s_->err.ok();
}

void Context::Wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  MutexLock lk(s_->mu);
  while (!s_->err) lk.Wait(s_->cv);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  MutexLock lk(s_->mu);
  return s_->deadline;
}

namespace {

std::shared_ptr<Context::State> NewChild(const Context& parent) {
  auto child = std::make_shared<Context::State>();
  const auto& p = parent.state();
  if (!p) return child;
  Error perr;
  std::optional<Clock::time_point> deadline;
  {
    MutexLock lk(p->mu);
    deadline = p->deadline;
    perr = p->err;
    if (!perr) {
      child->parent = p;
      child->id_in_parent = p->next_id++;
      p->children[child->id_in_parent] = child;
    }
  }
  {
    MutexLock lk(child->mu);
    child->deadline = deadline;
  }
  if (perr) child->Cancel(perr);
  return child;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent);
  return {Context(s), [s] { s->Cancel(ErrCanceled); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = NewChild(parent);
  {
    MutexLock lk(s->mu);
    if (s->deadline && *s->deadline <= deadline) {
      // The parent ends first; its deadline governs.
      return {Context(s), [s] { s->Cancel(ErrCanceled); }};
    }
    s->deadline = deadline;
  }
  ContextThread* ct = ContextThread::Get();
  if (Context::Clock::now() >= deadline) {
    s->Cancel(ErrDeadlineExceeded);
  } else if (ct) {  // (without it the process is exiting: no deadline fires any more)
    // The timer may fire, or the context end otherwise, before the key is
    // stored: whichever comes second removes the entry.
    const TimerKey key = ct->AddTimer(deadline, s);
    bool ended;
    {
      MutexLock lk(s->mu);
      ended = !s->err.ok();
      if (!ended) s->timer = key;
    }
    if (ended) ct->RemoveTimer(key);
  }
  return {Context(s), [s] { s->Cancel(ErrCanceled); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(timeout));
}

StopFunc AfterFunc(const Context& ctx, std::function<void()> fn) {
  const auto& s = ctx.state();
  if (!s) return [] { return true; };
  uint64_t id;
  bool ended;
  {
    MutexLock lk(s->mu);
    id = s->next_id++;
    s->callbacks[id] = std::move(fn);
    ended = !s->err.ok();
  }
  if (ended) {
    if (ContextThread* ct = ContextThread::Get()) {
      ct->Post(s, {id});
    } else {
      s->RunCallback(id);
    }
  }
  std::weak_ptr<Context::State> w = s;
  return [w, id] {
    auto st = w.lock();
    if (!st) return false;     // nothing can be running: running holds the state
    std::function<void()> fn;  // destroyed after the lock: it may own contexts
    MutexLock lk(st->mu);
    auto it = st->callbacks.find(id);
    if (it != st->callbacks.end()) {
      fn = std::move(it->second);
      st->callbacks.erase(it);
      return true;
    }
    // Started: wait until it has returned, unless this is the context
    // thread, which runs one function at a time (this one, or a function
    // that is stopping another one not yet started).
    if (!ContextThread::OnIt()) {
      while (st->running == id) lk.Wait(st->cv);
    }
    return false;
  };
}

}  // namespace base
