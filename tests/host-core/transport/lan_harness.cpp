/*
 * Runs a real accept loop on a background io thread while the test's thread drains the ingress and
 * reads the registry and permits. Construction binds, spawns the accept loop and only then starts
 * the thread; destruction undoes this and joins before any member goes away. The waiting helpers
 * poll against the steady clock, so a test clock passed in the options does not affect their
 * timeouts.
 */
#include "tests/host-core/transport/lan_harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>

#include "tests/support/testsupport.hpp"

namespace kv::test {

// The guard keeps run() from returning while no handler is pending. It takes its executor from io,
// so io must be declared first.
struct LanHarness::Io {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
};

LanHarness::LanHarness(Options options)
    : io_(std::make_unique<Io>()),
      registry_(options.clock ? *options.clock : process_clock()),
      permits_(options.permits),
      ingress_(transport::make_ingress(options.ingress_capacity)) {
  auto listener = transport::bind_lan_listener(options.port);
  if (!listener.ok()) {
    ADD_FAILURE() << "bind_lan_listener: " << listener.error().one_line();
    return;
  }
  // Read both before the listener is moved into the accept loop.
  port_ = listener->port();
  listener_fd_ = listener->native_handle();
  auto task = transport::spawn_lan_accept_loop(io_->io.get_executor(), std::move(*listener), permits_, ingress_.tx,
                                               registry_);
  if (!task.ok()) {
    ADD_FAILURE() << "spawn_lan_accept_loop: " << task.error().one_line();
    return;
  }
  accept_ = std::move(*task);
  io_->thread = std::thread([io = io_.get()] { io->io.run(); });
}

LanHarness::~LanHarness() {
  accept_.abort();
  io_->guard.reset();
  io_->io.stop();
  // Not joinable when the constructor returned early on a failure.
  if (io_->thread.joinable()) io_->thread.join();
}

// Polls before looking at the clock, so even a zero timeout takes an event that is already
// waiting.
std::optional<transport::TransportEvent> LanHarness::next_event(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto r = ingress_.rx.try_recv();
    if (r.has_item()) return r.take();
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Looks only at the size, so an event that breaks the quiet stays queued for next_event().
bool LanHarness::stays_quiet(std::chrono::milliseconds quiet) {
  const auto end = std::chrono::steady_clock::now() + quiet;
  while (std::chrono::steady_clock::now() < end) {
    if (ingress_.rx.size() != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ingress_.rx.size() == 0;
}

bool LanHarness::eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Capturing by reference works because the caller blocks until f has run. Calling this from the io
// thread would deadlock.
void LanHarness::run_on_io(const std::function<void()>& f) {
  std::promise<void> done;
  boost::asio::post(io_->io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

void LanHarness::stop_accept() {
  accept_.abort();
  eventually([this] { return accept_.finished(); });
}

void LanTest::SetUp() {
  MachineTest::SetUp();
  sink_ = std::make_shared<log::MemorySink>();
  log::uninstall_for_tests();
  log::install(sink_);
  transport::reset_inbound_overflow_for_tests();
}

void LanTest::TearDown() {
  log::uninstall_for_tests();
  MachineTest::TearDown();
}

// Call it before building a LanHarness, whose thread starts in the constructor.
void LanTest::enter_namespace() {
  auto net = NetnsPair::create();
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  net_ = std::move(*net);
}

// Uses the first match in each line: "a b: x\n" searched for "b:" gives "b: x".
std::vector<std::string> LanTest::lines_with(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& l : sink_->lines())
    if (auto at = l.find(text); at != std::string::npos) {
      std::string tail = l.substr(at);
      while (!tail.empty() && tail.back() == '\n') tail.pop_back();
      out.push_back(std::move(tail));
    }
  return out;
}

// -u unbuffers Python's output, so a test waiting on a line gets it at once.
std::string lan_viewer_command(const std::string& args) {
  return "/usr/bin/python3 -u " + (source_dir() / "tests/peers/lan_viewer.py").string() + " " + args;
}

}  // namespace kv::test
