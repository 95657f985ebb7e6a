// A simulated machine with a chosen display world for the topology tests: physical
// monitors and the virtual monitor as outputs, the log in memory, and helpers to read the
// display paths back the way the machine's own tools show them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/sim_display_config.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::topology_fixture {

inline constexpr const char* kPhysical = "\\\\.\\DISPLAY1";
inline constexpr const char* kVirtual = "\\\\.\\DISPLAY2";

struct Monitor {
  std::string device;
  std::string name;
  int32_t left = 0;
  uint32_t width = 1920;
  uint32_t height = 1080;
  uint32_t adapter = 0;
};

// A physical office panel at (0, 0) and the virtual monitor to its right, both 1920x1080
// on one adapter: an extended desktop.
inline std::vector<Monitor> extended_pair() {
  return {{kPhysical, "Office Panel", 0}, {kVirtual, "Kelvara Virtual Display", 1920}};
}

inline void build_world(const std::vector<Monitor>& monitors, uint32_t adapters = 1) {
  winsim::DisplayWorld w;
  for (uint32_t a = 0; a < adapters; ++a)
    w.adapters.push_back(winsim::DisplayAdapter{"Simulated GPU " + std::to_string(a), 0xA100 + a, true, false});
  for (const auto& m : monitors) {
    winsim::DisplayOutput o;
    o.id = w.next_output_id++;
    o.adapter = m.adapter;
    o.device_name = m.device;
    o.monitor_name = m.name;
    o.left = m.left;
    o.width = m.width;
    o.height = m.height;
    w.outputs.push_back(o);
  }
  ASSERT_TRUE(winsim::set_display_world(w).ok());
}

inline const winsim::DisplayOutput& output(const winsim::DisplayWorld& w, const char* device) {
  const auto* o = w.find_output(device);
  EXPECT_NE(o, nullptr) << device;
  static const winsim::DisplayOutput none;
  return o ? *o : none;
}

inline void add_rule(std::string call, std::string object, uint32_t code, uint64_t first = 1, uint64_t count = 0,
                     std::string effect = "fail") {
  ASSERT_TRUE(winsim::add_fault_rule(winsim::FaultRule{std::move(call), std::move(object), code, first, count,
                                                       std::move(effect)})
                  .ok());
}

inline std::string winsim_out(const std::string& args) {
  const auto r = test::run_command(std::string(KV_WINSIM_BIN) + " " + args);
  EXPECT_EQ(r.status, 0) << args << ": " << r.err;
  return r.out;
}

class TopologyTest : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
  }
  void TearDown() override {
    log::uninstall_for_tests();
    MachineTest::TearDown();
  }
  size_t count_log(const std::string& text) {
    size_t n = 0;
    for (const auto& l : sink_->lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string log_text() {
    std::string all;
    for (const auto& l : sink_->lines()) all += l + "\n";
    return all;
  }
  std::shared_ptr<log::MemorySink> sink_;
};

}  // namespace kv::topology_fixture
