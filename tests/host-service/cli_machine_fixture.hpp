// A machine on which the test process is an administrator's shell (LocalSystem in
// session 0) running one of the command-line modes: the printed lines and the log are
// collected for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host-service/cli_output.hpp"
#include "platform/base/log.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {

class CliMachineTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    set_env("WINSIM_PROCESS_SESSION", "0");
    service::set_cli_output_for_tests([this](const std::string& line) { printed_ += line; });
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
    log::set_lowest_level_for_tests(log::Level::Debug);
  }
  void TearDown() override {
    service::set_cli_output_for_tests(nullptr);
    MachineTest::TearDown();
  }
  // Every log line so far, run together.
  std::string logged() {
    std::string all;
    for (const auto& l : sink_->lines()) all += l;
    return all;
  }
  std::string printed_;
  std::shared_ptr<log::MemorySink> sink_;
};

}  // namespace kv::test
