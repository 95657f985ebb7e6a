// A fresh store per test with a captured log and a manual wall clock, and helpers for the
// files of the stored JSON lists (roster, device profiles, session history).
#pragma once

#include <memory>
#include <string>

#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "tests/core/store_fixture.hpp"

namespace kv::test {

class StoredListTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
    set_process_clock(&clock_);
  }
  void TearDown() override {
    set_process_clock(nullptr);
    StoreTest::TearDown();
  }

  static std::string key_path(const std::string& key) { return std::string(kUserStore) + "\\" + key; }
  static void put_key(const std::string& key, const std::string& content) { put(key_path(key), content); }
  static std::string get_key(const std::string& key) { return get(key_path(key)); }
  static bool has_key(const std::string& key) { return exists(key_path(key)); }

  // How many captured log lines hold the text.
  size_t count_log(const std::string& text) {
    size_t n = 0;
    for (const auto& l : sink_->lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  // jq's compact rendering of the key's file, without its line end.
  static std::string jq_compact(const std::string& key) {
    auto r = run_command("jq -c . < '" + host(key_path(key)).string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  void set_now(int64_t unix_secs) { clock_.set_wall(Clock::WallTime(std::chrono::seconds(unix_secs))); }

  ManualClock clock_{Clock::WallTime(std::chrono::seconds(1'700'000'000))};
  std::shared_ptr<log::MemorySink> sink_;
};

}  // namespace kv::test
