#include "core/async/park.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>

namespace kv::async::detail {

namespace asio = boost::asio;

// The parked coroutine waits on an Asio timer: it counts as outstanding work (so the
// io_context keeps running while something waits for another thread), takes part in
// per-operation cancellation, and is destroyed with the io_context. A wake cancels the
// timer on the timer's own executor.
struct ParkState {
  std::mutex mu;
  std::optional<int> outcome;
  std::optional<asio::steady_timer> timer;  // made on the waiter's executor when it parks
};

struct ParkAccess {
  static const std::shared_ptr<ParkState>& state(Parker& p) { return p.state_; }
};

Parker::Parker() : state_(std::make_shared<ParkState>()) {}
Parker::~Parker() = default;

void Parker::wake(int outcome) {
  std::shared_ptr<ParkState> s = state_;
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lock(s->mu);
    if (s->outcome) return;
    s->outcome = outcome;
    if (s->timer) ex = s->timer->get_executor();
  }
  if (ex) {
    asio::post(*ex, [s] {
      std::lock_guard lock(s->mu);
      s->timer->cancel();
    });
  }
}

std::optional<int> Parker::woken() const {
  std::lock_guard lock(state_->mu);
  return state_->outcome;
}

namespace {

constexpr auto kManualClockSlice = std::chrono::milliseconds(2);

bool is_system_clock(Clock* clock) { return dynamic_cast<SystemClock*>(clock) != nullptr; }

}  // namespace

asio::awaitable<int> park(Parker& parker, std::function<bool()> withdraw,
                          std::optional<ParkDeadline> deadline) {
  std::shared_ptr<ParkState> s = ParkAccess::state(parker);
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(s->mu);
    if (s->outcome) co_return *s->outcome;
    s->timer.emplace(ex);
  }
  auto outcome = [&]() -> std::optional<int> {
    std::lock_guard lock(s->mu);
    return s->outcome;
  };
  for (;;) {
    bool due = false;
    {
      std::lock_guard lock(s->mu);
      if (s->outcome) co_return *s->outcome;
      if (!deadline) {
        s->timer->expires_at(asio::steady_timer::time_point::max());
      } else if (is_system_clock(deadline->clock)) {
        // The system clock's monotonic time is the steady clock itself.
        s->timer->expires_at(deadline->at);
        due = std::chrono::steady_clock::now() >= deadline->at;
      } else {
        const auto left = deadline->at - deadline->clock->mono_now();
        due = left <= Clock::MonoTime::duration::zero();
        s->timer->expires_after(std::min<asio::steady_timer::duration>(
            std::chrono::duration_cast<asio::steady_timer::duration>(left), kManualClockSlice));
      }
    }
    bool cancelled = false;
    if (!due) {
      boost::system::error_code ec;
      try {
        co_await s->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      } catch (const boost::system::system_error&) {
        cancelled = true;  // cancelled before the wait could begin
      }
      if (!cancelled) {
        const auto state = co_await asio::this_coro::cancellation_state;
        cancelled = state.cancelled() != asio::cancellation_type::none;
      }
      if (auto o = outcome()) co_return *o;
      if (!cancelled) {
        if (!deadline) continue;
        due = deadline->clock->mono_now() >= deadline->at;
        if (!due) continue;
      }
    }
    // Giving up: cancelled, or the deadline has passed.
    if (withdraw()) {
      if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
      co_return kTimedOut;
    }
    // The owner unlinked us first: its wake has set the outcome already.
    if (auto o = outcome()) co_return *o;
  }
}

struct Event::State {
  struct Waiter : WaitLink {
    Parker parker;
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  WaitList<Waiter> waiting;
};

Event::Event() : s_(std::make_shared<State>()) {}

void Event::set() {
  std::lock_guard lock(s_->mu);
  if (s_->set) return;
  s_->set = true;
  while (auto* w = s_->waiting.pop_front()) w->parker.wake(0);
  s_->cv.notify_all();
}

bool Event::is_set() const {
  std::lock_guard lock(s_->mu);
  return s_->set;
}

asio::awaitable<void> Event::wait() const {
  std::shared_ptr<State> s = s_;
  State::Waiter waiter;
  {
    std::lock_guard lock(s->mu);
    if (s->set) co_return;
    s->waiting.push_back(&waiter);
  }
  // Unlinks the waiter however this frame ends (completion, cancellation, destruction).
  struct Unlink {
    State& s;
    State::Waiter& w;
    ~Unlink() {
      std::lock_guard lock(s.mu);
      s.waiting.remove(&w);
    }
  } unlink{*s, waiter};
  co_await park(waiter.parker, [&] {
    std::lock_guard lock(s->mu);
    return s->waiting.remove(&waiter);
  });
}

void Event::wait_blocking() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->set; });
}

}  // namespace kv::async::detail
