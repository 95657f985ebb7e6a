// The walk every LocalSystem file call into a folder another account can change goes
// through (core/storage/guarded_fs): a folder on the way that the host cannot open is one it
// cannot check, so the call is refused rather than made by the path; and the folders it
// holds cannot be swapped while the call runs. The modes that reach into a user's profile
// run for real, as LocalSystem (the test process plays the helper, fixture below).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/diagnostics/evidence_dir.hpp"
#include "core/storage/guarded_fs.hpp"
#include "core/storage/identity_demotion.hpp"
#include "core/storage/state_store.hpp"
#include "host-service/identity_settlement.hpp"
#include "host-service/revoke_pairings.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/winsim_access.hpp"
#include "platform/winsim_accounts.hpp"
#include "platform/winsim_impersonation.hpp"
#include "platform/winsim_reparse.hpp"
#include "tests/host-service/identity_settlement_fixture.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;
using test::IdentityFiles;
using test::other_identity;

// A loopback listener standing where every relay URL of the machine points: a mode that
// reached for the relay leaves a connection waiting in it.
class RelayTrap {
 public:
  RelayTrap() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~RelayTrap() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  bool ready() const { return port_ != 0; }
  // The connections made since the last look.
  int taken() {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class GuardedWalk : public test::SettlementTest {
 protected:
  static constexpr const char* kAppData = "C:\\Users\\alice\\AppData";
  static constexpr const char* kRoaming = "C:\\Users\\alice\\AppData\\Roaming";
  static constexpr const char* kProgramFiles = "C:\\Program Files";

  // Runs `fn` on this thread with alice's token, as her own process would.
  static Status as_alice(const std::function<Status()>& fn) {
    const auto before = winsim::thread_impersonated_user();
    winsim::set_thread_impersonation(std::string("alice"));
    Status st = fn();
    winsim::set_thread_impersonation(before);
    return st;
  }
  // What she does to a folder of hers: a protected list that grants only her.
  static void close_to_all_but_alice(const std::string& folder) {
    const std::string sddl = "D:P(A;OICI;FA;;;" + winsim::account_sid("alice") + ")";
    ASSERT_TRUE(winsim::set_machine_folder_list(folder, sddl).ok()) << folder;
  }
  // Every name and byte below a host folder, links as what they name.
  static std::string contents_of(const std::string& windows_dir) {
    std::string out;
    std::error_code ec;
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(host(windows_dir), ec); !ec && it != fs::end(it); it.increment(ec)) {
      std::string line = it->path().lexically_relative(host(windows_dir)).string();
      if (it->is_regular_file()) line += " = " + test::read_host_file(it->path());
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// Alice gives AppData, Roaming or her store itself a protected list that grants only her
// (on Windows she would close AppData as well), and below the closed folder puts a
// junction aimed at the machine-wide store, at bob's store or at C:\Program Files. Where the
// store itself is closed, the junctions below it stand at the names of its files (on
// Windows a mount point aimed at \RPC Control, where an object-manager link of hers names
// the file; here the mount point names the file). Each mode that reaches into the console
// user's store as LocalSystem is refused at the closed folder: nothing reaches the relay,
// nothing of what the junction names is read or written, and the machine's own identity
// stays as it was.
TEST_F(GuardedWalk, AFolderClosedToTheHostRefusesTheCall) {
  enum class Level { AppData, Roaming, Store };
  enum class Aim { Machine, Bob, ProgramFiles };
  enum class Mode { Revoke, Migration, Heal, Mirror, Demotion };
  struct Case {
    Level level;
    Aim aim;
    Mode mode;
  };
  std::vector<Case> cases;
  for (Level level : {Level::AppData, Level::Roaming, Level::Store}) {
    for (Aim aim : {Aim::Machine, Aim::Bob, Aim::ProgramFiles}) cases.push_back({level, aim, Mode::Revoke});
    for (Aim aim : {Aim::Bob, Aim::ProgramFiles}) cases.push_back({level, aim, Mode::Migration});
    for (Mode mode : {Mode::Heal, Mode::Mirror})
      for (Aim aim : {Aim::Bob, Aim::Machine}) cases.push_back({level, aim, mode});
    for (Aim aim : {Aim::ProgramFiles, Aim::Bob, Aim::Machine}) cases.push_back({level, aim, Mode::Demotion});
  }
  const char* level_names[] = {"AppData", "Roaming", "the store"};
  const char* aim_names[] = {"the machine store", "bob's store", "Program Files"};
  const char* mode_names[] = {"--revoke-pairings", "migration", "heal", "mirror", "demotion"};

  RelayTrap relay;
  ASSERT_TRUE(relay.ready());
  const std::string bob_store = profile_store("bob");
  const std::string decoy = "C:\\Users\\alice\\decoy";
  const char* store_files[] = {"device-id",      "noise-private-key", "noise-public-key", "agent-token",
                               "paired-clients", "relay-url",         "tailscale-direct"};
  IdentityFiles bob = other_identity("bob-1", R"([{"device_id":"bobs-viewer"}])");
  bob["tailscale-direct"] = "bobs";
  bob["relay-url"] = relay.url();
  IdentityFiles machine_identity = other_identity("m-1", R"([{"device_id":"machines-viewer"}])");
  machine_identity["relay-url"] = relay.url();
  for (const auto& [name, value] : winsim::default_environment("SYSTEM"))
    if (name == "APPDATA") set_env("APPDATA", value.c_str());  // LocalSystem's own: no store there

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(level_names[int(c.level)]) + " closed, a junction below aimed at " +
                 aim_names[int(c.aim)] + ", " + mode_names[int(c.mode)]);
    reset_profiles(bob);
    switch (c.mode) {
      case Mode::Revoke:
      case Mode::Demotion: lay_down(kMachineStore, machine_identity); break;
      case Mode::Migration: break;
      case Mode::Heal: lay_down(kMachineStore, other_identity("m-7")); break;
      case Mode::Mirror:
        lay_down(kMachineStore, machine_identity);
        put(machine(".identity-migrated"), "1");
        put(machine(".identity-origin-user"), kConsoleStore);
        put(machine("tailscale-direct"), "machines");
        break;
    }
    const std::string target = c.aim == Aim::Machine ? kMachineStore : c.aim == Aim::Bob ? bob_store : kProgramFiles;
    switch (c.level) {
      case Level::AppData: {
        // Roaming becomes a junction to a folder whose store is (or is a junction to) the target.
        std::string aimed = "C:\\Users\\bob\\AppData\\Roaming";
        if (c.aim != Aim::Bob) {
          aimed = decoy;
          fs::create_directories(host(decoy));
          ASSERT_TRUE(winsim::make_mount_point_as("alice", in(decoy, "app.kelvara.desktop"), target).ok());
        }
        remove_host_tree(kRoaming);
        ASSERT_TRUE(winsim::make_mount_point_as("alice", kRoaming, aimed).ok());
        close_to_all_but_alice(kAppData);
        break;
      }
      case Level::Roaming:
        ASSERT_TRUE(winsim::make_mount_point_as("alice", kConsoleStore, target).ok());
        close_to_all_but_alice(kRoaming);
        break;
      case Level::Store:
        fs::create_directories(host(kConsoleStore));
        for (const char* name : store_files)
          ASSERT_TRUE(winsim::make_mount_point_as("alice", in(kConsoleStore, name), in(target, name)).ok());
        close_to_all_but_alice(kConsoleStore);
        break;
    }
    // The premise: the path names what the junction aims at.
    if (c.aim != Aim::ProgramFiles) {
      ASSERT_TRUE(fs::exists(host(in(kConsoleStore, "device-id"))));
    }
    const std::string bob_before = contents_of(bob_store);
    const auto machine_identity_now = [&] {
      return manifest(kMachineStore) + (exists(machine("tailscale-direct")) ? get(machine("tailscale-direct")) : "");
    };
    const std::string machine_before = machine_identity_now();
    const std::string program_files_before = contents_of(kProgramFiles);
    const size_t migrations_before = lines_with("Machine-wide identity migrated").size();

    std::string refusal;  // what the mode answered, where it answers with an error
    switch (c.mode) {
      case Mode::Revoke: {
        const Status st = revoke_pairings_cli();
        refusal = st.ok() ? "the mode succeeded" : st.error().one_line();
        break;
      }
      case Mode::Migration:
      case Mode::Heal:
      case Mode::Mirror: {
        test::SleeplessClock clock;
        (void)settle_machine_wide_identity(1, clock);
        break;
      }
      case Mode::Demotion: {
        auto demoted = storage::demote_identity_to_user_store(kMachineStore, kConsoleStore);
        refusal = demoted.ok() ? "the demotion succeeded" : demoted.error().one_line();
        break;
      }
    }
    if (c.mode == Mode::Revoke || c.mode == Mode::Demotion) {
      // Refused at the closed folder, named, and not taken for a missing store.
      const std::string closed = c.level == Level::AppData ? kAppData : c.level == Level::Roaming ? kRoaming : kConsoleStore;
      EXPECT_NE(refusal.find(closed + " cannot be opened to check it"), std::string::npos) << refusal;
    }
    EXPECT_EQ(relay.taken(), 0) << "the mode reached for the relay";
    EXPECT_EQ(contents_of(bob_store), bob_before) << "bob's store changed";
    if (c.mode == Mode::Migration) {
      // Nothing to keep there: whatever the settlement made, it is none of bob's.
      EXPECT_NE(exists(machine("device-id")) ? get(machine("device-id")) : "", "bob-1");
      EXPECT_NE(exists(machine("noise-private-key")) ? get(machine("noise-private-key")) : "", "priv-bob-1");
    } else {
      EXPECT_EQ(machine_identity_now(), machine_before) << "the machine's own identity changed";
    }
    EXPECT_EQ(contents_of(kProgramFiles), program_files_before) << "Program Files changed";
    EXPECT_EQ(lines_with("Machine-wide identity migrated").size(), migrations_before);
    if (HasFailure()) return;
  }
}

// A call holds every folder of its path: while it runs she can neither rename the store's
// folder nor its parent (nor any folder above), nor turn an empty held folder into a
// junction. Once the call is done she can do each.
TEST_F(GuardedWalk, AHeldFolderCannotBeSwapped) {
  lay_down(kConsoleStore, test::host_identity());
  const std::string empty = "C:\\Users\\alice\\AppData\\Roaming\\empty";
  fs::create_directories(host(empty));
  struct Case {
    const char* name;
    std::string call_path;  // the path of the call that holds the folders
    std::function<Status()> swap;
    uint32_t refused_with;
  } cases[] = {
      {"the store's folder renamed", in(kConsoleStore, "device-id"),
       [] { return win::move_file(kConsoleStore, std::string(kConsoleStore) + "-moved", 0); },
       win::ERROR_SHARING_VIOLATION},
      {"its parent renamed", in(kConsoleStore, "device-id"),
       [] { return win::move_file(kRoaming, std::string(kRoaming) + "-moved", 0); }, win::ERROR_SHARING_VIOLATION},
      {"AppData renamed", in(kConsoleStore, "device-id"),
       [] { return win::move_file(kAppData, std::string(kAppData) + "-moved", 0); }, win::ERROR_SHARING_VIOLATION},
      {"an empty held folder made a junction", in(empty, "device-id"),
       [&] { return winsim::make_mount_point(empty, kMachineStore); }, win::ERROR_SHARING_VIOLATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto held = storage::guarded::hold_path(c.call_path, storage::guarded::Last::Skip);
      ASSERT_TRUE(held.ok()) << held.error().one_line();
      const Status swapped = as_alice(c.swap);
      ASSERT_FALSE(swapped.ok()) << "she swapped a folder the call holds";
      EXPECT_EQ(swapped.error().os_code(), c.refused_with);
    }
    ASSERT_TRUE(as_alice(c.swap).ok()) << "the premise: she may do it once the call is done";
    remove_host_tree("C:\\Users\\alice");
    ASSERT_TRUE(winsim::ensure_user_profile("alice").ok());
    lay_down(kConsoleStore, test::host_identity());
    fs::create_directories(host(empty));
  }
}

}  // namespace
}  // namespace kv::service
