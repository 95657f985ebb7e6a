// The live machine's host facts as the runtime uses them: a collection whose tool hangs or
// floods ends by its deadline without starving the Wake-on-LAN forwards that share the
// blocking pool, and the proxy sends to the broadcast address the machine works out.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/async/blocking_pool.hpp"
#include "host-core/inventory/machine_facts.hpp"
#include "host-core/inventory/wol_packet.hpp"
#include "host-runtime/housekeeping_actions.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_systools.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::runtime {
namespace host_facts_machine_test {

class HostFactsMachine : public kv::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    set_env("WINSIM_PROCESS_SESSION", "0");
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
  }
  void TearDown() override {
    set_process_clock(nullptr);
    MachineTest::TearDown();
  }
  static void reg_fault(winsim::ToolFaults f) {
    auto s = winsim::read_systools();
    s.faults["reg"] = f;
    ASSERT_TRUE(winsim::write_systools(s).ok());
  }
  size_t logged(std::string_view text) {
    size_t n = 0;
    for (const auto& l : sink_->lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Processes of this machine still running a tool of its System32.
  std::string tools_left() {
    const auto ps = kv::test::run_command("ps -eo args");
    std::string left;
    size_t start = 0;
    while (start < ps.out.size()) {
      const size_t lf = std::min(ps.out.find('\n', start), ps.out.size());
      const std::string line = ps.out.substr(start, lf - start);
      if (line.find(root_.string()) != std::string::npos && line.find("System32") != std::string::npos)
        left += line + "\n";
      start = lf + 1;
    }
    return left;
  }
  std::shared_ptr<log::MemorySink> sink_;
};

class Inventory : public HostFactsMachine {};
class WakeOnLan : public HostFactsMachine {};

constexpr const char* kMac = "00163e123456";

// Starts the listener in the peer namespace; the local end gets a universally administered
// MAC (a veth's own is locally administered).
kv::test::ChildProcess start_listener(const kv::test::NetnsPair& net) {
  const auto script = kv::test::source_dir() / "tests/host-runtime/wol_receiver.py";
  return net.start_in_peer("exec /usr/bin/python3 -u " + script.string() + " " + kMac);
}

// reg hangs: six report requests at once on the runtime's four-thread pool, and a
// Wake-on-LAN forward behind them. Each collection ends by its tool deadlines (on the
// injected clock), reads nothing, leaves no child behind and warns once; the forward's
// packets all arrive. Then reg floods 8 MiB on standard error: the collection still reads
// the values.
TEST_F(Inventory, HangingTool) {
  auto net = kv::test::NetnsPair::create({.local = {"192.0.2.1/24"}, .peer = {"192.0.2.2/24"}});
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  auto rx = start_listener(**net);
  ASSERT_EQ(rx.read_line(), std::optional<std::string>("ready")) << rx.stderr_text();

  reg_fault({.hang = true});
  ManualClock clock;
  set_process_clock(&clock);
  const auto started = clock.mono_now();
  auto facts = inventory::machine_host_facts();
  {
    async::BlockingPool pool("kl-blocking", 4);
    std::vector<async::BlockingJob<proto::HostInventory>> reports;
    for (int i = 0; i < 6; ++i)
      reports.push_back(pool.spawn([facts] { return facts->collect_host_inventory("0.0.105", "", 10); }));
    const auto packet = inventory::build_wol_magic_packet("00:16:3e:12:34:56").value();
    auto forward = pool.spawn([&] { run_wol_proxy_job(packet, "den-pc", "3456", *facts, clock); });
    for (auto& r : reports) {
      auto inv = r.wait();
      ASSERT_TRUE(inv.ok()) << inv.error().one_line();
      EXPECT_EQ(inv->os_version, "");
      EXPECT_EQ(inv->checks, 10u);
    }
    ASSERT_TRUE(forward.wait().ok());
  }
  // Each reg run was ended at its 10 s deadline.
  EXPECT_GE(clock.mono_now() - started, std::chrono::seconds(60));
  EXPECT_EQ(tools_left(), "");
  EXPECT_EQ(logged("a system tool did not run"), 1u);
  const size_t reg_runs = winsim::read_systools().calls["reg"].size();
  EXPECT_EQ(reg_runs % 6, 0u);
  EXPECT_LE(reg_runs, 36u);
  int packets = 0;
  for (int i = 0; i < 6; ++i) {
    auto line = rx.read_line(std::chrono::seconds(10));
    ASSERT_TRUE(line) << "packet " << i;
    EXPECT_NE(line->find(" 102 00163e123456 "), std::string::npos) << *line;
    EXPECT_EQ(line->substr(line->size() - 6), " match") << *line;
    ++packets;
  }
  EXPECT_EQ(packets, 6);

  set_process_clock(nullptr);
  reg_fault({.stderr_flood = 8u << 20});
  ASSERT_TRUE(winsim::set_registry_value("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName",
                                         {"REG_SZ", "Windows 11 Pro"})
                  .ok());
  EXPECT_EQ(facts->collect_host_inventory("0.0.105", "", 0).os_version, "Windows 11 Pro");
  EXPECT_EQ(tools_left(), "");
}

// The proxy in namespaces: three packets to the subnet's broadcast, as the machine works it
// out from its adapter, and three to 255.255.255.255, each the magic packet for the MAC.
TEST_F(WakeOnLan, Proxy) {
  auto net = kv::test::NetnsPair::create({.local = {"192.0.2.1/24"}, .peer = {"192.0.2.2/24"}});
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  auto rx = start_listener(**net);
  ASSERT_EQ(rx.read_line(), std::optional<std::string>("ready")) << rx.stderr_text();
  auto facts = inventory::machine_host_facts();
  ManualClock clock;
  const auto packet = inventory::build_wol_magic_packet("00-16-3E-12-34-56").value();
  run_wol_proxy_job(packet, "den-pc", "3456", *facts, clock);
  std::vector<std::string> lines;
  for (int i = 0; i < 6; ++i) {
    auto l = rx.read_line(std::chrono::seconds(10));
    ASSERT_TRUE(l) << "packet " << i;
    ASSERT_EQ(l->substr(l->size() - 6), " match") << *l;
    lines.push_back(l->substr(0, l->find(' ')));  // the destination
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(lines[2 * round], "192.0.2.255");
    EXPECT_EQ(lines[2 * round + 1], "255.255.255.255");
  }
}

}  // namespace host_facts_machine_test
}  // namespace kv::runtime
