// The desktop app's update state mirrored into the service host: the file's rules, the
// host-status publisher polling it every fifth tick on a manual clock with a command
// channel standing in for the run loop, and the helper's run loop while the console user
// holds the file.
#include "host-service/update_mirror.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/async/channel.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "host-core/inventory/host_facts.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-service/host_status_file.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "host-service/helper.hpp"
#include "host-service/spawn.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-service/helper_fixture.hpp"
#include "tests/host-service/runtime_timer_probe.hpp"
#include "tests/support/thread_census.hpp"

namespace kv::test {
namespace update_mirror_test {

namespace fs = std::filesystem;
using inventory::UpdateStatePair;

constexpr uint64_t kNow = 1'765'600'000;
constexpr const char* kStateFile = "C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop\\service-update-state";

std::string doc(uint64_t written, const std::string& state, const std::string& seen_json = "") {
  std::string out = R"({"written_at_unix":)" + std::to_string(written) + R"(,"state":")" + state + "\"";
  if (!seen_json.empty()) out += R"(,"seen_version":)" + seen_json;
  return out + "}";
}

class UpdateMirrorPublisher : public HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    // The helper holds SeTcbPrivilege: it looks up the console user's token.
    const Status tcb = service::enable_tcb_privilege();
    ASSERT_TRUE(tcb.ok()) << tcb.error().one_line();
    inventory::reset_update_state_for_tests();
    service::reset_update_mirror_for_tests();
    runtime::clear_ui_cmd_sender();
    fs::create_directories(host(kStateFile).parent_path());
  }
  void TearDown() override {
    runtime::clear_ui_cmd_sender();
    HelperTest::TearDown();
  }
  void start_loop() {
    auto [tx, rx] = async::Channel<runtime::UiCmd>::unbounded();
    runtime::install_ui_cmd_sender(std::move(tx));
    commands_.emplace(std::move(rx));
  }
  size_t reports() {
    size_t n = 0;
    if (!commands_) return 0;
    for (auto r = commands_->try_recv(); r.has_item(); r = commands_->try_recv())
      n += r.take().is<runtime::ui_cmd::ReportHostFacts>() ? 1 : 0;
    return n;
  }
  uint64_t now() { return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    clock_.wall_now().time_since_epoch()).count()); }
  void write_state(const std::string& state, const std::string& seen) {
    write_host_file(host(kStateFile), doc(now(), state, "\"" + seen + "\""));
  }
  // `n` publisher ticks a second apart; the count of mirror log lines they added.
  size_t ticks(service::HostStatusPublisher& publisher, int n) {
    const size_t before = mirrored_lines();
    for (int i = 0; i < n; ++i) {
      publisher.tick();
      clock_.advance(std::chrono::seconds(1));
    }
    return mirrored_lines() - before;
  }
  size_t mirrored_lines() {
    return lines_with("[KL-UPDATE] the desktop app's update state reached the service host — re-reporting").size();
  }
  // The publisher with the product's poll, whose end each tick waits for here (a test
  // thread, not a loop), so what a tick mirrored is seen when it returns.
  static service::HostStatusPublisher publisher() {
    return service::HostStatusPublisher(1, [](uint32_t s) {
      auto ended = std::make_shared<std::promise<bool>>();
      auto mirrored = ended->get_future();
      service::poll_desktop_update_state(s, [ended](bool m) { ended->set_value(m); });
      EXPECT_EQ(mirrored.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the poll never ended";
    });
  }

  std::optional<async::Receiver<runtime::UiCmd>> commands_;
};

// The file's rules and the reading of the file on the machine.
class UpdateMirror : public UpdateMirrorPublisher {};

TEST_F(UpdateMirror, ParsingTable) {
  const std::string v65(65, '1'), v64(64, '1');
  const struct {
    std::string text;
    std::optional<UpdateStatePair> pair;
  } cases[] = {
      // Timestamps at the limits.
      {doc(kNow + 60, "current"), UpdateStatePair{"current", ""}},
      {doc(kNow + 61, "current"), std::nullopt},
      {doc(kNow - 600, "current"), UpdateStatePair{"current", ""}},
      {doc(kNow - 601, "current"), std::nullopt},
      {doc(kNow, "current"), UpdateStatePair{"current", ""}},
      {R"({"written_at_unix":1765600000.0,"state":"current"})", std::nullopt},
      {R"({"written_at_unix":1.7656e9,"state":"current"})", std::nullopt},
      {R"({"written_at_unix":-1,"state":"current"})", std::nullopt},
      {R"({"written_at_unix":"1765600000","state":"current"})", std::nullopt},
      {R"({"written_at_unix":18446744073709551616,"state":"current"})", std::nullopt},
      {R"({"state":"current"})", std::nullopt},
      // States, byte for byte.
      {doc(kNow, "available", R"("0.0.104")"), UpdateStatePair{"available", "0.0.104"}},
      {doc(kNow, "downloading"), UpdateStatePair{"downloading", ""}},
      {doc(kNow, "installing"), UpdateStatePair{"installing", ""}},
      {doc(kNow, "countdown"), UpdateStatePair{"countdown", ""}},
      {doc(kNow, "postponed"), UpdateStatePair{"postponed", ""}},
      {doc(kNow, "deferred:session"), UpdateStatePair{"deferred:session", ""}},
      {doc(kNow, "failed"), UpdateStatePair{"failed", ""}},
      {doc(kNow, "stale-service-binary"), UpdateStatePair{"stale-service-binary", ""}},
      {doc(kNow, "Available"), std::nullopt},
      {doc(kNow, "deferred"), std::nullopt},
      {doc(kNow, "stale-service"), std::nullopt},
      {R"({"written_at_unix":1765600000,"state":1})", std::nullopt},
      {R"({"written_at_unix":1765600000})", std::nullopt},
      // Seen versions: a bad one reads as empty and the file stays valid.
      {doc(kNow, "available", "\"0.0.105-rc.1+build-7.Z\""), UpdateStatePair{"available", "0.0.105-rc.1+build-7.Z"}},
      {doc(kNow, "available", "\"" + v64 + "\""), UpdateStatePair{"available", v64}},
      {doc(kNow, "available", "\"" + v65 + "\""), UpdateStatePair{"available", ""}},
      {doc(kNow, "available", R"("0.0.104 beta")"), UpdateStatePair{"available", ""}},
      {doc(kNow, "available", R"("0_0_104")"), UpdateStatePair{"available", ""}},
      {doc(kNow, "available", R"("0.0.104\n")"), UpdateStatePair{"available", ""}},
      {doc(kNow, "available", "104"), UpdateStatePair{"available", ""}},
      {doc(kNow, "available", "null"), UpdateStatePair{"available", ""}},
      {doc(kNow, "available", R"("")"), UpdateStatePair{"available", ""}},
      // Other keys are ignored; anything but one JSON object is nothing.
      {R"({"extra":[1,{"a":2}],"state":"failed","written_at_unix":1765600000})", UpdateStatePair{"failed", ""}},
      {R"([1765600000,"current"])", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {doc(kNow, "current") + "{}", std::nullopt},
      {R"({"written_at_unix":1765600000,"state":"current","state":"failed"})", std::nullopt},
      {R"({"written_at_unix":1765600000,"state":"current","x":)" + std::string(200, '[') + std::string(200, ']') + "}",
       std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::parse_service_update_state(c.text, kNow, 600), c.pair) << c.text.substr(0, 120);
  // The future limit saturates instead of wrapping.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_TRUE(service::parse_service_update_state(doc(max, "current"), max - 10, 600).has_value());
  EXPECT_FALSE(service::parse_service_update_state(doc(0, "current"), 601, 600).has_value());
  EXPECT_TRUE(service::parse_service_update_state(doc(0, "current"), 600, 600).has_value());
}

// Every fifth tick; a change is logged, recorded and reported once; the same pair with a
// newer timestamp is not; a stale or broken file is ignored and the slot kept.
TEST_F(UpdateMirrorPublisher, EveryFifthTickOnlyChangesCount) {
  start_loop();
  write_state("downloading", "0.0.104");
  auto pub = publisher();
  EXPECT_EQ(ticks(pub, 4), 0u);
  EXPECT_FALSE(inventory::recorded_update_state());
  EXPECT_EQ(ticks(pub, 1), 1u);
  EXPECT_EQ(inventory::recorded_update_state(), (UpdateStatePair{"downloading", "0.0.104"}));
  EXPECT_EQ(reports(), 1u);
  ASSERT_EQ(lines_with("re-reporting").size(), 1u);
  const auto line = lines_with("re-reporting").back();
  EXPECT_NE(line.find("update_state=\"downloading\""), std::string::npos) << line;
  EXPECT_NE(line.find("seen_version=\"0.0.104\""), std::string::npos) << line;

  write_state("downloading", "0.0.104");  // rewritten, newer timestamp
  EXPECT_EQ(ticks(pub, 5), 0u);
  EXPECT_EQ(reports(), 0u);

  write_state("installing", "0.0.104");
  EXPECT_EQ(ticks(pub, 5), 1u);
  EXPECT_EQ(inventory::recorded_update_state(), (UpdateStatePair{"installing", "0.0.104"}));
  EXPECT_EQ(reports(), 1u);

  // Stale, broken, oversized or gone: ignored, and the slot keeps the last pair.
  write_host_file(host(kStateFile), doc(now() - 601, "failed"));
  EXPECT_EQ(ticks(pub, 5), 0u);
  write_host_file(host(kStateFile), "{\"state\":\"failed\"");
  EXPECT_EQ(ticks(pub, 5), 0u);
  write_host_file(host(kStateFile), doc(now(), "failed", "\"" + std::string(service::kMaxUpdateStateBytes, '1') + "\""));
  EXPECT_EQ(ticks(pub, 5), 0u);
  write_host_file(host(kStateFile), std::string("{\"written_at_unix\":") + std::to_string(now()) + ",\"state\":\"failed\xff\"}");
  EXPECT_EQ(ticks(pub, 5), 0u);
  fs::remove(host(kStateFile));
  EXPECT_EQ(ticks(pub, 5), 0u);
  EXPECT_EQ(inventory::recorded_update_state(), (UpdateStatePair{"installing", "0.0.104"}));
  EXPECT_EQ(reports(), 0u);
  // What the inventory then reports.
  const auto inv = inventory::absent_host_facts()->collect_host_inventory("0.0.103", "", 0);
  EXPECT_EQ(inv.update_state, "installing");
  EXPECT_EQ(inv.seen_version, "0.0.104");
}

// Before the run loop has registered its command sender: both slots are filled, no report.
TEST_F(UpdateMirrorPublisher, AChangeBeforeTheLoopRunsIsRecordedButNotReported) {
  write_state("available", "0.0.104");
  EXPECT_TRUE(service::mirror_desktop_update_state(1));
  EXPECT_EQ(inventory::recorded_update_state(), (UpdateStatePair{"available", "0.0.104"}));
  start_loop();
  EXPECT_FALSE(service::mirror_desktop_update_state(1));  // the same pair: already mirrored
  EXPECT_EQ(reports(), 0u);
  // A loop that has ended: the command is dropped without a word.
  write_state("countdown", "0.0.104");
  commands_.reset();
  EXPECT_TRUE(service::mirror_desktop_update_state(1));
  EXPECT_EQ(mirrored_lines(), 2u);
}

// With nobody logged on at the console nothing happens and nothing is logged.
TEST_F(UpdateMirrorPublisher, NoUserNothingHappens) {
  start_loop();
  write_state("available", "0.0.104");
  ASSERT_TRUE(winsim::logoff_session(1).ok());
  auto pub = publisher();
  EXPECT_EQ(ticks(pub, 10), 0u);
  EXPECT_FALSE(inventory::recorded_update_state());
  EXPECT_EQ(reports(), 0u);
}

// The console user's state file as a FIFO that a writer holds open without writing, and as
// a link to a file of someone else's: each is refused at once, the publisher's thread is
// never held, and nothing of the linked file reaches the inventory.
TEST_F(UpdateMirror, AFifoOrLinkIsRefusedWithoutBlocking) {
  start_loop();
  const fs::path fifo = host(kStateFile);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never writes
  ASSERT_GE(writer, 0);
  auto mirrored = std::async(std::launch::async, [] { return service::mirror_desktop_update_state(1); });
  const bool answered = mirrored.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the mirror waited on a FIFO";
  if (!answered) (void)::write(writer, "}", 1);  // lets the blocked read end
  ::close(writer);
  EXPECT_FALSE(mirrored.get());

  // A link to a valid document elsewhere (a file the user may not even read).
  fs::remove(fifo);
  const fs::path target = host("C:\\ProgramData\\Kelvara\\agent\\other-state");
  fs::create_directories(target.parent_path());
  write_host_file(target, doc(now(), "failed"));
  fs::create_symlink(target, fifo);
  EXPECT_FALSE(service::mirror_desktop_update_state(1));
  EXPECT_FALSE(inventory::recorded_update_state());
  EXPECT_EQ(reports(), 0u);
  EXPECT_EQ(mirrored_lines(), 0u);

  // The same document as the user's own file is mirrored.
  fs::remove(fifo);
  write_host_file(fifo, doc(now(), "failed"));
  EXPECT_TRUE(service::mirror_desktop_update_state(1));
  EXPECT_EQ(inventory::recorded_update_state(), (UpdateStatePair{"failed", ""}));
}

// The console user holds the state file's open for the whole test (an oplock she never
// breaks): the helper's run loop, the publisher's timer and a timer standing for the
// runtime's, keeps its period; the held file keeps one reader however many polls come; a
// read let go past its deadline mirrors nothing, and the next read mirrors the file.
TEST_F(UpdateMirror, AHeldStateFileNeverStallsTheRunLoop) {
  using namespace std::chrono_literals;
  using Steady = std::chrono::steady_clock;
  write_state("available", "0.0.104");
  ASSERT_TRUE(winsim::add_fault_rule({.call = "CreateFileW",
                                      .object = "app.kelvara.desktop\\service-update-state",
                                      .effect = "hold:900000"})
                  .ok());
  test::RuntimeTimerProbe probe(clock_);
  int polls = 0;
  Steady::duration longest_poll{0};

  service::HelperOptions options;
  options.clock = &clock_;
  // The product's mirror, timed: how long each poll holds the loop.
  options.update_mirror = [&, product = service::default_helper_options().update_mirror](uint32_t session) {
    const auto began = Steady::now();
    product(session);
    probe.note([&] {
      longest_poll = std::max(longest_poll, Steady::now() - began);
      ++polls;
    });
  };
  // The runtime: a timer on the same loop, every second of the clock.
  options.runtime = [&](runtime::HelperHooks) -> boost::asio::awaitable<Status> {
    co_await probe.run();
    co_return ok();
  };
  Status end;
  std::thread helper([&] { end = async::block_on(service::run_helper_session(1, std::move(options))); });
  test::OnLeaving ending{[&] {
    probe.stop = true;
    clock_.advance(1s);
    helper.join();
    (void)winsim::clear_fault_rules();
  }};
  const auto wait_until = [&](const std::function<bool()>& done) { return probe.wait_until(done); };
  ASSERT_TRUE(wait_until([&] { return probe.started; }));
  // The publisher's first tick (the runtime starts before the tasks beside it run).
  ASSERT_TRUE(eventually([&] { return fs::exists(host(kHostStatusPath)); }, 30s));

  // The stamp of the publisher's last document.
  const auto published_at = [&] {
    const std::string text = read_host_file(host(kHostStatusPath));
    const std::string key = "\"written_at_unix\":";
    const size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
  };

  // The publisher ticks at once and then every second: its 5th tick, at the 4th second,
  // is the first poll, and its 500th the 100th. The clock moves on once both timers ran
  // for the second (the document stamped with it): each runs once a second, and no poll
  // holds the loop for 100 ms (a poll that waited for the read held it 5 s, and every
  // timer with it). (The real time a whole tick takes is no measure here: a document
  // written in the simulated machine of a sanitized build on a busy disk takes the loop
  // 20 ms to 3 s, with or without the mirror.)
  size_t threads_first = 0, readers_first = 0;
  for (int second = 1; second <= 499; ++second) {
    const auto moved = Steady::now();
    clock_.advance(1s);
    ASSERT_TRUE(wait_until([&] { return probe.runs >= second; })) << "the loop stopped at second " << second;
    while (published_at() != now() && Steady::now() - moved < 30s) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(published_at(), now()) << "the publisher stopped at second " << second;
    std::lock_guard lock(probe.mu);
    ASSERT_EQ(probe.runs, second) << "the runtime's timer ran more than once at second " << second;
    ASSERT_LT(longest_poll, 100ms) << "a poll held the loop at second " << second;
    if (second == 4) {
      EXPECT_EQ(polls, 1);
      threads_first = count_threads();
      readers_first = count_threads("untrusted-read");
    }
  }
  ASSERT_TRUE(wait_until([&] { return polls == 100; }));
  EXPECT_LT(longest_poll, 100ms);
  EXPECT_LE(count_threads(), threads_first);
  EXPECT_LE(count_threads("untrusted-read"), readers_first);
  EXPECT_EQ(mirrored_lines(), 0u);
  EXPECT_FALSE(inventory::recorded_update_state());

  ending.run = [] {};
  probe.stop = true;
  clock_.advance(1s);
  helper.join();
  EXPECT_TRUE(end.ok()) << end.error().one_line();
  // Let go at last, the held read ends long past its deadline and mirrors nothing; the next
  // read (which waits for it) mirrors the file.
  write_state("available", "0.0.104");
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  EXPECT_TRUE(service::mirror_desktop_update_state(1));
  EXPECT_EQ(mirrored_lines(), 1u);
  EXPECT_EQ(inventory::recorded_update_state(), (UpdateStatePair{"available", "0.0.104"}));
}

// A poll never waits: one that comes while the read of an earlier one has not ended starts
// nothing and ends at once; a read that ends after its deadline mirrors nothing, however
// valid what it read; one that ends in time mirrors.
TEST_F(UpdateMirrorPublisher, APollMirrorsOnlyWhatItReadInTime) {
  using namespace std::chrono_literals;
  struct Release {
    ~Release() { (void)winsim::clear_fault_rules(); }
  } release;
  const auto poll = [] {
    auto ended = std::make_shared<std::promise<bool>>();
    service::poll_desktop_update_state(1, [ended](bool m) { ended->set_value(m); });
    return ended->get_future();
  };
  const struct {
    const char* what;
    const char* held;  // the call she holds
    std::chrono::milliseconds held_for;  // on the process clock
    bool mirrored;
  } cases[] = {
      {"the open let go past the deadline", "CreateFileW", service::kUpdateStateReadDeadline + 1ms, false},
      {"the read let go past the deadline", "ReadFile", service::kUpdateStateReadDeadline + 1ms, false},
      {"the open let go at the deadline", "CreateFileW", service::kUpdateStateReadDeadline, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service::reset_update_mirror_for_tests();
    ASSERT_TRUE(winsim::add_fault_rule({.call = c.held,
                                        .object = "app.kelvara.desktop\\service-update-state",
                                        .effect = "hold:60000"})
                    .ok());
    write_state("countdown", "0.0.104");
    const size_t lines = mirrored_lines();
    auto held = poll();
    auto again = poll();
    ASSERT_EQ(again.wait_for(0s), std::future_status::ready) << "a second poll waited for the held one";
    EXPECT_FALSE(again.get());
    EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
    clock_.advance(c.held_for);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(held.get(), c.mirrored);
    EXPECT_EQ(mirrored_lines() - lines, c.mirrored ? 1u : 0u);
  }
}

}  // namespace update_mirror_test
}  // namespace kv::test
