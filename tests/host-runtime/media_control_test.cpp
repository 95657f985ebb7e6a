// The media-control actions: one rate step per viewer report, the viewer's transport
// class, relay congestion, the audio-configuration retry budget, the clock pong, and the
// helpers around MediaCtl.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <thread>

#include "core/storage/profiles.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "host-core/transport/lan/lan_writer_policy.hpp"
#include "host-runtime/evidence/metric_window.hpp"
#include "host-runtime/media_control.hpp"
#include "proto/clock_sync.hpp"
#include "proto/frame.hpp"
#include "proto/frame_stats.hpp"
#include "tests/host-runtime/executor_fixture.hpp"

namespace kv::runtime::test {
namespace {

using namespace std::chrono_literals;
namespace mp = proto::msgpack;

// Evidence that hands out scripted load samples and keeps what it is told.
class ScriptedEvidence final : public evidence::EvidenceSink {
 public:
  // Handed out by value on each call of take_host_load_sample and not used up, so a sample set
  // once stands for later reports until a test changes it.
  evidence::HostLoadSample next_sample;
  // The fields stand in the order of record_host_busy_event's arguments, because that method fills
  // the struct by position; reordering one without the other would swap severity and state_ms
  // without a compile error where the types convert.
  struct BusyEvent {
    bool busy;
    uint8_t severity;
    uint32_t state_ms;
    std::optional<uint32_t> sys, proc;
  };
  std::vector<BusyEvent> busy_events;
  // Seeding a class adds an entry too, so in a test that seeds and then changes the class the
  // change is found at index 1, for example "class-change WifiRelay viewer-reported".
  std::vector<std::string> link_events;  // "event class reason"

  void begin_session_record(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  void record_link_class_event(std::string_view event, std::string_view, std::string_view, std::string_view rate_class,
                               std::string_view reason, double, double, std::optional<double>) override {
    link_events.push_back(std::string(event) + " " + std::string(rate_class) + " " + std::string(reason));
  }
  void record_host_busy_event(bool busy, uint8_t severity, uint32_t state_ms, std::optional<uint32_t> sys,
                              std::optional<uint32_t> proc) override {
    busy_events.push_back({busy, severity, state_ms, sys, proc});
  }
  evidence::HostLoadSample take_host_load_sample() override { return next_sample; }
  void accumulate_window_accounting(const evidence::AccountingWindow&) override {}
  std::vector<evidence::WindowMeasurements> windows;  // one per metric window, in order
  void record_encoder_facts(const evidence::WindowMeasurements& m, uint8_t) override { windows.push_back(m); }
  void record_input_counters(const evidence::InputCounters&, const evidence::InputSessionFacts&) override {}
  void record_input_release_facts(const session::ReleaseEdgeCounts&) override {}
  std::shared_ptr<const evidence::SessionRecord> snapshot_open_session_record() override { return nullptr; }
  void record_session_end_and_flush(std::string_view, bool) override {}
  std::shared_ptr<const evidence::ConnectionSummary> build_relay_connection_summary(
      bool, const evidence::SessionRecord&) override {
    return nullptr;
  }
  boost::asio::awaitable<void> post_connection_summary(std::string, std::string,
                                                       std::shared_ptr<const evidence::ConnectionSummary>) override {
    co_return;
  }
  boost::asio::awaitable<void> post_host_section(proto::EvidenceRequestRecord, bool) override { co_return; }
};

// A file service that only remembers the classes it was told.
class ClassRecordingFileService final : public files::FileService {
 public:
  // The byte is the file service's own numbering of the class. The cases in TransportClassCases
  // show 0 for Lan, 1 for DirectWan, 2 for WifiRelay and 3 for CellularRelay.
  std::vector<uint8_t> adopted;
  void reset_for_session(std::string_view, uint8_t, uint8_t) override {}
  void end_transfers() override {}
  std::unique_ptr<files::FileProvider> drop() override { return nullptr; }
  files::QueuedMessages handle_request(const proto::FsMessage&) override { return {}; }
  files::QueuedMessages handle_blob_event(const proto::BlobMessage&, uint64_t) override { return {}; }
  files::QueuedMessages tick(uint64_t) override { return {}; }
  void adopt_transport_class(uint8_t c) override { adopted.push_back(c); }
  void sample_video_send_rate(uint64_t, uint64_t) override {}
  void set_controller_delete_allowed(bool) override {}
  bool take_browse_activity() override { return false; }
  std::optional<uint64_t> last_browse_ms() override { return std::nullopt; }
  void set_last_browse_ms(uint64_t) override {}
  uint32_t transfers_in_use() override { return 0; }
  std::optional<double> outgoing_send_rate_bps() override { return std::nullopt; }
  void set_route_depth(uint64_t) override {}
};

// What one viewer report says. The defaults describe a healthy 30 fps stream, so a test sets just
// the figures it is about; record() turns the result into the wire record.
struct ReportSpec {
  double fps = 30;
  double kbps = 8000;
  // False leaves out the whole playback block, and then decode_fps, max_gap_ms and jitter_ms are
  // not sent at all.
  bool v2 = true;
  double decode_fps = 30;
  double max_gap_ms = 40;
  double jitter_ms = 3;
  // Unset means that the report has no delay block; owd_slope and owd_samples are ignored in that
  // case.
  std::optional<double> owd_ms;
  double owd_slope = 0;
  uint32_t owd_samples = 10;
};

class MediaControl : public ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    evidence_ = std::make_shared<ScriptedEvidence>();
    // rate_ and the test share this object, so what the code under test records can be read
    // through evidence_. A test that calls reset_session_rate_state assigns it again afterwards.
    rate_.evidence = evidence_;
    // Width and height travel as one packed value. An encode extent of 0 stands for an unknown
    // size, which the rate line prints as None.
    media_->source_extent->store(capture::pack_extent(1280, 720));
    media_->encode_extent->store(capture::pack_extent(1280, 720));
  }

  void seed(RateClass c, ClassReason reason = ClassReason::ViewerReported) {
    seed_rate_profile(rate_, c, reason, *media_);
  }

  // Builds the record without touching the clock or the counters, so a test can also hand it
  // straight to sanitize_viewer_report.
  static proto::ViewerReportRecord record(const ReportSpec& s) {
    proto::ViewerReportRecord r;
    r.label = "v2";
    r.fps = s.fps;
    r.kbps = s.kbps;
    // The fixed 0 and 2 are the skip count and the depth, which come back in the log as "skips=0"
    // and "depth=2".
    if (s.v2) r.playback = proto::ViewerReportRecord::Playback{0, s.jitter_ms, 2, s.decode_fps, s.max_gap_ms};
    if (s.owd_ms) r.one_way_delay = proto::ViewerReportRecord::OneWayDelay{*s.owd_ms, s.owd_slope, s.owd_samples};
    return r;
  }
  // One second of video (30 packets of 10 kB handed on), then the report.
  void report(const ReportSpec& s = {}, std::chrono::milliseconds after = 1000ms) {
    // The clock moves before the report is run, so the window it closes is `after` long. With the
    // defaults, 300,000 bytes in 1 s give 2,400,000 bit/s offered, and 300,000 bytes over 30
    // packets give 10,000 bytes a frame.
    clock_.advance(after);
    // The media counters are running totals and must grow: the rate code remembers the total it
    // saw last in sent_bytes_seen and works on the difference.
    media_->routed_video_bytes.fetch_add(300'000);
    media_->produced_bytes.fetch_add(300'000);
    media_->produced_packets.fetch_add(30);
    // Unlike the totals above, this counts frames within the window; handling the report sets it
    // back to 0.
    rate_.sent_frames += 30;
    run({act::ViewerReport{record(s)}});
  }

  // The plaintext control frames sent, by opcode.
  std::vector<mp::Value> sent_payloads(uint8_t opcode) {
    // Takes the whole queue and keeps the frames whose first byte is the opcode. Frames with other
    // opcodes are dropped on the way, so a second call for another opcode finds nothing of what
    // was sent before the first.
    std::vector<mp::Value> out;
    for (const auto& f : take_sent())
      if (!f.frame.empty() && f.frame[0] == opcode) out.push_back(frame_payload(f.frame));
    return out;
  }

  std::shared_ptr<ScriptedEvidence> evidence_;
};

// The two placeholder texts keep a short array apart from an element of the wrong type, so a
// failing comparison prints which of the two happened instead of crashing on a bad index.
std::string text_of(const mp::Value& v, size_t i) {
  const auto* a = v.as_array();
  if (!a || a->size() <= i) return "<missing>";
  return std::string((*a)[i].as_text().value_or("<not text>"));
}
// The fallback is a number that no test expects, so a missing or non-integer element fails the
// comparison rather than passing as 0.
uint64_t uint_of(const mp::Value& v, size_t i) {
  const auto* a = v.as_array();
  if (!a || a->size() <= i) return 999'999'999'999;
  return (*a)[i].as_u64().value_or(999'999'999'999);
}

// The names of a log line's fields, in order.
std::vector<std::string> field_names(const std::string& line) {
  std::vector<std::string> names;
  // A name needs a space before it and "=" right after it. The space inside "Some((1280, 720))" is
  // followed by "720))", which has no "=", so a value like that adds no false name.
  static const std::regex re(" ([a-z_0-9]+)=");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), re); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  return names;
}
std::string field_value(const std::string& line, const std::string& name) {
  // The space in front of the name makes this a match of the whole name: asking for "fps" must not
  // find "enc_fps=" or "sender_fps=".
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return "<absent>";
  // Skips the leading space and the "=" as well as the name: " cap=" is 5 characters, the 3 of the
  // name plus 2.
  const auto start = at + name.size() + 2;
  // Up to the next " name=" (values may hold spaces, as in Some((1280, 720))).
  static const std::regex next(" [a-z_0-9]+=");
  std::smatch m;
  std::string rest = line.substr(start);
  while (!rest.empty() && rest.back() == '\n') rest.pop_back();
  // For "Some((1280, 720)) act_failed=false" the match starts at " act_failed=", which leaves
  // "Some((1280, 720))". The last field of a line has no successor and is returned whole, its
  // newline already removed. Quotes around a value stay in the result.
  if (std::regex_search(rest, m, next)) return rest.substr(0, m.position(0));
  return rest;
}

// ---------------------------------------------------------------------------------------

TEST(MediaControlDelay, SignalsTable) {
  // Delays are judged against a baseline of 100 ms, so an owd_ms of 145 means 45 ms above it. The
  // rows lie on both sides of the limits for level, slope and sample count, and show that a steep
  // slope makes a smaller rise count.
  struct Case {
    const char* name;
    double owd_ms;
    double slope;
    uint32_t samples;
    bool high;
    bool rising;
  };
  const Case cases[] = {
      {"80 ms above the baseline: both", 180, 0, 10, true, true},
      {"30 ms with a slope of 40: both", 130, 40, 10, true, true},
      {"30 ms with a slope of 10: neither", 130, 10, 10, false, false},
      {"45 ms with a slope of 10: rising only", 145, 10, 10, false, true},
      {"21 ms with a slope of 31: both", 121, 31, 8, true, true},
      {"fewer than 8 samples: none", 180, 50, 7, false, false},
      {"a falling delay", 40, -50, 10, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per case, since the baseline lives in it and would otherwise carry over from
    // the row before.
    RateSession session;
    SanitizedReport base;
    base.delay_block = true;
    base.owd_ms = 100;
    base.owd_samples = 10;
    // The first usable delay becomes the baseline itself, so it lies 0 ms above it and can raise
    // neither signal.
    const DelaySignals first = delay_signals(session, base, 1.0);
    EXPECT_FALSE(first.high || first.rising);
    EXPECT_DOUBLE_EQ(session.delay_baseline_ms, 100.0);

    SanitizedReport r = base;
    r.owd_ms = c.owd_ms;
    r.owd_slope = c.slope;
    r.owd_samples = c.samples;
    // One second of elapsed time lets the baseline rise by at most 10/60, about 0.17 ms, so the
    // row with 121 ms still stands more than 20 ms above it.
    const DelaySignals got = delay_signals(session, r, 1.0);
    EXPECT_EQ(got.high, c.high);
    EXPECT_EQ(got.rising, c.rising);
  }

  // The baseline rises 10 ms a minute and drops at once.
  RateSession session;
  SanitizedReport r;
  r.delay_block = true;
  r.owd_samples = 10;
  r.owd_ms = 100;
  (void)delay_signals(session, r, 1.0);
  r.owd_ms = 500;
  (void)delay_signals(session, r, 60.0);
  // The delay jumped to 500 ms, but over 60 s the baseline may climb just 10 ms, from 100 to 110.
  // A lasting queue therefore is not quickly taken for the normal delay.
  EXPECT_DOUBLE_EQ(session.delay_baseline_ms, 110.0);
  r.owd_ms = 50;
  (void)delay_signals(session, r, 1.0);
  EXPECT_DOUBLE_EQ(session.delay_baseline_ms, 50.0);
}

TEST_F(MediaControl, DelaySignalsReachTheControllerWindow) {
  establish(FrameSource::relay());
  seed(RateClass::WifiRelay);
  const struct {
    double owd;
    double slope;
    // Both flags are kept as text because they are compared with the printed log fields. In the
    // printed line delay_rising carries the rising signal and delay_behind the high one; the
    // expectations match the same delays in SignalsTable.
    const char* rising;
    const char* behind;
  } steps[] = {{100, 0, "false", "false"}, {180, 0, "true", "true"},   {130, 40, "true", "true"},
               {130, 10, "false", "false"}, {145, 10, "true", "false"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.owd);
    // The log keeps the lines of earlier steps, so the search below starts at this index and can
    // find just what this step's report wrote.
    const size_t before = lines().size();
    ReportSpec spec;
    spec.owd_ms = s.owd;
    spec.owd_slope = s.slope;
    // Reports 0.6 s apart keep the baseline's rise to 0.1 ms each.
    report(spec, 600ms);
    const auto all = lines();
    std::string abr;
    for (size_t i = before; i < all.size(); ++i)
      if (all[i].find("[KL-HOST-ABR]") != std::string::npos) abr = all[i];
    ASSERT_FALSE(abr.empty());
    EXPECT_EQ(field_value(abr, "delay_rising"), s.rising);
    EXPECT_EQ(field_value(abr, "delay_behind"), s.behind);
    EXPECT_EQ(field_value(abr, "delay_live"), "true");
  }
}

TEST_F(MediaControl, ForceRungPinsTheScaleHeightAtEveryReport) {
  // The text must be a whole decimal number that fits 32 bits, with at most one "+" in front.
  // 4294967295 is the largest accepted and 4294967296 is refused rather than wrapped to 0. Spaces
  // are not trimmed, and "0" is a value, not an absence.
  const struct {
    const char* text;
    std::optional<uint32_t> lines;
  } parse[] = {{"720", 720},  {"+720", 720},   {"0", 0},       {"4294967295", 4294967295u},
               {" 720", {}},  {"720 ", {}},    {"-5", {}},     {"1.5", {}},
               {"", {}},      {"+", {}},       {"++5", {}},    {"4294967296", {}},
               {"0x10", {}}};
  for (const auto& p : parse) EXPECT_EQ(parse_forced_rung(p.text), p.lines) << "'" << p.text << "'";

  set_env("KELVARA_TEST_FORCE_RUNG", "720");
  reset_test_seams_for_tests();
  establish(FrameSource::relay());
  seed(RateClass::WifiRelay);
  for (int i = 0; i < 4; ++i) {
    // 1080 is put back before each report, so a pin applied just once at the start would fail from
    // the second round on.
    media_->scale_target->store(1080);
    report();
    EXPECT_EQ(media_->scale_target->load(), 720u) << "report " << i;
  }
  // Four reports ran under the pin, but the notice about it is written once.
  EXPECT_EQ(count_lines("TEST SEAM ACTIVE: resolution rung pinned by KELVARA_TEST_FORCE_RUNG — this is a rig build, "
                        "not normal ABR behaviour rung_lines=720"),
            1u);
}

TEST_F(MediaControl, IosCeilingAfterEightWindowsResetByAStall) {
  // 1920 x 1080 is 2,073,600 pixels, the ceiling_max_pixels the learned cases expect.
  media_->source_extent->store(capture::pack_extent(1920, 1080));
  media_->encode_extent->store(capture::pack_extent(1920, 1080));
  // Native 1080p at no more than 30 fps: the controller's point stays put.
  media_->pixel_rate_limit.store(1920ull * 1080 * 30);
  struct Case {
    const char* name;
    const char* platform;
    int reports;
    // Counts from 0. With a stall at report 4, a run of 12 leaves reports 5 to 11, seven good
    // windows, and nothing is learned; a run of 13 leaves 5 to 12, eight windows, and the ceiling
    // is known.
    int stall_at;          // -1: none
    bool stall_by_gap;     // stall by a 600 ms gap instead of 2 decoded fps
    bool learned;
    uint32_t stall_windows;
  };
  const Case cases[] = {
      {"ios, 8 windows", "iOS", 8, -1, false, true, 0},
      {"ios, 7 windows", "iOS", 7, -1, false, false, 0},
      {"macos never", "macOS", 12, -1, false, false, 0},
      {"ios, a stall restarts the count", "iOS", 12, 4, false, false, 1},
      {"ios, 8 windows after the stall", "iOS", 13, 4, false, true, 1},
      {"ios, a long gap is a stall too", "iOS", 12, 4, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_session_rate_state(rate_);
    rate_.evidence = evidence_;
    establish(FrameSource::relay());
    seed(RateClass::WifiRelay);
    // Sent after the seed and before the first report, because the platform decides whether the
    // windows that follow count towards a ceiling; link byte 0 is wifi.
    run({act::TransportClass{std::string(c.platform), 0}});
    for (int i = 0; i < c.reports; ++i) {
      ReportSpec s;
      s.kbps = 12'000;
      s.decode_fps = 29.5;  // at least 0.9 x 30
      if (i == c.stall_at) {
        if (c.stall_by_gap) {
          s.max_gap_ms = 600;
        } else {
          s.decode_fps = 2;
        }
      }
      report(s);
      // The decoded 29.5 fps count as keeping up because the target is 30, for which 0.9 x 30 is
      // 27. If the controller moved to another frame rate the windows would no longer test the
      // same thing, hence the stop.
      ASSERT_EQ(media_->fps.load(), 30u) << "report " << i;
    }
    EXPECT_EQ(rate_.ceiling_known, c.learned);
    if (c.learned) {
      EXPECT_EQ(rate_.ceiling_max_pixels, 2'073'600u);
      EXPECT_EQ(rate_.ceiling_max_fps, 30u);
    }
    EXPECT_EQ(rate_.stall_windows, c.stall_windows);
    // Empties the queue so that the frames of this case are not still there in the next.
    take_sent();
  }
}

TEST_F(MediaControl, TransportClassCases) {
  // One row seeds a class, runs some reports, delivers the viewer's platform and link, and then
  // states the class, its reason, the file service's byte and the message sent.
  struct Case {
    const char* name;
    RateClass seeded;
    // Zero or more than zero selects the path: widening before the first report seeds the
    // controller again from the device profile, while widening after reports changes the class and
    // leaves bitrate and rate as they were.
    int reports_before;
    std::optional<std::string> platform;
    uint8_t link;
    const char* force_class;  // KELVARA_TEST_FORCE_CLASS, or nullptr
    RateClass expected;
    const char* expected_reason;  // of the class change; nullptr: no change
    uint8_t adopted;
    std::string sent_class;  // the link-class message sent at the end; empty: none
    const char* log_text;     // a line that must appear, or nullptr
  };
  const Case cases[] = {
      {"unknown link, Windows: cellular widens to wifi", RateClass::CellularRelay, 0, "Windows", 3, nullptr,
       RateClass::WifiRelay, "fallback:unknown-link+platform", 2, "WifiRelay",
       "[KL-HOST-CLASS] pre-report widening re-seeded from the device profile"},
      {"unknown link, unknown platform: stays cellular", RateClass::CellularRelay, 0, "Android", 3, nullptr,
       RateClass::CellularRelay, nullptr, 3, "CellularRelay", nullptr},
      {"unknown link, no platform: stays cellular", RateClass::CellularRelay, 0, std::nullopt, 3, nullptr,
       RateClass::CellularRelay, nullptr, 3, "CellularRelay", nullptr},
      {"lan keeps its class", RateClass::Lan, 0, "iOS", 1, nullptr, RateClass::Lan, nullptr, 0, "Lan", nullptr},
      {"direct wan keeps its class", RateClass::DirectWan, 2, "macOS", 0, nullptr, RateClass::DirectWan, nullptr, 1,
       "DirectWan", nullptr},
      {"narrowing after reports clamps the encoder", RateClass::WifiRelay, 3, "iOS", 1, nullptr,
       RateClass::CellularRelay, "viewer-reported", 3, "CellularRelay",
       "[KL-HOST-CLASS] narrowing reclassify clamped the encoder target"},
      {"widening after reports only switches", RateClass::CellularRelay, 3, "Windows", 0, nullptr,
       RateClass::WifiRelay, "viewer-reported", 2, "WifiRelay", nullptr},
      {"wired is wifi", RateClass::WifiRelay, 0, "Linux", 2, nullptr, RateClass::WifiRelay, nullptr, 2, "WifiRelay",
       nullptr},
      {"the rig pin wins, trimmed", RateClass::WifiRelay, 0, "Windows", 0, " Cellular\t", RateClass::CellularRelay,
       "rig-pin", 3, "CellularRelay", "TEST SEAM ACTIVE: transport class pinned by KELVARA_TEST_FORCE_CLASS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_test_seams_for_tests();
    // For rows without a pin this is nullptr, which removes what the row before may have set;
    // otherwise the pin would override the viewer's hints there too.
    set_env("KELVARA_TEST_FORCE_CLASS", c.force_class);
    reset_session_rate_state(rate_);
    rate_.evidence = evidence_;
    evidence_->link_events.clear();
    // A fresh control block drops the targets and counters of the previous row. The extents that
    // SetUp stored belong to the old block, so they are stored again, and ctx_.media has to point
    // to the new one.
    media_ = new_media_ctl();
    media_->source_extent->store(capture::pack_extent(1280, 720));
    media_->encode_extent->store(capture::pack_extent(1280, 720));
    ctx_.media = media_;
    ClassRecordingFileService files;
    // The context keeps a plain pointer to an object that lives for one pass of the loop, so it is
    // set back to null at the end of the pass.
    ctx_.file_service = &files;
    establish(FrameSource::relay());
    const size_t before = lines().size();

    seed(c.seeded);
    for (int i = 0; i < c.reports_before; ++i) report();
    // The seed's link-class message has not left yet: the session start sends it, and
    // here the class action does.
    const uint32_t bitrate_before = media_->bitrate.load();
    // Read after the reports and before the class action, so the check for widening compares
    // against the controller's state at the moment of the change.
    const double rate_before = rate_.rate_session->controller.rate_state.rate;
    run({act::TransportClass{c.platform, c.link}});

    EXPECT_EQ(rate_.rate_session->controller.rate_class, c.expected);
    EXPECT_EQ(rate_.link_hint, link_kind_from_byte(c.link));
    EXPECT_EQ(rate_.platform_hint, client_platform_from_text(c.platform));
    EXPECT_EQ(files.adopted, std::vector<uint8_t>{c.adopted});
    // A single read of the queue: it must hold exactly one link-class message, which for an
    // unchanged class is the one still pending from the seed.
    const auto z = sent_payloads('Z');
    if (c.sent_class.empty()) {
      EXPECT_TRUE(z.empty());
    } else {
      ASSERT_EQ(z.size(), 1u);
      EXPECT_EQ(text_of(z[0], 0), c.sent_class);
    }
    if (c.expected_reason) {
      // Entry 0 is the seed's own event and entry 1 the change, so a third entry would mean that
      // the class was decided twice.
      ASSERT_EQ(evidence_->link_events.size(), 2u);
      EXPECT_EQ(evidence_->link_events[1], std::string("class-change ") +
                                               std::string(media::rate_class_name(c.expected)) + " " +
                                               c.expected_reason);
      EXPECT_EQ(text_of(z[0], 1), c.expected_reason);
      const std::string decided = line_with("event=\"class-change\"", before);
      EXPECT_NE(decided.find("prev_class=Some(" + std::string(media::rate_class_name(c.seeded)) + ")"),
                std::string::npos)
          << decided;
    } else {
      EXPECT_EQ(evidence_->link_events.size(), 1u) << "only the seed's event";
    }
    if (c.log_text) {
      auto all = lines();
      bool found = false;
      for (size_t i = before; i < all.size(); ++i) found |= all[i].find(c.log_text) != std::string::npos;
      EXPECT_TRUE(found) << c.log_text;
    }
    // These extra checks are chosen by the beginning of the case's name, so renaming such a row
    // would drop them without a failure. 3,000,000 is the upper bound of CellularRelay, which a
    // stream seeded as WifiRelay must come down to.
    if (std::string(c.name).rfind("narrowing", 0) == 0) {
      EXPECT_LE(media_->bitrate.load(), 3'000'000u);
      EXPECT_EQ(media_->bitrate.load(), rate_.rate_session->last_targets.bitrate_bps);
    }
    if (std::string(c.name).rfind("widening after", 0) == 0) {
      EXPECT_EQ(media_->bitrate.load(), bitrate_before) << "widening changes no target";
      EXPECT_DOUBLE_EQ(rate_.rate_session->controller.rate_state.rate, rate_before);
    }
    ctx_.file_service = nullptr;
  }

  // Without rate control the hints change and the file service hears Lan.
  reset_session_rate_state(rate_);
  ClassRecordingFileService files;
  ctx_.file_service = &files;
  // There is no class to decide without a rate session: byte 1 is still stored as the cellular
  // link, but the file service gets 0, the byte for Lan, and no frame is sent.
  run({act::TransportClass{std::string("iOS"), 1}});
  EXPECT_EQ(rate_.platform_hint, ClientPlatform::Ios);
  EXPECT_EQ(rate_.link_hint, LinkKind::Cellular);
  EXPECT_EQ(files.adopted, std::vector<uint8_t>{0});
  EXPECT_TRUE(take_sent().empty());
  ctx_.file_service = nullptr;
}

TEST_F(MediaControl, PendingMessagesWaitForAnEstablishedRoute) {
  // Seeding leaves a link-class message pending. The route below is still in its handshake when
  // the class action wants to send it, so the message is thrown away.
  seed(RateClass::WifiRelay);
  start_handshake(FrameSource::relay());
  run({act::TransportClass{std::string("Windows"), 0}});
  EXPECT_TRUE(take_sent().empty());
  EXPECT_FALSE(rate_.pending_link_class_message.has_value()) << "discarded, not kept";
}

TEST_F(MediaControl, CongestionKeyframesAreAtLeastOneSecondApart) {
  // Without a session the mark is just logged; no keyframe is asked for, since nobody would
  // receive it.
  run({act::RelayCongestion{5}});
  EXPECT_EQ(count_lines("[KL-HOST] relay-congestion received no-active-session depth=Some(5)"), 1u);
  EXPECT_FALSE(media_->force_keyframe().load());

  establish(FrameSource::relay());
  seed(RateClass::WifiRelay);
  run({act::RelayCongestion{7}});
  // The exchange takes the request away, so the check 500 ms later sees a new request and not this
  // one.
  EXPECT_TRUE(media_->force_keyframe().exchange(false));
  EXPECT_TRUE(rate_.rate_session->relay_congestion);
  clock_.advance(500ms);
  run({act::RelayCongestion{std::nullopt}});
  EXPECT_FALSE(media_->force_keyframe().load()) << "500 ms later: no second keyframe";
  EXPECT_EQ(count_lines("[KL-HOST] relay-congestion recovery IDR requested"), 1u);
  EXPECT_EQ(count_lines("relay-congestion noted for the next allocation depth=Some(7) suppressed_since_last=0"), 1u);
  EXPECT_EQ(count_lines("relay-congestion noted for the next allocation depth=None"), 0u) << "within the second";

  // The loop's heartbeat shares the stamp.
  clock_.advance(499ms);
  // 500 ms and 499 ms make 999 ms since the last keyframe, one too few; the next millisecond
  // completes the second. The refusals at 500 and 999 ms must not move the stamp, or the request
  // at 1,000 ms would be refused as well.
  EXPECT_FALSE(request_congestion_keyframe(rate_.last_congestion_keyframe_at, *media_, clock_.mono_now()));
  clock_.advance(1ms);
  EXPECT_TRUE(request_congestion_keyframe(rate_.last_congestion_keyframe_at, *media_, clock_.mono_now()));
  EXPECT_TRUE(media_->force_keyframe().load());

  // The next report takes the congestion mark.
  report();
  // The mark lasts for one window: the report that uses it clears it, so one congestion message is
  // not charged to later windows.
  EXPECT_FALSE(rate_.rate_session->relay_congestion);
  // A second on, the next one is noted with the one held back.
  run({act::RelayCongestion{3}});
  // The one held back is the message without a depth, which came 500 ms after the first. Two
  // seconds have passed since the first line, so this one is written and carries the count.
  EXPECT_EQ(count_lines("relay-congestion noted for the next allocation depth=Some(3) suppressed_since_last=1"), 1u);
}

TEST_F(MediaControl, AudioConfigRetryBudget) {
  // Five requests, each within 300 ms of the previous firing: four fire.
  int fired = 0;
  // A round lasts 10 x 25 ms, or 250 ms, so the next request comes before 300 ms of quiet have
  // passed and the count keeps growing: 1, 2, 3, 4. The fifth request meets a spent budget.
  for (int i = 0; i < 5; ++i) {
    run({act::AudioConfigRetry{}});
    run({act::AudioConfigRetry{}});  // a duplicate while one is pending
    for (int tick = 0; tick < 10; ++tick) {  // 250 ms of 25 ms ticks
      clock_.advance(25ms);
      // The ticks stand in for the loop that polls the deadline. A true result also sets the
      // resend flag, which is taken back here so that the next firing has to set it again.
      if (fire_due_audio_config_retry(audio_retry_, *resend_, clock_.mono_now())) {
        ++fired;
        EXPECT_TRUE(resend_->exchange(false));
      }
    }
  }
  EXPECT_EQ(fired, 4);
  EXPECT_EQ(audio_retry_.retry_count, 4);
  EXPECT_EQ(count_lines("[KL-HOST-AUDIO] relay config delivery retry scheduled"), 4u);
  EXPECT_EQ(count_lines("[KL-HOST-AUDIO] scheduled fresh config after relay config delivery retry"), 4u);
  // An exhausted budget stays exhausted, quiet or not.
  clock_.advance(10s);
  // Ten quiet seconds would return a count below the budget to 0; at 4 the count stays, and the
  // request below schedules nothing.
  expire_pending_after_300ms(audio_retry_, clock_.mono_now());
  run({act::AudioConfigRetry{}});
  EXPECT_FALSE(audio_retry_.retry_deadline.has_value());

  // 300 ms of quiet after a firing returns the count to 0.
  audio_retry_ = {};
  run({act::AudioConfigRetry{}});
  clock_.advance(200ms);
  EXPECT_TRUE(fire_due_audio_config_retry(audio_retry_, *resend_, clock_.mono_now()));
  EXPECT_EQ(audio_retry_.retry_count, 1);
  // The quiet time is counted from the firing. At 299 ms the count is still 1, and the next
  // millisecond makes 300 and clears both the count and the time of the last retry.
  clock_.advance(299ms);
  (void)fire_due_audio_config_retry(audio_retry_, *resend_, clock_.mono_now());
  EXPECT_EQ(audio_retry_.retry_count, 1);
  clock_.advance(1ms);
  (void)fire_due_audio_config_retry(audio_retry_, *resend_, clock_.mono_now());
  EXPECT_EQ(audio_retry_.retry_count, 0);
  EXPECT_FALSE(audio_retry_.last_retry_at.has_value());
  run({act::AudioConfigRetry{}});
  EXPECT_TRUE(audio_retry_.retry_deadline.has_value()) << "the next request schedules again";
}

TEST_F(MediaControl, LinkClassAndHostBusyMessages) {
  // The link-class message of every class, with its bounds.
  const struct {
    RateClass c;
    const char* name;
    uint64_t min, max;
  } classes[] = {{RateClass::Lan, "Lan", 500'000, 8'000'000},
                 {RateClass::DirectWan, "DirectWan", 600'000, 16'000'000},
                 {RateClass::WifiRelay, "WifiRelay", 600'000, 16'000'000},
                 {RateClass::CellularRelay, "CellularRelay", 600'000, 3'000'000}};
  for (const auto& k : classes) {
    // The message is a frame with opcode and flags in its first two bytes, whose payload is an
    // array of four: class name, reason, and the lowest and highest bitrate in bit/s.
    const Bytes z = build_link_class_message(k.c, ClassReason::DirectPeerAddress);
    ASSERT_GE(z.size(), 8u);
    EXPECT_EQ(z[0], 'Z');
    EXPECT_EQ(z[1], 0) << "plaintext";
    const mp::Value v = frame_payload(z);
    ASSERT_TRUE(v.as_array() && v.as_array()->size() == 4);
    EXPECT_EQ(text_of(v, 0), k.name);
    EXPECT_EQ(text_of(v, 1), "direct-peer-address");
    EXPECT_EQ(uint_of(v, 2), k.min);
    EXPECT_EQ(uint_of(v, 3), k.max);
  }

  // Other programs saturate the host while the stream suffers: busy after 3 s of reports.
  establish(FrameSource::lan(4));
  // The id must be the one of the LAN route set up above, so that this connection counts as open.
  open_conns_ = {4};
  seed(RateClass::Lan);
  // The whole machine shows 950 and this process 200, so 750 belongs to other programs; that
  // difference is what makes the reason "cpu_other_apps".
  evidence_->next_sample.cpu_sys_pct10 = 950;
  evidence_->next_sample.cpu_proc_pct10 = 200;
  for (int i = 0; i < 3; ++i) {
    // Stored again before each report, so that all three windows show a late capture whatever the
    // report before did with the value. Load from other programs alone is not the situation tested
    // here.
    media_->capture_latency_max.store(600'000);
    report();
  }
  auto w = sent_payloads('w');
  ASSERT_EQ(w.size(), 1u);
  ASSERT_TRUE(w[0].as_array() && w[0].as_array()->size() == 4);
  EXPECT_EQ(uint_of(w[0], 0), 1u);
  EXPECT_EQ(text_of(w[0], 1), "cpu_other_apps");
  EXPECT_EQ(uint_of(w[0], 2), 1u);
  EXPECT_EQ(uint_of(w[0], 3), 0u);
  EXPECT_EQ(count_lines("[KL-HOST-BUSY] host saturated by other processes — allocator holds link evidence "
                        "cpu_sys_pct10=950 cpu_proc_pct10=200 severity=1 reason=\"cpu_other_apps\""),
            1u);
  ASSERT_EQ(evidence_->busy_events.size(), 1u);
  EXPECT_TRUE(evidence_->busy_events[0].busy);
  EXPECT_EQ(build_media_stats_sample(rate_)->host_busy, true);
  EXPECT_EQ(build_media_stats_sample(rate_)->host_busy_severity, 1);
  const std::string abr = line_with("[KL-HOST-ABR]");

  // Five calm seconds: back to normal.
  evidence_->next_sample.cpu_sys_pct10 = 300;
  // The machine figure is now 300 with 200 from this process, and the capture delay is no longer
  // raised. The five reports together must produce one message, at the return to normal, and not
  // one per report.
  for (int i = 0; i < 5; ++i) report();
  w = sent_payloads('w');
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(uint_of(w[0], 0), 0u);
  EXPECT_EQ(text_of(w[0], 1), "");
  EXPECT_EQ(uint_of(w[0], 2), 0u);
  EXPECT_EQ(uint_of(w[0], 3), 0u);
  EXPECT_EQ(count_lines("[KL-HOST-BUSY] host load back to normal"), 1u);
  ASSERT_EQ(evidence_->busy_events.size(), 2u);
  EXPECT_FALSE(evidence_->busy_events[1].busy);
  EXPECT_EQ(evidence_->busy_events[1].sys, 300u);
  EXPECT_EQ(rate_.busy_severity, 0);
}

TEST_F(MediaControl, AbrLineHasItsFortyFieldsInOrder) {
  establish(FrameSource::relay());
  seed(RateClass::WifiRelay);
  // Backend 2 is printed by name, as SoftwareSync, in the enc_backend field checked below.
  media_->encoder_backend.store(2);
  ReportSpec s;
  s.kbps = 6'543.25;
  s.decode_fps = 29.5;
  s.owd_ms = 40;
  s.owd_samples = 3;  // present, too few samples for signals
  report(s);
  const std::string abr = line_with("[KL-HOST-ABR]");
  ASSERT_FALSE(abr.empty());
  const std::vector<std::string> expected = {
      "bitrate",      "fps",          "cap",          "delay_live",       "probing",
      "ceiling",      "queue_ms",     "verified",     "delay_rising",     "fps_behind",
      "goodput_behind", "delay_behind", "max_h",      "bpp",              "rung_cd",
      "enc",          "act_failed",   "report_interval_s", "class",       "r_hat",
      "r_spend",      "delivered",    "offered",      "deficit_bits",     "deficit_offered_bits",
      "deficit_windows", "score",     "runner_up",    "margin_needed",    "blocked_by",
      "local_q_ms",   "producer_q_ms", "enc_backend", "enc_pps_cap",      "enc_fps",
      "enc_bytes_per_frame", "host_load", "sender_fps", "received_fps",   "decode_fps"};
  ASSERT_EQ(expected.size(), 40u);
  // Compares names and order at once, so adding, dropping or moving a field of the line means
  // changing the list above with it.
  EXPECT_EQ(field_names(abr), expected) << abr;
  EXPECT_NE(abr.find("INFO kelvara_host_runtime::host_runtime: [KL-HOST-ABR] bitrate="), std::string::npos) << abr;
  EXPECT_EQ(field_value(abr, "delivered"), "6543250.0") << "1000 x the reported kbit/s";
  EXPECT_EQ(field_value(abr, "offered"), "2400000.0") << "300 kB in 1 s";
  EXPECT_EQ(field_value(abr, "sender_fps"), "30.0");
  EXPECT_EQ(field_value(abr, "enc_fps"), "30.0");
  EXPECT_EQ(field_value(abr, "enc_bytes_per_frame"), "10000.0");
  EXPECT_EQ(field_value(abr, "report_interval_s"), "1.0");
  EXPECT_EQ(field_value(abr, "queue_ms"), "0.0");
  EXPECT_EQ(field_value(abr, "rung_cd"), "0");
  EXPECT_EQ(field_value(abr, "fps_behind"), "false");
  EXPECT_EQ(field_value(abr, "goodput_behind"), "false");
  EXPECT_EQ(field_value(abr, "delay_live"), "true");
  EXPECT_EQ(field_value(abr, "delay_rising"), "false");
  EXPECT_EQ(field_value(abr, "enc"), "Some((1280, 720))");
  EXPECT_EQ(field_value(abr, "class"), "WifiRelay");
  EXPECT_EQ(field_value(abr, "host_load"), "Normal");
  EXPECT_EQ(field_value(abr, "enc_backend"), "SoftwareSync");
  EXPECT_EQ(field_value(abr, "enc_pps_cap"), "18446744073709551615");
  EXPECT_EQ(field_value(abr, "received_fps"), "30.0");
  EXPECT_EQ(field_value(abr, "decode_fps"), "Some(29.5)");
  // Nothing held the stream below its cap in this window, so the two fields agree, and both must
  // match what was stored for the encoder.
  EXPECT_EQ(field_value(abr, "bitrate"), field_value(abr, "cap"));
  EXPECT_EQ(field_value(abr, "bitrate"), std::to_string(media_->bitrate.load()));
  EXPECT_EQ(count_lines("[KL-HOST-ENC] commanded/actual"), 1u);
  EXPECT_EQ(count_lines("[KL-HOST] report-v2 skips=0 jitter_ms=3.0 depth=2 decode_fps=29.5 max_gap_ms=40.0"), 1u);

  // Unknown encoded size, no playback block.
  media_->encode_extent->store(0);
  // The second report comes without playback and delay blocks, so the fields fed by them must fall
  // back to None and false instead of keeping the values of the first report.
  ReportSpec plain;
  plain.v2 = false;
  report(plain);
  const auto all = lines();
  std::string last;
  // The first report's line is still in the log, so the loop goes through to the end and keeps the
  // last match.
  for (const auto& l : all)
    if (l.find("[KL-HOST-ABR]") != std::string::npos) last = l;
  EXPECT_EQ(field_value(last, "enc"), "None");
  EXPECT_EQ(field_value(last, "decode_fps"), "None");
  EXPECT_EQ(field_value(last, "delay_live"), "false");

  // The status sample follows the last report.
  const auto abr_status = build_media_stats_sample(rate_);
  ASSERT_TRUE(abr_status.has_value());
  // The controller works in bit/s and the status sample in kbit/s, hence the division; the
  // rounding is the same saturating one as in the code under test.
  EXPECT_EQ(abr_status->r_hat_kbps, saturating_round_u32(rate_.rate_session->last_targets.rate_bps / 1000));
  EXPECT_EQ(abr_status->blocked_by, std::string(blocked_by_name(rate_.rate_session->last_targets.blocked_by)));
  EXPECT_EQ(abr_status->at_unix, storage::unix_now_secs());
  EXPECT_FALSE(abr_status->host_busy);
}

// A viewer sends reports as fast as it likes: each report's lines go out at most every
// 500 ms, and the next line written says how many reports' lines were held back.
TEST_F(MediaControl, AReportFloodWritesBoundedLines) {
  establish(FrameSource::relay());
  rate_.client_device_id = "viewer-device";
  seed(RateClass::WifiRelay);
  report();  // the first report's lines go out
  // The counts after the first report are subtracted below, so the limits apply to the flood
  // alone.
  const size_t abr = count_lines("[KL-HOST-ABR]"), enc = count_lines("[KL-HOST-ENC] commanded/actual"),
               v2 = count_lines("[KL-HOST] report-v2");
  ASSERT_EQ(abr, 1u);
  ASSERT_EQ(v2, 1u);
  // 1,000 reports in 10 s.
  for (int i = 0; i < 1000; ++i) report({}, 10ms);
  // 1,000 reports 10 ms apart last 10 s, and one line per 500 ms makes 20. The limits of 19 and 21
  // leave room for where the first and last line fall.
  EXPECT_LE(count_lines("[KL-HOST-ABR]") - abr, 21u);
  EXPECT_LE(count_lines("[KL-HOST-ENC] commanded/actual") - enc, 21u);
  EXPECT_LE(count_lines("[KL-HOST] report-v2") - v2, 21u);
  EXPECT_GE(count_lines("[KL-HOST] report-v2") - v2, 19u);
  const std::string held = line_with("viewer reports came faster than their lines are written");
  // In 500 ms there are 50 reports. The one that completes the interval writes its line, which
  // leaves 49 held back.
  EXPECT_EQ(field_value(held, "suppressed_since_last"), "49") << held;
  // Reports a second apart lose nothing.
  const size_t before = count_lines("[KL-HOST] report-v2");
  report();
  report();
  EXPECT_EQ(count_lines("[KL-HOST] report-v2"), before + 2);
}

// Viewer figures that are NaN, infinite or negative count as not reported; nothing
// converts them into integers.
// The window's row carries the sender's window on the wall clock and the rate controller's
// recovery state after the tick.
TEST_F(MediaControl, WindowRowCarriesSenderWindowAndRateRecovery) {
  // Taken from the manual clock, so the window's limits can be compared exactly, to the
  // millisecond.
  const auto wall_ms = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch()).count());
  };
  const auto row_of = [&](size_t i) {
    return evidence::build_host_row(wall_ms(), evidence_->windows.at(i), {}, std::nullopt, {});
  };
  seed(RateClass::WifiRelay);
  // The window opens at the seed, not at the first report, so this is the start expected for the
  // first row.
  const uint64_t t0 = wall_ms();

  // A healthy window: no cut, no recovery, the link's evidence taken.
  report({}, 1000ms);
  ASSERT_EQ(evidence_->windows.size(), 1u);
  evidence::HostRow row = row_of(0);
  EXPECT_EQ(row.sender_window_start_ms, t0);
  EXPECT_EQ(row.sender_window_end_ms, t0 + 1000);
  EXPECT_EQ(row.cut_reason, "none");
  EXPECT_EQ(row.recovery_armed, false);
  EXPECT_EQ(row.recovery_hold_windows, 0u);
  EXPECT_EQ(row.loaded, false);
  EXPECT_EQ(row.clean, true);
  EXPECT_EQ(row.evidence_suppressed, false);
  EXPECT_EQ(row.deficit_bits, 0u);

  // Relay congestion cuts and arms the recovery with its 8-window holds.
  run({act::RelayCongestion{5}});
  report({}, 1500ms);
  ASSERT_EQ(evidence_->windows.size(), 2u);
  row = row_of(1);
  EXPECT_EQ(row.sender_window_start_ms, t0 + 1000);
  // A window starts where the previous one ended: 1,000 ms after the seed, and 1,500 ms later it
  // ends at 2,500.
  EXPECT_EQ(row.sender_window_end_ms, t0 + 2500);
  EXPECT_EQ(row.cut_reason, "relay_congestion");
  EXPECT_EQ(row.recovery_armed, true);
  EXPECT_EQ(row.recovery_hold_windows, 8u);
  EXPECT_EQ(row.quiet_hold_windows, 8u);
  EXPECT_EQ(row.loaded, true);
  EXPECT_EQ(row.clean, false);
  ASSERT_TRUE(row.recovery_anchor_kbps.has_value());
  EXPECT_GT(*row.recovery_anchor_kbps, 0u);
  ASSERT_TRUE(row.recovery_ceiling_kbps.has_value());
  // The recovery may climb back to its ceiling, which must not lie below the anchor it starts
  // from.
  EXPECT_GE(*row.recovery_ceiling_kbps, *row.recovery_anchor_kbps);

  // A producer backlog makes the window neutral: the link's evidence is held back.
  media_->capture_latency_max.store(5'000'000);
  report({}, 1000ms);
  ASSERT_EQ(evidence_->windows.size(), 3u);
  EXPECT_EQ(row_of(2).evidence_suppressed, true);
  EXPECT_EQ(row_of(2).clean, false);

  // A wall clock that went back gives no sender window; the next report starts from there.
  clock_.set_wall(clock_.wall_now() - std::chrono::seconds(60));
  // The wall clock went back 60 s and the report moves it on by 1 s, so the window would end 59 s
  // before its start. Both limits are left out rather than sent reversed.
  report({}, 1000ms);
  ASSERT_EQ(evidence_->windows.size(), 4u);
  EXPECT_FALSE(row_of(3).sender_window_start_ms.has_value());
  EXPECT_FALSE(row_of(3).sender_window_end_ms.has_value());
  const uint64_t t1 = wall_ms();
  report({}, 1000ms);
  ASSERT_EQ(evidence_->windows.size(), 5u);
  EXPECT_EQ(row_of(4).sender_window_start_ms, t1);
  EXPECT_EQ(row_of(4).sender_window_end_ms, t1 + 1000);

  // A new session's first window starts at its seed.
  clock_.advance(5s);
  seed(RateClass::WifiRelay);
  const uint64_t t2 = wall_ms();
  report({}, 700ms);
  ASSERT_EQ(evidence_->windows.size(), 6u);
  // Five seconds lie between the last report and this seed. A start before t2 would mean that the
  // new session counted time from the old one.
  EXPECT_EQ(row_of(5).sender_window_start_ms, t2);
  EXPECT_EQ(row_of(5).sender_window_end_ms, t2 + 700);
}

TEST_F(MediaControl, ViewerFiguresOutsideTheirRangeCountAsAbsent) {
  establish(FrameSource::relay());
  rate_.client_device_id = "viewer-device";
  seed(RateClass::WifiRelay);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Any one bad figure among fps and kbit/s stops the rate step for that report. The last row is
  // finite as sent, but 1e306 kbit/s times 1,000 is 1e309, beyond the largest double, and so
  // becomes infinite.
  const struct {
    const char* name;
    double fps;
    double kbps;
  } refused[] = {{"NaN fps", nan, 5000},     {"infinite fps", inf, 5000},  {"negative fps", -1, 5000},
                 {"NaN kbit/s", 30, nan},    {"infinite kbit/s", 30, inf}, {"negative kbit/s", 30, -0.5},
                 {"kbit/s overflowing to infinity", 30, 1e306}};
  const uint32_t bitrate = media_->bitrate.load();
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const size_t abr_before = count_lines("[KL-HOST-ABR]");
    const size_t v2_before = count_lines("[KL-HOST] report-v2");
    ReportSpec s;
    s.fps = r.fps;
    s.kbps = r.kbps;
    report(s);
    EXPECT_EQ(count_lines("[KL-HOST-ABR]"), abr_before) << "no rate step";
    // The playback line does not depend on the refused figures, and the reports are 1 s apart, so
    // the limit on these lines holds none back.
    EXPECT_EQ(count_lines("[KL-HOST] report-v2"), v2_before + 1) << "the playback block is still logged";
    EXPECT_EQ(media_->bitrate.load(), bitrate);
    EXPECT_TRUE(rate_.r_hat_samples.empty());
  }

  // Bad figures inside the blocks: the block's other figures still count.
  ReportSpec s;
  // fps and kbps keep their good defaults here, so the rate step does take place and just the bad
  // figures drop out.
  s.decode_fps = nan;
  s.max_gap_ms = -inf;
  s.jitter_ms = nan;
  s.owd_ms = -3;  // a delay below zero: no delay block
  report(s);
  std::string abr = line_with("[KL-HOST-ABR]");
  EXPECT_EQ(field_value(abr, "decode_fps"), "None");
  EXPECT_EQ(field_value(abr, "delay_live"), "false");
  // The log shows the figures as the viewer sent them; they count as absent in the rate step, not
  // in this line.
  EXPECT_EQ(count_lines("report-v2 skips=0 jitter_ms=NaN depth=2 decode_fps=NaN max_gap_ms=-inf"), 1u);

  // Huge finite figures saturate.
  ReportSpec huge;
  huge.fps = 1e300;
  huge.kbps = 1e300;
  huge.decode_fps = 1e300;
  report(huge);
  // One sample from the report with bad block figures and one from the huge one: none of the
  // refused reports left a sample.
  ASSERT_EQ(rate_.r_hat_samples.size(), 2u);
  EXPECT_LE(media_->bitrate.load(), 100'000'000u);

  const auto sanitized = sanitize_viewer_report(record(huge));
  ASSERT_TRUE(sanitized.delivered_bps.has_value());
  EXPECT_DOUBLE_EQ(*sanitized.delivered_bps, 1e303);
  EXPECT_EQ(saturating_round_u32(1e300), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(saturating_round_u32(nan), 0u);
  EXPECT_EQ(saturating_round_u32(-inf), 0u);
  // Rounding gives 4,294,967,295, exactly the largest 32-bit value. The 64-bit case below is 2^64,
  // one above the largest, and must be held at the limit instead of being converted.
  EXPECT_EQ(saturating_round_u32(4294967294.6), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(saturating_round_u64(1.8446744073709552e19), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(saturating_round_u64(-0.4), 0u);
  // A half is rounded up, away from zero; rounding to even would give 2.
  EXPECT_EQ(saturating_round_u64(2.5), 3u);
}

TEST_F(MediaControl, ReportWithoutRateControlOnlyMovesTheWindow) {
  establish(FrameSource::relay());
  // The first report has no earlier instant to measure from: no window, not one spanning
  // the clock's whole past.
  report();
  // The frames are taken out of the window even though no rate step follows, so they cannot be
  // counted into a later one.
  EXPECT_EQ(rate_.sent_frames, 0u);
  EXPECT_EQ(rate_.sent_bytes_seen, 300'000u);
  EXPECT_DOUBLE_EQ(rate_.last_interval_s, 0.0);
  report();
  EXPECT_EQ(rate_.sent_bytes_seen, 600'000u);
  EXPECT_DOUBLE_EQ(rate_.last_interval_s, 1.0);
  EXPECT_EQ(count_lines("[KL-HOST-ABR]"), 0u);
  EXPECT_FALSE(build_media_stats_sample(rate_).has_value());
  run({act::ViewerReport{std::nullopt}});  // an undecodable report changes nothing
  EXPECT_EQ(rate_.sent_bytes_seen, 600'000u);
}

TEST_F(MediaControl, SeedStartsRateControlFromTheDeviceProfile) {
  establish(FrameSource::relay());
  // Two earlier sessions of 70 windows at 5 Mbit/s on wifi.
  const std::vector<uint32_t> windows(70, 5'000'000);
  const int64_t now = static_cast<int64_t>(storage::unix_now_secs());
  // The profile is stored under the same device id that rate_.client_device_id gets below; that is
  // how the seed finds it. Two sessions of 70 windows give the 140 in the log line, and equal
  // windows make the median 5,000,000.
  ASSERT_TRUE(storage::record_profile_session("viewer-device", RateClass::WifiRelay, windows, false, std::nullopt,
                                              now - 100)
                  .ok());
  ASSERT_TRUE(storage::record_profile_session("viewer-device", RateClass::WifiRelay, windows, false, std::nullopt,
                                              now - 50)
                  .ok());
  rate_.client_device_id = "viewer-device";
  // Values left over from before the session: the byte total must become the new starting point,
  // and the largest capture delay must go back to 0, or the first window would be charged with
  // both.
  media_->routed_video_bytes.store(12'345);
  media_->capture_latency_max.store(99);
  seed(RateClass::WifiRelay, ClassReason::ViewerReported);

  EXPECT_EQ(count_lines("[KL-HOST-PROFILE] session-seed class=WifiRelay p50_bps=5000000 sessions=2 windows=140 "
                        "seeded=true at=\"session-start\""),
            1u);
  EXPECT_EQ(count_lines("[KL-HOST-CLASS] transport class decided event=\"session-start\" link_class=\"unknown\" "
                        "platform=\"unknown\" class=WifiRelay r_min_bps=600000 r_max_bps=16000000 "
                        "reason=\"viewer-reported\" prev_class=None r_hat_bps=None"),
            1u);
  ASSERT_TRUE(rate_.rate_session.has_value());
  // The targets are computed again from the seeded controller, so the test follows changes in its
  // tuning and checks just that the media control block received them.
  const auto t = media::rate_controller_targets(rate_.rate_session->controller);
  EXPECT_EQ(media_->bitrate.load(), t.bitrate_bps);
  EXPECT_EQ(media_->fps.load(), t.fps);
  EXPECT_EQ(media_->gop_frames.load(), t.gop_frames);
  EXPECT_EQ(media_->capture_latency_max.load(), 0u);
  EXPECT_EQ(rate_.sent_bytes_seen, 12'345u) << "the window starts here";
  ASSERT_TRUE(rate_.pending_link_class_message.has_value());
  EXPECT_EQ(text_of(frame_payload(*rate_.pending_link_class_message), 0), "WifiRelay");
  EXPECT_TRUE(take_sent().empty()) << "the seed sends nothing itself";

  // A viewer without a profile starts unseeded, without the profile line.
  rate_.client_device_id = "";
  // An empty device id finds no profile, so the profile line is still counted once, from the first
  // seed.
  seed(RateClass::Lan);
  EXPECT_EQ(media_->bitrate.load(), 1'900'000u);
  EXPECT_EQ(count_lines("[KL-HOST-PROFILE] session-seed"), 1u);
}

TEST_F(MediaControl, ClockPongEchoesOrAnswersWithFourTimestamps) {
  const auto ping = proto::build_clock_ping_reply(1, 2, 3);  // a 30-byte payload that is no ping
  // Fourteen bytes: a six-byte head and the sender's time as a big-endian 64-bit number, here 0x30
  // x 256 + 0x39, or 12,288 + 57.
  Bytes real_ping = {'K', 'L', 'C', 'T', 1, 1, 0, 0, 0, 0, 0, 0, 0x30, 0x39};  // t1 = 12345
  run({act::ClockPong{real_ping}});
  EXPECT_TRUE(take_sent().empty()) << "no session, nothing sent";

  establish(FrameSource::relay());
  // Tracing off: the ping comes back unchanged.
  set_env("KELVARA_MEDIA_TRACE", nullptr);
  run({act::ClockPong{real_ping}});
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame[0], proto::kOpcodeClockPong);
  // The reply is sealed on the wire, so it is opened with the viewer's side of the session before
  // it is compared.
  EXPECT_EQ(open(sent[0].frame), real_ping);

  // Tracing on with the receive time: the four-timestamp reply.
  set_env("KELVARA_MEDIA_TRACE", "1");
  ctx_.receive_stamp_us = 777;
  run({act::ClockPong{real_ping}});
  sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto reply = proto::parse_clock_ping_reply(open(sent[0].frame));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->t0, 12345u);
  // The names are shifted by one: t0, t1 and t2 of the parsed reply are t1_mac_us, t2_host_us and
  // t3_host_us in the log line. The receive time comes from the context, not from a clock read
  // while the reply is built.
  EXPECT_EQ(reply->t1, 777u);
  EXPECT_GT(reply->t2, 0u) << "the capture clock now";
  EXPECT_EQ(count_lines("[KL-TRACE-CLOCK-HOST] four-timestamp pong t1_mac_us=12345 t2_host_us=777 t3_host_us="), 1u);

  // Without the receive time: the warning and the echo.
  ctx_.receive_stamp_us = 0;
  run({act::ClockPong{real_ping}});
  sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(open(sent[0].frame), real_ping);
  EXPECT_EQ(count_lines("WARN kelvara_host_runtime::host_runtime: [KL-TRACE-CLOCK-HOST] missing inbound receive "
                        "timestamp; legacy echo retained"),
            1u);

  // Not a ping: echoed as it came.
  run({act::ClockPong{Bytes(ping.begin(), ping.end())}});
  sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(open(sent[0].frame), Bytes(ping.begin(), ping.end()));

  // Longer than a reply: not echoed at all.
  run({act::ClockPong{Bytes(proto::kClockPingReplySize + 1, 'x')}});
  EXPECT_TRUE(take_sent().empty());
  run({act::ClockPong{Bytes(65'000, 'x')}});
  EXPECT_TRUE(take_sent().empty());
}

// On a direct connection one clock reply waits at most: while it does, a ping goes
// unanswered and nothing is sealed for it, so the viewer's next frame carries the next
// nonce; once the write that carried the reply is over, the next ping is answered.
TEST_F(MediaControl, ClockPingWhileADirectReplyWaitsIsNotSealed) {
  transport::LanConnRegistry registry(clock_);
  auto [tx, rx] = async::Channel<transport::LanOutboundFrame>::unbounded();
  transport::LanConn conn;
  conn.created_at = clock_.mono_now();
  conn.writer_tx = std::move(tx);
  conn.cells = std::make_shared<transport::LanConnCells>();
  // Keeps a share of the cells before the connection is moved into the registry. The writer policy
  // further down must report on the same cells that the registry looks at.
  const auto cells = conn.cells;
  registry.insert(7, std::move(conn));
  ctx_.lan = &registry;
  ctx_.lan_enqueue = [&registry](uint64_t id, Bytes frame) {
    return transport::lan_enqueue_frame(registry, id, std::move(frame));
  };
  establish(FrameSource::lan(7));
  const Bytes ping = {'K', 'L', 'C', 'T', 1, 1, 0, 0, 0, 0, 0, 0, 0x30, 0x39};
  // Empties the channel as the connection's writer would. Taking a frame off the channel does not
  // yet free the place of the clock reply; that happens when the write is reported as finished.
  auto queued = [&] {
    std::vector<transport::LanOutboundFrame> out;
    while (auto r = rx.try_recv()) out.push_back(r.take());
    return out;
  };

  run({act::ClockPong{ping}});
  auto items = queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(open(items[0].frame), ping);
  run({act::ClockPong{ping}});
  run({act::ClockPong{ping}});
  EXPECT_TRUE(queued().empty()) << "no second reply while one waits";

  transport::LanWriterPolicy writer(cells, clock_.mono_now());
  // Reporting the written items is what lets the next ping through; without this call the
  // connection would go on counting the first reply as waiting.
  writer.write_finished(items, clock_.mono_now(), clock_.mono_now(), true);
  run({act::ClockPong{ping}});
  auto next = queued();
  ASSERT_EQ(next.size(), 1u);
  // Bytes 8 to 15 of the frame hold the nonce counter, and index 7 is its last byte. The first
  // reply used 0, so 1 here shows that the two unanswered pings used up none.
  EXPECT_EQ(std::span<const uint8_t>(next[0].frame).subspan(8, 8)[7], 1) << "the next nonce: nothing was sealed meanwhile";
  EXPECT_EQ(open(next[0].frame), ping);
  ctx_.lan = nullptr;
}

// The same over the relay: while a reply waits in the relay's queue (the relay task has not
// taken it), further pings go unanswered and nothing is sealed for them; once it has left,
// the next ping is answered under the next nonce.
TEST_F(MediaControl, ClockPingWhileARelayedReplyWaitsIsNotSealed) {
  establish(FrameSource::relay());
  const Bytes ping = {'K', 'L', 'C', 'T', 1, 1, 0, 0, 0, 0, 0, 0, 0x30, 0x39};
  // The relay task's queue, read without taking anything off it.
  auto waiting = [&] { return transport::relay_clock_reply_waiting(relay_); };
  run({act::ClockPong{ping}});
  // The two pings that follow must meet a reply still in the queue, so this is checked without
  // taking anything off it.
  EXPECT_TRUE(waiting());
  run({act::ClockPong{ping}});
  run({act::ClockPong{ping}});
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u) << "no second reply while one waits";
  EXPECT_EQ(open(sent[0].frame), ping);
  EXPECT_FALSE(waiting());
  run({act::ClockPong{ping}});
  sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::span<const uint8_t>(sent[0].frame).subspan(8, 8)[7], 1) << "the next nonce: nothing was sealed meanwhile";
  EXPECT_EQ(open(sent[0].frame), ping);
}

// A peer's pings drive no more than one clock line a second, however many it sends.
TEST_F(MediaControl, ClockPingFloodWritesALineASecond) {
  establish(FrameSource::relay());
  set_env("KELVARA_MEDIA_TRACE", "1");
  const auto reply_shaped = proto::build_clock_ping_reply(1, 2, 3);
  const Bytes real_ping = {'K', 'L', 'C', 'T', 1, 1, 0, 0, 0, 0, 0, 0, 0x30, 0x39};
  for (int second = 0; second < 3; ++second) {
    size_t answered = 0;
    for (int i = 0; i < 500; ++i) {
      // Even turns have no receive time and odd turns have one, while every third payload is no
      // ping, so within one second both the warning and the four-timestamp line are asked for many
      // times.
      ctx_.receive_stamp_us = i % 2 == 0 ? 0 : 777;
      run({act::ClockPong{i % 3 == 0 ? Bytes(reply_shaped.begin(), reply_shaped.end()) : real_ping}});
      answered += take_sent().size();  // the relay takes each reply before the next ping
    }
    EXPECT_EQ(answered, 500u) << "every probe is still answered";
    // Just over a second, so the next round may write again: three rounds, three lines of either
    // kind. The limit is on the log lines and must not touch the replies.
    clock_.advance(1001ms);
  }
  EXPECT_EQ(count_lines("four-timestamp pong"), 3u);
  EXPECT_EQ(count_lines("missing inbound receive timestamp"), 3u);
  set_env("KELVARA_MEDIA_TRACE", nullptr);
}

// The media thread's idle turn: on the system clock it ends when a session switches media
// on, long before its limit; on a test's clock it sleeps the limit on that clock; with
// media running it does not wait at all.
TEST(MediaRunningWait, SwitchingMediaOnEndsTheIdleWait) {
  SharedMediaCtl media = new_media_ctl();
  SystemClock system;
  std::atomic<pid_t> waiter{0};
  const auto began = std::chrono::steady_clock::now();
  std::thread idle([&] {
    // The kernel's thread id, not the one of the C++ library, because it names the thread's
    // directory under /proc/self/task. 0 means that the thread has not started yet.
    waiter.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    wait_for_media_running(*media, system, 60s);
  });
  // Media is switched on once the idle thread sleeps in its wait (the kernel shows it
  // sleeping), so that the wake, not the first look at `running`, ends it.
  while (waiter.load() == 0) std::this_thread::yield();
  const std::string stat = "/proc/self/task/" + std::to_string(waiter.load()) + "/stat";
  auto sleeping = [&stat] {
    std::ifstream in(stat);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain spaces or ")". The last ")" is therefore the one to look for, and the letter comes
    // two characters after it; S is a sleep that can be interrupted.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
  };
  while (!sleeping() && std::chrono::steady_clock::now() - began < 30s) std::this_thread::yield();
  ASSERT_TRUE(sleeping()) << "the idle thread never waited";
  set_media_running(*media, true, MediaRunReason::SessionEstablished);
  idle.join();
  // The limit of the wait is 60 s, so ending in under 30 s can come only from the wake, with ample
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << "the idle wait ran to its limit";
  EXPECT_TRUE(media->running.load());

  // Already running: no wait on either clock.
  ManualClock manual;
  wait_for_media_running(*media, manual, 200ms);
  // The manual clock records its sleeps, so an empty list proves that no wait was started, where
  // elapsed time alone could not.
  EXPECT_TRUE(manual.take_sleeps().empty());
  const auto again = std::chrono::steady_clock::now();
  wait_for_media_running(*media, system, 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 30s);

  // Not running on a test's clock: the whole turn is slept on that clock.
  set_media_running(*media, false, MediaRunReason::SessionEnded);
  const auto before = manual.mono_now();
  wait_for_media_running(*media, manual, 200ms);
  EXPECT_EQ(manual.mono_now() - before, 200ms);
  EXPECT_EQ(manual.take_sleeps().size(), 1u);
}

TEST_F(MediaControl, NamesSeamsAndMediaCtlHelpers) {
  EXPECT_EQ(link_kind_text(link_kind_from_byte(0)), "wifi");
  EXPECT_EQ(link_kind_text(link_kind_from_byte(1)), "cellular");
  EXPECT_EQ(link_kind_text(link_kind_from_byte(2)), "wired");
  EXPECT_EQ(link_kind_text(link_kind_from_byte(3)), "unknown");
  EXPECT_EQ(link_kind_text(link_kind_from_byte(200)), "unknown");
  // The platform text is compared with exact case: "iOS" is known and "ios" is not, although "ios"
  // is what gets logged for it.
  const struct {
    std::optional<std::string> text;
    const char* logged;
  } platforms[] = {{"iOS", "ios"},         {"macOS", "macos"},     {"Windows", "windows"}, {"Linux", "linux"},
                   {"ios", "unknown"},     {"windows", "unknown"}, {"", "unknown"},        {std::nullopt, "unknown"}};
  for (const auto& p : platforms) EXPECT_EQ(client_platform_text(client_platform_from_text(p.text)), p.logged);
  EXPECT_EQ(class_reason_text(ClassReason::FallbackUnknownLinkPlatform), "fallback:unknown-link+platform");
  EXPECT_EQ(encoder_backend_name(4), "Unreported");

  // Unlike the platform text, the pin ignores case and is trimmed, even of the wide space U+3000,
  // but not inside the word. Lan cannot be pinned: "lan" gives no class.
  const struct {
    const char* text;
    std::optional<RateClass> c;
  } forced[] = {{"wifi", RateClass::WifiRelay}, {" WiFi\n", RateClass::WifiRelay},
                {"CELLULAR", RateClass::CellularRelay}, {"\u3000cellular", RateClass::CellularRelay},
                {"lan", std::nullopt},          {"", std::nullopt}, {"wi fi", std::nullopt}};
  for (const auto& f : forced) EXPECT_EQ(parse_forced_transport_class(f.text), f.c) << f.text;

  // Running: logged only when it changes.
  set_media_running(*media_, true, MediaRunReason::SessionEstablished);
  set_media_running(*media_, true, MediaRunReason::SessionEstablished);
  set_media_running(*media_, false, MediaRunReason::StopHost);
  EXPECT_EQ(count_lines("INFO KL-MEDIA-CTL: media running changed running=true reason=\"session_established\""), 1u);
  EXPECT_EQ(count_lines("INFO KL-MEDIA-CTL: media running changed running=false reason=\"stop_host\""), 1u);
  EXPECT_EQ(media_run_reason(*media_), MediaRunReason::StopHost);
  // A number outside the known reasons reads as Unwritten instead of being cast to a reason that
  // does not exist.
  media_->running_reason.store(9);
  EXPECT_EQ(media_run_reason(*media_), MediaRunReason::Unwritten);

  // The worker cursor cell (stamped after the clock's first microsecond, so that no stamp
  // is moved off 0).
  clock_.advance(1ms);
  (void)proto::monotonic_micros();
  clock_.advance(1ms);
  EXPECT_FALSE(fresh_worker_cursor_position(*media_, 2'000'000).has_value());
  // A negative x is an ordinary position on a screen to the left of the main one, so the sign must
  // survive the cell.
  store_worker_cursor_position(*media_, -1920, 77);
  auto pos = fresh_worker_cursor_position(*media_, 2'000'000);
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->first, -1920.0);
  EXPECT_EQ(pos->second, 77.0);
  clock_.advance(2s);
  EXPECT_TRUE(fresh_worker_cursor_position(*media_, 2'000'000).has_value()) << "exactly the age allowed";
  // The age limit is inclusive: 2 s are 2,000,000 microseconds and still pass, and one microsecond
  // more makes the position too old.
  clock_.advance(1us);
  EXPECT_FALSE(fresh_worker_cursor_position(*media_, 2'000'000).has_value());
}

}  // namespace
}  // namespace kv::runtime::test
