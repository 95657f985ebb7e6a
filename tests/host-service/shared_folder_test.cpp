// The machine-wide folder a standard user made before the service's first start: the
// helper, run as the service runs it, trusts nothing she made there and writes nothing
// through a junction she put at its name; a folder of hers it cannot set aside yet only
// delays its start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/harden.hpp"
#include "host-service/identity/identity_settlement.hpp"
#include "host-service/instance_guard.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_access.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "tests/host-service/identity_settlement_fixture.hpp"
#include "tests/host-service/user_hold.hpp"
#include "tests/support/child_lines.hpp"
#include "tests/support/child_process.hpp"

namespace kv::test {
namespace shared_folder_test {

namespace fs = std::filesystem;

class SharedFolder : public SettlementTest {
 protected:
  // Runs the helper as the service starts it; its runtime is kept from starting (the
  // input desktop cannot be opened), so it ends once the identity is settled.
  // Its stderr goes to `stderr_file` when one is given (to be watched while it runs), and
  // it is killed after `seconds`.
  CommandResult run_helper(int seconds = 60, const std::string& stderr_file = "") {
    fault("OpenInputDesktop", "", 0, 5);
    return run_command("env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=1 timeout -s KILL " +
                       std::to_string(seconds) + " " + std::string(KV_HOST_SERVICE_BIN) + " --helper --session 1" +
                       (stderr_file.empty() ? "" : " 2>" + stderr_file));
  }
  // How many times the helper said it cannot make the machine-wide folder its own yet.
  static size_t retries_in(const std::string& err) {
    size_t n = 0;
    for (size_t at = 0; (at = err.find(kNotYet, at)) != std::string::npos; at += kNotYet.size()) ++n;
    return n;
  }
  static constexpr std::string_view kNotYet = "the machine-wide folder cannot be made the host's own yet";

  // Every regular file below the host folder with its bytes, links not followed.
  static std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink()) {
        out.push_back(it->path().lexically_relative(dir).string() + " -> link");
        continue;
      }
      if (it->is_regular_file()) out.push_back(it->path().lexically_relative(dir).string() + ": " + read_host_file(it->path()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A table: her identity and roster (naming her viewer) in a folder she made at the
// machine-wide folder's name (also one whose list lets nobody but her look at it), and the
// machine-wide folder as a junction to a folder of hers holding the same. Whichever she
// planted, the first start does not adopt her
// identity nor her roster, writes nothing into her folder, and sets aside what she
// planted, unread, with a warning naming it.
TEST_F(SharedFolder, PlantedBeforeTheFirstStartIsNotTrusted) {
  const std::string her_viewer = "viewer-of-alice";
  const IdentityFiles hers = other_identity(
      "alices-own-device-id",
      R"([{"device_id":")" + her_viewer + R"(","name":"Hers","public_key":"cGs=","paired_at":1700000000}])");
  const std::string her_folder = "C:\\Users\\alice\\kept";
  struct Case {
    const char* name;
    bool junction;
    bool closed;  // her folder's list grants only her
  };
  for (const Case c : {Case{"a folder she made", false, false}, Case{"a folder she made and closed", false, true},
                       Case{"a junction to a folder of hers", true, false}}) {
    SCOPED_TRACE(c.name);
    remove_host_tree(kMachineParent);
    remove_host_tree("C:\\ProgramData\\Kelvara.untrusted");
    remove_host_tree(her_folder);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    // She plants it with her own rights, as a standard user may in ProgramData.
    set_env("WINSIM_PROCESS_USER", "alice");
    const std::string planted = c.junction ? her_folder : std::string(kMachineParent);
    ASSERT_TRUE(win::create_directory_all(in(planted, "agent")).ok());
    for (const auto& [name, bytes] : hers) ASSERT_TRUE(win::write_file(in(in(planted, "agent"), name), bytes, false).ok());
    if (c.closed) {
      ASSERT_TRUE(winsim::set_machine_folder_list(planted, "D:P(A;OICI;FA;;;" + winsim::account_sid("alice") + ")").ok());
    }
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    if (c.junction) fs::create_directory_symlink(host(her_folder), host(kMachineParent));
    const std::vector<std::string> planted_files = files_below(host(planted));

    const auto r = run_helper();
    EXPECT_NE(r.status, 0) << "the helper's runtime was kept from starting";
    EXPECT_EQ(r.err.find("machine-wide folder"), std::string::npos) << r.err;

    // The machine-wide folder is a new one of the host's own, and her identity is not in it.
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(host(kMachineParent))));
    const std::string log = read_host_file(host(in(kMachineParent, "helper.log")));
    EXPECT_EQ(log.find("plan=AdoptMinted"), std::string::npos) << log;
    EXPECT_NE(log.find("plan=FreshMint"), std::string::npos) << log;
    for (const auto& file : files_below(host(kMachineParent))) {
      EXPECT_EQ(file.find("alices-own-device-id"), std::string::npos) << file;
      EXPECT_EQ(file.find(her_viewer), std::string::npos) << file;
      EXPECT_EQ(file.find("priv-alices-own-device-id"), std::string::npos) << file;
    }

    // What she planted is set aside unread, under a name beside it, and a warning names it.
    const std::string aside = "C:\\ProgramData\\Kelvara.untrusted";
    if (c.junction) {
      EXPECT_TRUE(fs::is_symlink(host(aside))) << "the junction itself is set aside";
      EXPECT_EQ(fs::read_symlink(host(aside)), host(her_folder));
    } else {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(host(aside))));
    }
    EXPECT_EQ(files_below(host(c.junction ? her_folder : aside)), planted_files)
        << "nothing is written into, or taken from, what she planted";
    size_t warned = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("set aside what the host cannot trust in the machine-wide folder") == std::string::npos) continue;
      ++warned;
      EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
      EXPECT_NE(line.find("C:\\\\ProgramData\\\\Kelvara.untrusted"), std::string::npos) << line;
      const std::string why = c.junction ? "is a link or junction"
                              : c.closed ? "cannot be looked at (its list refuses the host)"
                                         : "is owned by " + winsim::account_sid("alice");
      EXPECT_NE(line.find(why), std::string::npos)
          << line;
    }
    EXPECT_EQ(warned, 1u) << log;
  }
}

// A folder of hers that cannot be set aside (the rename always fails): the helper neither
// reads nor writes it, not even its own log, and does not go on; it tries again at its
// back-off, saying why, for as long as it runs.
TEST_F(SharedFolder, OneThatCannotBeSetAsideIsNeitherReadNorWritten) {
  set_env("WINSIM_PROCESS_USER", "alice");
  ASSERT_TRUE(win::create_directory_all(in(kMachineParent, "agent")).ok());
  for (const auto& [name, bytes] : other_identity("alices-own-device-id"))
    ASSERT_TRUE(win::write_file(in(kMachineStore, name), bytes, false).ok());
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  const std::vector<std::string> planted = files_below(host(kMachineParent));
  fault("MoveFileExW", "Kelvara", 0, 5);

  const auto r = run_helper(4);
  EXPECT_NE(r.status, 0) << "the helper went on";
  EXPECT_GE(retries_in(r.err), 2u) << r.err;
  EXPECT_NE(r.err.find("set aside"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("alice)"), std::string::npos) << "whose folder it is: " << r.err;
  EXPECT_EQ(r.err.find("helper starting"), std::string::npos) << r.err;
  EXPECT_EQ(files_below(host(kMachineParent)), planted) << "nothing is written into her folder";
  EXPECT_FALSE(fs::exists(host("C:\\ProgramData\\Kelvara.untrusted")));
}

// Before the first start she made the machine-wide folder and keeps it from being set
// aside: she holds it open without delete sharing, or holds a file inside it open (a
// folder with an open below it is not renamed). The helper does not serve meanwhile and
// touches nothing of hers; it tries again at its back-off, saying whose folder it is, and
// once she lets go it sets hers aside unread and starts as on a machine without her folder.
TEST_F(SharedFolder, AHeldPlantedFolderDelaysTheStartOnly) {
  struct Case {
    const char* name;
    std::string held;
    win::DWORD share;
    const char* error;  // what the failed set-aside said
  };
  const Case cases[] = {
      {"the folder held without delete sharing", kMachineParent, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
       "(os error 32)"},
      {"a file inside it held open", in(kMachineStore, "device-id"),
       win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, "(os error 5)"},
  };
  const std::string aside = std::string(kMachineParent) + ".untrusted";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_host_tree(kMachineParent);
    remove_host_tree(aside);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    set_env("WINSIM_PROCESS_USER", "alice");
    ASSERT_TRUE(win::create_directory_all(in(kMachineParent, "agent")).ok());
    for (const auto& [name, bytes] : other_identity("alices-own-device-id"))
      ASSERT_TRUE(win::write_file(in(kMachineStore, name), bytes, false).ok());
    auto hold = win::create_file(c.held, win::GENERIC_READ, c.share, win::OPEN_EXISTING,
                                 win::FILE_FLAG_BACKUP_SEMANTICS);
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    ASSERT_TRUE(hold.ok()) << hold.error().one_line();
    const std::vector<std::string> planted = files_below(host(kMachineParent));

    ScratchDir scratch("held-planted");
    const std::string err_file = (scratch.path() / "helper.err").string();
    CommandResult r;
    std::thread helper([&] { r = run_helper(60, err_file); });
    // Two tries at least while she holds it: the helper keeps waiting, it does not end.
    const bool retried =
        eventually([&] { return retries_in(read_host_file(err_file)) >= 2; }, std::chrono::seconds(30));
    EXPECT_TRUE(retried) << read_host_file(err_file);
    EXPECT_EQ(files_below(host(kMachineParent)), planted) << "her folder was read or written while held";
    EXPECT_FALSE(fs::exists(host(aside)));
    hold->close();
    helper.join();

    EXPECT_NE(r.status, 0) << "the helper's runtime was kept from starting";
    const std::string err = read_host_file(err_file);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_NE(err.find("is owned by " + winsim::account_sid("alice")), std::string::npos) << err;
    EXPECT_NE(err.find("alice)"), std::string::npos) << "whose folder it is: " << err;
    // Then it started: hers set aside whole, a store of its own minted, nothing of hers in it.
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(host(kMachineParent))));
    EXPECT_EQ(files_below(host(aside)), planted);
    const std::string log = read_host_file(host(in(kMachineParent, "helper.log")));
    EXPECT_NE(log.find("helper starting"), std::string::npos) << log << "\nstderr:\n" << err;
    EXPECT_NE(log.find("plan=FreshMint"), std::string::npos) << log;
    for (const auto& file : files_below(host(kMachineParent)))
      EXPECT_EQ(file.find("alices-own-device-id"), std::string::npos) << file;
    if (HasFailure()) return;
  }
}

// Before the first start she made the machine-wide folder and also took, in advance, every
// name the host once set such a folder aside under ("Kelvara.untrusted", "-2" to "-32")
// and more. The host starts all the same, as on a machine without her folder: hers is set
// aside under a name with a random part she could not take, and her other folders stay as
// they were.
TEST_F(SharedFolder, SetAsideNeverRunsOutOfNames) {
  const std::string aside = std::string(kMachineParent) + ".untrusted";
  std::vector<std::string> taken = {aside};
  for (int n = 2; n <= 40; ++n) taken.push_back(aside + "-" + std::to_string(n));
  set_env("WINSIM_PROCESS_USER", "alice");
  ASSERT_TRUE(win::create_directory_all(in(kMachineParent, "agent")).ok());
  for (const auto& [name, bytes] : other_identity("alices-own-device-id"))
    ASSERT_TRUE(win::write_file(in(kMachineStore, name), bytes, false).ok());
  for (const auto& name : taken) {
    ASSERT_TRUE(win::create_directory(name).ok()) << name;
    ASSERT_TRUE(win::write_file(in(name, "hers"), name, false).ok());
  }
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  const std::vector<std::string> planted = files_below(host(kMachineParent));

  const auto r = run_helper();
  EXPECT_NE(r.status, 0) << "the helper's runtime was kept from starting";
  EXPECT_EQ(r.err.find("machine-wide folder"), std::string::npos) << r.err;
  const std::string log = read_host_file(host(in(kMachineParent, "helper.log")));
  EXPECT_NE(log.find("plan=FreshMint"), std::string::npos) << log;
  for (const auto& file : files_below(host(kMachineParent)))
    EXPECT_EQ(file.find("alices-own-device-id"), std::string::npos) << file;

  // Her folders keep their names and contents; hers alone went beside them, once.
  for (const auto& name : taken) EXPECT_EQ(read_host_file(host(in(name, "hers"))), name);
  std::vector<std::string> new_names;
  for (const auto& e : fs::directory_iterator(host("C:\\ProgramData"))) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("Kelvara.untrusted") &&
        std::find(taken.begin(), taken.end(), "C:\\ProgramData\\" + name) == taken.end())
      new_names.push_back(name);
  }
  ASSERT_EQ(new_names.size(), 1u);
  const std::string moved = new_names[0];
  const std::string random_part = moved.substr(std::string("Kelvara.untrusted-").size());
  EXPECT_TRUE(moved.starts_with("Kelvara.untrusted-") && random_part.size() == 16 &&
              random_part.find_first_not_of("0123456789abcdef") == std::string::npos)
      << moved;
  EXPECT_EQ(files_below(host("C:\\ProgramData\\" + moved)), planted) << "her folder is set aside whole";
  EXPECT_NE(log.find("C:\\\\ProgramData\\\\" + moved), std::string::npos) << "the warning names where it went";
}

// Bob, a standard user who is not at the console, holds the machine-wide folder (as the
// installer left it) and the folder of the user profiles, each with every right he can get
// and sharing nothing, from before a first start. The helper starts at once and plans as it
// does without his holds: a machine identity of its own when there is no store anywhere,
// and the same wait for an identity store that lies in his own profile.
TEST_F(SharedFolder, AUserHoldingTheFolderUnsharedNeverDelaysTheStart) {
  struct Case {
    const char* name;
    IdentityFiles bobs_store;
    std::string plan;  // how the plan the log shows begins
  };
  const Case cases[] = {
      {"no store anywhere", {}, "FreshMint"},
      {"an identity in bob's profile", other_identity("bobs-own-device-id"),
       "Wait { reason: \"" + std::string(service::kNotTheConsoleUsersStore) + "C:\\\\Users\\\\bob\\\\"},
  };
  for (const Case& c : cases) {
    std::string unheld_plan;
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (held ? ", held" : ", not held"));
      reset_profiles(c.bobs_store);
      ASSERT_TRUE(winsim::clear_fault_rules().ok());
      const auto installed = service::secure_machine_folder_at_start();
      ASSERT_FALSE(installed.error.has_value()) << installed.error->one_line();
      std::vector<UserHold> holds;
      if (held) {
        holds.push_back(hold_as("bob", kMachineParent, 0));
        holds.push_back(hold_as("bob", "C:\\Users", 0));
        EXPECT_EQ(holds[0].rights & kSharingRights, 0u) << "he may list or traverse the machine-wide folder";
        ASSERT_TRUE(holds[1].file.has_value() && (holds[1].rights & kSharingRights))
            << "the profiles' folder is open to every user: he holds it";
      }

      fault("OpenInputDesktop", "", 0, 5);  // the runtime is kept from starting
      ScratchDir scratch("held-folders");
      const std::string err_file = (scratch.path() / "helper.err").string();
      const auto started = std::chrono::steady_clock::now();
      ChildProcess helper("exec env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=1 '" +
                          std::string(KV_HOST_SERVICE_BIN) + "' --helper --session 1 2>'" + err_file + "'");
      const auto log_path = host(in(kMachineParent, "helper.log"));
      const std::string planned = "machine-wide identity plan";
      const bool decided =
          eventually([&] { return read_host_file(log_path).find(planned) != std::string::npos; }, std::chrono::seconds(60));
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      helper.stop();
      const std::string log = read_host_file(log_path);
      ASSERT_TRUE(decided) << "no plan after " << secs << " s\n" << log << "\nstderr:\n" << read_host_file(err_file);
      std::printf("[ %s: planned %.2f s after the start ]\n", held ? "held" : "not held", secs);
      EXPECT_EQ(retries_in(read_host_file(err_file)), 0u) << read_host_file(err_file);
      const std::string line = log.substr(log.find(planned));
      const size_t at = line.find("plan=") + 5;
      const std::string plan = line.substr(at, line.find(" console_source=") - at);
      EXPECT_EQ(plan.rfind(c.plan, 0), 0u) << line;
      if (held) EXPECT_EQ(plan, unheld_plan) << "the hold changed the plan";
      else unheld_plan = plan;
      EXPECT_EQ(log.find("could not enumerate the user profiles"), std::string::npos) << log;
      if (HasFailure()) return;
    }
  }
}

// bob, a standard user who may read the log's backups, takes an oplock on one of them
// (read-write-handle, never acknowledged) before the helper starts: every sweep of the
// machine-wide folder at its start opens that backup for its owner and list, which waits on
// him for as long as he likes. The start goes on within the sweep's deadline, the warning
// names the backup, and the other files got their lists; the held one keeps the list it had.
TEST_F(SharedFolder, AnOplockedFileNeverHoldsTheStart) {
  const auto installed = service::secure_machine_folder_at_start();
  ASSERT_FALSE(installed.error.has_value()) << installed.error->one_line();
  const std::string held = in(kMachineParent, "helper.log.3");
  const std::string other = in(kMachineParent, "helper.log.4");
  // Backups as an earlier run left them, neither given a list of its own yet.
  write_host_file(host(held), "older lines\n");
  write_host_file(host(other), "older lines\n");
  ASSERT_FALSE(winsim::has_own_access_list(held));
  ASSERT_FALSE(winsim::has_own_access_list(other));

  ChildProcess bob(std::string(KV_WINSIM_BIN) + " oplock hold '" + held + "' --user bob --session 2 --level rwh --ack never");
  Lines said(bob, "bob");
  ASSERT_TRUE(said.next("ready", std::chrono::seconds(20))) << said.dump();

  fault("OpenInputDesktop", "", 0, 5);  // the runtime is kept from starting
  ScratchDir scratch("oplocked-sweep");
  const std::string err_file = (scratch.path() / "helper.err").string();
  const auto started = std::chrono::steady_clock::now();
  ChildProcess helper("exec env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=1 '" +
                      std::string(KV_HOST_SERVICE_BIN) + "' --helper --session 1 2>'" + err_file + "'");
  const auto log_path = host(in(kMachineParent, "helper.log"));
  const std::string planned = "machine-wide identity plan";
  const bool decided =
      eventually([&] { return read_host_file(log_path).find(planned) != std::string::npos; }, std::chrono::seconds(40));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  helper.stop();
  const std::string log = read_host_file(log_path);
  std::printf("[ planned %.2f s after the start ]\n", secs);
  ASSERT_TRUE(decided) << "no plan after " << secs << " s: the start waits on bob's oplock\n"
                       << log << "\nstderr:\n" << read_host_file(err_file);
  // The machine-wide folder's look (2 s) and the log folder's sweep (passed over at once),
  // with room for a loaded machine.
  EXPECT_LT(secs, 20.0);
  const std::string quoted = "C:\\\\ProgramData\\\\Kelvara\\\\helper.log.3";
  EXPECT_NE(log.find("could not look at an entry of the machine-wide folder in time"), std::string::npos) << log;
  EXPECT_NE(log.find("passed over a file of the shared data folder"), std::string::npos) << log;
  EXPECT_NE(log.find(quoted), std::string::npos) << "no warning names the held backup\n" << log;
  EXPECT_TRUE(winsim::has_own_access_list(other)) << "the sweep stopped at the held backup";
  EXPECT_EQ(rights_of("bob", other) & 0x0002 /* FILE_WRITE_DATA */, 0u);
  EXPECT_FALSE(winsim::has_own_access_list(held)) << "the held backup's list changed after the sweep gave up on it";
  bob.stop();
}

// The same hold seen by one process's sweeps of the folder: the first gives up on the held
// backup past its deadline and leaves its look behind; the next ones pass over it at once
// (no second thread left on it) while it is held. Once bob lets go, the look left behind
// changes nothing, and a later sweep gives the backup the folder's list.
TEST_F(SharedFolder, AFileLeftBehindIsPassedOverUntilItsLookReturns) {
  const auto installed = service::secure_machine_folder_at_start();
  ASSERT_FALSE(installed.error.has_value()) << installed.error->one_line();
  const std::string held = in(kMachineParent, "supervisor.log.2");
  write_host_file(host(held), "older lines\n");
  ASSERT_FALSE(winsim::has_own_access_list(held));
  ChildProcess bob(std::string(KV_WINSIM_BIN) + " oplock hold '" + held + "' --user bob --session 2 --level rwh --ack never");
  Lines said(bob, "bob");
  ASSERT_TRUE(said.next("ready", std::chrono::seconds(20))) << said.dump();

  const auto sweep = [&] {
    std::vector<storage::PassedOver> skipped;
    const Status st = storage::protect_shared_data_folder(kMachineParent, &skipped);
    EXPECT_TRUE(st.ok()) << st.error().one_line();
    std::vector<std::string> out;
    for (const auto& p : skipped) out.push_back(p.path + ": " + p.why.one_line());
    return out;
  };
  const auto first = sweep();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].rfind(held + ":", 0), 0u) << first[0];
  EXPECT_NE(first[0].find("within 2 s"), std::string::npos) << first[0];
  for (int i = 0; i < 3; ++i) {
    const auto next = sweep();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0].find("an earlier look at it has not returned yet"), std::string::npos) << next[0];
  }
  EXPECT_FALSE(winsim::has_own_access_list(held));

  bob.stop();
  // Each sweep passes over it until the look left behind has returned; that look, given up
  // on, changes nothing.
  bool listed = false;
  for (int i = 0; i < 200 && !listed; ++i) {
    ASSERT_FALSE(winsim::has_own_access_list(held)) << "the look given up on changed the list";
    listed = sweep().empty();
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(listed) << "the backup was still passed over 10 s after bob let go";
  EXPECT_TRUE(winsim::has_own_access_list(held));
}

}  // namespace shared_folder_test
}  // namespace kv::test
