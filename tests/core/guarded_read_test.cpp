// What LocalSystem reads from a store another account can write (a user's store, as
// --revoke-pairings reads it): a file she planted over its key's cap, or one that grows
// past the cap while it is read, is refused with an error naming it, and no more than the
// cap and one byte of it is ever read; a pipe she put at a key's name is refused unread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/identity/identity.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/state_store.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/jobapi.hpp"
#include "platform/win/processthreads.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/core/store_fixture.hpp"
#include "tests/support/hook_clock.hpp"

namespace kv::test {
namespace guarded_read_test {

namespace fs = std::filesystem;

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kChunk = 65536;  // what one read asks for at most
constexpr const char* kUsableKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

class GuardedRead : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    set_env("WINSIM_PROCESS_SESSION", "0");
  }
  void TearDown() override {
    set_process_clock(nullptr);
    StoreTest::TearDown();
  }

  static std::string in_store(const std::string& key) { return std::string(kUserStore) + "\\" + key; }

  // Her store holding `key` with `bytes`, made with her own rights; LocalSystem's state
  // folder pinned to it.
  void plant(const std::string& key, const std::string& bytes) {
    storage::clear_state_dir_override_for_tests();
    fs::remove_all(host(kUserStore));
    set_env("WINSIM_PROCESS_USER", "alice");
    ASSERT_TRUE(win::create_directory_all(kUserStore).ok());
    ASSERT_TRUE(win::write_file(in_store(key), bytes, false).ok());
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    storage::set_state_dir_override(kUserStore);
  }

  // The bytes this process has read through file calls so far.
  static uint64_t bytes_read() {
    win::IO_COUNTERS io{};
    EXPECT_TRUE(win::GetProcessIoCounters(win::GetCurrentProcess(), &io));
    return io.ReadTransferCount;
  }
};

template <class T>
Status status_of(Result<T> r) {
  if (r) return ok();
  return std::move(r).error();
}

// A 1 GiB sparse device id and roster in her store (costing her no disk), planted whole or
// growing to 1 GiB at the first read: every reader refuses it naming the file, reads at
// most the key's cap and one byte, mints nothing and replaces nothing. A backstop rule
// fails any read past the cap's chunks, so a reader that reads on stops there instead of
// taking a gigabyte of memory.
TEST_F(GuardedRead, APlantedOversizedFileIsRefused) {
  struct Reader {
    const char* name;
    std::function<Status()> run;
  };
  struct Case {
    std::string key;
    uint64_t cap;
    std::vector<Reader> readers;
  };
  const std::vector<Case> cases = {
      {"device-id",
       64 << 10,
       {{"the stored id as --revoke-pairings reads it", [] { return status_of(storage::read_state_key("device-id")); }},
        {"the device id every mode loads", [] { return status_of(storage::load_or_create_device_id()); }}}},
      {"paired-clients",
       16 << 20,
       {{"the roster as --revoke-pairings counts it",
         [] { return status_of(storage::read_state_key("paired-clients")); }},
        {"a pairing stored into it",
         [] { return storage::upsert_paired_client("v-1", kUsableKey, "Laptop", storage::PairingOrigin::Code); }}}},
  };
  EXPECT_EQ(storage::state_key_cap("device-id"), 64u << 10);
  EXPECT_EQ(storage::state_key_cap("paired-clients"), 16u << 20);
  for (const auto& c : cases) {
    for (const bool grows : {false, true}) {
      for (const auto& reader : c.readers) {
        SCOPED_TRACE(c.key + (grows ? ", growing while read: " : ", planted: ") + reader.name);
        const std::string path = in_store(c.key);
        plant(c.key, grows ? "[]" : "");
        if (!grows) fs::resize_file(host(path), kGiB);
        ASSERT_TRUE(winsim::clear_fault_rules().ok());
        ASSERT_TRUE(winsim::add_fault_rule({.call = "ReadFile",
                                            .object = path,
                                            .code = win::ERROR_READ_FAULT,
                                            .first = c.cap / kChunk + 3})
                        .ok());
        HookClock grow([&] { fs::resize_file(host(path), kGiB); });
        if (grows) {
          ASSERT_TRUE(
              winsim::add_fault_rule({.call = "ReadFile", .object = path, .count = 1, .effect = "delay:1"}).ok());
          set_process_clock(&grow);
        }

        const uint64_t before = bytes_read();
        const Status outcome = reader.run();
        const uint64_t read = bytes_read() - before;
        set_process_clock(nullptr);

        ASSERT_FALSE(outcome.ok());
        EXPECT_NE(outcome.error().one_line().find("read " + path + ": the file is too large (more than " +
                                                  std::to_string(c.cap) + " bytes)"),
                  std::string::npos)
            << outcome.error().one_line();
        EXPECT_LE(read, c.cap + 1);
        EXPECT_EQ(fs::file_size(host(path)), kGiB) << "her file was replaced";
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(host(kUserStore))) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{c.key}) << "nothing is minted, kept or staged beside it";
      }
    }
  }
}

// A pipe at a key's name, with a writer that never writes: its read would never end, so it
// is refused without a read.
TEST_F(GuardedRead, APipeAtAKeysNameIsRefused) {
  plant("device-id", "");
  const fs::path fifo = host(in_store("device-id"));
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto read = std::async(std::launch::async, [] { return status_of(storage::read_state_key("device-id")); });
  const bool answered = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the read waited on the pipe";
  if (!answered) (void)::write(writer, "x", 1);  // lets the blocked read end
  ::close(writer);
  const Status outcome = read.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().one_line(), "read " + in_store("device-id") + ": the file is not a regular file");
}

}  // namespace guarded_read_test
}  // namespace kv::test
