// The simulated audio engine, driven through the WASAPI interfaces, and its `winsim`
// switches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "platform/base/clock.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/win/combase.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/wasapi.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_machine.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::win {
namespace {

using namespace std::chrono_literals;

// Time moves only when a test advances clock_, so packet counts and positions are exact. Every
// test also checks for leaks, since TearDown compares the live COM objects and task memory blocks
// with the counts from SetUp.
class SimAudioEngine : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    set_process_clock(&clock_);
    winsim::reset_audio_records();
    // Taken before the test creates anything. The baselines need not be zero, only the same again
    // at the end.
    live_ = winsim::live_com_objects();
    blocks_ = winsim::co_task_mem_outstanding();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  // The interfaces are released before CoUninitialize, and the counts are compared after that,
  // when the fixture holds nothing more. The process clock is reset because clock_ dies with the
  // fixture.
  void TearDown() override {
    capture_.reset();
    client_.reset();
    device_.reset();
    CoUninitialize();
    set_process_clock(nullptr);
    EXPECT_EQ(winsim::live_com_objects(), live_);
    EXPECT_EQ(winsim::co_task_mem_outstanding(), blocks_);
    MachineTest::TearDown();
  }

  // Leaves an activated but uninitialized client in client_, for tests that check the calls before
  // Initialize. The enumerator is released on return; the device stays for further activations.
  void open() {
    ComPtr<IMMDeviceEnumerator> e;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::iid, e.put_void()),
              S_OK);
    ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, device_.put()), S_OK);
    ASSERT_EQ(device_->Activate(IAudioClient::iid, CLSCTX_ALL, nullptr, client_.put_void()), S_OK);
  }
  static WAVEFORMATEXTENSIBLE float_stereo(DWORD rate) {
    WAVEFORMATEXTENSIBLE f{};
    // Two channels of 32 bits make a frame of 8 bytes, hence rate * 8 bytes per second. The 22 is
    // the size of the fields that WAVEFORMATEXTENSIBLE adds to WAVEFORMATEX.
    f.Format = {WAVE_FORMAT_EXTENSIBLE, 2, rate, rate * 8, 8, 32, 22};
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = 3;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return f;
  }
  // The buffer length is in 100-ns units, so the default of 2'000'000 is 200 ms.
  void start_loopback(DWORD rate = 48000, REFERENCE_TIME buffer = 2'000'000) {
    open();
    auto f = float_stereo(rate);
    // 0x88020000 combines loopback (0x00020000) with automatic PCM conversion (0x80000000) and
    // default-quality resampling (0x08000000). The conversion flags let rates other than the mix's
    // through.
    ASSERT_EQ(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88020000, buffer, 0, &f.Format, nullptr), S_OK);
    // The capture service can be had only from an initialized client, so this order is fixed.
    ASSERT_EQ(client_->GetService(IAudioCaptureClient::iid, capture_.put_void()), S_OK);
    ASSERT_EQ(client_->Start(), S_OK);
  }

  ManualClock clock_;
  ComPtr<IMMDevice> device_;
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
  int64_t live_ = 0;
  int64_t blocks_ = 0;
};

TEST_F(SimAudioEngine, TheMixFormatIsTheDevicesOwn) {
  // Set before the device is opened, with values unlike the usual 48 kHz stereo float, so a
  // hard-coded answer would fail.
  ASSERT_TRUE(winsim::set_audio_mix_format(44100, 6, 24).ok());
  open();
  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(client_->GetMixFormat(&mix), S_OK);
  ASSERT_NE(mix, nullptr);
  EXPECT_EQ(mix->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(mix->nChannels, 6);
  EXPECT_EQ(mix->nSamplesPerSec, 44100u);
  EXPECT_EQ(mix->wBitsPerSample, 24);
  // Six channels of 24 bits: 6 * 3 = 18 bytes a frame.
  EXPECT_EQ(mix->nBlockAlign, 18);
  EXPECT_EQ(mix->cbSize, 22);
  // The cast is valid because the tag is WAVE_FORMAT_EXTENSIBLE and cbSize covers the extra
  // fields.
  EXPECT_TRUE(reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix)->SubFormat == KSDATAFORMAT_SUBTYPE_PCM);
  // The caller owns the format and the id string; keeping either would fail the block count in
  // TearDown.
  CoTaskMemFree(mix);
  LPWSTR id = nullptr;
  ASSERT_EQ(device_->GetId(&id), S_OK);
  EXPECT_EQ(std::u16string(id), u"{0.0.0.00000000}.{6f1d5c4e-2a7b-4c3d-9e8f-000000000001}");
  CoTaskMemFree(id);
}

TEST_F(SimAudioEngine, ClientsAreCheckedAsWindowsChecksThem) {
  ComPtr<IMMDeviceEnumerator> e;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::iid, e.put_void()),
            S_OK);
  ComPtr<IMMDevice> mic;
  // This machine has no default capture endpoint.
  EXPECT_EQ(e->GetDefaultAudioEndpoint(eCapture, eConsole, mic.put()), E_NOTFOUND);
  open();
  EXPECT_EQ(client_->Start(), AUDCLNT_E_NOT_INITIALIZED);
  auto f = float_stereo(44100);
  // Another rate than the mix's needs the engine's conversion.
  EXPECT_EQ(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 2'000'000, 0, &f.Format,
                                nullptr),
            AUDCLNT_E_UNSUPPORTED_FORMAT);
  // Contradicts the other fields, as two 32-bit channels need 8 bytes. The format is rejected even
  // though the conversion flags are set.
  f.Format.nBlockAlign = 4;
  EXPECT_EQ(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88020000, 2'000'000, 0, &f.Format, nullptr), E_INVALIDARG);
  f = float_stereo(44100);
  // Succeeds on the same client, so the two refused attempts left it uninitialized and usable.
  ASSERT_EQ(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88020000, 2'000'000, 0, &f.Format, nullptr), S_OK);
  EXPECT_EQ(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88020000, 2'000'000, 0, &f.Format, nullptr),
            AUDCLNT_E_ALREADY_INITIALIZED);
  UINT frames = 0;
  ASSERT_EQ(client_->GetBufferSize(&frames), S_OK);
  EXPECT_EQ(frames, 8820u);  // 200 ms at 44.1 kHz

  // Capture from a render device is loopback only.
  ComPtr<IAudioClient> plain;
  ASSERT_EQ(device_->Activate(IAudioClient::iid, CLSCTX_ALL, nullptr, plain.put_void()), S_OK);
  auto mix_format = float_stereo(48000);
  // The rate equals the mix's, so no conversion flag is needed. Without the loopback flag
  // Initialize still succeeds; the refusal comes when the capture service is requested.
  ASSERT_EQ(plain->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 2'000'000, 0, &mix_format.Format, nullptr), S_OK);
  ComPtr<IAudioCaptureClient> c;
  EXPECT_EQ(plain->GetService(IAudioCaptureClient::iid, c.put_void()), AUDCLNT_E_WRONG_ENDPOINT_TYPE);
}

TEST_F(SimAudioEngine, PacketsComeEveryTenMillisecondsWithTheTone) {
  ASSERT_TRUE(winsim::set_audio_tone(1000, 0.5).ok());
  start_loopback();
  UINT32 next = 0;
  ASSERT_EQ(capture_->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(next, 0u);
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  UINT64 device_position = 0, qpc = 0;
  // An empty buffer is reported by a success code, not an error, so a reader must compare with
  // S_OK before touching data. Releasing 0 frames is then allowed.
  EXPECT_EQ(capture_->GetBuffer(&data, &frames, &flags, &device_position, &qpc), AUDCLNT_S_BUFFER_EMPTY);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(capture_->ReleaseBuffer(0), S_OK);

  LARGE_INTEGER at_start{};
  QueryPerformanceCounter(&at_start);
  // 25 ms hold two whole packets of 480 frames (10 ms at 48 kHz) and half of a third, which must
  // not show yet.
  clock_.advance(25ms);
  for (uint64_t k = 0; k < 2; ++k) {
    ASSERT_EQ(capture_->GetNextPacketSize(&next), S_OK);
    EXPECT_EQ(next, 480u);
    ASSERT_EQ(capture_->GetBuffer(&data, &frames, &flags, &device_position, &qpc), S_OK);
    EXPECT_EQ(frames, 480u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(device_position, k * 480);
    // At 10 MHz the counter and 100-ns units coincide: the first frame's counter value.
    EXPECT_EQ(qpc, static_cast<UINT64>(at_start.QuadPart) + k * 100'000);
    float left = 0, right = 0;
    // A frame is 8 bytes, left sample first. At 1000 Hz a period is 48 frames, so frame 12 is a
    // quarter period in, where the sine peaks at 0.5; frame 492 of the second packet is 10 * 48 +
    // 12, at the same phase.
    std::memcpy(&left, data + 8 * 12, 4);  // frame 12 of the packet
    std::memcpy(&right, data + 8 * 12 + 4, 4);
    const double want = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(k * 480 + 12) / 48000);
    EXPECT_NEAR(left, want, 1e-6);
    EXPECT_EQ(left, right);
    BYTE* again = nullptr;
    // A second GetBuffer without a release is refused, so one packet at most is held at a time.
    EXPECT_EQ(capture_->GetBuffer(&again, &frames, &flags, nullptr, nullptr), AUDCLNT_E_OUT_OF_ORDER);
    EXPECT_EQ(capture_->ReleaseBuffer(7), AUDCLNT_E_INVALID_SIZE);
    // The failed release left the packet held; a release of all its frames consumes it.
    ASSERT_EQ(capture_->GetBuffer(&again, &frames, &flags, nullptr, nullptr), AUDCLNT_E_OUT_OF_ORDER);
    ASSERT_EQ(capture_->ReleaseBuffer(480), S_OK);
  }
  ASSERT_EQ(capture_->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(next, 0u);  // the third packet ends at 30 ms
}

TEST_F(SimAudioEngine, AReaderThatFallsBehindLosesTheOldestAndIsTold) {
  start_loopback(48000, 500'000);  // 50 ms: five packets
  // 120 ms make twelve packets, but the buffer holds five, so the first seven are dropped.
  clock_.advance(120ms);
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  UINT64 position = 0;
  ASSERT_EQ(capture_->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
  // The gap is flagged on the first packet after it; the next one follows on directly and carries
  // no flag.
  EXPECT_EQ(flags, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
  EXPECT_EQ(position, 7u * 480);  // packets 0..6 were lost, 7..11 kept
  ASSERT_EQ(capture_->ReleaseBuffer(frames), S_OK);
  ASSERT_EQ(capture_->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(position, 8u * 480);
  ASSERT_EQ(capture_->ReleaseBuffer(frames), S_OK);
}

TEST_F(SimAudioEngine, SwitchesChangeWhatTheEngineDelivers) {
  start_loopback();
  // Both switches are set after the stream has started, so they must reach a client that is
  // already running.
  ASSERT_TRUE(winsim::set_audio_silence(true).ok());
  ASSERT_TRUE(winsim::set_audio_qpc_position_mode(winsim::QpcPositionMode::timestamp_error).ok());
  clock_.advance(10ms);
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  UINT64 qpc = 0;
  ASSERT_EQ(capture_->GetBuffer(&data, &frames, &flags, nullptr, &qpc), S_OK);
  EXPECT_EQ(flags, AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR);
  bool garbage = false;
  // Readers have to go by the silent flag and write zeros themselves; copying these bytes would be
  // heard as noise.
  for (UINT32 i = 0; i < frames * 8; ++i) garbage = garbage || data[i] != 0;
  EXPECT_TRUE(garbage) << "a silent packet's bytes are undefined, not zeros";
  ASSERT_EQ(capture_->ReleaseBuffer(frames), S_OK);
  const auto log = winsim::audio_packet_log();
  ASSERT_EQ(log.size(), 1u);
  // The log keeps the true counter position beside the reported one, so a test can tell how far
  // the reported one is off.
  EXPECT_NE(log[0].qpc_position, log[0].true_qpc_position);

  ASSERT_TRUE(winsim::set_audio_qpc_position_mode(winsim::QpcPositionMode::zero).ok());
  clock_.advance(10ms);
  ASSERT_EQ(capture_->GetBuffer(&data, &frames, &flags, nullptr, &qpc), S_OK);
  EXPECT_EQ(qpc, 0u);
  ASSERT_EQ(capture_->ReleaseBuffer(frames), S_OK);

  // A lost device invalidates the open client; a new one works.
  ASSERT_TRUE(winsim::lose_audio_device().ok());
  UINT32 next = 0;
  EXPECT_EQ(capture_->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
  ComPtr<IAudioClient> stale;
  // The device object is stale as well, so a reader has to start over from the enumerator and not
  // merely activate a new client.
  EXPECT_EQ(device_->Activate(IAudioClient::iid, CLSCTX_ALL, nullptr, stale.put_void()), AUDCLNT_E_DEVICE_INVALIDATED);
  capture_.reset();
  client_.reset();
  device_.reset();
  start_loopback();
  EXPECT_EQ(capture_->GetNextPacketSize(&next), S_OK);
}

TEST_F(SimAudioEngine, QpcPositionsFollowTheCounterFrequency) {
  // Set before the stream starts and before the counter is read, so both use the same frequency.
  ASSERT_TRUE(winsim::set_qpc_frequency(3'000'000).ok());
  start_loopback();
  LARGE_INTEGER at_start{};
  QueryPerformanceCounter(&at_start);
  clock_.advance(10ms);
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  UINT64 qpc = 0;
  ASSERT_EQ(capture_->GetBuffer(&data, &frames, &flags, nullptr, &qpc), S_OK);
  // Ticks of a 3 MHz counter in 100-ns units.
  EXPECT_EQ(qpc, static_cast<UINT64>(at_start.QuadPart) * 10 / 3);
  capture_->ReleaseBuffer(frames);
}

TEST_F(SimAudioEngine, TheCommandLineSetsTheSwitches) {
  // The variable shares its name with the namespace, but a name before :: is never looked up as a
  // variable, so winsim::audio_settings() still works below.
  const std::string winsim = KV_WINSIM_BIN;
  EXPECT_EQ(test::run_command(winsim + " audio tone 440 0.25").status, 0);
  EXPECT_EQ(test::run_command(winsim + " audio silence on").status, 0);
  EXPECT_EQ(test::run_command(winsim + " audio mix-format 44100 6 24").status, 0);
  EXPECT_EQ(test::run_command(winsim + " audio qpc-position error").status, 0);
  EXPECT_EQ(test::run_command(winsim + " audio lose-device").status, 0);
  EXPECT_EQ(test::run_command(winsim + " aac input-first refuse").status, 0);
  EXPECT_EQ(test::run_command(winsim + " aac user-data-bytes 13").status, 0);
  const auto switched = test::run_command(winsim + " audio switch-endpoint");
  EXPECT_EQ(switched.status, 0);
  // The commands ran in other processes, so finding their values here shows that the settings are
  // shared outside process memory.
  auto s = winsim::audio_settings();
  EXPECT_EQ(s.tone_hz, 440);
  EXPECT_EQ(s.tone_amplitude, 0.25);
  EXPECT_TRUE(s.silence);
  EXPECT_EQ(s.mix_rate, 44100u);
  EXPECT_EQ(s.mix_channels, 6);
  EXPECT_EQ(s.mix_bits, 24);
  EXPECT_EQ(s.qpc_position, winsim::QpcPositionMode::timestamp_error);
  // One device loss gives generation 1; switching the endpoint did not raise it.
  EXPECT_EQ(s.device_generation, 1u);
  EXPECT_TRUE(s.aac_refuse_input_first);
  EXPECT_EQ(s.aac_user_data_bytes, 13u);
  // The command prints the id of the new endpoint, so a script can use it without a second query.
  EXPECT_EQ(switched.out, s.endpoint_id + "\n");
  EXPECT_NE(s.endpoint_id, winsim::kDefaultAudioEndpointId);
  EXPECT_EQ(test::run_command(winsim + " audio switch-endpoint none").status, 0);
  // Switching to none leaves no default endpoint, shown as an empty id.
  EXPECT_EQ(winsim::audio_settings().endpoint_id, "");

  // Each command has one value out of range or an unknown word beside otherwise acceptable ones,
  // such as an amplitude of 2 or nine channels, so a check that is left out shows up by itself.
  for (const char* bad : {" audio tone 0 0.5", " audio tone 440 2", " audio mix-format 44100 9 32",
                          " audio mix-format 44100 2 20", " audio qpc-position late", " audio silence maybe",
                          " aac user-data-bytes 15", " aac input-first perhaps"})
    EXPECT_NE(test::run_command(winsim + bad).status, 0) << bad;
}

}  // namespace
}  // namespace kv::win
