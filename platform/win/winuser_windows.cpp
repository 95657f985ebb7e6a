/*
 * Implements window classes, windows and message loops inside one process, over a registry shared
 * by its threads and one Queue per thread. Posting threads append to the owner's Queue and signal
 * its eventfd, while broadcasts come in through the Queue's datagram socket. GetMessageW first
 * takes queued broadcasts and calls the window procedures itself, then hands posted messages to
 * its caller for DispatchMessageW. The registry mutex and a Queue's mutex are not held together,
 * and window procedures run with neither held, so a procedure may call back into these functions.
 */
#include "platform/win/winuser_windows.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/sim_windows.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace {

// One thread's message queue: posted messages, sent messages waiting for dispatch, and the
// socket that broadcasts reach once the thread owns a top-level window.
struct Queue {
  // Guards the two deques, which other threads append to. The socket is opened and read by the
  // owning thread alone, so receive_broadcasts reads it without this lock.
  std::mutex mu;
  std::deque<MSG> posted;
  std::deque<winsim::WindowBroadcast> sent;
  int wake = -1;  // eventfd: something was queued
  int sock = -1;
  std::filesystem::path sock_path;

  Queue() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Queue() {
    if (wake >= 0) ::close(wake);
    if (sock >= 0) ::close(sock);
    if (!sock_path.empty()) {
      std::error_code ec;
      std::filesystem::remove(sock_path, ec);
    }
  }
  // Several signals merge: three posts make the eventfd counter 3 and a single read resets it to
  // 0. Nothing is lost, because GetMessageW looks at the deques again after each wake-up.
  void signal() {
    const uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  }
};

// The queue pointer doubles as the owner's identity: a thread owns the window when its own queue
// is the same object. The procedure is copied from the class at creation.
struct Window {
  std::shared_ptr<Queue> queue;
  std::u16string class_key;
  WNDPROC proc = nullptr;
  LONG_PTR userdata = 0;
  bool top_level = true;
};

struct PowerRegistration {
  uintptr_t window = 0;
  GUID setting{};
};

struct WindowRegistry {
  std::mutex mu;
  std::map<std::u16string, WNDPROC> classes;  // by lower-cased name
  std::map<uintptr_t, Window> windows;
  std::map<uintptr_t, PowerRegistration> power;
  // Handles grow by 4: the first window is 0x10010, the next 0x10014. They are not handed out
  // again, so a destroyed window's handle fails its lookup instead of reaching a newer window.
  uintptr_t next_window = 0x10010;
  uintptr_t next_power = 0x5000;
  ATOM next_atom = 0xC000;
};

WindowRegistry& window_registry() {
  // Never destroyed: threads may still pump while the process exits.
  static WindowRegistry* r = new WindowRegistry;
  return *r;
}

std::atomic<uint64_t> g_socket_serial{0};

// Drops the windows of a thread that ends.
struct QueueHolder {
  std::shared_ptr<Queue> queue;
  // Runs as the thread ends. Power registrations are erased along with their window, since they
  // refer to it only by id.
  ~QueueHolder() {
    if (!queue) return;
    WindowRegistry& r = window_registry();
    std::lock_guard lock(r.mu);
    for (auto it = r.windows.begin(); it != r.windows.end();) {
      if (it->second.queue == queue) {
        const uintptr_t id = it->first;
        std::erase_if(r.power, [&](const auto& p) { return p.second.window == id; });
        it = r.windows.erase(it);
      } else {
        ++it;
      }
    }
  }
};
thread_local QueueHolder t_queue;

std::shared_ptr<Queue> own_queue() {
  if (!t_queue.queue) t_queue.queue = std::make_shared<Queue>();
  return t_queue.queue;
}

// Folds ASCII letters only, so "Viewer" and "VIEWER" name one class. A null name gives the empty
// key, which RegisterClassExW does not store, so its lookup finds no class.
std::u16string class_key(LPCWSTR name) {
  std::u16string key;
  if (!name) return key;
  for (const WCHAR* p = name; *p; ++p) key.push_back(*p >= u'A' && *p <= u'Z' ? WCHAR(*p - u'A' + u'a') : *p);
  return key;
}

std::string class_text(LPCWSTR name) {
  std::string s;
  if (!name) return s;
  for (const WCHAR* p = name; *p; ++p) s.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
  return s;
}

uintptr_t id_of(HWND w) { return reinterpret_cast<uintptr_t>(w); }
HWND hwnd_of(uintptr_t id) { return reinterpret_cast<HWND>(id); }

// The thread starts listening for broadcasts with its first top-level window.
void listen_for_broadcasts(Queue& q) {
  if (q.sock >= 0) return;
  std::error_code ec;
  const std::filesystem::path dir = winsim::window_socket_dir();
  std::filesystem::create_directories(dir, ec);
  const std::filesystem::path path =
      dir / (std::to_string(::getpid()) + "-" + std::to_string(g_socket_serial.fetch_add(1)) + ".sock");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path has to fit together with its terminating zero. After any early return sock is still
  // -1, so the thread's next top-level window tries again.
  if (path.string().size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  std::filesystem::remove(path, ec);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  // Stored only after bind succeeded, so the destructor removes just a file that this queue
  // created.
  q.sock = fd;
  q.sock_path = path;
}

// Drains the socket without blocking: recv returns -1 once it is empty. A datagram that does not
// decode is dropped.
void receive_broadcasts(Queue& q) {
  if (q.sock < 0) return;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(q.sock, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    if (auto b = winsim::decode_window_broadcast(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) {
      std::lock_guard lock(q.mu);
      q.sent.push_back(std::move(*b));
    }
  }
}

// Calls the window procedure of each top-level window of the queue that the broadcast
// reaches, outside every lock.
void dispatch_sent(const std::shared_ptr<Queue>& q, const winsim::WindowBroadcast& b) {
  // Copied first, because a procedure may create or destroy windows, which would disturb a walk
  // over the map.
  std::vector<std::pair<uintptr_t, WNDPROC>> targets;
  {
    WindowRegistry& r = window_registry();
    std::lock_guard lock(r.mu);
    for (const auto& [id, w] : r.windows) {
      if (w.queue != q || !w.top_level || !w.proc) continue;
      if (b.setting) {
        bool registered = false;
        for (const auto& [h, p] : r.power) registered = registered || (p.window == id && p.setting == *b.setting);
        if (!registered) continue;
      }
      targets.emplace_back(id, w.proc);
    }
  }
  // A pointer cannot travel between processes, so the record behind lparam is rebuilt here. It
  // lives only until this function returns; a procedure that needs the data later must copy it.
  std::vector<uint8_t> setting;
  LPARAM lparam = static_cast<LPARAM>(b.lparam);
  if (b.setting) {
    // Data starts at offset 20, so a 4-byte value takes 24 bytes. An empty value still gets one
    // data byte, so that Data[0] can be read.
    setting.assign(offsetof(POWERBROADCAST_SETTING, Data) + std::max<size_t>(b.data.size(), 1), 0);
    POWERBROADCAST_SETTING head{};
    head.PowerSetting = *b.setting;
    head.DataLength = static_cast<DWORD>(b.data.size());
    std::memcpy(setting.data(), &head, offsetof(POWERBROADCAST_SETTING, Data));
    std::memcpy(setting.data() + offsetof(POWERBROADCAST_SETTING, Data), b.data.data(), b.data.size());
    lparam = reinterpret_cast<LPARAM>(setting.data());
  }
  for (const auto& [id, proc] : targets) {
    {
      // A window destroyed by an earlier call of this dispatch gets nothing.
      WindowRegistry& r = window_registry();
      std::lock_guard lock(r.mu);
      if (!r.windows.contains(id)) continue;
    }
    proc(hwnd_of(id), b.message, static_cast<WPARAM>(b.wparam), lparam);
  }
}

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpfnWndProc || !wc->lpszClassName || !*wc->lpszClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (auto code = winsim::fault("RegisterClassExW", class_text(wc->lpszClassName))) {
    SetLastError(*code);
    return 0;
  }
  WindowRegistry& r = window_registry();
  std::lock_guard lock(r.mu);
  const std::u16string key = class_key(wc->lpszClassName);
  if (r.classes.contains(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  r.classes[key] = wc->lpfnWndProc;
  return r.next_atom++;
}

BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE) {
  WindowRegistry& r = window_registry();
  std::lock_guard lock(r.mu);
  const std::u16string key = class_key(class_name);
  if (!r.classes.contains(key)) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  for (const auto& [id, w] : r.windows) {
    if (w.class_key == key) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return FALSE;
    }
  }
  r.classes.erase(key);
  return TRUE;
}

// Only makes the registry entry: the procedure gets no message during creation and param is not
// passed on, so the user data is 0 until SetWindowLongPtrW sets it.
HWND CreateWindowExW(DWORD, LPCWSTR class_name, LPCWSTR, DWORD, int, int, int, int, HWND parent, HMENU, HINSTANCE,
                     LPVOID) {
  if (auto code = winsim::fault("CreateWindowExW", class_text(class_name))) {
    SetLastError(*code);
    return nullptr;
  }
  std::shared_ptr<Queue> q = own_queue();
  const bool top_level = parent != HWND_MESSAGE;
  WindowRegistry& r = window_registry();
  uintptr_t id = 0;
  {
    std::lock_guard lock(r.mu);
    const std::u16string key = class_key(class_name);
    auto cls = r.classes.find(key);
    if (cls == r.classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    if (parent && parent != HWND_MESSAGE && !r.windows.contains(id_of(parent))) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    id = r.next_window;
    r.next_window += 4;
    r.windows[id] = Window{q, key, cls->second, 0, top_level};
  }
  if (top_level) {
    std::lock_guard lock(q->mu);
    listen_for_broadcasts(*q);
  }
  return hwnd_of(id);
}

BOOL DestroyWindow(HWND window) {
  WindowRegistry& r = window_registry();
  WNDPROC proc = nullptr;
  {
    std::lock_guard lock(r.mu);
    auto it = r.windows.find(id_of(window));
    if (it == r.windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    // Reads t_queue directly: a thread without a queue compares null with the owner's queue and is
    // refused, without a queue being made for it.
    if (it->second.queue != t_queue.queue) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    proc = it->second.proc;
  }
  // The window is still registered while it handles WM_DESTROY, so the procedure can read its user
  // data. That call takes the registry lock, which must therefore be free here.
  if (proc) proc(window, WM_DESTROY, 0, 0);
  std::lock_guard lock(r.mu);
  // Erases by id, since the procedure may have changed the map and left the earlier iterator
  // invalid.
  std::erase_if(r.power, [&](const auto& p) { return p.second.window == id_of(window); });
  r.windows.erase(id_of(window));
  return TRUE;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
  WindowRegistry& r = window_registry();
  std::lock_guard lock(r.mu);
  auto it = r.windows.find(id_of(window));
  if (it == r.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (index != GWLP_USERDATA) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // 0 is also a valid previous value, so a caller that gets 0 needs a cleared last error to
  // recognize success.
  SetLastError(ERROR_SUCCESS);
  const LONG_PTR previous = it->second.userdata;
  it->second.userdata = value;
  return previous;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
  WindowRegistry& r = window_registry();
  std::lock_guard lock(r.mu);
  auto it = r.windows.find(id_of(window));
  if (it == r.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (index != GWLP_USERDATA) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return it->second.userdata;
}

// Loops until it can return a posted message; the window and filter arguments are ignored. Failure
// is -1, so a message loop should test for a result above 0.
BOOL GetMessageW(MSG* msg, HWND, UINT, UINT) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::shared_ptr<Queue> q = own_queue();
  for (;;) {
    std::optional<winsim::WindowBroadcast> sent;
    {
      std::lock_guard lock(q->mu);
      if (!q->sent.empty()) {
        sent = std::move(q->sent.front());
        q->sent.pop_front();
      } else if (!q->posted.empty()) {
        *msg = q->posted.front();
        q->posted.pop_front();
        // WM_QUIT waits its turn: messages posted before it are returned first, later ones stay
        // queued.
        return msg->message == WM_QUIT ? 0 : 1;
      }
    }
    if (sent) {
      dispatch_sent(q, *sent);
      continue;
    }
    // A post that slips in after the lock was released has already raised the eventfd, so poll
    // returns at once. The array is rebuilt on each pass because a procedure may have opened the
    // socket in between.
    pollfd fds[2] = {{q->wake, POLLIN, 0}, {q->sock, POLLIN, 0}};
    const nfds_t n = q->sock >= 0 ? 2 : 1;
    if (::poll(fds, n, -1) < 0 && errno != EINTR) {
      SetLastError(ERROR_INVALID_HANDLE);
      return -1;
    }
    uint64_t drained = 0;
    if (fds[0].revents & POLLIN) (void)!::read(q->wake, &drained, sizeof drained);
    // Reached only after both deques were found empty, so posted messages already queued go out
    // before a broadcast still in the socket.
    if (n == 2 && (fds[1].revents & POLLIN)) receive_broadcasts(*q);
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

// Messages without a window, such as WM_QUIT, are ignored. A window destroyed while its message
// waited gives ERROR_INVALID_WINDOW_HANDLE.
LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  WNDPROC proc = nullptr;
  {
    WindowRegistry& r = window_registry();
    std::lock_guard lock(r.mu);
    auto it = r.windows.find(id_of(msg->hwnd));
    if (it == r.windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    proc = it->second.proc;
  }
  return proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) DestroyWindow(window);
  return 0;
}

void PostQuitMessage(int exit_code) {
  std::shared_ptr<Queue> q = own_queue();
  std::lock_guard lock(q->mu);
  q->posted.push_back(MSG{nullptr, WM_QUIT, static_cast<WPARAM>(exit_code), 0, 0, {0, 0}, 0});
  q->signal();
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (auto code = winsim::fault("PostMessageW")) {
    SetLastError(*code);
    return FALSE;
  }
  std::shared_ptr<Queue> q;
  if (!window) {
    q = own_queue();
  } else {
    WindowRegistry& r = window_registry();
    std::lock_guard lock(r.mu);
    auto it = r.windows.find(id_of(window));
    if (it == r.windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    q = it->second.queue;
  }
  // The shared pointer keeps the queue alive even if its thread ends at this moment; the message
  // then vanishes with the queue.
  std::lock_guard lock(q->mu);
  q->posted.push_back(MSG{window, message, wparam, lparam, 0, {0, 0}, 0});
  q->signal();
  return TRUE;
}

HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient, const GUID* setting, DWORD flags) {
  if (!setting || flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (auto code = winsim::fault("RegisterPowerSettingNotification")) {
    SetLastError(*code);
    return nullptr;
  }
  WindowRegistry& r = window_registry();
  std::shared_ptr<Queue> q;
  uintptr_t handle = 0;
  {
    std::lock_guard lock(r.mu);
    auto it = r.windows.find(reinterpret_cast<uintptr_t>(recipient));
    if (it == r.windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    q = it->second.queue;
    handle = r.next_power;
    r.next_power += 4;
    r.power[handle] = PowerRegistration{it->first, *setting};
  }
  // The setting's current value follows the registration at once.
  if (*setting == GUID_CONSOLE_DISPLAY_STATE) {
    // Queued as a sent message, so the procedure gets it when its thread next runs GetMessageW,
    // not inside this call. The value is stored little-endian: 2 becomes the bytes 2, 0, 0, 0.
    const uint32_t v = winsim::console_display_value();
    std::vector<uint8_t> data(4);
    for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(v >> (8 * i));
    std::lock_guard lock(q->mu);
    q->sent.push_back(winsim::WindowBroadcast{WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, 0, *setting, std::move(data)});
    q->signal();
  }
  return reinterpret_cast<HPOWERNOTIFY>(handle);
}

// Also fails once the window is destroyed, because DestroyWindow has already removed its
// registrations.
BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY handle) {
  WindowRegistry& r = window_registry();
  std::lock_guard lock(r.mu);
  if (r.power.erase(reinterpret_cast<uintptr_t>(handle)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // namespace kv::win

namespace kv::winsim {

size_t live_window_count() {
  auto& r = kv::win::window_registry();
  std::lock_guard lock(r.mu);
  return r.windows.size();
}

}  // namespace kv::winsim
