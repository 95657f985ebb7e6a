// Every writer that replaces a file by renaming a flushed temporary over it, cut short at
// each of its file operations (the rename by handle among them), with and without a power
// loss at the cut: the file then holds its whole old content or its whole new content, and
// the next write succeeds.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-runtime/evidence/evidence_store.hpp"
#include "host-runtime/evidence/helpers.hpp"
#include "host-service/host_status_file.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim_crash.hpp"
#include "tests/host-service/helper_fixture.hpp"

namespace kv {
namespace {

class SimCrash : public test::HelperTest {
 protected:
  void TearDown() override {
    winsim::disarm_crash();
    HelperTest::TearDown();
  }
};

constexpr const char* kEvidenceDir = "C:\\ProgramData\\Kelvara\\evidence-test";

std::string evidence_path() {
  return storage::winpath::join(kEvidenceDir, evidence::session_record_file_name("s-1"));
}

// A record whose serialized form tells which of the two writes it came from.
evidence::SessionRecord record_of(const std::string& reason) {
  auto r = evidence::new_session_record("s-1", std::string("viewer-1"), 1'700'000'000'000, 5);
  r.ended_unix_ms = 1'700'000'060'000;
  r.end_reason = reason;
  return r;
}

runtime::HostStatusSnapshot status_of(const std::string& device) {
  runtime::HostStatusSnapshot s;
  s.device_id = device;
  return s;
}

TEST_F(SimCrash, StopAtARenameLeavesOneWholeFile) {
  struct Writer {
    const char* name;
    std::function<Status(int)> write;               // writes version 0 or 1
    std::function<Result<std::string>()> path;      // the file the writer replaces
    std::function<std::string(int)> marker;         // text only version n's content holds
  };
  const Writer writers[] = {
      {"state store key", [](int v) { return storage::write_state_key("k", v ? "new-value" : "old-value"); },
       []() -> Result<std::string> {
         KV_TRY_ASSIGN(const std::string dir, storage::state_dir());
         return storage::winpath::join(dir, "k");
       },
       [](int v) { return std::string(v ? "new-value" : "old-value"); }},
      {"evidence record",
       [](int v) { return evidence::write_session_record_file(kEvidenceDir, record_of(v ? "reason-new" : "reason-old")); },
       [] { return Result<std::string>(evidence_path()); },
       [](int v) { return std::string(v ? "reason-new" : "reason-old"); }},
      {"host status document", [](int v) { return service::write_host_status_file(status_of(v ? "dev-new" : "dev-old")); },
       [] { return service::host_status_file_path(); }, [](int v) { return std::string(v ? "dev-new" : "dev-old"); }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    for (bool power_loss : {false, true}) {
      SCOPED_TRACE(power_loss ? "power lost at the stop" : "stopped");
      bool stopped_at_rename = false;
      uint64_t n = 1;
      for (;; ++n) {
        winsim::disarm_crash();
        ASSERT_TRUE(w.write(0).ok());
        auto path = w.path();
        ASSERT_TRUE(path.ok()) << path.error().one_line();
        if (power_loss) (void)winsim::simulate_power_loss();  // the old version is flushed and stays
        winsim::crash_after_mutations(n);
        std::optional<winsim::SimulatedCrash> crash;
        try {
          (void)w.write(1);
        } catch (const winsim::SimulatedCrash& c) {
          crash = c;
        }
        winsim::disarm_crash();
        if (!crash) break;
        SCOPED_TRACE("stopped after operation " + std::to_string(n) + " (" + crash->call + " " + crash->object + ")");
        if (crash->call == "SetFileInformationByHandle") {
          stopped_at_rename = true;
          EXPECT_NE(crash->object.find(".tmp"), std::string::npos) << "the crash names the file as it was before the rename";
        }
        if (power_loss) (void)winsim::simulate_power_loss();
        auto left = win::read_file(*path);
        ASSERT_TRUE(left.ok()) << left.error().one_line();
        const bool old_whole = left->find(w.marker(0)) != std::string::npos;
        const bool new_whole = left->find(w.marker(1)) != std::string::npos;
        EXPECT_TRUE(old_whole != new_whole) << '"' << *left << '"';
        if (crash->call == "SetFileInformationByHandle") {
          EXPECT_TRUE(new_whole) << "renamed before the stop";
        }
        // The next start writes again over whatever the stop left.
        auto again = w.write(1);
        ASSERT_TRUE(again.ok()) << again.error().one_line();
        auto now = win::read_file(*path);
        ASSERT_TRUE(now.ok());
        EXPECT_NE(now->find(w.marker(1)), std::string::npos);
      }
      EXPECT_TRUE(stopped_at_rename) << "no stop at the rename in " << (n - 1) << " operations";
    }
  }
}

}  // namespace
}  // namespace kv
