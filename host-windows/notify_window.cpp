/*
 * Runs a hidden window on a thread of its own and takes it down again. start_window_thread spawns
 * the thread and blocks on a future until the body publishes a window handle or ends; a body such
 * as the power observer's then stays in pump_messages until its window is destroyed. The returned
 * notifier shares a ThreadEnd with that thread, and its destructor posts WM_CLOSE and joins. The
 * body makes its window on the new thread, because Windows delivers a window's messages only to
 * the thread that created it.
 */
#include "host-windows/notify_window.hpp"

#include <future>

#include "platform/base/log.hpp"
#include "platform/base/thread.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::displays {

namespace {
constexpr const char* kNotifyWindowTarget = "kelvara_host_windows::notify_window";
}  // namespace

void ThreadEnd::mark() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

bool ThreadEnd::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so a mark made before the wait is seen at once.
  return cv_.wait_for(lock, limit, [this] { return ended_; });
}

WindowNotifier::~WindowNotifier() {
  if (!thread_.joinable()) return;
  const auto give_up = std::chrono::steady_clock::now() + kClosePostBudget;
  for (;;) {
    if (win::PostMessageW(window_, win::WM_CLOSE, 0, 0)) break;
    const win::DWORD error = win::GetLastError();
    // This wait doubles as the pause between posts: at 10 ms each, about 50 attempts fit into the
    // 500 ms budget.
    if (ended_->wait_for(kClosePostRetry)) break;  // ended on its own: nothing to close
    if (std::chrono::steady_clock::now() >= give_up) {
      KV_ERROR(kNotifyWindowTarget, "notifier window refused WM_CLOSE — its thread is left running",
               log::display("thread", name_), log::field("error", Error::os(error).one_line()));
      // Destroying a joinable std::thread calls std::terminate, so giving up has to detach. The
      // thread holds its own reference to the ThreadEnd, so its later mark() still has an object
      // to work on.
      thread_.detach();
      return;
    }
  }
  thread_.join();
}

std::u16string next_class_name(std::string_view base, std::atomic<uint64_t>& counter) {
  const std::string name = std::string(base) + std::to_string(counter.fetch_add(1));
  return std::u16string(name.begin(), name.end());
}

HiddenWindow create_hidden_window(const std::u16string& class_name, win::WNDPROC proc) {
  HiddenWindow out;
  win::WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = 0;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = class_name.c_str();
  if (win::RegisterClassExW(&wc) == 0) {
    out.what_failed = "class";
    out.error = Error::os(win::GetLastError()).one_line();
    return out;
  }
  // No parent: a top-level window, which broadcasts reach; it is never shown.
  out.window = win::CreateWindowExW(0, class_name.c_str(), nullptr, 0, win::CW_USEDEFAULT, win::CW_USEDEFAULT, 0, 0,
                                    nullptr, nullptr, nullptr, nullptr);
  if (!out.window) {
    out.what_failed = "window";
    out.error = Error::os(win::GetLastError()).one_line();
    (void)win::UnregisterClassW(class_name.c_str(), nullptr);
  }
  return out;
}

void pump_messages() {
  win::MSG msg{};
  // GetMessageW returns 0 for WM_QUIT and -1 for an error; a plain truth test would keep looping
  // on -1.
  while (win::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    win::TranslateMessage(&msg);
    win::DispatchMessageW(&msg);
  }
}

Result<std::unique_ptr<Notifier>> start_window_thread(std::string thread_name, std::string_view failure_text,
                                                      std::function<void(std::function<void(win::HWND)>)> body) {
  auto slot = std::make_shared<std::promise<win::HWND>>();
  std::future<win::HWND> arrived = slot->get_future();
  auto ended = std::make_shared<ThreadEnd>();
  const std::string name = thread_name;
  auto thread = try_spawn_named_thread(std::move(thread_name), [slot = std::move(slot), body = std::move(body),
                                                                ended]() mutable {
    // The local takes the promise so that it dies when this function returns: a body that never
    // published thereby breaks the promise, and get() below throws instead of blocking for ever.
    // The reset after the first publish turns a second one into a no-op.
    std::shared_ptr<std::promise<win::HWND>> once = std::move(slot);
    body([&once](win::HWND window) {
      if (!once) return;
      once->set_value(window);
      once.reset();
    });
    ended->mark();
  });
  if (!thread.ok()) return std::move(thread).error();
  win::HWND window = nullptr;
  try {
    window = arrived.get();
  } catch (const std::future_error&) {
    window = nullptr;  // the thread ended without sending
  }
  // A body that publishes null must return afterwards, otherwise this join would not end.
  if (!window) {
    thread->join();
    return Error(std::string(failure_text));
  }
  return std::unique_ptr<Notifier>(std::make_unique<WindowNotifier>(name, window, std::move(*thread), std::move(ended)));
}

}  // namespace kv::displays
