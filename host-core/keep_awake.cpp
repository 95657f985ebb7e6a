/*
 * Holds a display and system power request on one thread, which takes its orders from handles that
 * post true or false over a channel. The thread folds repeated orders into a single request and
 * clears it when the channel closes. Orders are not counted: one release undoes any number of
 * acquires before it.
 */
#include "host-core/keep_awake.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/async/blocking_recv.hpp"
#include "core/async/channel.hpp"
#include "platform/base/log.hpp"
#include "platform/base/thread.hpp"
#include "platform/win/power.hpp"

namespace kv::keep_awake {

namespace detail {

// The thread's end of the channel.
struct Channel {
  async::Receiver<bool> rx;
};

// Shared by every copy of the handle; the last copy to go closes the channel.
struct Senders {
  async::Sender<bool> tx;
};

}  // namespace detail

namespace {

constexpr win::EXECUTION_STATE kAcquireFlags = win::ES_CONTINUOUS | win::ES_DISPLAY_REQUIRED | win::ES_SYSTEM_REQUIRED;
// ES_CONTINUOUS alone replaces the thread's earlier lasting request with an empty one, so the
// display and system may idle again.
constexpr win::EXECUTION_STATE kReleaseFlags = win::ES_CONTINUOUS;

}  // namespace

// The send result is dropped, so a caller is not told when an order could not be queued.
void KeepAwake::acquire() const { (void)senders_->tx.try_send(true); }
void KeepAwake::release() const { (void)senders_->tx.try_send(false); }

void keep_awake_hold(const KeepAwake& handle, bool on) { on ? handle.acquire() : handle.release(); }

std::optional<bool> KeepAwakeReceiver::recv() {
  auto command = async::recv_blocking(channel_->rx);
  if (!command.has_item()) return std::nullopt;
  return *command;
}

KeepAwakeChannel KeepAwakeChannel::make() {
  auto [tx, rx] = async::Channel<bool>::unbounded();
  return KeepAwakeChannel{KeepAwake(std::make_shared<detail::Senders>(detail::Senders{std::move(tx)})),
                          KeepAwakeReceiver(std::make_shared<detail::Channel>(detail::Channel{std::move(rx)}))};
}

void run_keep_awake_thread(KeepAwakeReceiver receiver) {
  // Set once a hold has been ordered, even if Windows refused it. With acquired true and ok false,
  // the next acquire tries the call again.
  bool acquired = false;
  bool ok = false;  // a request made by this thread is in force
  while (auto command = receiver.recv()) {
    if (*command) {
      acquired = true;
      if (ok) continue;
      // The call returns the previous state, or 0 when it fails.
      ok = win::SetThreadExecutionState(kAcquireFlags) != 0;
      KV_INFO(kKeepAwakeTarget, "[KL-HOST] keep-awake assertion acquired (display + system held for the session)",
              log::field("ok", ok), log::field("display", true), log::field("system", true));
    } else {
      if (!acquired) continue;
      win::SetThreadExecutionState(kReleaseFlags);
      ok = false;
      acquired = false;
      KV_INFO(kKeepAwakeTarget, "[KL-HOST] keep-awake assertion released (display + system)");
    }
  }
  // The request belongs to this thread, so it has to be cleared here and not by whoever dropped
  // the last handle.
  if (acquired) win::SetThreadExecutionState(kReleaseFlags);
}

KeepAwake spawn_keep_awake_thread() {
  KeepAwakeChannel channel = KeepAwakeChannel::make();
  try {
    std::thread thread([receiver = std::move(channel.receiver)]() mutable {
      set_current_thread_name(kKeepAwakeThreadName);
      run_keep_awake_thread(std::move(receiver));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    panic(std::string("spawn keep-awake thread: ") + e.what());
  }
  return std::move(channel.handle);
}

}  // namespace kv::keep_awake
