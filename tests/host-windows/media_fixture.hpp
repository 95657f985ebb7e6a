// A simulated machine with a memory log, an optional manual process clock, and leak checks
// of the simulated COM world at the end of every test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/win/com.hpp"
#include "platform/win/combase.hpp"
#include "platform/win/mfapi.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {

class MediaTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
    winsim::reset_audio_records();
    live_objects_ = winsim::live_com_objects();
    task_blocks_ = winsim::co_task_mem_outstanding();
  }
  void TearDown() override {
    set_process_clock(nullptr);
    EXPECT_EQ(winsim::live_com_objects(), live_objects_) << "COM objects leaked";
    EXPECT_EQ(winsim::co_task_mem_outstanding(), task_blocks_) << "task-allocator blocks leaked";
    EXPECT_EQ(winsim::mf_outstanding_buffer_locks(), 0) << "media buffers left locked";
    MachineTest::TearDown();
  }

  void use_manual_clock() { set_process_clock(&clock_); }

  // Log lines that contain `text`.
  std::vector<std::string> lines_with(const std::string& text) {
    std::vector<std::string> out;
    for (auto& l : sink_->lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

  // Waits in real time (the threads under test run freely) until `done` holds.
  static bool wait_until(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  ManualClock clock_;
  std::shared_ptr<log::MemorySink> sink_;

 private:
  int64_t live_objects_ = 0;
  int64_t task_blocks_ = 0;
};

}  // namespace kv::test
