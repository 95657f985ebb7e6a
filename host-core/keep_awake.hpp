// Keep-awake: while a viewer session is live the host must neither blank its display nor
// sleep. Windows ties such a power request to the thread that makes it, so one dedicated
// thread, "kl-keep-awake", holds it for the whole process and takes its orders over an
// unbounded channel: acquire (true) and release (false), applied in the order sent.
#pragma once

#include <memory>
#include <optional>

namespace kv::keep_awake {

// Log target of the keep-awake thread.
inline constexpr const char* kKeepAwakeTarget = "kelvara_host_core::keep_awake";
inline constexpr const char* kKeepAwakeThreadName = "kl-keep-awake";

namespace detail {
struct Channel;
struct Senders;
}  // namespace detail

// The handle: the sending side. Copies share it; when the last copy is dropped the channel
// closes and the thread clears any request it holds and ends. Sends never wait.
class KeepAwake {
 public:
  void acquire() const;
  void release() const;

 private:
  friend struct KeepAwakeChannel;
  explicit KeepAwake(std::shared_ptr<detail::Senders> senders) : senders_(std::move(senders)) {}
  std::shared_ptr<detail::Senders> senders_;
};

// Acquire (on) or release (off) through the handle.
void keep_awake_hold(const KeepAwake& handle, bool on);

// The receiving side, owned by the thread.
class KeepAwakeReceiver {
 public:
  // The next command, waiting for one; nothing once every handle is gone and the queue is empty.
  std::optional<bool> recv();

 private:
  friend struct KeepAwakeChannel;
  explicit KeepAwakeReceiver(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<detail::Channel> channel_;
};

struct KeepAwakeChannel {
  KeepAwake handle;
  KeepAwakeReceiver receiver;
  static KeepAwakeChannel make();
};

// The thread body: applies commands until the channel closes, then clears a request it
// still holds. Makes no power request of its own while idle.
void run_keep_awake_thread(KeepAwakeReceiver receiver);

// Starts the detached "kl-keep-awake" thread and returns its handle. A thread that cannot
// be created stops the process.
KeepAwake spawn_keep_awake_thread();

}  // namespace kv::keep_awake
