// --bug-report on a simulated machine seeded with stored session records: the executable
// writes the host's evidence file, prints its line and exits 0; jq reads the file back.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "host-runtime/evidence/evidence_store.hpp"
#include "host-runtime/evidence/helpers.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_reparse.hpp"
#include "tests/core/security_readback.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {
namespace bug_report_test {

namespace fs = std::filesystem;
using test::sddl_of;

const std::string kStore = "C:\\ProgramData\\Kelvara\\agent\\evidence\\host";

class BugReport : public MachineTest {
 protected:
  CommandResult run(const std::string& args) {
    return run_command(std::string(KV_HOST_SERVICE_BIN) + " --bug-report " + args);
  }

  static evidence::SessionRecord record(const std::string& id, uint64_t started, std::optional<uint64_t> ended,
                                        size_t rows) {
    auto r = evidence::new_session_record(id, "viewer-1", started, 5);
    r.ended_unix_ms = ended;
    r.facts["transport"] = std::string("lan");
    r.facts["enc_backend"] = int64_t(2);
    r.facts["codec"] = int64_t(1);
    r.events.push_back({started, "session_start", {}});
    for (size_t i = 0; i < rows; ++i) {
      evidence::HostRow h;
      h.unix_ms = started + (i + 1) * 1'000;
      h.window_ms = 1'000;
      h.target_fps = 30;
      h.class_ = "Lan";
      r.rows.push_back(h);
    }
    return r;
  }
};

TEST_F(BugReport, E2E) {
  const uint64_t now = evidence::read_unix_time_ms();
  write_host_file(winsim::host_path("C:\\ProgramData\\Kelvara\\agent\\device-id"), "  dev-42\n");
  ASSERT_TRUE(evidence::write_session_record_file(kStore, record("old-one", now - 7'200'000, now - 5'400'000, 2)).ok());
  ASSERT_TRUE(evidence::write_session_record_file(kStore, record("A-b_c.12345678xyz", now - 300'000, std::nullopt, 4)).ok());

  const auto r = run("--out 'C:\\Users\\Public\\reports\\new'");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::regex line(
      "([\\s\\S]*\n)?kelvara-host-service: host evidence written to C:\\\\Users\\\\Public\\\\reports\\\\new\\\\kl-bundle2-host-Abc12345.json "
      "\\(report_id [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}, session A-b_c.12345678xyz, 4 "
      "windows\\)\n");
  EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
  const fs::path file = winsim::host_path("C:\\Users\\Public\\reports\\new\\kl-bundle2-host-Abc12345.json");
  ASSERT_TRUE(fs::exists(file));
  const std::string f = "'" + file.string() + "'";
  EXPECT_EQ(run_command("jq -e '.schema==\"kl-bundle/3\"' " + f).status, 0);
  // Compact, members in sorted order: jq's sorted compact form is the file itself.
  const auto same = run_command("jq -S -c . " + f + " | tr -d '\\n' | cmp - " + f);
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  const auto facts = run_command(
      "jq -r '.provenance.device_id, .provenance.producer, .snapshot.encoder.backend, .snapshot.path.kind, "
      "(.recent_sessions|length), .recent_sessions[0].session_id, .status' " + f);
  EXPECT_EQ(facts.out, "dev-42\nhost-service-windows\nSoftwareSync\nlan\n1\nold-one\npartial\n") << facts.err;

  // An existing file as --out: the "create" message, nothing written, status 1.
  write_host_file(winsim::host_path("C:\\Users\\Public\\a-file"), "x");
  const auto refused = run("--out 'C:\\Users\\Public\\a-file'");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("kelvara-host-service: create C:\\Users\\Public\\a-file: ", 0), 0u) << refused.err;

  // An empty store, and no --out: "none", beside the state directory, in the folder that
  // is the service's own (LocalSystem writes there; users only read).
  fs::remove_all(winsim::host_path(kStore));
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  const auto none = run("");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("written to C:\\ProgramData\\Kelvara\\bug-reports\\kl-bundle2-host-none.json"), std::string::npos)
      << none.out;
  EXPECT_NE(none.out.find(", session none, 0 windows)\n"), std::string::npos) << none.out;
  const fs::path empty = winsim::host_path("C:\\ProgramData\\Kelvara\\bug-reports\\kl-bundle2-host-none.json");
  const auto doc = run_command("jq -r '.status, .missing[0].path, .missing[0].reason' '" + empty.string() + "'");
  EXPECT_EQ(doc.out, "partial\nsnapshot.app.service_version\nnot_collected\n") << doc.err;
}

// A link planted in the default output folder under the report's predictable name, and
// another beside it, before the service ever ran: the report is made as a new file, the
// key the link named keeps its bytes, and the folder is protected with the links out. The
// report itself is the operator's and the host's alone: no other account can open it, so
// none can hold the next report's making either.
TEST_F(BugReport, PlantedLinkIsNotFollowed) {
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  const fs::path key = winsim::host_path("C:\\ProgramData\\Kelvara\\agent\\noise-private-key");
  write_host_file(key, "the machine's key");
  const fs::path folder = winsim::host_path("C:\\ProgramData\\Kelvara\\bug-reports");
  fs::create_directories(folder);
  fs::create_symlink(key, folder / "kl-bundle2-host-none.json");
  fs::create_symlink(key, folder / "notes.txt");

  const auto r = run("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_host_file(key), "the machine's key");
  const fs::path report = folder / "kl-bundle2-host-none.json";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(report)));
  EXPECT_EQ(run_command("jq -e '.schema==\"kl-bundle/3\"' '" + report.string() + "'").status, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "notes.txt")));
  EXPECT_EQ(sddl_of("C:\\ProgramData\\Kelvara\\bug-reports"),
            "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x120080;;;BU)(A;OIIO;0x1200a9;;;BU)");
  EXPECT_EQ(sddl_of("C:\\ProgramData\\Kelvara\\bug-reports\\kl-bundle2-host-none.json"),
            "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)");
}

// An operator's --out folder is none the host protects, so nothing takes a link planted
// there out first: a link at the bundle's predictable name, to a file only LocalSystem may
// change or to a name in a folder only LocalSystem may write, is never followed. The
// bundle is made new in the link's place; what the link names keeps its bytes, or stays
// missing; the folder keeps its list.
TEST_F(BugReport, ALinkAtTheNameInAnOperatorsFolderIsNotFollowed) {
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  const std::string protected_dir = "C:\\Program Files\\Kelvara";
  const fs::path key = winsim::host_path(protected_dir + "\\noise-private-key");
  const fs::path missing = winsim::host_path(protected_dir + "\\version.dll");
  fs::create_directories(key.parent_path());
  write_host_file(key, "the machine's key");
  struct Case {
    const char* name;
    fs::path target;
  };
  for (const auto& c : {Case{"a link to a file", key}, Case{"a link to a missing name", missing}}) {
    SCOPED_TRACE(c.name);
    const std::string out = std::string("C:\\Users\\Public\\reports-") + (c.target == key ? "1" : "2");
    const fs::path folder = winsim::host_path(out);
    fs::create_directories(folder);
    const fs::path report = folder / "kl-bundle2-host-none.json";
    fs::create_symlink(c.target, report);
    const std::string list_before = sddl_of(out);

    const auto r = run("--out '" + out + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_host_file(key), "the machine's key");
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing))) << "the missing name was made through the link";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(report)));
    EXPECT_EQ(run_command("jq -e '.schema==\"kl-bundle/3\"' '" + report.string() + "'").status, 0);
    EXPECT_EQ(sddl_of(out), list_before) << "an operator's folder is left as it is";
  }
}

// Alice puts a junction in place of the machine-wide folder, before the service ever ran
// (a standard user may make a folder in ProgramData), aimed at C:\Program Files. Run as
// LocalSystem, the mode makes that folder the host's own first, as the service does: the
// junction is set aside unread and the report lands in a new machine-wide folder; no
// "bug-reports" folder is made in Program Files, and one already there keeps its list and
// its file's. An --out folder is made through the same check: a junction of hers on the
// way is refused and nothing is made where it points.
TEST_F(BugReport, SecuresTheMachineFolderFirst) {
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  const std::string machine_folder = "C:\\ProgramData\\Kelvara";
  const std::string program_files = "C:\\Program Files";
  const std::string theirs = program_files + "\\bug-reports";
  for (const bool already_there : {false, true}) {
    SCOPED_TRACE(already_there ? "a bug-reports folder in Program Files" : "none in Program Files");
    fs::remove_all(winsim::host_path(machine_folder));
    fs::remove_all(winsim::host_path(machine_folder + ".untrusted"));
    fs::remove_all(winsim::host_path(theirs));
    std::string lists_before;
    if (already_there) {
      fs::create_directories(winsim::host_path(theirs));
      write_host_file(winsim::host_path(theirs + "\\installed.txt"), "the machine's");
      lists_before = sddl_of(theirs) + " " + sddl_of(theirs + "\\installed.txt");
    }
    ASSERT_TRUE(winsim::make_mount_point_as("alice", machine_folder, program_files).ok());

    const auto r = run("");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("written to C:\\ProgramData\\Kelvara\\bug-reports\\kl-bundle2-host-none.json"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::is_symlink(winsim::host_path(machine_folder)));
    EXPECT_TRUE(fs::is_regular_file(winsim::host_path(machine_folder + "\\bug-reports\\kl-bundle2-host-none.json")));
    EXPECT_TRUE(fs::is_symlink(winsim::host_path(machine_folder + ".untrusted"))) << "the junction set aside";
    if (already_there) {
      EXPECT_EQ(sddl_of(theirs) + " " + sddl_of(theirs + "\\installed.txt"), lists_before);
      EXPECT_FALSE(fs::exists(winsim::host_path(theirs + "\\kl-bundle2-host-none.json")));
    } else {
      EXPECT_FALSE(fs::exists(winsim::host_path(theirs))) << "a bug-reports folder was made in Program Files";
    }
  }

  const std::string drop = "C:\\Users\\Public\\drop";
  ASSERT_TRUE(winsim::make_mount_point_as("alice", drop, program_files).ok());
  const auto out = run("--out '" + drop + "\\reports'");
  EXPECT_EQ(out.status, 1) << out.out;
  EXPECT_EQ(out.err.rfind("kelvara-host-service: create " + drop + "\\reports: ", 0), 0u) << out.err;
  EXPECT_FALSE(fs::exists(winsim::host_path(program_files + "\\reports")));
}

// Stored texts outside the bundle's value classes (a session id with a space, a peer
// device id from pairing, the machine's device id): each becomes null with its
// "rejected_by_validation" entry, whether the odd record is the chosen session or an
// older one, and the rest of the report stands.
TEST_F(BugReport, OneOddRecordDoesNotSpoilTheReport) {
  const uint64_t now = evidence::read_unix_time_ms();
  struct Case {
    const char* name;
    std::string chosen_id;
    std::string older_id;
    std::string older_peer;
    const char* device_id;
    const char* expected;  // jq's lines
  };
  const std::vector<Case> cases = {
      {"the chosen session's id", "odd id 1", "older-session", "viewer-1", "dev-42",
       "null\nolder-session\nviewer-1\ndev-42\n4\npartial\nprovenance.session_id\n"},
      {"an older session's ids", "chosen-session", "older id", "peer device 7", "dev-42",
       "chosen-session\nnull\nnull\ndev-42\n4\npartial\nrecent_sessions[0].peer_device_id\n"
       "recent_sessions[0].session_id\n"},
      {"the device id", "chosen-session", "older-session", "viewer-1", "dev 42",
       "chosen-session\nolder-session\nviewer-1\nnull\n4\npartial\nprovenance.device_id\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(winsim::host_path(kStore));
    write_host_file(winsim::host_path("C:\\ProgramData\\Kelvara\\agent\\device-id"), c.device_id);
    auto older = record(c.older_id, now - 7'200'000, now - 5'400'000, 2);
    older.peer_device_id = c.older_peer;
    ASSERT_TRUE(evidence::write_session_record_file(kStore, older).ok());
    ASSERT_TRUE(evidence::write_session_record_file(kStore, record(c.chosen_id, now - 300'000, std::nullopt, 4)).ok());

    const auto r = run("--out 'C:\\Users\\Public\\odd'");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string token = c.chosen_id == "chosen-session" ? "chosense" : "oddid1";
    const fs::path file = winsim::host_path("C:\\Users\\Public\\odd\\kl-bundle2-host-" + token + ".json");
    const auto facts = run_command(
        "jq -r '.provenance.session_id, .recent_sessions[0].session_id, .recent_sessions[0].peer_device_id, "
        ".provenance.device_id, (.series.window_ms|length), .status, "
        "(.missing[]|select(.reason==\"rejected_by_validation\")|.path)' '" + file.string() + "'");
    EXPECT_EQ(facts.out, c.expected) << facts.err;
  }
}

// The default folder is the machine's: a standard user who may not write there is told to
// run elevated or to give --out, and either way she gets her report.
TEST_F(BugReport, AStandardUserIsToldHowToGoOn) {
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  ASSERT_EQ(run("").status, 0);  // the folder, made and protected as the service's own
  set_env("WINSIM_PROCESS_USER", "alice");
  const auto refused = run("");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("kelvara-host-service: protect C:\\ProgramData\\Kelvara\\bug-reports: "))
      << refused.err;
  EXPECT_TRUE(refused.err.ends_with(
      "Access is denied. (os error 5); the default folder is the machine's: run --bug-report elevated (as an "
      "administrator), or give --out DIR to write the report into a folder of your own\n"))
      << refused.err;
  set_env("WINSIM_PROCESS_ELEVATED", "1");
  const auto elevated = run("");
  EXPECT_EQ(elevated.status, 0) << elevated.err;
  set_env("WINSIM_PROCESS_ELEVATED", nullptr);
  const auto own = run("--out 'C:\\Users\\alice\\Documents\\reports'");
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_TRUE(fs::exists(winsim::host_path("C:\\Users\\alice\\Documents\\reports\\kl-bundle2-host-none.json")));
}

// LocalSystem refused on the default folder (here by a fault) is elevated already: it is
// told to give --out, never to run elevated.
TEST_F(BugReport, AnElevatedCallerRefusedIsNotToldToRunElevated) {
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  ASSERT_TRUE(winsim::add_fault_rule({.call = "CreateDirectoryW", .object = "bug-reports", .code = 5}).ok());
  const auto refused = run("");
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.ends_with("Access is denied. (os error 5); the default folder is the machine's: give --out DIR "
                                    "to write the report into a folder of your own\n"))
      << refused.err;
  EXPECT_EQ(refused.err.find("elevated"), std::string::npos) << refused.err;
}

}  // namespace bug_report_test
}  // namespace kv::test
