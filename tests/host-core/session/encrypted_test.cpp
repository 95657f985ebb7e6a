// Encrypted frames of an established session: one table from opcode to actions, the
// view-only gate, the file gate's refusal codes, the rate-limited warnings, and the
// outbound sealers and routers.
#include "host-core/session/virtual_display_notice.hpp"
#include "proto/blob_messages.hpp"
#include "proto/clipboard_text.hpp"
#include "proto/fs_messages.hpp"
#include "tests/host-core/session/driver_fixture.hpp"

namespace kv::session::test {
namespace {

using namespace std::chrono_literals;

// Helpers build the plaintext of one message and a test passes it through send. Sealing takes the
// viewer's next nonce, so the order in which a test seals frames matters as well as the order in
// which it delivers them.
class Encrypted : public DriverTest {
 protected:
  // The frame arrives on LAN connection 1, so the session under test must live there. `at` is an
  // offset from the fixture's start time and does not add up over calls: 3s means t0_ + 3s
  // whatever was sent before.
  SessionActions send(Viewer& v, uint8_t op, const Bytes& plain, std::chrono::nanoseconds at = {}) {
    return in(FrameSource::lan(1), v.seal(op, plain), at);
  }
  static Bytes key_event() { return pack(arr({u(0), b(true), u(0)})); }
  static Bytes pointer(const char* type) {
    return pack(arr({Value::f64(10), Value::f64(20), str(type), u(0), Value::f64(0), Value::f64(-1)}));
  }
  // The kind decides whether the file gate applies, and the transfer id comes back as the request
  // id of a refusal. The other fields just have to be valid enough to encode, because the result
  // is dereferenced without a check.
  static Bytes blob_offer(proto::BlobKind kind, uint32_t xfer) {
    proto::BlobOffer o;
    o.session_id = "s";
    o.xfer_id = xfer;
    o.kind = kind;
    o.name = "a.png";
    o.mime = "image/png";
    o.size = 10;
    o.chunk_bytes = 1000;
    return *proto::encode_blob_offer(o);
  }
  static Bytes list_request(uint32_t req) {
    return *proto::encode_fs_list_request(proto::FsListRequest{"s", req, "home", "", ""});
  }
  // The code and request id of a FileRequestRefused, read back from its payload.
  static std::pair<uint8_t, uint32_t> refusal(const SessionAction& a) {
    // The code is held twice, in the action and inside the encoded reply for the viewer, and both
    // must agree. For a refused offer the request id read here is the offer's transfer id.
    const auto& r = a.as<action::FileRequestRefused>();
    auto decoded = proto::decode_fs_error(r.reply_payload);
    EXPECT_TRUE(decoded.ok());
    EXPECT_EQ(static_cast<uint8_t>(decoded->code), r.code);
    EXPECT_TRUE(decoded->detail.empty());
    return {r.code, decoded->req_id};
  }
};

TEST_F(Encrypted, EachOpcodeBecomesItsAction) {
  Viewer v;
  lan_session(v);
  // With one of these three flags false, the 'J' row and the file offer would end as
  // FileRequestRefused, so they are opened to let the opcode and payload decide the outcome.
  d_.file_gate = {true, true, true, 0};
  struct Case {
    const char* name;
    uint8_t op;
    Bytes plain;
    std::vector<K> want;
  };
  // The rows share one session and run in order. An empty list means the frame opened but produced
  // no action. Undecodable payloads differ by opcode: a bad viewer report still yields its action,
  // while a bad display selection or file request yields nothing.
  const std::vector<Case> cases = {
      {"key event", '0', key_event(), {K::ForceFrames}},
      {"pointer event", '1', pointer("LeftDown"), {K::ForceFrames}},
      {"keyframe request", 'W', pack(arr({u(9)})), {K::RequestKeyframe}},
      {"congestion", 'R', {}, {K::RelayCongestion}},
      {"congestion with a payload", 'R', {1}, {}},
      {"audio mute", '#', pack(b(true)), {K::SetAudioMute}},
      {"viewer report", 'r', pack(arr({str("v"), Value::f64(30), Value::f64(5000)})), {K::ViewerReport}},
      {"undecodable viewer report", 'r', {0xC1}, {K::ViewerReport}},
      {"clipboard text", '@', *proto::encode_clipboard_text_message("s", "hi", true), {K::ClipboardTextInbound}},
      {"clock ping", 'u', {1, 2, 3}, {K::ClockPong}},
      {"blob cancel", 'G', proto::encode_blob_cancel({"s", 4, proto::BlobCancelCode::Sender, ""}), {K::BlobFrame}},
      {"image offer", 'B', blob_offer(proto::BlobKind::ClipboardPng, 5), {K::BlobFrame}},
      {"file offer, gates open", 'B', blob_offer(proto::BlobKind::File, 6), {K::BlobFrame}},
      {"fs request", 'J', list_request(8), {K::FileServiceRequest}},
      {"fs reply dropped", 'O', *proto::encode_fs_create_reply({"s", 3, "new"}), {}},
      {"undecodable fs request", 'J', pack(arr({})), {}},
      {"sas request", '4', {}, {K::RequestSas}},
      {"select display", 'S', pack(arr({u(2)})), {K::SelectDisplay}},
      {"add virtual monitor", 'Y', pack(arr({u(2560), u(1440)})), {K::AddViewerVirtualMonitor}},
      {"remove virtual display", 'f', pack(arr({u(7)})), {K::RemoveVirtualDisplay}},
      {"unknown opcode", 'z', {1}, {}},
      {"undecodable select", 'S', pack(str("x")), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kinds(send(v, c.op, c.plain)), c.want);
  }
  // Injection happens inside the driver call and is seen here, not in the returned actions;
  // ForceFrames is what the caller gets. One key row and one pointer row in the table make one
  // entry in each list.
  EXPECT_EQ(injector_.keys.size(), 1u);
  ASSERT_EQ(injector_.pointers.size(), 1u);
  EXPECT_EQ(injector_.pointers[0].event_type, proto::MouseEventType::LeftDown);
  EXPECT_EQ(count_log("inbound decrypt/dispatch failed"), 0u) << "ignored messages are not failures";
}

TEST_F(Encrypted, PayloadsAreCarriedAsDecoded) {
  Viewer v;
  lan_session(v);
  // The viewer sends a width and a height and no refresh rate, so the 60 expected below is the
  // driver's default.
  auto monitor = send(v, 'Y', pack(arr({u(2560), u(1440)})));
  EXPECT_EQ(monitor[0].as<action::AddViewerVirtualMonitor>().refresh, 60u);
  // The two escaped bytes are one accented letter in UTF-8, which checks that text outside ASCII
  // arrives byte for byte.
  auto clip = send(v, '@', *proto::encode_clipboard_text_message("s", "caf\xC3\xA9", true));
  EXPECT_EQ(clip[0].as<action::ClipboardTextInbound>().text, "caf\xC3\xA9");
  EXPECT_TRUE(clip[0].as<action::ClipboardTextInbound>().sensitive);
  auto ping = send(v, 'u', {9, 8, 7});
  EXPECT_EQ(ping[0].as<action::ClockPong>().ping, (Bytes{9, 8, 7}));
  // 0xC1 is the one byte MessagePack leaves unused, so this payload cannot decode. The action
  // still comes out, with its report empty.
  auto report = send(v, 'r', {0xC1});
  EXPECT_FALSE(report[0].as<action::ViewerReport>().report) << "all fields absent";
  // The largest 64-bit value shows that the selection is not narrowed to 32 bits or passed through
  // a double on its way.
  auto select = send(v, 'S', pack(arr({u(UINT64_MAX)})));
  EXPECT_EQ(select[0].as<action::SelectDisplay>().selection, UINT64_MAX);
}

TEST_F(Encrypted, FramesThatFailAreDroppedWithOneWarningPer10s) {
  Viewer v;
  lan_session(v);
  // Bit 0x04 without 0x08 from the live source: the encrypted path, refused there.
  auto half = v.seal('W', {}, 0x04);
  EXPECT_TRUE(in(FrameSource::lan(1), half).empty());
  EXPECT_NE(log_line("inbound decrypt/dispatch failed").find("inbound frame not encrypted-v2"), std::string::npos);
  // Twenty more failures within 3 s: no further warning.
  for (int i = 0; i < 20; ++i) {
    // Each round seals a new frame, so it carries a fresh nonce and is not merely a replay;
    // flipping a bit of the last byte breaks its authentication tag. The last round runs at 150 *
    // 19 = 2850 ms, well inside the 10 s window opened by the warning at 0 s.
    Bytes bad = v.seal('W', {});
    bad.back() ^= 1;
    EXPECT_TRUE(in(FrameSource::lan(1), bad, std::chrono::milliseconds(150 * i)).empty());
  }
  EXPECT_EQ(count_log("inbound decrypt/dispatch failed"), 1u);
  // Still inside the window at 9 s, so this failure is counted but not logged. It is the 21st held
  // back: twenty damaged frames and this one.
  EXPECT_TRUE(in(FrameSource::lan(1), half, 9s).empty());
  EXPECT_EQ(count_log("inbound decrypt/dispatch failed"), 1u);
  // Exactly 10 s after the first warning the window is over, so the limit is inclusive. The new
  // line reports the 21 failures held back and does not count the one that caused it.
  EXPECT_TRUE(in(FrameSource::lan(1), half, 10s).empty());
  ASSERT_EQ(count_log("inbound decrypt/dispatch failed"), 2u);
  EXPECT_NE(sink_->lines().back().find("suppressed_since_last=21"), std::string::npos) << sink_->lines().back();
  // The session goes on: a good frame still opens.
  EXPECT_EQ(kinds(send(v, 'W', {}, 11s)), std::vector<K>{K::RequestKeyframe});
}

// A frame whose nonce lies past the largest skip is refused, and every later frame of its
// viewer lies further still. When it opens with the session's key the viewer really lost
// that many frames on the way: the session ends (its end sent on its route, so the viewer
// may connect again) instead of going on refusing everything. A frame that does not open
// proves nothing (anyone can write a nonce): it is dropped as any bad frame and the session
// goes on. A gap of exactly the skip is stepped over, and a replay is still refused.
TEST_F(Encrypted, AGenuineFramePastTheLargestSkipEndsTheSession) {
  struct Row {
    const char* name;
    // How many nonces are skipped between the one the host expects next and the one the far frame
    // carries. Zero would be the ordinary next frame.
    uint64_t gap;
    bool genuine;
    bool relayed;
    bool ends;
  };
  const Row rows[] = {
      {"a gap of exactly the skip", crypto::kMaxNonceSkip, true, false, false},
      {"one past the skip, direct", crypto::kMaxNonceSkip + 1, true, false, true},
      {"one past the skip, relayed", crypto::kMaxNonceSkip + 1, true, true, true},
      {"far past the skip", uint64_t{1} << 40, true, false, true},
      {"one past the skip, does not open", crypto::kMaxNonceSkip + 1, false, false, false},
      {"far past the skip, does not open, relayed", uint64_t{1} << 40, false, true, false},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The round number goes into the client and session names so that rows do not share them. It
    // is incremented here, before the connection number is taken: the first row is "viewer-0" on
    // connection 11.
    const std::string n = std::to_string(round++);
    // Rows that do not end their session leave it live, so it is cleared here to keep it from
    // affecting the next row's setup.
    d_.live.reset();
    Viewer v;
    const FrameSource src = row.relayed ? FrameSource::relay() : FrameSource::lan(10 + round);
    const std::string sid =
        row.relayed ? relay_session(v, "rs-" + n, "viewer-" + n) : lan_session(v, src.conn, "viewer-" + n);
    // This frame uses nonce 0, after which the host expects nonce 1. Its bytes are kept to be
    // replayed at the end of the row.
    const Bytes first = v.seal('W', {});
    ASSERT_EQ(kinds(in(src, first)), std::vector<K>{K::RequestKeyframe});
    // The log is not cleared between rows, so later checks compare with this count instead of a
    // fixed number.
    const size_t ends_before = count_log("nonce_gap_beyond_skip");

    // Moving the viewer's own sending counter stands in for lost frames. With a gap of
    // kMaxNonceSkip the frame carries nonce 1 + kMaxNonceSkip and is still accepted; one more is
    // past the limit.
    v.noise.transport->sender().set_nonce(1 + row.gap);
    Bytes far = v.seal('W', {});
    // The nonce stays far ahead while the frame no longer opens, which separates a real loss from
    // a nonce that anyone could have written.
    if (!row.genuine) far.back() ^= 1;
    const auto acts = in(src, far);
    if (row.ends) {
      ASSERT_EQ(kinds(acts), (std::vector<K>{K::SendFrame, K::SessionEnded}));
      // The second argument is true for a direct route and false for the relay, where the end
      // message carries the session id without a second element.
      EXPECT_EQ(acts[0].as<action::SendFrame>().frame, proto::encode_session_end(sid, !row.relayed));
      EXPECT_TRUE(acts[0].as<action::SendFrame>().route == src);
      EXPECT_FALSE(d_.live.has_value());
      EXPECT_EQ(count_log("nonce_gap_beyond_skip"), ends_before + 1);
      continue;
    }
    EXPECT_EQ(kinds(acts), row.genuine ? std::vector<K>{K::RequestKeyframe} : std::vector<K>{});
    ASSERT_TRUE(d_.live.has_value());
    EXPECT_EQ(count_log("nonce_gap_beyond_skip"), ends_before);
    // The session goes on: the viewer's next frame opens, and a replay is refused.
    if (!row.genuine) v.noise.transport->sender().set_nonce(1);
    // After an accepted gap the viewer simply continues from its new counter. After a damaged
    // frame the host still expects nonce 1, which is why the counter was set back; otherwise this
    // genuine frame would itself lie past the skip and end the session.
    EXPECT_EQ(kinds(in(src, v.seal('W', {}))), std::vector<K>{K::RequestKeyframe});
    // Nonce 0 was used by the first frame, so the same bytes are refused even after the receiver
    // has stepped over a gap.
    EXPECT_TRUE(in(src, first).empty());
    EXPECT_TRUE(d_.live.has_value());
  }
}

TEST_F(Encrypted, InjectionAndInputDecodeFailuresAreFailures) {
  Viewer v;
  lan_session(v);
  // The frame opens correctly but its content is no key event. For input opcodes that counts as a
  // failure and is logged, unlike the undecodable messages that are quietly ignored.
  EXPECT_TRUE(send(v, '0', pack(arr({str("not a key")}))).empty());
  injector_.fail_with = InjectError::of(InjectErrorKind::OutsideDisplay, "pointer outside the display");
  // Sent at 11 s so that it falls outside the 10 s window of the warning above and gets a line of
  // its own, whose text must include the injector's reason.
  EXPECT_TRUE(send(v, '1', pointer("Move"), 11s).empty());
  EXPECT_EQ(count_log("inbound decrypt/dispatch failed"), 2u);
  EXPECT_NE(sink_->lines().back().find("pointer outside the display"), std::string::npos);
  EXPECT_EQ(injector_error_kind(*injector_.fail_with), InjectErrorKind::OutsideDisplay);
  EXPECT_EQ(inject_error_kind_text(InjectErrorKind::OutsideDisplay), "outside_display");
  // An error wrapped without a kind is reported as Unknown, so callers can ask for the kind of
  // whatever an injector returns.
  EXPECT_EQ(injector_error_kind(InjectError::other(Error("x"))), InjectErrorKind::Unknown);
}

TEST_F(Encrypted, EncryptedFramesOutsideTheLiveSessionAreDropped) {
  Viewer v;
  // The 24 zero bytes are not a real sealed message. They need not be, since with no session there
  // is no key and the frame is dropped before it could be opened.
  EXPECT_TRUE(in(FrameSource::lan(1), raw_frame('W', 0x0C, Bytes(24, 0))).empty());
  EXPECT_EQ(count_log("encrypted frame with no active session — dropped"), 1u);
  pair("viewer-1", v.key_b64());
  // The request creates a live session whose handshake has not run, the state in which encrypted
  // frames get a different warning.
  const std::string sid = request_lan_session(1, "viewer-1");
  EXPECT_TRUE(in(FrameSource::lan(1), raw_frame('W', 0x0C, Bytes(24, 0)), 3s).empty());
  EXPECT_EQ(count_log("encrypted frame before handshake completion — dropped"), 1u);
  // A frame from the session's own connection refreshes the time of last contact even when it is
  // dropped. The foreign frame further down must not, or another connection could keep the session
  // alive.
  EXPECT_EQ(d_.live->last_inbound, t0_ + 3s);
  run_handshake(v, FrameSource::lan(1), sid);
  // A second connection's encrypted frame is counted and leaves the session alone.
  const Bytes sealed = v.seal('W', {});
  EXPECT_TRUE(in(FrameSource::lan(2), sealed, 5s).empty());
  EXPECT_EQ(d_.foreign_encrypted_frames, 1u);
  EXPECT_EQ(d_.live->last_inbound, t0_);
  // The same bytes now come from the right connection. Had the foreign delivery used up their
  // nonce, this would be refused as a replay.
  EXPECT_EQ(kinds(in(FrameSource::lan(1), sealed, 6s)), std::vector<K>{K::RequestKeyframe})
      << "the receiving nonce did not move";
}

TEST_F(Encrypted, ViewOnlyGateCountsInputAndRefusesFiles) {
  Viewer v;
  lan_session(v, 1, "viewer-1", true);
  d_.file_gate = {true, true, true, 0};
  // Counters start from zero here so that the totals below belong to the six messages that follow.
  d_.view_only_drops = {};
  EXPECT_TRUE(send(v, '0', key_event()).empty());
  EXPECT_TRUE(send(v, '1', pointer("Move")).empty());
  EXPECT_TRUE(send(v, '1', pointer("Scroll")).empty());
  EXPECT_TRUE(send(v, '4', {}).empty());
  EXPECT_TRUE(send(v, 'Y', pack(arr({u(800), u(600)}))).empty());
  EXPECT_TRUE(send(v, 'f', pack(arr({u(1)}))).empty());
  EXPECT_TRUE(injector_.keys.empty() && injector_.pointers.empty()) << "nothing reaches the real injector";
  // One key, one pointer move, one scroll, and three others: the sas request, the virtual monitor
  // and the display removal.
  EXPECT_EQ(d_.view_only_drops, (ViewOnlyDrops{1, 1, 1, 3}));
  // The line is written at the first drop, so it shows key=1 and zeros elsewhere; the five drops
  // after it fall into the same window.
  EXPECT_EQ(count_log("[KL-HOST-INPUT] view-only gate dropped viewer input"), 1u);
  EXPECT_NE(log_line("view-only gate").find("key=1 pointer=0 scroll=0 other=0 suppressed_since_last=0"),
            std::string::npos);
  // At 10 s the next drop writes again. Its totals are cumulative, hence key=2, while
  // suppressed_since_last counts just the five unlogged drops.
  send(v, '0', key_event(), 10s);
  ASSERT_EQ(count_log("[KL-HOST-INPUT] view-only gate dropped viewer input"), 2u);
  EXPECT_NE(sink_->lines().back().find("key=2 pointer=1 scroll=1 other=3 suppressed_since_last=5"), std::string::npos)
      << sink_->lines().back();

  // These still pass in a view-only session.
  EXPECT_EQ(kinds(send(v, '@', *proto::encode_clipboard_text_message("s", "t", false))),
            std::vector<K>{K::ClipboardTextInbound});
  EXPECT_EQ(kinds(send(v, '#', pack(b(false)))), std::vector<K>{K::SetAudioMute});
  EXPECT_EQ(kinds(send(v, 'S', pack(arr({u(0)})))), std::vector<K>{K::SelectDisplay});
  EXPECT_EQ(kinds(send(v, 'W', {})), std::vector<K>{K::RequestKeyframe});
  EXPECT_EQ(kinds(send(v, 'r', {0xC1})), std::vector<K>{K::ViewerReport});
  EXPECT_EQ(kinds(send(v, 'B', blob_offer(proto::BlobKind::ClipboardPng, 3))), std::vector<K>{K::BlobFrame});

  // The file gate is fully open, so code 9 comes from the view-only rule alone. The viewer gets a
  // reply naming its transfer id instead of silence.
  auto offer = send(v, 'B', blob_offer(proto::BlobKind::File, 12));
  ASSERT_EQ(kinds(offer), std::vector<K>{K::FileRequestRefused});
  EXPECT_EQ(refusal(offer[0]), (std::pair<uint8_t, uint32_t>{9, 12}));
  auto list = send(v, 'J', list_request(44));
  ASSERT_EQ(kinds(list), std::vector<K>{K::FileRequestRefused});
  EXPECT_EQ(refusal(list[0]), (std::pair<uint8_t, uint32_t>{9, 44}));
  // This is a reply and not a request, so it is dropped without a refusal, as it is in a session
  // with full control.
  EXPECT_TRUE(send(v, 'O', *proto::encode_fs_create_reply({"s", 3, "new"})).empty());
}

TEST_F(Encrypted, FileGateRefusesWithTheFirstClosedGatesCode) {
  Viewer v;
  lan_session(v);
  struct Case {
    FileGate gate;
    std::optional<uint8_t> code;
  };
  // The flags are checked from left to right and the first closed one picks the code: 8, then 7,
  // then 10. So {false, true, true} gives 8, {true, false, true} gives 7, and 10 appears when just
  // the third is closed.
  const std::vector<Case> cases = {
      {{false, false, false, 0}, 8}, {{true, false, false, 0}, 7}, {{true, true, false, 0}, 10},
      {{false, true, true, 0}, 8},   {{true, false, true, 0}, 7},  {{true, true, true, 0}, std::nullopt},
  };
  uint32_t req = 100;
  for (const auto& c : cases) {
    d_.file_gate = c.gate;
    SCOPED_TRACE(int(c.code.value_or(0)));
    // The id is raised here and used again for the offer, so both refusals must echo the number of
    // this round, starting at 101, and not one left from an earlier round.
    auto list = send(v, 'J', list_request(++req));
    auto offer = send(v, 'B', blob_offer(proto::BlobKind::File, req));
    if (!c.code) {
      EXPECT_EQ(kinds(list), std::vector<K>{K::FileServiceRequest});
      EXPECT_EQ(kinds(offer), std::vector<K>{K::BlobFrame});
      continue;
    }
    ASSERT_EQ(kinds(list), std::vector<K>{K::FileRequestRefused});
    EXPECT_EQ(refusal(list[0]), (std::pair<uint8_t, uint32_t>{*c.code, req}));
    ASSERT_EQ(kinds(offer), std::vector<K>{K::FileRequestRefused});
    EXPECT_EQ(refusal(offer[0]), (std::pair<uint8_t, uint32_t>{*c.code, req}));
  }
  EXPECT_NE(log_line("browse request refused before the provider").find("code=8 opcode=\"J\""), std::string::npos);
  // Five of the six gate settings refuse, and each refusal is logged although they share the same
  // instant: these lines are not rate limited.
  EXPECT_EQ(count_log("[KL-HOST-FS] inbound file offer refused before the provider"), 5u);
  EXPECT_EQ(kinds(send(v, 'B', blob_offer(proto::BlobKind::ClipboardPng, 1))), std::vector<K>{K::BlobFrame})
      << "an image offer never meets the file gate";
}

TEST_F(Encrypted, ControlStateSwitchesTheGate) {
  Viewer v;
  lan_session(v);
  // Going view-only releases the modifiers held so far, because the viewer's later key-up events
  // would be dropped by the gate and leave them pressed.
  EXPECT_EQ(kinds(send(v, '3', pack(b(true)))), std::vector<K>{K::ReleaseHeldModifiers});
  EXPECT_TRUE(d_.live->view_only);
  EXPECT_TRUE(send(v, '3', pack(b(true)), 1s).empty()) << "already view-only";
  EXPECT_TRUE(send(v, '0', key_event(), 1s).empty());
  // The gate opens at once, as the key event after it shows, but its log line is held back: the
  // previous one was written at 1 s, for the repeated update that changed nothing.
  EXPECT_TRUE(send(v, '3', pack(b(false)), 1500ms).empty());
  EXPECT_EQ(kinds(send(v, '0', key_event(), 1500ms)), std::vector<K>{K::ForceFrames});
  // One line a second at most, with the count held back meanwhile.
  EXPECT_EQ(count_log("control-state applied — host injection gate updated"), 2u);
  EXPECT_NE(log_line("control-state applied").find("view_only=true suppressed_since_last=0"), std::string::npos);
  EXPECT_TRUE(send(v, '3', pack(b(false)), 2s).empty());
  EXPECT_EQ(count_log("control-state applied — host injection gate updated"), 3u);
  // The number 1 is not taken as true, so the session keeps full control.
  EXPECT_TRUE(send(v, '3', pack(u(1))).empty()) << "only a boolean counts";
  EXPECT_FALSE(d_.live->view_only);
}

TEST_F(Encrypted, SealersNeedAnEstablishedSessionAndTheCapability) {
  Viewer v;
  EXPECT_FALSE(build_blob_send(d_, 'B', Bytes{1}));
  EXPECT_FALSE(seal_clock_pong(d_, Bytes{1}));
  // A whole frame with its header, opcode 80 first, and an empty MessagePack array as payload. It
  // is stored for a later session and sent unsealed.
  auto stored = route_display_info_to_session(d_, Bytes{80, 0, 0, 0, 0, 0, 0, 1, 0x90});
  EXPECT_FALSE(stored);
  EXPECT_EQ(d_.display_info, (Bytes{80, 0, 0, 0, 0, 0, 0, 1, 0x90})) << "stored even without a session";
  lan_session(v);

  // Each builder takes just the opcodes of its own family, so a file-system frame cannot leave
  // through the blob path or the other way round.
  EXPECT_FALSE(build_fs_send(d_, 'B', Bytes{1}));
  EXPECT_EQ(count_log("build_fs_send refused a non-fs opcode"), 1u);
  EXPECT_FALSE(build_blob_send(d_, 'J', Bytes{1}));
  EXPECT_EQ(count_log("build_blob_send refused a non-blob opcode"), 1u);
  EXPECT_FALSE(seal_clipboard_text(d_, "hi", false)) << "the viewer did not announce clipboard text";
  EXPECT_FALSE(seal_direct_paths(d_, {}));
  EXPECT_FALSE(seal_virtual_display_notice(d_, std::nullopt));
  EXPECT_FALSE(route_cursor_position(d_, 1, 2));

  auto blob = build_blob_send(d_, 'B', Bytes{1, 2, 3});
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->route, FrameSource::lan(1));
  EXPECT_EQ(blob->frame[0], 'B');
  EXPECT_EQ(blob->frame[1], 0x0C);
  EXPECT_EQ(v.open(blob->frame), (Bytes{1, 2, 3}));
  auto fs = build_fs_send(d_, 'M', Bytes{4});
  ASSERT_TRUE(fs);
  EXPECT_EQ(v.open(fs->frame), Bytes{4});
  auto pong = seal_clock_pong(d_, Bytes{5});
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->frame[0], 'v');
  EXPECT_EQ(v.open(pong->frame), Bytes{5});
  // A Noise message holds at most 65535 bytes including a 16-byte tag, which leaves 65519 for the
  // plaintext; 65520 is one too many.
  EXPECT_FALSE(build_fs_send(d_, 'M', Bytes(65520, 0))) << "longer than one sealed message";

  // From here the viewer has announced its capabilities, and the calls refused above for lack of
  // them succeed.
  in(FrameSource::lan(1), caps_frame(Caps{.clipboard = true, .cursor = true, .direct_paths = true, .notices = true}));
  auto clip = seal_clipboard_text(d_, "hi", true);
  ASSERT_TRUE(clip);
  EXPECT_EQ(v.open(clip->frame), *proto::encode_clipboard_text_message(d_.live->session_id, "hi", true));
  // 61441 is 60 * 1024 + 1, so the text is refused for its length, well before the limit of a
  // sealed message.
  EXPECT_FALSE(seal_clipboard_text(d_, std::string(61441, 'a'), false));

  const DirectPaths paths{"ws://100.101.102.103:4000/ws", std::nullopt};
  auto direct = seal_direct_paths(d_, paths);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->frame[0], '_');
  EXPECT_EQ(v.open(direct->frame), proto::encode_direct_paths("ws://100.101.102.103:4000/ws", std::nullopt));
  EXPECT_EQ(d_.live->last_direct_paths, paths);

  // These setters take no driver: the state is shared by the whole process. It is put back right
  // after both notices are sealed and before the first ASSERT, so a failure cannot leave it set
  // for other tests.
  set_virtual_display_capability(true);
  // 70000 does not fit in 16 bits, which shows that slot numbers are carried at full width.
  set_plugged_virtual_monitor_slots({3, 70000});
  auto notice = seal_virtual_display_notice(d_, "plugged");
  auto bare = seal_virtual_display_notice(d_, std::nullopt);
  set_virtual_display_capability(false);
  set_plugged_virtual_monitor_slots({});
  ASSERT_TRUE(notice);
  EXPECT_EQ(v.open(notice->frame), pack(arr({b(true), arr({u(3), u(70000)}), str("plugged")})));
  ASSERT_TRUE(bare);
  // Without a text the third element is nil and not left out, so the array keeps its length.
  EXPECT_EQ(v.open(bare->frame), pack(arr({b(true), arr({u(3), u(70000)}), Value::nil()})));

  // Cursor position goes out as a plain control frame, compared directly without the viewer
  // opening it, but it still depends on the announced capability.
  auto cursor = route_cursor_position(d_, 12.5, -3);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->frame, ctl(86, arr({Value::f64(12.5), Value::f64(-3)})));
  auto params = route_host_capabilities_to_session(d_);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->frame, build_session_parameters_frame(d_));
  auto info = route_display_info_to_session(d_, Bytes{80, 0, 0, 0, 0, 0, 0, 1, 0x91});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->frame, *d_.display_info);
}

}  // namespace
}  // namespace kv::session::test

namespace kv::session::test {
namespace {

TEST(CountingInjectorTest, CountsBySortSaturatesAndCannotWakeTheDisplay) {
  ViewOnlyDrops drops;
  // Starting at the maximum, one more key event must leave the counter there; plain addition would
  // wrap it to 0.
  drops.key = UINT64_MAX;
  CountingInjector counting(drops);
  EXPECT_TRUE(counting.key_event({}).ok());
  proto::MouseEvent scroll;
  scroll.event_type = proto::MouseEventType::Scroll;
  proto::MouseEvent drag;
  // A drag counts as pointer movement and not as a sort of its own.
  drag.event_type = proto::MouseEventType::LeftDragged;
  EXPECT_TRUE(counting.mouse_event(scroll).ok());
  EXPECT_TRUE(counting.mouse_event(drag).ok());
  // Releasing keys succeeds without being counted, so the last field of the totals stays 0.
  EXPECT_TRUE(counting.release_held_keys().ok());
  EXPECT_FALSE(counting.release_edge_counts());
  EXPECT_EQ(drops, (ViewOnlyDrops{UINT64_MAX, 1, 1, 0}));
  auto wake = counting.wake_jiggle();
  ASSERT_FALSE(wake.ok());
  EXPECT_EQ(wake.error().error.one_line(), "display wake is not implemented by this injector");
}

}  // namespace
}  // namespace kv::session::test
