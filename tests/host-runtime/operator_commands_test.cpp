// The operator's commands as the run loop carries them out, and the file gate: pausing and
// resuming, the three persisted settings (with their write failures from the fault
// switchboard), the file service torn down and rebuilt, unpairing, pairing rounds and the
// tailnet decision when nothing waits for one. In-memory doubles stand for the file
// provider, the file service and the clipboard.
#include <gtest/gtest.h>

#include "core/storage/state_store.hpp"
#include "host-core/runtime_flags.hpp"
#include "host-runtime/approval_wait.hpp"
#include "host-runtime/file_gate.hpp"
#include "host-runtime/media_control.hpp"
#include "host-runtime/operator_commands.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "host-windows/displays.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/host-core/pairing/fake_tailscale.hpp"
#include "tests/host-runtime/loop_fixture.hpp"

namespace kv::runtime::test {
namespace {

using namespace std::chrono_literals;
using pairing::test::run_to_completion;
using session::FrameSource;
using session::test::ctl;

// What every file double shares with the test.
struct FilesJournal {
  std::vector<std::string> events;  // "drop", "create(del=1)", "end: session ended", ...
};

// A provider with roots: available, and it may create and delete entries.
class ProviderDouble final : public files::FileProvider {
 public:
  bool is_available() override { return true; }
  bool can_create() override { return true; }
  bool can_delete() override { return true; }
  files::FileResult<std::vector<proto::FsRoot>> list_roots() override { return std::vector<proto::FsRoot>{}; }
  files::FileResult<std::vector<proto::FsEntry>> list_directory(std::string_view, std::string_view) override {
    return std::vector<proto::FsEntry>{};
  }
  files::FileResult<std::unique_ptr<files::FileReadHandle>> start_outbound_transfer(std::string_view,
                                                                                    std::string_view) override {
    return proto::FsErrorCode::NotFound;
  }
  files::FileResult<std::unique_ptr<files::FileWriteHandle>> start_inbound_transfer(std::string_view, std::string_view,
                                                                                    std::string_view, uint32_t) override {
    return proto::FsErrorCode::NotFound;
  }
  files::FileResult<std::string> create_entry(std::string_view, std::string_view, proto::FsCreateKind) override {
    return std::string("made");
  }
  files::FileResult<std::string> create_empty_file(std::string_view, std::string_view) override {
    return std::string("made");
  }
  files::FileResult<proto::FsDeleteOutcome> remove_entry(std::string_view, std::string_view) override {
    return proto::FsErrorCode::NotFound;
  }
};

// Records the calls that start, end or replace a service and owns the provider it was built with.
// The remaining requests answer with nothing, so the journal holds only life-cycle events.
class ServiceDouble final : public files::FileService {
 public:
  ServiceDouble(FilesJournal& journal, std::unique_ptr<files::FileProvider> provider)
      : journal_(journal), provider_(std::move(provider)) {}
  bool delete_allowed = false;
  uint8_t transport_class = 0;

  void reset_for_session(std::string_view id, uint8_t cls, uint8_t) override {
    journal_.events.push_back("reset " + std::string(id));
    transport_class = cls;
  }
  void end_transfers() override { journal_.events.push_back("transfers: session ended"); }
  // The provider goes back to the caller, since a later service has to be built from it. The
  // journal therefore shows the end of the transfers just before each "drop".
  std::unique_ptr<files::FileProvider> drop() override {
    // Dropping ends every transfer, as the real service does.
    end_transfers();
    journal_.events.push_back("drop");
    return std::move(provider_);
  }
  files::QueuedMessages handle_request(const proto::FsMessage&) override { return {}; }
  files::QueuedMessages handle_blob_event(const proto::BlobMessage&, uint64_t) override { return {}; }
  files::QueuedMessages tick(uint64_t) override { return {}; }
  void adopt_transport_class(uint8_t cls) override { transport_class = cls; }
  void sample_video_send_rate(uint64_t, uint64_t) override {}
  void set_controller_delete_allowed(bool allowed) override { delete_allowed = allowed; }
  bool take_browse_activity() override { return false; }
  std::optional<uint64_t> last_browse_ms() override { return std::nullopt; }
  void set_last_browse_ms(uint64_t) override {}
  uint32_t transfers_in_use() override { return 0; }
  std::optional<double> outgoing_send_rate_bps() override { return std::nullopt; }
  void set_route_depth(uint64_t) override {}

 private:
  FilesJournal& journal_;
  std::unique_ptr<files::FileProvider> provider_;
};

// Both polls report no change, so content can leave this double only through an explicit read by
// read_content_marked().
class ClipboardDouble final : public clipboard::ClipboardBackend {
 public:
  // Without a value the clipboard counts as empty.
  std::optional<clipboard::MarkedClipboardContent> content;
  std::optional<std::string> read_text() override { return std::nullopt; }
  void write_text(std::string_view) override {}
  std::optional<clipboard::ClipboardContent> poll_change() override { return std::nullopt; }
  std::optional<clipboard::ClipboardContent> read_content() override { return std::nullopt; }
  void write_image(std::span<const uint8_t>) override {}
  bool supports_images() override { return true; }
  std::optional<clipboard::MarkedClipboardContent> poll_change_marked() override { return std::nullopt; }
  std::optional<clipboard::MarkedClipboardContent> read_content_marked() override { return content; }
  bool write_text_marked(std::string_view, bool) override { return true; }
  bool write_image_marked(std::span<const uint8_t>, bool) override { return true; }
};

// Builds the doubles in place of the Windows provider and file service, and notes in the journal
// with which gates each service was created.
class FilesDouble final : public files::FilesAndClipboard {
 public:
  explicit FilesDouble(FilesJournal& journal) : journal_(journal) {}
  // A plain pointer to the newest service, which the caller owns. It dangles once that service is
  // destroyed, so read it only while a service is known to exist.
  ServiceDouble* last = nullptr;
  std::unique_ptr<files::FileProvider> create_windows_file_provider() override {
    return std::make_unique<ProviderDouble>();
  }
  std::unique_ptr<files::FileService> create_file_service(std::string_view, std::unique_ptr<files::FileProvider>& provider,
                                                          files::FileGates gates, uint8_t, uint8_t) override {
    // The three digits are the gates in the order transfer allowed, interactive user, provider
    // available; "create 111" means that all three were open.
    journal_.events.push_back("create " + std::to_string(gates.allow_file_transfer) +
                              std::to_string(gates.interactive_user) + std::to_string(gates.provider_available));
    // The provider is moved out of the caller's slot, which is null from here until drop() hands
    // the provider back.
    auto service = std::make_unique<ServiceDouble>(journal_, std::move(provider));
    last = service.get();
    return service;
  }
  // The fixture puts its own clipboard double straight into the context, so no backend is needed
  // from here.
  std::unique_ptr<clipboard::ClipboardBackend> create_clipboard_backend() override { return nullptr; }
  std::unique_ptr<clipboard::ClipboardImageTransfers> create_clipboard_image_transfers(std::string_view,
                                                                                       bool) override {
    return nullptr;
  }

 private:
  FilesJournal& journal_;
};

// Wires a file gate made of doubles into the loop of the base fixture, so that a test can send a
// command and then look at the journal, the log, the host status and the frames sent to the
// viewer.
class OperatorCommands : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    // These switches live outside the fixture, so they are set to known values here instead of
    // keeping what an earlier test left.
    set_accepting(true);
    set_allow_file_transfer(false);
    set_allow_controller_delete(false);
    provider_ = std::make_unique<ProviderDouble>();
    gate_.files = &files_;
    gate_.provider = &provider_;
    gate_.service = &service_;
    // The gate publishes the current service through this pointer; the tests read
    // context_.file_service to see whether a service is up, and null means none.
    gate_.executor_view = &context_.file_service;
    // The lambda reads the member at each call, so a test can change the lock state between two
    // steps without wiring the gate again.
    gate_.lock_state = [this] { return lock_state_; };
    loop_.file_gate = &gate_;
    context_.clipboard = &clipboard_;
    context_.media = new_media_ctl();
  }
  void TearDown() override {
    // StopHost leaves the host refusing connections; the switch is put back so that this does not
    // carry over into the next test.
    set_accepting(true);
    LoopTest::TearDown();
  }
  void command(UiCmd cmd) { handle_operator_command(loop_, inputs_, std::move(cmd)); }
  // The lines logged since the last call without their time stamps and line feeds.
  std::vector<std::string> new_bodies() {
    std::vector<std::string> out;
    for (std::string line : new_lines()) {
      // The stamp ends at the first pair of spaces: "stamp  INFO text" becomes "INFO text". A line
      // without such a pair is kept whole.
      if (auto at = line.find("  "); at != std::string::npos) line.erase(0, at + 2);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(std::move(line));
    }
    return out;
  }
  // Hands out the events so far and leaves the list empty, so each expectation covers just the
  // steps since the last call.
  std::vector<std::string> journal() { return std::exchange(journal_.events, {}); }

  // Declared before files_ and service_, which hold references to it: members are destroyed in
  // reverse order, so the journal outlives them both.
  FilesJournal journal_;
  FilesDouble files_{journal_};
  ClipboardDouble clipboard_;
  std::unique_ptr<files::FileProvider> provider_;
  std::unique_ptr<files::FileService> service_;
  FileGateSlots gate_;
  uint8_t lock_state_ = displays::kSessionUnlocked;
  OperatorInputs inputs_;
};

TEST_F(OperatorCommands, StopHostTwiceLogsTheSameTwoLinesAndStartHostResumes) {
  Viewer v;
  lan_session(v, 2);
  (void)lan_frames(2);
  // A round is held in three places: the loop's round_, the pairing driver and the host status.
  // Arming one first lets the checks below show that StopHost clears it from all of them.
  round_ = pairing::new_pairing_code(clock_.mono_now());
  pairing::set_armed_pairing_code(d_.pairing, *round_);
  lock_host_status()->accepting = true;

  command(ui_cmd::StopHost{});
  EXPECT_FALSE(accepting());
  EXPECT_FALSE(d_.live.has_value());
  const auto sent = lan_frames(2);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0][0], 6);  // the viewer hears the session end
  EXPECT_EQ(count_log("reason=\"operator_pause_end_active_session\""), 1u);
  EXPECT_FALSE(round_.has_value());
  EXPECT_FALSE(d_.pairing.armed.has_value());
  // The media side is told the reason as well.
  EXPECT_EQ(media_run_reason(*context_.media), MediaRunReason::StopHost);
  {
    auto status = lock_host_status();
    EXPECT_FALSE(status->accepting);
    EXPECT_FALSE(status->pairing.has_value());
    EXPECT_FALSE(status->session.has_value());
  }
  // Taken before the second command, so that the lines of the two calls stay apart.
  const auto first = new_bodies();
  command(ui_cmd::StopHost{});
  const auto second = new_bodies();
  const std::vector<std::string> pinned = {
      "INFO host_runtime::host_runtime: [KL-ACCEPTING] StopHost drained (accepting=false)",
      "INFO host_runtime::host_runtime: host paused — no longer accepting connections"};
  ASSERT_GE(first.size(), 2u);
  // The first call also logs the end of the session, so only its last two lines are compared.
  EXPECT_EQ(std::vector<std::string>(first.end() - 2, first.end()), pinned);
  EXPECT_EQ(second, pinned);  // no session, no round: the same two lines and nothing else
  EXPECT_TRUE(lan_frames(2).empty());

  command(ui_cmd::StartHost{});
  EXPECT_TRUE(accepting());
  EXPECT_TRUE(lock_host_status()->accepting);
  EXPECT_EQ(new_bodies(), (std::vector<std::string>{
                             "INFO host_runtime::host_runtime: [KL-ACCEPTING] StartHost drained (accepting=true)",
                             "INFO host_runtime::host_runtime: host resumed — accepting connections"}));
  EXPECT_FALSE(round_.has_value());  // no round is armed again
}

TEST_F(OperatorCommands, AllowFileTransferOffMidSessionEndsTransfersAndReadvertisesAtOnce) {
  set_allow_controller_delete(true);
  d_.file_gate.capability_bits = 0x01;
  // Bit 0x01 comes from the base and not from the file settings. It is set here to show that it
  // survives switching file transfer on and off.
  gate_.word.blob_base = 1;
  command(ui_cmd::SetAllowFileTransfer{true});
  EXPECT_EQ(storage::read_state_key("allow-file-transfer").value_or(""), "true");
  // 0x20 is present because controller deletes were allowed above; with deletes refused the file
  // bits are just 0x0E and 0x10.
  EXPECT_EQ(d_.file_gate.capability_bits, 0x01 | 0x0E | 0x10 | 0x20);
  ASSERT_NE(context_.file_service, nullptr);
  // No service existed before, so nothing is dropped first, and without a session there is no
  // reset either.
  EXPECT_EQ(journal(), (std::vector<std::string>{"create 111"}));
  EXPECT_TRUE(files_.last->delete_allowed);

  Viewer v;
  lan_session(v, 2);
  (void)lan_frames(2);
  command(ui_cmd::SetAllowFileTransfer{false});
  EXPECT_EQ(storage::read_state_key("allow-file-transfer").value_or(""), "false");
  // The transfers end before the service goes, and no new one is created while the setting is off.
  EXPECT_EQ(journal(), (std::vector<std::string>{"transfers: session ended", "drop"}));
  EXPECT_EQ(context_.file_service, nullptr);
  // Only the base bit is left once the file bits are gone.
  EXPECT_EQ(d_.file_gate.capability_bits, 0x01);
  EXPECT_FALSE(d_.file_gate.gate1);
  EXPECT_FALSE(allow_file_transfer());
  EXPECT_FALSE(lock_host_status()->allow_file_transfer);
  // The viewer has the new capabilities at once, in the session parameters.
  const auto sent = lan_frames(2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 81);
  // The frame equals one built from the state as it is now, so it was made after the gate had
  // changed and carries the new capabilities.
  EXPECT_EQ(sent[0], session::build_session_parameters_frame(d_));
  EXPECT_NE(count_log("[KL-HOST-FS] allow-file-transfer toggled — live caps updated enabled=false fs_browse=false "
                      "blob_caps=1 file_service=false"),
            0u);
  // The provider came back from the dropped service: switching on again builds anew.
  command(ui_cmd::SetAllowFileTransfer{true});
  // This time a session is live, so the new service is also reset for that session's id.
  EXPECT_EQ(journal(), (std::vector<std::string>{"create 111", "reset " + *session::active_session_id(d_)}));
  EXPECT_EQ(lan_frames(2).size(), 1u);
}

// For these two settings the write to the state store comes first, and a failure leaves everything
// else as it was. The clipboard setting behaves the other way round, as
// ClipboardPersistFailureKeepsTheLiveChange shows.
TEST_F(OperatorCommands, PersistFailuresOfTheFileSettingsLeaveTheLiveGate) {
  command(ui_cmd::SetAllowFileTransfer{true});
  ASSERT_NE(context_.file_service, nullptr);
  (void)journal();
  const uint8_t caps = d_.file_gate.capability_bits;
  struct Row {
    const char* key;
    // A function that makes the command, not the command itself: each call yields a fresh value
    // that can be moved into command(), which an element of a const array could not give.
    UiCmd (*cmd)();
    const char* warn;
  };
  const Row rows[] = {
      {"allow-file-transfer", [] { return UiCmd(ui_cmd::SetAllowFileTransfer{false}); },
       "WARN host_runtime::host_runtime: failed to persist the allow-file-transfer setting — live gate unchanged "
       "error="},
      {"allow-controller-delete", [] { return UiCmd(ui_cmd::SetAllowControllerDelete{true}); },
       "WARN host_runtime::host_runtime: failed to persist the allow-controller-delete setting — live gate "
       "unchanged error="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    // Removes the rule of the previous row, so that just the key under test fails.
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    ASSERT_TRUE(winsim::add_fault_rule({"SetFileInformationByHandle", row.key, win::ERROR_ACCESS_DENIED}).ok());
    (void)new_lines();
    command(row.cmd());
    const auto lines = new_bodies();
    // Exactly one line: after the warning the handler stops and does not report a toggle.
    ASSERT_EQ(lines.size(), 1u);
    // Only the start is compared, as the error text after "error=" is not pinned.
    EXPECT_EQ(lines[0].rfind(row.warn, 0), 0u) << lines[0];
    // Both switches are checked in both rows: transfer stays on and delete stays off, whichever
    // write failed.
    EXPECT_TRUE(allow_file_transfer());
    EXPECT_FALSE(allow_controller_delete());
    EXPECT_EQ(d_.file_gate.capability_bits, caps);
    EXPECT_NE(context_.file_service, nullptr);
    EXPECT_TRUE(journal().empty());
  }
  // The store still has the value of the first, successful command, so it agrees with the live
  // switch.
  EXPECT_EQ(storage::read_state_key("allow-file-transfer").value_or(""), "true");
}

// A program of the console user may send the same switch again and again: a switch to the
// value already held writes no state key, rebuilds no file service and tells no viewer.
TEST_F(OperatorCommands, ASwitchToTheValueHeldDoesNothing) {
  Viewer v;
  lan_session(v, 2);
  command(ui_cmd::SetAllowFileTransfer{true});
  ASSERT_NE(context_.file_service, nullptr);
  // Set directly and not by a command, so that the commands in the loop below ask for the value
  // already held.
  set_clipboard_auto_sync(true);
  (void)journal();
  (void)lan_frames(2);
  (void)new_lines();
  // Any write of either key would fail and say so.
  for (const char* key : {"allow-file-transfer", "clipboard-auto-sync"})
    ASSERT_TRUE(winsim::add_fault_rule({"SetFileInformationByHandle", key, win::ERROR_ACCESS_DENIED}).ok());
  // The fault rules are in force here, so one attempted write would leave a warning in the log,
  // even if the switches themselves looked unchanged.
  for (int i = 0; i < 100; ++i) {
    command(ui_cmd::SetAllowFileTransfer{true});
    command(ui_cmd::SetClipboardAutoSync{true});
  }
  EXPECT_TRUE(journal().empty()) << "the file service was rebuilt";
  EXPECT_TRUE(lan_frames(2).empty()) << "the viewer was told again";
  EXPECT_TRUE(new_lines().empty());
  EXPECT_TRUE(allow_file_transfer());
  EXPECT_TRUE(clipboard_auto_sync());
  // The rules must go before the real changes below, whose writes have to succeed.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  // A switch to the other value still does all of it.
  command(ui_cmd::SetAllowFileTransfer{false});
  EXPECT_EQ(storage::read_state_key("allow-file-transfer").value_or(""), "false");
  EXPECT_EQ(journal(), (std::vector<std::string>{"transfers: session ended", "drop"}));
  command(ui_cmd::SetClipboardAutoSync{false});
  EXPECT_EQ(storage::read_state_key("clipboard-auto-sync").value_or(""), "false");
  EXPECT_FALSE(clipboard_auto_sync());
}

TEST_F(OperatorCommands, ClipboardPersistFailureKeepsTheLiveChange) {
  Viewer v;
  lan_session(v, 2);
  (void)lan_frames(2);
  set_clipboard_auto_sync(true);
  // The bit is set beforehand so that its removal can be seen further down.
  d_.file_gate.capability_bits = 0x01;
  ASSERT_TRUE(winsim::add_fault_rule({"SetFileInformationByHandle", "clipboard-auto-sync", win::ERROR_ACCESS_DENIED}).ok());
  command(ui_cmd::SetClipboardAutoSync{false});
  EXPECT_EQ(count_log("WARN host_runtime::host_runtime: failed to persist clipboard auto-sync setting error="), 1u);
  // The live change stays and the handler goes on.
  EXPECT_FALSE(clipboard_auto_sync());
  EXPECT_FALSE(lock_host_status()->clipboard_auto_sync);
  EXPECT_EQ(d_.file_gate.capability_bits & 0x01, 0);
  // The base is cleared together with the live bit. The file gate adds the base to the bits it
  // works out, as the tests of the file switch show.
  EXPECT_EQ(gate_.word.blob_base, 0);
  // The viewer is told once even though the setting was not saved, because the live capabilities
  // did change.
  EXPECT_EQ(lan_frames(2).size(), 1u);
  EXPECT_EQ(count_log("clipboard auto-sync toggled enabled=false"), 1u);
}

TEST_F(OperatorCommands, ControllerDeleteMidSessionRebuildsWithoutTellingTheViewer) {
  command(ui_cmd::SetAllowFileTransfer{true});
  // 0x0E and 0x10 without 0x20: the file bits while controller deletes are refused.
  EXPECT_EQ(d_.file_gate.capability_bits, 0x0E | 0x10);  // deletes refused
  EXPECT_FALSE(files_.last->delete_allowed);
  Viewer v;
  lan_session(v, 2);
  (void)lan_frames(2);
  (void)journal();

  command(ui_cmd::SetAllowControllerDelete{true});
  EXPECT_EQ(storage::read_state_key("allow-controller-delete").value_or(""), "true");
  // The service is replaced and not adjusted in place: the old one ends its transfers and gives up
  // the provider, then a new one is built with the same three gates open.
  EXPECT_EQ(journal(), (std::vector<std::string>{"transfers: session ended", "drop", "create 111"}));
  EXPECT_EQ(d_.file_gate.capability_bits, 0x0E | 0x10 | 0x20);
  // The new service lets the controller delete: the flag follows the setting.
  EXPECT_TRUE(files_.last->delete_allowed);
  EXPECT_TRUE(lock_host_status()->allow_controller_delete);
  EXPECT_TRUE(lan_frames(2).empty());  // learned at the next session request

  // Switching it off takes effect at once in the service itself.
  command(ui_cmd::SetAllowControllerDelete{false});
  // files_.last is read again after the command, since a rebuild makes it point to another
  // service.
  EXPECT_FALSE(files_.last->delete_allowed);
  EXPECT_EQ(d_.file_gate.capability_bits, 0x0E | 0x10);
  EXPECT_TRUE(lan_frames(2).empty());
}

// A failed query counts as locked, so the gate closes when the state cannot be told. The log
// follows changes of readability and not the queries.
TEST_F(OperatorCommands, UnreadableLockStateClosesTheFileGateAndIsLoggedOncePerChange) {
  set_allow_file_transfer(true);
  lock_state_ = displays::kSessionLockQueryFailed;
  // Three queries and three rebuilds in the same unreadable state must lead to a single log line.
  for (int i = 0; i < 3; ++i) {
    const bool locked = desktop_locked_for_file_gate(gate_);
    EXPECT_TRUE(locked);
    const FileGateOutcome g = rebuild_file_service(true, d_, gate_, locked);
    EXPECT_FALSE(g.interactive_user);
  }
  EXPECT_EQ(context_.file_service, nullptr);
  EXPECT_EQ(d_.file_gate.capability_bits, 0);
  EXPECT_EQ(count_log("[KL-HOST-FS] desktop lock state unreadable — the file gate counts the desktop as locked"), 1u);
  lock_state_ = displays::kSessionUnlocked;
  EXPECT_FALSE(desktop_locked_for_file_gate(gate_));
  // The gate was last applied as locked and is now asked about an unlocked desktop, so a change is
  // due although nothing has been rebuilt yet.
  EXPECT_TRUE(file_gate_change_due(gate_, d_, false));
  EXPECT_EQ(count_log("desktop lock state readable again"), 1u);
  lock_state_ = displays::kSessionLockQueryFailed;
  EXPECT_TRUE(desktop_locked_for_file_gate(gate_));
  // The count runs over the whole test: one line from the loop above and one from this second
  // change into the unreadable state.
  EXPECT_EQ(count_log("desktop lock state unreadable"), 2u);
}

// The gate as the runtime wires it: the machine's display world reads the console session.
TEST_F(OperatorCommands, FileGateFollowsTheConsoleSessionsLockState) {
  // Replaces the fixture's lambda. The display world is captured in the closure, so it stays at
  // hand for each later query and lock_state_ no longer plays a part.
  gate_.lock_state = [world = displays::desktop_output_world()] { return world->query_session_lock_state(); };
  set_allow_file_transfer(true);
  EXPECT_FALSE(desktop_locked_for_file_gate(gate_));
  FileGateOutcome g = rebuild_file_service(true, d_, gate_, desktop_locked_for_file_gate(gate_));
  EXPECT_TRUE(g.interactive_user);
  EXPECT_NE(context_.file_service, nullptr);

  ASSERT_TRUE(winsim::lock_session(1).ok());
  EXPECT_TRUE(desktop_locked_for_file_gate(gate_));
  // Querying the lock state does not touch the service; the gate closes when the result is handed
  // to rebuild_file_service.
  g = rebuild_file_service(true, d_, gate_, desktop_locked_for_file_gate(gate_));
  EXPECT_FALSE(g.interactive_user);
  EXPECT_EQ(context_.file_service, nullptr);
  EXPECT_EQ(d_.file_gate.capability_bits, 0);

  ASSERT_TRUE(winsim::unlock_session(1).ok());
  // After unlocking, the same call opens the gate again, without any change to the settings.
  g = rebuild_file_service(true, d_, gate_, desktop_locked_for_file_gate(gate_));
  EXPECT_TRUE(g.interactive_user);
  EXPECT_NE(context_.file_service, nullptr);
  // Locked and unlocked are both readable states.
  EXPECT_EQ(count_log("desktop lock state unreadable"), 0u);
}

TEST_F(OperatorCommands, SessionRequestRederivesTheGateOnlyWhenTheLockStateChanged) {
  // This command applies the gate for an unlocked desktop, which is the state the calls below are
  // compared with.
  command(ui_cmd::SetAllowFileTransfer{true});
  ASSERT_NE(context_.file_service, nullptr);
  (void)journal();
  // Unchanged: nothing is rebuilt.
  rederive_file_gate_for_session_request(d_, gate_, 0);
  EXPECT_TRUE(journal().empty());
  // Locked since: the gate closes before the request is handled.
  lock_state_ = displays::kSessionLocked;
  rederive_file_gate_for_session_request(d_, gate_, 0);
  // No "create" follows the "drop": with the desktop locked, no service is built.
  EXPECT_EQ(journal(), (std::vector<std::string>{"transfers: session ended", "drop"}));
  EXPECT_EQ(d_.file_gate.capability_bits, 0);
  EXPECT_EQ(count_log("[KL-HOST-FS] file gate re-derived for a new session — desktop lock state changed since it was "
                      "last applied desktop_state=true interactive_user=false fs_browse=false blob_caps=0 "
                      "file_service=false"),
            1u);
}

TEST_F(OperatorCommands, DecideWithNothingHeldAnswersTheTextAndClearsThePendingPairing) {
  // The status shows a request although none is held behind it; a decision has to remove this
  // stale entry.
  lock_host_status()->pending_pairing = PendingPairingStatus{};
  std::optional<Status> answer;
  ui_cmd::DecideTailnetPairing decide{DecisionReply([&](std::optional<Status> s) { answer = std::move(s); }), true};
  // The decision is settled by a task, which is driven to its end here so that the reply has run
  // before answer is read.
  run_to_completion(settle_operator_decision(loop_, std::move(decide)));
  // Two layers are checked: the optional has a value because the reply was given one, and the
  // status inside it is a failure with a text for the operator.
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().one_line(), "there is no pairing request waiting for a decision on this machine");
  EXPECT_FALSE(lock_host_status()->pending_pairing.has_value());
}

TEST_F(OperatorCommands, UnpairAllAnswersItsCountAndUnpairEndsTheSession) {
  Viewer v;
  lan_session(v, 2);
  (void)lan_frames(2);
  pair("viewer-2", Viewer().key_b64());
  // This entry is revoked already and does not count, so the answer is 2: viewer-1, paired by the
  // session setup, and viewer-2.
  pair("viewer-3", Viewer().key_b64(), "revoked");
  std::optional<uint64_t> count;
  command(ui_cmd::UnpairAll{Reply<uint64_t>([&](std::optional<uint64_t> n) { count = n; })});
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 2u);
  // viewer-1 was connected, and unpairing it also ends its live session.
  EXPECT_FALSE(d_.live.has_value());
  // The entries stay in the roster with a pending status instead of being removed at once.
  EXPECT_EQ(roster_status("viewer-1"), "unpair_pending");
  EXPECT_EQ(roster_status("viewer-2"), "unpair_pending");
}

TEST_F(OperatorCommands, ArmPairingFailureKeepsTheOldRound) {
  inputs_.pairing.relay_url = "wss://relay.example.test/ws";
  command(ui_cmd::ArmPairing{});
  ASSERT_TRUE(round_.has_value());
  const std::string first = round_->code;
  EXPECT_TRUE(lock_host_status()->pairing.has_value());
  // A QR payload that fits no QR version cannot be armed.
  inputs_.pairing.relay_url = "wss://" + std::string(4000, 'r') + "/ws";
  command(ui_cmd::ArmPairing{});
  EXPECT_EQ(count_log("ERROR host_runtime::host_runtime: pairing re-arm failed error="), 1u);
  ASSERT_TRUE(round_.has_value());
  // A new round takes the place of the old one only after it has been armed, so a failure leaves
  // the earlier code in use.
  EXPECT_EQ(round_->code, first);
}

TEST_F(OperatorCommands, SendClipboardSealsTextForTheLiveSession) {
  // There is no session at this point either; the count of one log line at the end also shows that
  // this call sent nothing.
  command(ui_cmd::SendClipboard{});  // empty clipboard: nothing
  Viewer v;
  lan_session(v, 2);
  (void)in(FrameSource::lan(2), session::test::caps_frame({.clipboard = true}));
  (void)lan_frames(2);
  // The flag beside the text marks it as sensitive and comes back in the log as sensitive=true.
  clipboard_.content = clipboard::MarkedClipboardContent{clipboard::ClipboardText{"hello there"}, true};
  command(ui_cmd::SendClipboard{});
  const auto sent = lan_frames(2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], '@');
  // "hello there" has 11 bytes. The log gives the length and the mark but must not hold the text
  // itself, which the loop below checks on all lines.
  EXPECT_EQ(count_log("[KL-HOST] clipboard sent (explicit) bytes=11 sensitive=true"), 1u);
  for (const auto& l : sink_->lines()) EXPECT_EQ(l.find("hello there"), std::string::npos) << l;
}

}  // namespace
}  // namespace kv::runtime::test
