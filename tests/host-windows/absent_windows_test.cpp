// Displays, input, files and clipboard as a build without them answers: the Parts' own
// roads for an absent owner, a failed notifier or an unavailable provider.
#include <gtest/gtest.h>

#include <thread>

#include "host-windows/displays.hpp"
#include "host-windows/files_clipboard.hpp"
#include "tests/core/store_fixture.hpp"

namespace kv {
namespace {

TEST(AbsentDisplays, NotifiersAndDriverFailWithTheirTexts) {
  // Each start below returns an error with a text, not an empty handle, so a caller can take its
  // ordinary failure path. The callbacks do nothing because the test looks only at the start's
  // result.
  auto world = displays::absent_display_world();
  auto display = world->start_display_change_notifier([] {});
  ASSERT_FALSE(display.ok());
  EXPECT_EQ(display.error().one_line(), "display-notification message window creation failed");
  auto power = world->start_power_notifier([] {}, [] {});
  ASSERT_FALSE(power.ok());
  EXPECT_EQ(power.error().one_line(), "power-notification message window creation failed");
  auto vdd = world->open_vdd_control_device();
  ASSERT_FALSE(vdd.ok());
  EXPECT_EQ(vdd.error().one_line(), "no Kelvara virtual display interface present");
}

TEST(AbsentDisplays, NoOwnersAndNothingEnumerated) {
  auto world = displays::absent_display_world();
  // Owners are reported differently from the notifiers: a null pointer and no error, so callers
  // have to test for null before use.
  EXPECT_EQ(world->create_topology_hold("topology-preswap", world->vdd_match_list_from_env()), nullptr);
  EXPECT_EQ(world->init_vdd_owner("."), nullptr);
  // The match list keeps its text even though there is no display to match against it.
  EXPECT_EQ(world->vdd_match_list_from_env(), "kelvara|klv");

  const auto outputs = world->select_capture_output();
  EXPECT_TRUE(outputs.outputs.empty());
  // No selection is an empty optional, so it can't be mistaken for a choice of the first output.
  EXPECT_FALSE(outputs.selection.has_value());
  EXPECT_EQ(world->display_pick_string(), "@auto");
  EXPECT_EQ(world->display_pick_generation(), 0u);
  EXPECT_FALSE(world->pinned_display().has_value());
  EXPECT_EQ(world->current_capture_target(), displays::CaptureTarget{});
  EXPECT_TRUE(world->capture_extent().empty());
  EXPECT_EQ(world->selected_output_origin(), displays::Origin{});
  EXPECT_FALSE(world->get_cursor_position().has_value());
  // The state queries answer "unknown" or "query failed" and not "no display" or "unlocked", so a
  // lack of information does not pass for a fact.
  EXPECT_EQ(world->console_display_state(), displays::kConsoleDisplayUnknown);
  EXPECT_EQ(world->query_display_presence(), displays::DisplayPresence::Unknown);
  EXPECT_EQ(world->query_session_lock_state(), displays::kSessionLockQueryFailed);
}

// Nothing is ever injected, so nothing is ever held: a release succeeds, events are refused.
TEST(AbsentDisplays, InjectorRefusesEventsAndHoldsNothing) {
  // The world pointer is not kept, so the injector has to work without the test holding on to it.
  auto injector = displays::absent_display_world()->create_sendinput_injector();
  auto key = injector->key_event(proto::KeyEvent{});
  ASSERT_FALSE(key.ok());
  // The injector's error wraps a plain one: the kind is read from the outer value, the text from
  // the inner, hence error().error.
  EXPECT_EQ(session::injector_error_kind(key.error()), session::InjectErrorKind::Unknown);
  EXPECT_EQ(key.error().error.one_line(), "input injection is not available in this build");
  EXPECT_FALSE(injector->mouse_event(proto::MouseEvent{}).ok());
  EXPECT_TRUE(injector->release_held_keys().ok());
  // Waking the display has its own text, distinct from the one for refused events.
  auto wake = injector->wake_jiggle();
  ASSERT_FALSE(wake.ok());
  EXPECT_EQ(wake.error().error.one_line(), "display wake is not implemented by this injector");
}

// A hold with just enough behaviour to show that state survives between lock holders. Only the
// explicit flag is stored; the other methods give fixed or default answers. The flag is a plain
// bool written on one thread and read on another, so callers must reach it through the slot's
// lock.
class FakeHold final : public displays::TopologyHold {
 public:
  bool held() override { return true; }
  bool virtual_only() override { return false; }
  bool explicit_request() override { return explicit_; }
  void set_explicit_request(bool on) override { explicit_ = on; }
  displays::TopologyPlan reconcile_topology_at_start() override { return displays::TopologyPlan::Nothing; }
  displays::RestoreOutcome restore_topology() override { return {}; }
  displays::RestoreOutcome restore_topology_now() override { return {}; }
  // Here the braces make an empty optional, that is, no outcome at all, while in the neighbouring
  // methods they make an outcome with default fields.
  std::optional<displays::RestoreOutcome> expire_topology_handover(displays::Instant) override { return {}; }
  displays::HandoverOutcome hand_over_topology(displays::Instant) override { return {}; }
  displays::SwapOutcome make_virtual_only_topology() override { return {}; }
  displays::SwapOutcome detach_physical_displays() override { return {}; }
  std::string detach_result_text(const displays::SwapOutcome&) override { return {}; }
  displays::BlankScreenReply blank_screen_reply(const displays::SwapOutcome&) override { return {}; }

 private:
  bool explicit_ = false;
};

// The hold lives in one process-wide slot: empty until an owner is put in, then the same
// occupant for every holder of the lock, on any thread.
TEST(DisplaySlots, OneOccupantForEveryHolder) {
  // A guard converts to false when its slot is empty. Each unnamed guard is released at the end of
  // its statement, so the next lock does not wait on it.
  EXPECT_FALSE(static_cast<bool>(displays::lock_topology_hold()));
  EXPECT_FALSE(static_cast<bool>(displays::lock_vdd_owner()));
  // The guard is gone before the thread starts. If it were still held, the thread would wait for
  // the lock while join waited for the thread.
  displays::lock_topology_hold().replace(std::make_unique<FakeHold>());
  std::thread other([] { displays::lock_topology_hold()->set_explicit_request(true); });
  other.join();
  // This guard has a name and so keeps the lock to the end of the test; it can be taken only after
  // the join.
  auto hold = displays::lock_topology_hold();
  ASSERT_TRUE(static_cast<bool>(hold));
  EXPECT_TRUE(hold->explicit_request());
  // The slot outlives the test, so the fake is taken out again; otherwise a later test would find
  // it occupied.
  hold.replace(nullptr);
  EXPECT_FALSE(static_cast<bool>(hold));
}

TEST(DisplayNames, RefusalsAndPlans) {
  // The names repeat the enumerators' spelling exactly, so renaming an enumerator means changing
  // its text too.
  EXPECT_EQ(displays::swap_refusal_name(displays::SwapRefusal::Disabled), "Disabled");
  EXPECT_EQ(displays::swap_refusal_name(displays::SwapRefusal::PresenceUnknown), "PresenceUnknown");
  EXPECT_EQ(displays::swap_refusal_name(displays::SwapRefusal::ExtentMismatch), "ExtentMismatch");
  EXPECT_EQ(displays::topology_plan_name(displays::TopologyPlan::ReattachThenExtend), "ReattachThenExtend");
  EXPECT_EQ(displays::topology_plan_name(displays::TopologyPlan::Nothing), "Nothing");
}

TEST(AbsentFiles, ProvidersServeNothing) {
  using files::FileError;
  // The reason is chosen at construction, and each operation below returns that same error
  // whatever its arguments.
  files::UnavailableFileProvider service_host(FileError::NoInteractiveUser);
  EXPECT_FALSE(service_host.is_available() || service_host.can_create() || service_host.can_delete());
  EXPECT_EQ(service_host.list_roots().error(), FileError::NoInteractiveUser);
  EXPECT_EQ(service_host.list_directory("home", "").error(), FileError::NoInteractiveUser);
  EXPECT_EQ(service_host.start_outbound_transfer("home", "a.txt").error(), FileError::NoInteractiveUser);
  EXPECT_EQ(service_host.start_inbound_transfer("home", "", "a.txt", 1).error(), FileError::NoInteractiveUser);
  EXPECT_EQ(service_host.create_entry("home", "d", proto::FsCreateKind::Dir).error(), FileError::NoInteractiveUser);
  EXPECT_EQ(service_host.create_empty_file("home", "f").error(), FileError::NoInteractiveUser);
  EXPECT_EQ(service_host.remove_entry("home", "f").error(), FileError::NoInteractiveUser);

  auto subsystem = files::absent_files_and_clipboard();
  auto provider = subsystem->create_windows_file_provider();
  ASSERT_NE(provider, nullptr);
  EXPECT_FALSE(provider->is_available());
  // The subsystem's own provider exists but reports Unsupported: the build lacks the feature,
  // whereas NoInteractiveUser above concerns the session.
  EXPECT_EQ(provider->list_roots().error(), FileError::Unsupported);
}

// No file service: the provider the gate offered stays with the caller.
TEST(AbsentFiles, NoFileServiceAndTheProviderStays) {
  auto subsystem = files::absent_files_and_clipboard();
  std::unique_ptr<files::FileProvider> provider =
      std::make_unique<files::UnavailableFileProvider>(files::FileError::NoInteractiveUser);
  // The owning pointer is passed as an lvalue, so the callee could move the provider out.
  // Comparing the raw address afterwards proves that it did not.
  auto* before = provider.get();
  auto service = subsystem->create_file_service("", provider, files::FileGates{1, 1, 1}, 0, 0);
  EXPECT_EQ(service, nullptr);
  EXPECT_EQ(provider.get(), before);
  // The clipboard half is built: each session gets its image transfers.
  auto images = subsystem->create_clipboard_image_transfers("s1", true);
  ASSERT_NE(images, nullptr);
  EXPECT_FALSE(images->sending());
  EXPECT_FALSE(images->receiving());
}

class FileSettings : public test::StoreTest {};

TEST_F(FileSettings, OnOnlyForExactlyTrue) {
  // Surrounding blanks and line ends are trimmed, then the text must equal "true" with its case.
  // An absent key, an empty one, "1" and "True" all leave the permission off.
  const struct {
    const char* content;  // nullptr: the key is absent
    bool on;
  } cases[] = {{nullptr, false}, {"true", true}, {" true\r\n", true}, {"True", false}, {"1", false}, {"", false}};
  for (const auto& c : cases) {
    // The absent case has a null pointer for content, which can't be printed, so the trace shows a
    // word instead.
    SCOPED_TRACE(c.content ? c.content : "(absent)");
    for (const char* key : {"allow-file-transfer", "allow-controller-delete"}) {
      const std::string path = std::string(kUserStore) + "\\" + key;
      if (c.content) {
        put(path, c.content);
      } else if (exists(path)) {
        // Needed only if an earlier write left the key behind; the store must truly lack it for
        // this case.
        std::filesystem::remove(host(path));
      }
    }
    // Both keys hold the same content by now, so one expected value serves both loaders.
    EXPECT_EQ(files::load_allow_file_transfer_setting(), c.on);
    EXPECT_EQ(files::load_allow_controller_delete_setting(), c.on);
  }
}

}  // namespace
}  // namespace kv
