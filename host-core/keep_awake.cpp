#include "host-core/keep_awake.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/log.hpp"
#include "platform/thread.hpp"
#include "platform/win/power.hpp"

namespace kv::keep_awake {

namespace detail {

struct Channel {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<bool> queue;
  bool senders_gone = false;

  void send(bool command) {
    {
      std::lock_guard lock(mu);
      queue.push_back(command);
    }
    ready.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu);
      senders_gone = true;
    }
    ready.notify_one();
  }
};

// Shared by every copy of the handle; the last copy to go closes the channel.
struct Senders {
  std::shared_ptr<Channel> channel;
  explicit Senders(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;
  ~Senders() { channel->close(); }
};

}  // namespace detail

namespace {

constexpr win::EXECUTION_STATE kAcquireFlags = win::ES_CONTINUOUS | win::ES_DISPLAY_REQUIRED | win::ES_SYSTEM_REQUIRED;
constexpr win::EXECUTION_STATE kReleaseFlags = win::ES_CONTINUOUS;

}  // namespace

void KeepAwake::acquire() const { senders_->channel->send(true); }
void KeepAwake::release() const { senders_->channel->send(false); }

void keep_awake_hold(const KeepAwake& handle, bool on) { on ? handle.acquire() : handle.release(); }

std::optional<bool> KeepAwakeReceiver::recv() {
  std::unique_lock lock(channel_->mu);
  channel_->ready.wait(lock, [&] { return !channel_->queue.empty() || channel_->senders_gone; });
  if (channel_->queue.empty()) return std::nullopt;
  const bool command = channel_->queue.front();
  channel_->queue.pop_front();
  return command;
}

KeepAwakeChannel KeepAwakeChannel::make() {
  auto channel = std::make_shared<detail::Channel>();
  return KeepAwakeChannel{KeepAwake(std::make_shared<detail::Senders>(channel)), KeepAwakeReceiver(channel)};
}

void run_keep_awake_thread(KeepAwakeReceiver receiver) {
  bool acquired = false;
  bool ok = false;  // a request made by this thread is in force
  while (auto command = receiver.recv()) {
    if (*command) {
      acquired = true;
      if (ok) continue;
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
