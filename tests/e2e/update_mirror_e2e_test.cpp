// The update-state mirror through the helper: the helper's main in this process (LocalSystem
// in session 1, alice at the console, time on the relay fixture's manual clock) runs the
// host runtime with a bare inventory source in a network namespace of its own, connected to
// the relay stand-in; the desktop app's state file reaches the relay in a host inventory
// (opcode 23) decoded by python3-msgpack.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/async/task.hpp"
#include "core/storage/state_store.hpp"
#include "host-core/inventory/update_state_slot.hpp"
#include "host-runtime/host_reporter.hpp"
#include "host-runtime/host_runtime.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-service/held_confirm.hpp"
#include "host-service/helper.hpp"
#include "host-service/spawn.hpp"
#include "host-service/update_mirror.hpp"
#include "platform/win/fileapi.hpp"
#include "tests/host-core/transport/relay_fixture.hpp"
#include "tests/support/netns.hpp"

namespace kv::test {
namespace update_mirror_e2e_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kStore = "C:\\ProgramData\\Kelvara\\agent";
constexpr const char* kStatus = "C:\\ProgramData\\Kelvara\\host-status.json";
constexpr const char* kStateFile = "C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop\\service-update-state";
// The relay's agent status, ok: opcode 10 with [true].
constexpr const char* kAgentStatusOk = "0a00000000000002" "91c3";

class UpdateMirror : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    auto net = NetnsPair::create({.local = {"192.0.2.1/24"}, .peer = {"192.0.2.2/24"}});
    ASSERT_TRUE(net.ok()) << net.error().one_line();
    net_ = std::move(*net);
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    set_env("WINSIM_PROCESS_SESSION", "1");
    storage::set_state_dir_override(kStore);
    set_process_clock(&clock_);
    // As the helper process has it (its settlement enables it): the console user's token.
    const Status tcb = service::enable_tcb_privilege();
    ASSERT_TRUE(tcb.ok()) << tcb.error().one_line();
    service::reset_held_confirm_for_tests();
    service::reset_update_mirror_for_tests();
    inventory::reset_update_state_for_tests();
    runtime::forget_host_reports_for_tests();
    *runtime::lock_host_status() = runtime::HostStatusSnapshot{};
    start_standin("serve");
    command(std::string("on-register ") + kAgentStatusOk);
    ASSERT_TRUE(eventually([&] { return standin_events("command").size() == 1; }));
    ASSERT_TRUE(win::create_directory_all(kStore).ok());
    ASSERT_TRUE(storage::write_state_key("relay-url", url()).ok());
  }
  void TearDown() override {
    if (helper_.joinable()) {
      (void)runtime::send_ui_cmd(runtime::ui_cmd::Teardown{runtime::Reply<std::monostate>([](auto) {})});
      helper_.join();
    }
    service::reset_held_confirm_for_tests();
    *runtime::lock_host_status() = runtime::HostStatusSnapshot{};
    set_process_clock(nullptr);
    RelayFixture::TearDown();
    net_.reset();
  }

  void start_helper() {
    runtime::RuntimeOptions runtime;
    runtime.platform.host_facts = inventory::absent_host_facts();
    runtime.media_body = [](runtime::MediaThreadArgs args) {
      while (!args.video.is_closed()) std::this_thread::sleep_for(5ms);
    };
    runtime.audio_body = [](runtime::AudioThreadArgs args) {
      while (!args.audio.is_closed()) std::this_thread::sleep_for(5ms);
    };
    runtime.relay_connect_timeout = 20s;
    service::HelperOptions options;
    options.runtime = runtime::make_host_runtime_entry(std::move(runtime));
    options.update_mirror = [](uint32_t session) { service::poll_desktop_update_state(session); };
    options.clock = &clock_;
    helper_ = std::thread([this, options = std::move(options)]() mutable {
      end_ = async::block_on(service::run_helper_session(1, std::move(options)));
    });
  }

  uint64_t now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count());
  }
  // The publisher's stamp in host-status.json; 0 before the first.
  static uint64_t published_at() {
    const std::string text = read_host_file(winsim::host_path(kStatus));
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    return doc.is_object() && doc.contains("written_at_unix") ? doc["written_at_unix"].get<uint64_t>() : 0;
  }
  // One publisher tick: the clock a second on, and the file stamped with the new time.
  bool tick() {
    clock_.advance(1s);
    const uint64_t want = now();
    return eventually([&] { return published_at() == want; }, 20s);
  }
  // The host inventories (opcode 23) the stand-in received, each decoded to JSON text.
  std::vector<nlohmann::json> inventories() const {
    std::vector<nlohmann::json> out;
    for (const auto& hex : received_hex()) {
      if (hex.rfind("17", 0) != 0) continue;
      const auto r = run_command(
          "/usr/bin/python3 -c 'import json,msgpack,sys; "
          "print(json.dumps(msgpack.unpackb(bytes.fromhex(sys.argv[1])[8:])))' " +
          hex);
      out.push_back(nlohmann::json::parse(r.out, nullptr, false));
    }
    return out;
  }
  void write_state(const std::string& state, const std::string& seen) {
    const fs::path file = winsim::host_path(kStateFile);
    fs::create_directories(file.parent_path());
    write_host_file(file, R"({"state":")" + state + R"(","seen_version":")" + seen + R"(","written_at_unix":)" +
                              std::to_string(now()) + "}");
  }

  std::unique_ptr<NetnsPair> net_;
  std::thread helper_;
  Status end_;
};

TEST_F(UpdateMirror, TheDesktopStateReachesTheRelayWithinFiveTicksAndOnlyOnce) {
  start_helper();
  // The first report answers the registration, before the app's state is known.
  ASSERT_TRUE(eventually([&] { return inventories().size() == 1; }, 60s)) << standin_.stderr_text();
  EXPECT_EQ(inventories()[0].size(), 11u);
  EXPECT_EQ(inventories()[0][8], "");
  ASSERT_TRUE(eventually([&] { return published_at() == now(); }, 20s));

  write_state("downloading", "0.0.104");
  int ticks = 0;
  while (ticks < 5 && inventories().size() == 1) {
    ASSERT_TRUE(tick());
    ++ticks;
    eventually([&] { return inventories().size() > 1; }, 2s);
  }
  const auto sent = inventories();
  ASSERT_EQ(sent.size(), 2u) << "after " << ticks << " ticks\n" << [&] {
    std::string out;
    for (const auto& l : sink_->lines()) out += l + "\n";
    return out;
  }();
  EXPECT_EQ(sent[1][8], "downloading");
  EXPECT_EQ(sent[1][9], "0.0.104");
  EXPECT_EQ(sent[1][4], sent[0][4]);

  // The same pair written again later: nothing more.
  write_state("downloading", "0.0.104");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tick());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(inventories().size(), 2u);
  EXPECT_EQ(log_lines_with("[KL-UPDATE] the desktop app's update state reached the service host").size(), 1u);

  (void)runtime::send_ui_cmd(runtime::ui_cmd::Teardown{runtime::Reply<std::monostate>([](auto) {})});
  helper_.join();
  EXPECT_TRUE(end_.ok()) << end_.error().one_line();
}

}  // namespace update_mirror_e2e_test
}  // namespace kv::test
