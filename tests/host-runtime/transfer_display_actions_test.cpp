// The transfer actions (clipboard text, blob frames to the file handler first, the driver's
// refusals sealed for the live viewer) and the display actions' decisions.
#include <gtest/gtest.h>

#include "host-runtime/display_actions.hpp"
#include "host-runtime/transfer_actions.hpp"
#include "tests/host-runtime/session_actions_fixture.hpp"

namespace kv::runtime::test {
namespace {

namespace act = session::action;

// Records what the code under test writes through the two marked calls and lets a test script
// their result. The reads find nothing, and the unmarked writes drop their data, so a write that
// took that way and lost its sensitive flag would leave both lists empty and fail the tests.
class TransferClipboardDouble final : public clipboard::ClipboardBackend {
 public:
  std::vector<std::pair<std::string, bool>> texts;
  std::vector<std::pair<std::vector<uint8_t>, bool>> images;
  // Read on each call, so a test can switch image support off between two frames.
  bool images_supported = true;
  // Returned by both marked writes. False plays a clipboard that refuses the data.
  bool writes_land = true;
  std::optional<std::string> read_text() override { return std::nullopt; }
  void write_text(std::string_view) override {}
  std::optional<clipboard::ClipboardContent> poll_change() override { return std::nullopt; }
  std::optional<clipboard::ClipboardContent> read_content() override { return std::nullopt; }
  void write_image(std::span<const uint8_t>) override {}
  bool supports_images() override { return images_supported; }
  std::optional<clipboard::MarkedClipboardContent> poll_change_marked() override { return std::nullopt; }
  std::optional<clipboard::MarkedClipboardContent> read_content_marked() override { return std::nullopt; }
  bool write_text_marked(std::string_view text, bool sensitive) override {
    // Recorded whatever the result, so a refused write still shows up here and a test can tell a
    // failed attempt from none at all.
    texts.emplace_back(text, sensitive);
    return writes_land;
  }
  bool write_image_marked(std::span<const uint8_t> png, bool sensitive) override {
    // The span is only a view of the caller's bytes, so the list keeps its own copy for comparison
    // after the call.
    images.emplace_back(std::vector<uint8_t>(png.begin(), png.end()), sensitive);
    return writes_land;
  }
};

// A session's clipboard-image transfers that record the acceptance they were given and
// answer each blob frame as scripted: an acknowledgement, and once the image completes.
class ClipboardImagesDouble final : public clipboard::ClipboardImageTransfers {
 public:
  // One list for acceptance, cancelling and blob frames, because the tests check the order across
  // these methods and not just that each was called.
  std::vector<std::string> calls;
  // The finished image that the next blob frame hands out, if one is set.
  std::optional<clipboard::MarkedClipboardContent> completes;
  std::optional<files::QueuedMessage> offer_image(uint8_t, std::vector<uint8_t>, bool, uint32_t, uint64_t) override {
    return std::nullopt;
  }
  files::QueuedMessages tick(uint64_t) override { return {}; }
  clipboard::ClipboardBlobOutcome handle_blob_event(const proto::BlobMessage&, uint64_t) override {
    calls.push_back("blob");
    // The exchange empties completes, so an image is delivered once: later frames still get the
    // 'D' acknowledgement but complete nothing until a test sets it again.
    return {{{'D', {0x91, 0x01}}}, std::exchange(completes, std::nullopt)};
  }
  void set_images_accepted(bool accepted) override { calls.push_back(accepted ? "accept" : "decline"); }
  void cancel_inbound() override { calls.push_back("cancel-inbound"); }
  void cancel_outbound() override { calls.push_back("cancel-outbound"); }
  bool receiving() override { return false; }
  std::optional<std::pair<uint64_t, uint64_t>> inbound_progress() override { return std::nullopt; }
  bool sending() override { return false; }
};

// A file service that claims the blob frames it is told to own, answers each with one
// acknowledgement and counts them.
class FileServiceDouble final : public files::FileService {
 public:
  int blob_events = 0;
  // One answer for whatever frame is asked about; the frame's content plays no part.
  bool owns = true;
  uint32_t transfers = 0;
  bool owns_blob_frame(const proto::BlobMessage&) override { return owns; }
  void reset_for_session(std::string_view, uint8_t, uint8_t) override {}
  void end_transfers() override {}
  std::unique_ptr<files::FileProvider> drop() override { return nullptr; }
  files::QueuedMessages handle_request(const proto::FsMessage&) override { return {}; }
  files::QueuedMessages handle_blob_event(const proto::BlobMessage&, uint64_t) override {
    ++blob_events;
    // The tag differs from the 'D' of ClipboardImagesDouble and the 'C' of a declined offer, so
    // the first byte of a sent frame tells which handler answered.
    return {{'E', {0x90}}};
  }
  files::QueuedMessages tick(uint64_t) override { return {}; }
  void adopt_transport_class(uint8_t) override {}
  void sample_video_send_rate(uint64_t, uint64_t) override {}
  void set_controller_delete_allowed(bool) override {}
  bool take_browse_activity() override { return false; }
  std::optional<uint64_t> last_browse_ms() override { return std::nullopt; }
  void set_last_browse_ms(uint64_t) override {}
  uint32_t transfers_in_use() override { return transfers; }
  std::optional<double> outgoing_send_rate_bps() override { return std::nullopt; }
  void set_route_depth(uint64_t) override {}
};

class TransferActions : public SessionActionsTest {
 protected:
  void SetUp() override {
    SessionActionsTest::SetUp();
    // The context borrows the fixture's own double, so a test reads back through clipboard_ what
    // an action wrote through the context.
    context_.clipboard = &clipboard_;
  }
  TransferClipboardDouble clipboard_;
};

TEST_F(TransferActions, ClipboardTextOnlyWithSyncAndNeverLogged) {
  // Runs before anything in this test turns sync on, so it relies on the fixture starting with
  // sync off.
  session::SessionAction off = act::ClipboardTextInbound{"secret-one", true};
  apply_clipboard_text_inbound(off, context_);
  EXPECT_TRUE(clipboard_.texts.empty());
  EXPECT_EQ(count_log("clipboard applied"), 0u);

  set_clipboard_auto_sync(true);
  session::SessionAction on = act::ClipboardTextInbound{"hunter2", true};
  apply_clipboard_text_inbound(on, context_);
  ASSERT_EQ(clipboard_.texts.size(), 1u);
  EXPECT_EQ(clipboard_.texts[0], std::make_pair(std::string("hunter2"), true));
  const std::string line = log_line("[KL-HOST] clipboard applied (inbound)");
  // The length of "hunter2": the log line gives the size and the sensitive flag in place of the
  // text.
  EXPECT_NE(line.find("bytes=7"), std::string::npos) << line;
  EXPECT_NE(line.find("sensitive=true"), std::string::npos) << line;
  // Goes through every captured line, not just the one above, since the text could leak from any
  // other message on the way.
  for (const auto& l : sink_->lines()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

// A write the clipboard did not take is logged as such, never as applied.
TEST_F(TransferActions, AClipboardWriteThatDidNotLandIsNotLoggedAsApplied) {
  set_clipboard_auto_sync(true);
  clipboard_.writes_land = false;
  session::SessionAction a = act::ClipboardTextInbound{"hunter2", true};
  apply_clipboard_text_inbound(a, context_);
  // The double records refused writes too, so this shows that the write was tried and that only
  // its result was false.
  ASSERT_EQ(clipboard_.texts.size(), 1u);
  EXPECT_EQ(count_log("clipboard applied"), 0u);
  const std::string line = log_line("[KL-HOST] clipboard not applied (inbound)");
  EXPECT_NE(line.find("WARN"), std::string::npos) << line;
  EXPECT_NE(line.find("sensitive=true"), std::string::npos) << line;
  for (const auto& l : sink_->lines()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

TEST_F(TransferActions, RefusalIsSealedAsOneErrorMessageWithTheDriversBody) {
  Viewer v;
  // Opening the session may send frames of its own. lan_frames hands over what was sent since its
  // last call, so one result is thrown away first and the later counts cover the action alone.
  lan_session(v, 2);
  (void)lan_frames(2);
  const session::Bytes body = session::test::pack(arr({str("s"), u(9), u(3)}));
  session::SessionAction a = act::FileRequestRefused{body, 3};
  apply_file_request_refused(a, context_);
  auto sent = lan_frames(2);
  ASSERT_EQ(sent.size(), 1u);
  // The tag is the first byte of the frame and readable without opening it; only the body needs
  // the viewer.
  EXPECT_EQ(sent[0][0], 'M');
  // Compared byte for byte: the body packed above must arrive as it was, neither rebuilt nor
  // wrapped a second time.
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
  // An empty message is enough, as the double claims it and answers without looking inside.
  session::SessionAction a = act::BlobFrame{proto::BlobMessage{}};
  apply_blob_frame(a, context_);
  EXPECT_EQ(files.blob_events, 1);
  auto sent = lan_frames(2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 'E');

  // No file service and no clipboard-image transfers: an image offer is still answered
  // (declined), any other frame is dropped.
  context_.file_service = nullptr;
  proto::BlobOffer image;
  image.session_id = "s";
  // The id has to come back in the refusal, which is how the sender matches the answer to its
  // offer; 12 is checked again below.
  image.xfer_id = 12;
  image.kind = proto::BlobKind::ClipboardPng;
  session::SessionAction offer = act::BlobFrame{proto::BlobMessage{image}};
  apply_blob_frame(offer, context_);
  sent = lan_frames(2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 'C');
  const auto declined = proto::decode_blob_offer_response(*v.open(sent[0]));
  ASSERT_TRUE(declined);
  EXPECT_FALSE(declined->accepted);
  EXPECT_EQ(declined->xfer_id, 12u);
  // Carries the same id as the declined offer, so knowing the id is not enough to get an answer:
  // only the offer gets one.
  session::SessionAction ack = act::BlobFrame{proto::BlobMessage{proto::BlobAck{"s", 12, 1, {}}}};
  apply_blob_frame(ack, context_);
  EXPECT_TRUE(lan_frames(2).empty());
}

TEST_F(TransferActions, BlobFrameTheFileServiceLeavesGoesToTheClipboardImage) {
  Viewer v;
  lan_session(v, 2);
  (void)lan_frames(2);
  FileServiceDouble files;
  files.owns = false;
  ClipboardImagesDouble images;
  context_.file_service = &files;
  context_.clipboard_images = &images;
  set_clipboard_auto_sync(true);
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 1, 2, 3};
  images.completes = clipboard::MarkedClipboardContent{clipboard::ClipboardImage{png}, true};
  session::SessionAction frame = act::BlobFrame{proto::BlobMessage{}};

  apply_blob_frame(frame, context_);
  EXPECT_EQ(files.blob_events, 0) << "a frame the file service does not own never reaches it";
  // Acceptance is set before the frame is handed over, so an offer inside that frame is already
  // judged by the current sync setting.
  EXPECT_EQ(images.calls, (std::vector<std::string>{"accept", "blob"}));
  auto sent = lan_frames(2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 'D');
  EXPECT_EQ(v.open(sent[0]), (session::Bytes{0x91, 0x01})) << "sealed as a blob message, body unchanged";
  ASSERT_EQ(clipboard_.images.size(), 1u);
  EXPECT_EQ(clipboard_.images[0], std::make_pair(png, true));
  const std::string line = log_line("[KL-HOST] clipboard image applied (inbound)");
  // The size of png above: 0x89, three letters and three numbers make 7 bytes.
  EXPECT_NE(line.find("bytes=7"), std::string::npos) << line;
  EXPECT_NE(line.find("sensitive=true"), std::string::npos) << line;

  // A file transfer in progress does not take the clipboard's frames: they are answered.
  images.calls.clear();
  files.transfers = 1;
  // The same action is applied again. The scripted image was used up by the first frame, so from
  // here on only the acknowledgement is sent.
  apply_blob_frame(frame, context_);
  EXPECT_EQ(images.calls, (std::vector<std::string>{"accept", "blob"}));
  EXPECT_EQ(lan_frames(2).size(), 1u);
  EXPECT_EQ(files.blob_events, 0);

  // Sync switched off mid-transfer: the partial image is dropped, and the offer is still
  // answered (declined) by the clipboard handler.
  images.calls.clear();
  files.transfers = 0;
  set_clipboard_auto_sync(false);
  apply_blob_frame(frame, context_);
  // The cancel comes before the frame is handled, so the handler meets the frame with the partial
  // image already gone.
  EXPECT_EQ(images.calls, (std::vector<std::string>{"decline", "cancel-inbound", "blob"}));
  EXPECT_EQ(lan_frames(2).size(), 1u);

  // A backend without images declines them even with sync on.
  images.calls.clear();
  set_clipboard_auto_sync(true);
  // Acceptance needs both sync and a backend that takes images; with sync on again, this flag
  // alone causes the decline.
  clipboard_.images_supported = false;
  apply_blob_frame(frame, context_);
  EXPECT_EQ(images.calls, (std::vector<std::string>{"decline", "cancel-inbound", "blob"}));
  // Still the single image from the first frame.
  EXPECT_EQ(clipboard_.images.size(), 1u);
  // Both doubles are locals that end with this test body, while the fixture's context lives on
  // into teardown, so it must not keep pointing at them.
  context_.clipboard_images = nullptr;
  context_.file_service = nullptr;
}

TEST(TransferStatus, ClipboardImageTextAndRootLookup) {
  // The first flag is sending and the second receiving. With both set receiving wins, and the
  // progress pair 3 and 8 is appended as "3/8"; without a pair the text stands alone.
  EXPECT_EQ(clipboard_image_status_text(true, true, std::make_pair(uint64_t{3}, uint64_t{8})),
            std::optional<std::string>("receiving image 3/8"));
  EXPECT_EQ(clipboard_image_status_text(false, true, std::nullopt), std::optional<std::string>("receiving image"));
  EXPECT_EQ(clipboard_image_status_text(true, false, std::nullopt), std::optional<std::string>("sending image"));
  EXPECT_EQ(clipboard_image_status_text(false, false, std::nullopt), std::nullopt);
  std::vector<proto::FsRoot> roots = {{"home", "Home"}, {"dl", "Downloads"}, {"home", "Second"}};
  // Two roots share the id "home"; the first in list order is returned, so "Second" is never
  // reached. The match is case-sensitive, as the next check shows.
  EXPECT_EQ(find_fs_root_by_id(roots, "home")->display, "Home");
  EXPECT_FALSE(find_fs_root_by_id(roots, "HOME"));
}

TEST_F(TransferActions, SecondRemovalWhilePendingIsRefusedAndTheToggleWithoutOwner) {
  Viewer v;
  lan_session(v, 2);
  (void)lan_frames(2);
  d_.live->peer.display_notice = true;
  // Plants a removal that is already under way. The lock is a temporary that ends with this
  // statement, so it is not held while the action below looks at the same record.
  lock_pending_removal().record = PendingMonitorRemoval{"viewer-1", "m", std::nullopt, {}, 1, 1, false, false};
  session::SessionAction a = act::RemoveVirtualDisplay{1};
  apply_remove_virtual_display(a, context_);
  // The record is shared by the whole process, so it is cleared before the first assertion that
  // could leave the test early and pass it on to later tests.
  lock_pending_removal().record.reset();
  auto sent = lan_frames(2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 'g');
  auto plain = v.open(sent[0]);
  ASSERT_TRUE(plain);
  auto value = session::test::mp::read_msgpack_value(*plain);
  ASSERT_TRUE(value.ok());
  // The refusal text is the third element of the opened message, at index 2 counting from zero.
  EXPECT_EQ(session::test::text_at(*value, 2), std::string(kRemovalRefusedText));

  // With no running host to own the display, the toggle reports both flags false and gives the
  // reason as text.
  EXPECT_EQ(toggle_virtual_display(), (VirtualDisplayStatus{false, false, std::nullopt, "The host is not running."}));
}

}  // namespace
}  // namespace kv::runtime::test
