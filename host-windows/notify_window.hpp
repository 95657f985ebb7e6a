// What the display and the power observers share: a named thread that owns a hidden
// top-level window (a message-only window receives no broadcasts) and pumps its messages,
// the start that waits until the window exists or could not be made, and the handle whose
// drop closes the window and joins the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "host-windows/displays.hpp"
#include "platform/base/error.hpp"
#include "platform/win/winuser_windows.hpp"

namespace kv::displays {

// Set by a notifier thread as its last act; the stop waits on it for a bounded time.
class ThreadEnd {
 public:
  void mark();
  // True once marked, waiting at most `limit`.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// How long the stop keeps trying to post WM_CLOSE (a full queue refuses posts until its
// thread drains it), and the pause between two attempts.
inline constexpr std::chrono::milliseconds kClosePostBudget{500};
inline constexpr std::chrono::milliseconds kClosePostRetry{10};

// The running observer: its window and its thread. Dropping it posts WM_CLOSE and joins the
// thread. When no post goes in within kClosePostBudget the stop does not wait for ever: the
// thread is left running on its own (it owns its window and callbacks) with an ERROR line.
class WindowNotifier final : public Notifier {
 public:
  WindowNotifier(std::string name, win::HWND window, std::thread thread, std::shared_ptr<ThreadEnd> ended)
      : name_(std::move(name)), window_(window), thread_(std::move(thread)), ended_(std::move(ended)) {}
  ~WindowNotifier() override;
  win::HWND window() const { return window_; }

 private:
  std::string name_;
  win::HWND window_;
  std::thread thread_;
  std::shared_ptr<ThreadEnd> ended_;
};

// "<base><n>" with n from the counter (fetch-and-add from 0), as NUL-terminated UTF-16.
std::u16string next_class_name(std::string_view base, std::atomic<uint64_t>& counter);

// Registers the class and creates the hidden top-level window on the calling thread; the
// window, or null when either step failed (`what_failed` then holds the step: "class" or
// "window", and `error` the OS error text).
struct HiddenWindow {
  win::HWND window = nullptr;
  std::string what_failed;
  std::string error;
};
HiddenWindow create_hidden_window(const std::u16string& class_name, win::WNDPROC proc);

// GetMessageW, TranslateMessage and DispatchMessageW until GetMessageW returns 0 or less.
void pump_messages();

// Spawns the named thread running `body`, which calls `publish` exactly once with its window
// (null when it could not make one), and waits for it: the notifier, or `failure_text` as
// the error when the window was not made or the thread could not start (the thread then
// has ended and been joined).
Result<std::unique_ptr<Notifier>> start_window_thread(std::string thread_name, std::string_view failure_text,
                                                      std::function<void(std::function<void(win::HWND)> publish)> body);

}  // namespace kv::displays
