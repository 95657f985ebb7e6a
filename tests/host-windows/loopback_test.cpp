/*
 * Runs the WASAPI loopback capture thread against a simulated audio engine and checks what comes
 * out: the published format, the packet bytes and stamps, the drops when nobody reads, and the
 * reason text when capture ends. A test usually sets the mix format, a fault or a position mode
 * first, then starts the thread and polls in real time until a result shows. Stamps are compared
 * with the engine's own packet log, which keeps the true position even when the reported one is
 * spoiled. All tests go through one capturer handle, which is stopped before the leak checks run.
 */
#include "host-windows/audio/loopback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>

#include "platform/win/mfapi.hpp"
#include "platform/win/wasapi.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_machine.hpp"
#include "tests/host-windows/media_fixture.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using namespace kv::host_windows::audio;

// Every test runs the loopback thread on a manual process clock: its 5 ms idle sleeps move
// the clock, and the engine's 10 ms packets follow it.
class AudioLoopback : public MediaTest {
 protected:
  // The manual clock goes in before a test can start the thread, so the thread never sees real
  // time.
  void SetUp() override {
    MediaTest::SetUp();
    use_manual_clock();
  }
  void TearDown() override {
    // Stopping comes first: the two checks below look at what the ended thread left behind, and
    // the base TearDown takes away the clock it ran on.
    stop_audio_capture(cap_);
    EXPECT_EQ(winsim::com_apartment_balance(kLoopbackThreadName), 0) << "the thread left COM initialised";
    EXPECT_EQ(winsim::audio_engine_counts().open_clients, 0);
    MediaTest::TearDown();
  }

  // A failed ASSERT here leaves only this helper, not the calling test, so the test goes on to its
  // own checks.
  void start() {
    auto st = start_audio_capture(cap_);
    ASSERT_TRUE(st.ok()) << st.error().one_line();
  }
  // On a timeout this yields an empty string, so the caller's comparison fails as well and prints
  // the text it expected.
  std::string wait_for_reason() {
    EXPECT_TRUE(wait_until([&] { return audio_stop_reason(cap_).has_value(); }));
    return audio_stop_reason(cap_).value_or("");
  }
  // A timeout is not reported here; callers assert has_value() themselves.
  std::optional<AudioFormat> wait_for_format() {
    wait_until([&] { return audio_capture_format(cap_).has_value(); });
    return audio_capture_format(cap_);
  }
  // Returns what arrived before the time limit: possibly fewer than n, and possibly more, since
  // each poll drains the whole queue. Tests that index into the result or need a full count
  // therefore assert the size first.
  std::vector<AudioPacket> take(size_t n) {
    std::vector<AudioPacket> out;
    wait_until([&] {
      while (auto p = try_recv_audio_packet(cap_)) out.push_back(std::move(*p));
      return out.size() >= n;
    });
    return out;
  }
  // The engine's record of the packet that starts at this capture time (in µs).
  static std::optional<winsim::AudioPacketRecord> record_at(uint64_t us) {
    // Positions count 100-ns units, so a packet at 1,200,000 is found under 120,000 µs. The true
    // position is used, so the lookup does not depend on what the engine reported to the client.
    for (const auto& r : winsim::audio_packet_log())
      if (r.true_qpc_position / 10 == us) return r;
    return std::nullopt;
  }

  AudioCapturer cap_ = new_audio_capturer();
};

TEST_F(AudioLoopback, ATwentyFourBitMixEndsTheThreadWithoutAFormat) {
  ASSERT_TRUE(winsim::set_audio_mix_format(48000, 2, 24).ok());
  start();
  const std::string want =
      "mix format is 24-bit, not f32 — audio disabled (canonical contract)";
  EXPECT_EQ(wait_for_reason(), "WASAPI loopback capture stopped: " + want);
  EXPECT_FALSE(audio_capture_format(cap_).has_value());
  // The format is refused before a client is initialised, so the engine has recorded no Initialize
  // call.
  EXPECT_TRUE(winsim::audio_client_inits().empty());
  // Looked up once, without waiting: the thread has to log this line before its stop reason
  // becomes visible.
  EXPECT_EQ(lines_with("ERROR kelvara_host_windows::audio: WASAPI loopback loop ended: " + want).size(), 1u);
  EXPECT_FALSE(try_recv_audio_packet(cap_).has_value());
}

TEST_F(AudioLoopback, SixChannelsArePublishedAsTwo) {
  ASSERT_TRUE(winsim::set_audio_mix_format(48000, 6, 32).ok());
  start();
  const auto format = wait_for_format();
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(*format, (AudioFormat{48000, 2}));
  // The line follows the publication of the format.
  const std::string info =
      " INFO kelvara_host_windows::audio::win: [KL-HOST-AUDIO] WASAPI loopback format normalized by shared audio "
      "engine native_rate=48000 native_channels=6 client_rate=48000 client_channels=2";
  EXPECT_TRUE(wait_until([&] { return !lines_with(info).empty(); }));
  EXPECT_EQ(lines_with(info).size(), 1u);
  // 10 ms at 48000 Hz is 480 frames, and a stereo float frame takes 2 * 4 = 8 bytes, so a packet
  // holds 3840 bytes although the device mixes six channels.
  for (const auto& p : take(3)) EXPECT_EQ(p.samples.size(), 480u * 8);
}

TEST_F(AudioLoopback, TheClientStreamIsFloatStereoAtTheMixRate) {
  ASSERT_TRUE(winsim::set_audio_mix_format(44100, 2, 32).ok());
  start();
  ASSERT_TRUE(wait_for_format().has_value());
  const auto inits = winsim::audio_client_inits();
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].share_mode, win::AUDCLNT_SHAREMODE_SHARED);
  EXPECT_EQ(inits[0].stream_flags, 0x88020000u);
  // The duration is in 100-ns units: 2,000,000 of them make 200 ms.
  EXPECT_EQ(inits[0].buffer_duration, 2'000'000);
  EXPECT_EQ(inits[0].periodicity, 0);
  EXPECT_FALSE(inits[0].session_guid);
  // The size must match exactly before the raw bytes are copied into the struct below.
  ASSERT_EQ(inits[0].format.size(), sizeof(win::WAVEFORMATEXTENSIBLE));
  win::WAVEFORMATEXTENSIBLE f{};
  std::memcpy(&f, inits[0].format.data(), sizeof f);
  EXPECT_EQ(f.Format.wFormatTag, 0xFFFE);
  EXPECT_EQ(f.Format.nChannels, 2);
  EXPECT_EQ(f.Format.nSamplesPerSec, 44100u);
  EXPECT_EQ(f.Format.nAvgBytesPerSec, 44100u * 8);
  EXPECT_EQ(f.Format.nBlockAlign, 8);
  EXPECT_EQ(f.Format.wBitsPerSample, 32);
  // cbSize counts only the bytes after the basic 18-byte WAVEFORMATEX: 40 - 18 = 22.
  EXPECT_EQ(f.Format.cbSize, 22);
  EXPECT_EQ(f.Samples.wValidBitsPerSample, 32);
  EXPECT_EQ(f.dwChannelMask, 3u);
  EXPECT_TRUE(f.SubFormat == win::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  // The packet length follows the mix rate: 10 ms at 44100 Hz is 441 frames, or 3528 bytes.
  for (const auto& p : take(3)) EXPECT_EQ(p.samples.size(), 441u * 8);
}

TEST_F(AudioLoopback, ADefaultEndpointSwitchEndsTheCaptureWithinASecond) {
  const std::string bound = winsim::audio_settings().endpoint_id;
  start();
  // Two received packets prove that the thread is bound to the old endpoint before the switch.
  take(2);
  auto now = winsim::switch_audio_endpoint();
  ASSERT_TRUE(now.ok());
  const auto switched_at = clock_.mono_now();  // no earlier than the switch
  EXPECT_EQ(wait_for_reason(), "WASAPI loopback capture stopped: default render endpoint changed under the capture: "
                               "bound " + bound + ", now " + *now);
  // The thread's own sleeps move the manual clock, so it stands still once the thread has ended,
  // and slow polling in real time does not stretch the measured span.
  EXPECT_LE(clock_.mono_now() - switched_at, 1010ms);
}

TEST_F(AudioLoopback, NoRenderDeviceLeftEndsTheCapture) {
  start();
  take(1);
  ASSERT_TRUE(winsim::switch_audio_endpoint(std::string()).ok());
  // Here the endpoint query itself fails, so the reason carries that call's name and HRESULT
  // instead of a pair of endpoint ids.
  EXPECT_EQ(wait_for_reason(), "WASAPI loopback capture stopped: IMMDeviceEnumerator::GetDefaultAudioEndpoint: Element "
                               "not found. (0x80070490)");
}

TEST_F(AudioLoopback, DeviceLossEndsTheCaptureWithItsHresult) {
  start();
  take(2);
  ASSERT_TRUE(winsim::lose_audio_device().ok());
  const std::string reason = wait_for_reason();
  EXPECT_NE(reason.find("(0x88890004)"), std::string::npos) << reason;
  // rfind with position 0 is a prefix test. The method name after the prefix is left open, because
  // the loss may meet the thread in different calls.
  EXPECT_EQ(reason.rfind("WASAPI loopback capture stopped: IAudioCaptureClient::", 0), 0u) << reason;
}

TEST_F(AudioLoopback, GetMixFormatWithoutAFormatEndsTheCapture) {
  // Code 0 with the "null" effect lets the call succeed but hand back no format, so the thread has
  // to check the pointer as well as the HRESULT.
  winsim::FaultRule none{"IAudioClient::GetMixFormat", "", 0, 1, 0};
  none.effect = "null";
  ASSERT_TRUE(winsim::add_fault_rule(none).ok());
  start();
  EXPECT_EQ(wait_for_reason(), "WASAPI loopback capture stopped: GetMixFormat returned a null WAVEFORMATEX");
  EXPECT_FALSE(audio_capture_format(cap_).has_value());
}

TEST_F(AudioLoopback, PacketsAreStampedWithTheEnginesPositionAtThreeMegahertz) {
  // At 3 MHz, counter ticks, 100-ns units and microseconds all differ.
  ASSERT_TRUE(winsim::set_qpc_frequency(3'000'000).ok());
  start();
  const auto packets = take(20);
  ASSERT_GE(packets.size(), 20u);
  for (const auto& p : packets) {
    // In this setup 10 ms is 30,000 ticks, 100,000 units or 10,000 µs, so a stamp left in the
    // wrong unit finds no record.
    const auto r = record_at(p.captured_at_us);
    ASSERT_TRUE(r.has_value()) << p.captured_at_us << " is no packet's position / 10";
    EXPECT_EQ(r->qpc_position, r->true_qpc_position);
    EXPECT_EQ(p.captured_at_us, r->qpc_position / 10);
  }
  // Consecutive packets lie 10 ms apart on the capture clock.
  EXPECT_EQ(packets[1].captured_at_us - packets[0].captured_at_us, 10'000u);
}

TEST_F(AudioLoopback, PacketsWithoutAUsablePositionAreStampedFromTheClock) {
  for (auto mode : {winsim::QpcPositionMode::zero, winsim::QpcPositionMode::timestamp_error}) {
    ASSERT_TRUE(winsim::set_audio_qpc_position_mode(mode).ok());
    // Clears the first round's packets, so the log matched below belongs to this mode alone.
    winsim::reset_audio_records();
    start();
    const auto packets = take(10);
    ASSERT_GE(packets.size(), 10u);
    // Stopping freezes the log before it is read and leaves the handle idle for the next round.
    // The packets in hand were already moved out of the queue.
    stop_audio_capture(cap_);
    const auto log = winsim::audio_packet_log();
    for (const auto& p : packets) {
      // Stamped when read: after the packet's last frame (10 ms after its first), within
      // one 5 ms idle sleep.
      const bool matched = std::any_of(log.begin(), log.end(), [&](const winsim::AudioPacketRecord& r) {
        const uint64_t first = r.true_qpc_position / 10;
        // A packet that starts at 100,000 µs may be stamped from 110,000 to 115,000; the next
        // one's window opens only at 120,000, so the windows never overlap.
        return p.captured_at_us >= first + 10'000 && p.captured_at_us <= first + 15'000;
      });
      EXPECT_TRUE(matched) << "stamp " << p.captured_at_us;
    }
    // Confirms that the chosen mode took hold: each logged packet has either a zero position or
    // the error flag bit.
    for (const auto& r : log) {
      if (mode == winsim::QpcPositionMode::zero) EXPECT_EQ(r.qpc_position, 0u);
      else EXPECT_EQ(r.flags & 0x4u, 0x4u);
    }
  }
}

TEST_F(AudioLoopback, WithoutACounterFrequencyPacketsAreStampedFromTheThreadStart) {
  ASSERT_TRUE(winsim::add_fault_rule({"QueryPerformanceFrequency", "", 5, 1, 0}).ok());
  // Both conditions are needed: with a usable engine position the packets would not have to be
  // stamped from the elapsed time.
  ASSERT_TRUE(winsim::set_audio_qpc_position_mode(winsim::QpcPositionMode::zero).ok());
  start();
  const auto packets = take(5);
  ASSERT_GE(packets.size(), 5u);
  EXPECT_EQ(lines_with(" WARN kelvara_host_windows::audio::win: [KL-HOST-AUDIO] QueryPerformanceFrequency failed "
                       "(Access is denied. (os error 5)) — falling back to elapsed()-based capture PTS stamping for "
                       "this run")
                .size(),
            1u);
  // The first packet is read once its 10 ms have played: about 10 ms after the start.
  EXPECT_GE(packets[0].captured_at_us, 10'000u);
  EXPECT_LE(packets[0].captured_at_us, 20'000u);
  // Only the order is checked, not a 10 ms spacing, because these stamps tell when a packet was
  // read.
  for (size_t i = 1; i < packets.size(); ++i) EXPECT_GT(packets[i].captured_at_us, packets[i - 1].captured_at_us);
}

TEST_F(AudioLoopback, SilentPacketsAreSentAsZerosWithTheirStamp) {
  ASSERT_TRUE(winsim::set_audio_silence(true).ok());
  start();
  const auto packets = take(5);
  ASSERT_GE(packets.size(), 5u);
  for (const auto& p : packets) {
    // Silence keeps the full packet length, so the stream has no hole in it.
    ASSERT_EQ(p.samples.size(), 480u * 8);
    EXPECT_TRUE(std::all_of(p.samples.begin(), p.samples.end(), [](uint8_t b) { return b == 0; }));
    const auto r = record_at(p.captured_at_us);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->flags & win::AUDCLNT_BUFFERFLAGS_SILENT, win::AUDCLNT_BUFFERFLAGS_SILENT);
  }
  // The tone comes back as delivered.
  ASSERT_TRUE(winsim::set_audio_silence(false).ok());
  bool heard = false;
  // Silent packets may still be queued from before the switch, so this reads one packet per poll
  // until one has a non-zero byte.
  wait_until([&] {
    if (auto p = try_recv_audio_packet(cap_))
      heard = std::any_of(p->samples.begin(), p->samples.end(), [](uint8_t b) { return b != 0; });
    return heard;
  });
  EXPECT_TRUE(heard);
}

TEST_F(AudioLoopback, AFullQueueDropsTheOldestWithOneWarningASecond) {
  start();
  // Nobody reads: the queue fills (2 s) and the thread goes on without waiting.
  ASSERT_TRUE(wait_until([&] { return audio_dropped_packets(cap_) >= 450; }));
  // Halt the thread but keep its queue, to look inside.
  cap_.stop_requested->store(true);
  // stop_audio_capture would discard the queue, so the test sets the flag and joins by hand. After
  // the join neither the drop count nor the queue can change.
  cap_.thread->join();
  const uint64_t dropped = audio_dropped_packets(cap_);
  std::vector<AudioPacket> held;
  while (auto p = try_recv_audio_packet(cap_)) held.push_back(std::move(*p));
  ASSERT_EQ(held.size(), kLoopbackQueuePackets);
  // The oldest went: the first held packet is the one after the dropped ones.
  const auto first = record_at(held.front().captured_at_us);
  ASSERT_TRUE(first.has_value());
  // Packet indexes start at 0: after 450 drops, packets 0 to 449 are gone and the oldest one held
  // has index 450.
  EXPECT_EQ(first->index, dropped);
  for (size_t i = 1; i < held.size(); ++i)
    EXPECT_EQ(held[i].captured_at_us - held[i - 1].captured_at_us, 10'000u) << "a gap inside the queue at " << i;
  // One warning a second of packets: its running count grows by at least 100 between lines.
  const auto warnings = lines_with("[KL-HOST-AUDIO] loopback PCM queue full — dropping the oldest packet");
  ASSERT_GE(warnings.size(), 2u);
  const std::regex count(" dropped=([0-9]+) capacity=200 ");
  uint64_t previous = 0;
  for (size_t i = 0; i < warnings.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(warnings[i], m, count)) << warnings[i];
    const uint64_t n = std::stoull(m[1].str());
    // The very first drop is reported at once; later lines must wait for 100 more packets, which
    // is one second.
    if (i == 0) EXPECT_EQ(n, 1u);
    else EXPECT_GE(n - previous, 100u) << warnings[i];
    previous = n;
  }
  // With 450 drops the bound is 450 / 100 + 2 = 6 lines, while warnings at 1, 101, 201, 301 and
  // 401 make five.
  EXPECT_LE(warnings.size(), dropped / 100 + 2);
}

TEST_F(AudioLoopback, AnEmptyPacketIsStillReleased) {
  // The last field is how often the rule fires, which gives the three empty buffers counted below.
  winsim::FaultRule empty{"IAudioCaptureClient::GetBuffer", "", 0, 1, 3};
  empty.effect = "null";
  ASSERT_TRUE(winsim::add_fault_rule(empty).ok());
  start();
  take(3);
  // The counts are read after the stop, when no GetBuffer can still be waiting for its release.
  stop_audio_capture(cap_);
  const auto counts = winsim::audio_engine_counts();
  EXPECT_EQ(counts.empty_buffers, 3u);
  EXPECT_EQ(counts.release_buffer, counts.get_buffer);
}

TEST_F(AudioLoopback, QueuedPacketsGoAtStopAndARestartHasAFreshFormat) {
  start();
  ASSERT_TRUE(wait_for_format().has_value());
  // Waits on the engine's log rather than on the queue, so unread packets are there for the stop
  // to discard.
  ASSERT_TRUE(wait_until([&] { return winsim::audio_packet_log().size() >= 5; }));
  stop_audio_capture(cap_);
  EXPECT_FALSE(try_recv_audio_packet(cap_).has_value());
  EXPECT_FALSE(audio_capture_format(cap_).has_value());
  // A requested stop is no failure, so it leaves no reason behind.
  EXPECT_FALSE(audio_stop_reason(cap_).has_value());
  const uint64_t last_before = winsim::audio_packet_log().back().true_qpc_position / 10;

  // The next thread publishes its own format.
  ASSERT_TRUE(winsim::set_audio_mix_format(44100, 2, 32).ok());
  start();
  const auto format = wait_for_format();
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(*format, (AudioFormat{44100, 2}));
  const auto after = take(1);
  ASSERT_FALSE(after.empty());
  // The clock runs on across the restart, so a packet left over from the first run would carry a
  // stamp no later than last_before.
  EXPECT_GT(after.front().captured_at_us, last_before);
  EXPECT_EQ(after.front().samples.size(), 441u * 8);
}

TEST_F(AudioLoopback, StartingTwiceAndStoppingIdleChangeNothing) {
  stop_audio_capture(cap_);  // idle: only the format cell is replaced
  EXPECT_FALSE(cap_.packets);
  start();
  const auto id = cap_.thread->get_id();
  start();
  // The same thread id shows that the second start kept the running thread.
  EXPECT_EQ(cap_.thread->get_id(), id);
  take(1);
  EXPECT_FALSE(audio_stop_reason(cap_).has_value());
}

TEST_F(AudioLoopback, AThreadThatCannotStartLeavesTheHandleIdle) {
  // The rule matches the loopback thread by name and fires once, so the start at the end of the
  // test succeeds.
  ASSERT_TRUE(winsim::add_fault_rule({"CreateThread", kLoopbackThreadName, 8, 1, 1}).ok());
  auto st = start_audio_capture(cap_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().one_line(),
            "spawn thread kelvara-wasapi-loopback: Not enough memory resources are available to process this "
            "command. (os error 8)");
  // A failed start has to undo everything it set up, or the handle would look as if it were
  // running.
  EXPECT_FALSE(cap_.packets);
  EXPECT_FALSE(cap_.thread.has_value());
  EXPECT_FALSE(cap_.stop_requested);
  EXPECT_FALSE(audio_stop_reason(cap_).has_value());
  EXPECT_FALSE(try_recv_audio_packet(cap_).has_value());
  EXPECT_FALSE(audio_capture_format(cap_).has_value());
  // The next start works.
  start();
  EXPECT_FALSE(take(1).empty());
}

}  // namespace
}  // namespace kv::test
