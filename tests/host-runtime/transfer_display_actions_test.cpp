// The transfer actions (clipboard text, blob frames to the file handler first, the driver's
// refusals sealed for the live viewer) and the display actions' decisions.
#include <gtest/gtest.h>

#include "host-runtime/display_actions.hpp"
#include "host-runtime/transfer_actions.hpp"
#include "tests/host-runtime/session_actions_fixture.hpp"

namespace kv::runtime::test {
namespace {

namespace act = session::action;

class ClipboardDouble final : public clipboard::ClipboardBackend {
 public:
  std::vector<std::pair<std::string, bool>> texts;
  std::optional<std::string> read_text() override { return std::nullopt; }
  void write_text(std::string_view) override {}
  std::optional<clipboard::ClipboardContent> poll_change() override { return std::nullopt; }
  std::optional<clipboard::ClipboardContent> read_content() override { return std::nullopt; }
  void write_image(std::span<const uint8_t>) override {}
  bool supports_images() override { return true; }
  std::optional<clipboard::MarkedClipboardContent> poll_change_marked() override { return std::nullopt; }
  std::optional<clipboard::MarkedClipboardContent> read_content_marked() override { return std::nullopt; }
  void write_text_marked(std::string_view text, bool sensitive) override { texts.emplace_back(text, sensitive); }
  void write_image_marked(std::span<const uint8_t>, bool) override {}
};

// A file service that answers every blob frame with one acknowledgement and counts them.
class FileServiceDouble final : public files::FileService {
 public:
  int blob_events = 0;
  void reset_for_session(std::string_view, uint8_t, uint8_t) override {}
  void end_transfers() override {}
  std::unique_ptr<files::FileProvider> drop() override { return nullptr; }
  files::QueuedMessages handle_request(const proto::FsMessage&) override { return {}; }
  files::QueuedMessages handle_blob_event(const proto::BlobMessage&, uint64_t) override {
    ++blob_events;
    return {{'E', {0x90}}};
  }
  files::QueuedMessages tick(uint64_t) override { return {}; }
  void adopt_transport_class(uint8_t) override {}
  void sample_video_send_rate(uint64_t, uint64_t) override {}
  void set_controller_delete_allowed(bool) override {}
  bool take_browse_activity() override { return false; }
  std::optional<uint64_t> last_browse_ms() override { return std::nullopt; }
  void set_last_browse_ms(uint64_t) override {}
  uint32_t transfers_in_use() override { return 0; }
  std::optional<double> outgoing_send_rate_bps() override { return std::nullopt; }
  void set_route_depth(uint64_t) override {}
};

class TransferActions : public SessionActionsTest {
 protected:
  void SetUp() override {
    SessionActionsTest::SetUp();
    context_.clipboard = &clipboard_;
  }
  ClipboardDouble clipboard_;
};

TEST_F(TransferActions, ClipboardTextOnlyWithSyncAndNeverLogged) {
  session::SessionAction off = act::ClipboardTextInbound{"secret-one", true};
  apply_clipboard_text_inbound(off, context_);
  EXPECT_TRUE(clipboard_.texts.empty());
  EXPECT_EQ(count_log("clipboard applied"), 0u);

  auto_sync_ = true;
  session::SessionAction on = act::ClipboardTextInbound{"hunter2", true};
  apply_clipboard_text_inbound(on, context_);
  ASSERT_EQ(clipboard_.texts.size(), 1u);
  EXPECT_EQ(clipboard_.texts[0], std::make_pair(std::string("hunter2"), true));
  const std::string line = log_line("[KL-HOST] clipboard applied (inbound)");
  EXPECT_NE(line.find("bytes=7"), std::string::npos) << line;
  EXPECT_NE(line.find("sensitive=true"), std::string::npos) << line;
  for (const auto& l : sink_->lines()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

TEST_F(TransferActions, RefusalIsSealedAsOneErrorMessageWithTheDriversBody) {
  Viewer v;
  lan_session(v, 2);
  (void)lan_frames(2);
  const session::Bytes body = session::test::pack(arr({str("s"), u(9), u(3)}));
  session::SessionAction a = act::FileRequestRefused{body, 3};
  apply_file_request_refused(a, context_);
  auto sent = lan_frames(2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 'M');
  EXPECT_EQ(v.open(sent[0]), body);
  const std::string line = log_line("[KL-HOST-FS] request refused");
  EXPECT_NE(line.find("code=3"), std::string::npos) << line;
  EXPECT_NE(line.find("reason=\"driver_gate\""), std::string::npos) << line;
}

TEST_F(TransferActions, BlobFrameGoesToTheFileHandlerFirst) {
  Viewer v;
  lan_session(v, 2);
  (void)lan_frames(2);
  FileServiceDouble files;
  context_.file_service = &files;
  session::SessionAction a = act::BlobFrame{proto::BlobMessage{}};
  apply_blob_frame(a, context_);
  EXPECT_EQ(files.blob_events, 1);
  auto sent = lan_frames(2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 'E');

  context_.file_service = nullptr;
  apply_blob_frame(a, context_);  // no file service and no clipboard transfers: dropped
  EXPECT_TRUE(lan_frames(2).empty());
}

TEST(TransferStatus, ClipboardImageTextAndRootLookup) {
  EXPECT_EQ(clipboard_image_status_text(true, true, std::make_pair(uint64_t{3}, uint64_t{8})),
            std::optional<std::string>("receiving image 3/8"));
  EXPECT_EQ(clipboard_image_status_text(false, true, std::nullopt), std::optional<std::string>("receiving image"));
  EXPECT_EQ(clipboard_image_status_text(true, false, std::nullopt), std::optional<std::string>("sending image"));
  EXPECT_EQ(clipboard_image_status_text(false, false, std::nullopt), std::nullopt);
  std::vector<proto::FsRoot> roots = {{"home", "Home"}, {"dl", "Downloads"}, {"home", "Second"}};
  EXPECT_EQ(find_fs_root_by_id(roots, "home")->display, "Home");
  EXPECT_FALSE(find_fs_root_by_id(roots, "HOME"));
}

TEST(DisplayActions, PendingRemovalReadiness) {
  const displays::Instant t0{std::chrono::hours(1)};
  PendingMonitorRemoval automatic{"c", "\\\\.\\DISPLAY9", std::nullopt, t0 + kRemovalWait, 7, 1, true, false};
  PendingMonitorRemoval pinned = automatic;
  pinned.fallback = "\\\\.\\DISPLAY1";
  struct Case {
    const PendingMonitorRemoval* record;
    displays::Instant now;
    uint64_t generation;
    displays::CaptureTarget target;
    uint8_t expected;
  };
  const std::string other = "\\\\.\\DISPLAY2";
  for (const Case& c : {
           Case{&automatic, t0 + kRemovalWait, 7, {7, other}, 2},          // deadline reached
           Case{&automatic, t0, 8, {7, other}, 2},                         // the pick changed since
           Case{&automatic, t0, 7, {6, other}, 0},                         // pick not applied yet
           Case{&automatic, t0, 7, {7, std::nullopt}, 0},                  // nothing captured
           Case{&automatic, t0, 7, {7, "\\\\.\\display9"}, 0},             // still on the monitor
           Case{&automatic, t0, 7, {7, other}, 1},                         // moved away
           Case{&pinned, t0, 7, {7, other}, 0},                            // not yet on the fallback
           Case{&pinned, t0, 7, {7, "\\\\.\\Display1"}, 1},                // on the fallback
       }) {
    EXPECT_EQ(pending_removal_readiness(*c.record, c.now, c.generation, c.target), c.expected)
        << c.target.device_name.value_or("-") << " tag " << c.target.tag;
  }
}

TEST_F(TransferActions, SecondRemovalWhilePendingIsRefusedAndTheToggleWithoutOwner) {
  Viewer v;
  lan_session(v, 2);
  (void)lan_frames(2);
  d_.live->peer.display_notice = true;
  lock_pending_removal().record = PendingMonitorRemoval{"viewer-1", "m", std::nullopt, {}, 1, 1, false, false};
  session::SessionAction a = act::RemoveVirtualDisplay{1};
  apply_remove_virtual_display(a, context_);
  lock_pending_removal().record.reset();
  auto sent = lan_frames(2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 'g');
  auto plain = v.open(sent[0]);
  ASSERT_TRUE(plain);
  auto value = session::test::mp::read_msgpack_value(*plain);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(session::test::text_at(*value, 2), std::string(kRemovalRefusedText));

  EXPECT_EQ(toggle_virtual_display(), (VirtualDisplayStatus{false, false, std::nullopt, "The host is not running."}));
}

}  // namespace
}  // namespace kv::runtime::test
