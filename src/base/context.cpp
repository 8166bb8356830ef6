#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// Ownership runs from parent to child only: a parent keeps its children (and
// through them their after-functions) alive until it ends or they end, as
// long as anything can still end it; a child sees its parent through a weak
// pointer, so no cycle forms.
struct Context::State : std::enable_shared_from_this<Context::State> {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::map<uint64_t, std::shared_ptr<State>> children;
  std::weak_ptr<State> parent;  // set before the state is shared, then fixed
  uint64_t id_in_parent = 0;

  void Cancel(const Error& why) {
    auto self = shared_from_this();  // the parent's reference goes below
    std::map<uint64_t, std::function<void()>> cbs;
    std::map<uint64_t, std::shared_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = why;
      cbs.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& [id, c] : kids) c->Cancel(why);
    for (auto& [id, fn] : cbs) std::thread(std::move(fn)).detach();
    if (auto p = parent.lock()) {
      std::shared_ptr<State> mine;  // released after the parent's lock
      std::lock_guard lk(p->mu);
      auto it = p->children.find(id_in_parent);
      if (it != p->children.end()) {
        mine = std::move(it->second);
        p->children.erase(it);
      }
    }
  }
};

Context Context::Background() { return Context(nullptr); }

Error Context::Err() const {
  if (!s_) return Error();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!s_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return !s_->err.ok(); });
}

void Context::Wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return !s_->err.ok(); });
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

namespace {

std::shared_ptr<Context::State> NewChild(const Context& parent) {
  auto child = std::make_shared<Context::State>();
  const auto& p = parent.state();
  if (!p) return child;
  Error perr;
  {
    std::lock_guard lk(p->mu);
    child->deadline = p->deadline;
    perr = p->err;
    if (!perr) {
      child->parent = p;
      child->id_in_parent = p->next_id++;
      p->children[child->id_in_parent] = child;
    }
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
    std::lock_guard lk(s->mu);
    if (s->deadline && *s->deadline <= deadline) {
      // The parent ends first; its deadline governs.
      return {Context(s), [s] { s->Cancel(ErrCanceled); }};
    }
    s->deadline = deadline;
  }
  if (Context::Clock::now() >= deadline) {
    s->Cancel(ErrDeadlineExceeded);
  } else {
    std::thread([s, deadline] {
      std::unique_lock lk(s->mu);
      bool ended = s->cv.wait_until(lk, deadline, [&] { return !s->err.ok(); });
      lk.unlock();
      if (!ended) s->Cancel(ErrDeadlineExceeded);
    }).detach();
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
  {
    std::lock_guard lk(s->mu);
    if (s->err) {
      std::thread(std::move(fn)).detach();
      return [] { return false; };
    }
    id = s->next_id++;
    s->callbacks[id] = std::move(fn);
  }
  std::weak_ptr<Context::State> w = s;
  return [w, id] {
    auto st = w.lock();
    if (!st) return false;
    std::function<void()> fn;  // destroyed after the lock: it may own contexts
    std::lock_guard lk(st->mu);
    auto it = st->callbacks.find(id);
    if (it == st->callbacks.end()) return false;
    fn = std::move(it->second);
    st->callbacks.erase(it);
    return true;
  };
}

}  // namespace base
