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
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/diagnostics/evidence_dir.hpp"
#include "core/storage/guarded_fs.hpp"
#include "core/storage/harden.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/identity_demotion.hpp"
#include "core/identity/identity_legs.hpp"
#include "core/storage/state_store.hpp"
#include "host-service/identity/identity_settlement.hpp"
#include "host-service/revoke_pairings.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_files.hpp"
#include "platform/sim/winsim_access.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_impersonation.hpp"
#include "platform/sim/winsim_reparse.hpp"
#include "tests/host-service/identity_settlement_fixture.hpp"
#include "tests/support/testsupport.hpp"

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

// Every folder of the paths the helper's start goes through (the machine-wide store's and
// the console user's store's) held open by her, with every access she can get on it and
// every sharing, all folders at once: each hold asks rights she is granted, and the walk
// holds folders with rights that take no part in sharing, so the start settles the store it
// already settled, reads the machine's keys, and mints nothing.
TEST_F(GuardedWalk, AFolderSheHoldsNeverFailsTheCall) {
  const std::vector<std::string> folders = {"C:\\ProgramData", kMachineParent, kMachineStore, "C:\\Users",
                                            "C:\\Users\\alice", kAppData, kRoaming, kConsoleStore};
  constexpr win::DWORD kTraverse = 0x20u, kReadEa = 0x8u, kWriteEa = 0x10u, kWriteAttributes = 0x100u,
                       kSynchronize = 0x00100000u;
  // The rights that take part in sharing one by one (reading or traversing, writing,
  // deleting), then the others, which take none, together.
  const std::vector<win::DWORD> rights = {win::FILE_LIST_DIRECTORY, kTraverse, win::FILE_ADD_FILE,
                                          win::FILE_ADD_SUBDIRECTORY, win::DELETE,
                                          kReadEa | kWriteEa | win::FILE_DELETE_CHILD | win::FILE_READ_ATTRIBUTES |
                                              kWriteAttributes | win::READ_CONTROL | win::WRITE_DAC |
                                              win::WRITE_OWNER | kSynchronize};
  constexpr win::DWORD kFolderFlags = win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_FLAG_BACKUP_SEMANTICS;
  constexpr win::DWORD kShareAll = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;

  // The machine as the helper leaves it after its first start: the machine-wide folder made
  // the host's own, alice's identity settled into its store.
  lay_down(kConsoleStore, test::host_identity());
  ASSERT_TRUE(storage::secure_machine_folder(kMachineParent).ok());
  test::SleeplessClock clock;
  ASSERT_TRUE(settle_machine_wide_identity(1, clock).ok());
  ASSERT_TRUE(exists(machine(".identity-migrated")));
  const std::string settled = manifest(kMachineStore);
  const std::string device_id = get(machine("device-id"));

  // What she can get on each folder, bit by bit.
  std::map<std::string, std::vector<win::DWORD>> granted;  // per folder, per entry of `rights`
  for (const auto& folder : folders) {
    for (const win::DWORD group : rights) {
      win::DWORD got = 0;
      for (win::DWORD bit = 1; bit != 0; bit <<= 1) {
        if (!(group & bit)) continue;
        const Status opened = as_alice([&]() -> Status {
          KV_TRY_ASSIGN(win::File f, win::create_file(folder, bit, kShareAll, win::OPEN_EXISTING, kFolderFlags));
          return ok();
        });
        if (opened.ok()) got |= bit;
      }
      granted[folder].push_back(got);
    }
  }
  ASSERT_NE(granted["C:\\ProgramData"][2], 0u) << "the premise: she may add files to C:\\ProgramData";
  ASSERT_NE(granted[kConsoleStore][0], 0u) << "the premise: she may list and hold her own store";

  // (The log keeps a few lines a second of each kind: the plans are told apart, not counted.)
  const auto other_plans = [&] {
    size_t n = 0;
    for (const auto& l : lines_with(" plan=")) n += l.find("plan=AlreadyPinned") == std::string::npos;
    return n;
  };
  const size_t plans_before = other_plans();
  size_t runs = 0;
  for (size_t pick = 0; pick <= rights.size(); ++pick) {  // each right alone, then all she can get
    for (win::DWORD share = 0; share <= kShareAll; ++share) {
      std::vector<win::File> held;
      std::string holds;
      for (const auto& folder : folders) {
        win::DWORD access = 0;
        for (size_t r = 0; r < rights.size(); ++r)
          if (pick == rights.size() || r == pick) access |= granted[folder][r];
        if (access == 0) continue;
        const Status opened = as_alice([&]() -> Status {
          KV_TRY_ASSIGN(win::File f, win::create_file(folder, access, share, win::OPEN_EXISTING, kFolderFlags));
          held.push_back(std::move(f));
          return ok();
        });
        ASSERT_TRUE(opened.ok()) << folder << ": " << opened.error().one_line();
        holds += " " + folder + " (access " + std::to_string(access) + ")";
      }
      if (held.empty()) continue;
      SCOPED_TRACE("share " + std::to_string(share) + ", held:" + holds);
      ++runs;
      // A settled store is taken as it is at once: a start that waits here was kept from
      // deciding.
      struct NoWaitClock final : Clock {
        test::SleeplessClock inner;
        WallTime wall_now() override { return inner.wall_now(); }
        MonoTime mono_now() override { return inner.mono_now(); }
        void sleep_for(std::chrono::nanoseconds) override { throw std::runtime_error("the start waited"); }
      } no_wait;
      Status settled_again = ok();
      try {
        settled_again = settle_machine_wide_identity(1, no_wait);
      } catch (const std::runtime_error& e) {
        settled_again = Error(e.what());
      }
      ASSERT_TRUE(settled_again.ok()) << settled_again.error().one_line();
      auto read = storage::read_state_key("device-id");
      ASSERT_TRUE(read.ok()) << read.error().one_line();
      EXPECT_EQ(*read, std::string(trim_white_space(device_id)));
      EXPECT_EQ(manifest(kMachineStore), settled) << "the machine's identity changed";
      EXPECT_EQ(other_plans(), plans_before) << "a plan other than AlreadyPinned was made";
      EXPECT_TRUE(lines_with("Generated new device ID").empty());
      if (HasFailure()) return;
    }
  }
  EXPECT_EQ(runs, (rights.size() + 1) * 8);
}

// She changes the folders of a call's path after its walk has opened them and before the
// call's own open (a rule of the machine holds the call there): she empties the store the
// call holds and makes it a mount point aimed at the machine-wide store, or renames the
// store away and puts such a mount point at its name; a rename of a folder above the held
// store is refused by Windows' own rule (a folder with an open below it is not renamed).
// Whatever she did, each call (a read, a read of a store file as the legs read one, a
// write, a probe and a delete) acts in the folder the walk opened: nothing of the machine's
// store is read, written or deleted through her mount point.
TEST_F(GuardedWalk, AMountPointMadeAfterTheWalkIsNotFollowed) {
  const IdentityFiles machine_identity = other_identity("m-1");
  const std::string moved = std::string(kConsoleStore) + "-moved";
  enum class Swap { EmptiedAndMounted, RenamedAndMounted, ParentRenamed, AppDataRenamed };
  struct Call {
    const char* name;
    const char* win32;  // the call the rule holds: the call's own open, after the walk
    std::function<std::string()> run;  // what the call answered
  };
  const std::string device_id = in(kConsoleStore, "device-id");
  const std::vector<Call> calls = {
      {"a read", "CreateFileW",
       [&] {
         auto r = storage::guarded::read_file(device_id, 4096);
         return r.ok() ? "read " + *r : r.error().one_line();
       }},
      {"a store file read as the legs read one", "CreateFileW",
       [&] {
         auto r = storage::legs::read_store_file(kConsoleStore, "device-id");
         return r.ok() ? "read " + *r : r.error().one_line();
       }},
      {"a write", "CreateFileW",
       [&] {
         auto f = storage::guarded::create_file(device_id, win::GENERIC_WRITE, 0, win::OPEN_ALWAYS);
         if (!f.ok()) return f.error().one_line();
         return f->write_all("written by the host").ok() ? std::string("wrote") : std::string("write failed");
       }},
      {"a probe", "GetFileAttributesExW",
       [&] {
         auto m = storage::guarded::file_metadata(device_id);
         return m.ok() ? "present, " + std::to_string(m->size) + " bytes" : m.error().one_line();
       }},
      {"a delete", "DeleteFileW",
       [&] {
         auto st = storage::guarded::delete_file(device_id);
         return st.ok() ? std::string("deleted") : st.error().one_line();
       }},
  };
  const char* swap_names[] = {"the store emptied and made a mount point",
                              "the store renamed away and a mount point put at its name", "Roaming renamed",
                              "AppData renamed"};
  for (const Swap swap : {Swap::EmptiedAndMounted, Swap::RenamedAndMounted, Swap::ParentRenamed, Swap::AppDataRenamed}) {
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(swap_names[int(swap)]) + ", " + call.name);
      remove_host_tree("C:\\Users\\alice");
      ASSERT_TRUE(winsim::ensure_user_profile("alice").ok());
      lay_down(kConsoleStore, test::host_identity());
      remove_host_tree(kMachineParent);
      lay_down(kMachineStore, machine_identity);
      const std::string machine_before = contents_of(kMachineParent);
      ASSERT_TRUE(winsim::clear_fault_rules().ok());
      ASSERT_TRUE(winsim::add_fault_rule({.call = call.win32,
                                          .object = "app.kelvara.desktop\\device-id",
                                          .effect = "hold:30000"})
                      .ok());
      std::string answer;
      std::thread host_call([&] { answer = call.run(); });
      // The walk holds the store once Roaming has an open below it; the call then waits in
      // its own open.
      ASSERT_TRUE(test::eventually([&] { return winsim::has_open_below(host(kRoaming)); }, std::chrono::seconds(20)));
      Status swapped = ok();
      switch (swap) {
        case Swap::EmptiedAndMounted:
          // (Emptied outside the machine's calls: the rule that holds the host's delete
          // would hold hers too.)
          for (const auto& [name, bytes] : test::host_identity()) fs::remove(host(in(kConsoleStore, name)));
          swapped = as_alice([&] { return winsim::make_mount_point(kConsoleStore, kMachineStore); });
          break;
        case Swap::RenamedAndMounted:
          swapped = as_alice([&]() -> Status {
            KV_TRY(win::move_file(kConsoleStore, moved, 0));
            return winsim::make_mount_point_as("alice", kConsoleStore, kMachineStore);
          });
          break;
        case Swap::ParentRenamed:
          swapped = as_alice([] { return win::move_file(kRoaming, std::string(kRoaming) + "-moved", 0); });
          break;
        case Swap::AppDataRenamed:
          swapped = as_alice([] { return win::move_file(kAppData, std::string(kAppData) + "-moved", 0); });
          break;
      }
      const bool above = swap == Swap::ParentRenamed || swap == Swap::AppDataRenamed;
      if (above) {
        ASSERT_FALSE(swapped.ok()) << "she renamed a folder above one the call holds";
        EXPECT_EQ(swapped.error().os_code(), win::ERROR_ACCESS_DENIED);
      } else {
        ASSERT_TRUE(swapped.ok()) << swapped.error().one_line();
        ASSERT_EQ(test::read_host_file(host(device_id)), machine_identity.at("device-id"))
            << "the premise: the path now names the machine's device id";
      }
      ASSERT_TRUE(winsim::clear_fault_rules().ok());
      host_call.join();

      EXPECT_EQ(contents_of(kMachineParent), machine_before) << "the machine's store was changed: " << answer;
      EXPECT_EQ(answer.find(machine_identity.at("device-id")), std::string::npos) << answer;
      // Where the call acted: in the store the walk opened, wherever it lies now.
      const std::string held_store = swap == Swap::RenamedAndMounted ? moved : kConsoleStore;
      const std::string theirs = test::host_identity().at("device-id");
      if (swap == Swap::EmptiedAndMounted) {
        EXPECT_NE(answer.find("(os error 2)"), std::string::npos) << "nothing is left in the held store: " << answer;
      } else if (std::string(call.name) == "a delete") {
        EXPECT_EQ(answer, "deleted");
        EXPECT_FALSE(exists(in(held_store, "device-id")));
      } else if (std::string(call.name) == "a write") {
        EXPECT_EQ(answer, "wrote");
        EXPECT_EQ(test::read_host_file(host(in(held_store, "device-id"))).rfind("written by the host", 0), 0u);
      } else if (std::string(call.name) == "a probe") {
        EXPECT_EQ(answer, "present, " + std::to_string(theirs.size()) + " bytes");
      } else {
        EXPECT_EQ(answer, "read " + theirs);
      }
      if (HasFailure()) return;
    }
  }
}

// At a name in her store she puts a symbolic link or a mount point aimed at a file of the
// machine-wide store that exists, at one that does not, or at one in a folder closed to
// her. A probe of the name (the store probes its files so) answers for the link itself:
// refused as a link, in the same words whatever lies where it points, so the answer never
// tells her whether the machine has that file; the attributes are the link's own.
TEST_F(GuardedWalk, ALinkAtTheLastNameTellsNothingOfWhereItPoints) {
  lay_down(kMachineStore, other_identity("m-1"));
  ASSERT_TRUE(winsim::set_machine_folder_list(kMachineStore, "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)").ok());
  fs::create_directories(host(kConsoleStore));
  const std::string at = in(kConsoleStore, "device-id");
  enum class Kind { SymbolicLink, MountPoint };
  const std::vector<std::string> targets = {machine("device-id"), machine("no-such-file"),
                                            in("C:\\ProgramData\\no-such-folder", "device-id")};
  std::vector<std::string> answers;
  for (const Kind kind : {Kind::SymbolicLink, Kind::MountPoint}) {
    for (const auto& target : targets) {
      SCOPED_TRACE(std::string(kind == Kind::MountPoint ? "a mount point" : "a symbolic link") + " aimed at " + target);
      fs::remove(host(at));
      if (kind == Kind::MountPoint) {
        ASSERT_TRUE(winsim::make_mount_point_as("alice", at, target).ok());
      } else {
        fs::create_symlink(host(target), host(at));
      }
      auto meta = storage::guarded::file_metadata(at);
      ASSERT_FALSE(meta.ok()) << "the probe answered " << meta->size << " bytes";
      EXPECT_TRUE(storage::guarded::is_reparse_refusal(meta.error())) << meta.error().one_line();
      answers.push_back(meta.error().one_line());
      auto attributes = storage::guarded::file_attributes(at);
      ASSERT_TRUE(attributes.ok()) << attributes.error().one_line();
      EXPECT_TRUE(*attributes & win::FILE_ATTRIBUTE_REPARSE_POINT);
      answers.back() += " / attributes " + std::to_string(*attributes);
      auto presence = storage::store_file_present(kConsoleStore, "device-id");
      ASSERT_TRUE(presence.ok()) << presence.error().one_line();
      EXPECT_FALSE(*presence) << "a link is not the store's file";
    }
  }
  for (size_t i = 1; i < answers.size(); ++i)
    EXPECT_EQ(answers[i], answers[i < targets.size() ? 0 : targets.size()]) << "answer " << i;
}

}  // namespace
}  // namespace kv::service
