/*
 * Captures the default render device's mix on a thread of its own and passes it to the handle's
 * owner as stamped PCM packets. start_audio_capture() creates a bounded channel, a stop flag, a
 * format cell and a reason cell and shares them with the thread. The thread opens the device,
 * fills the format cell once and polls for packets until the flag is raised, the receiver is gone
 * or a call fails. An error ends up in the reason cell, where audio_stop_reason() finds it.
 * stop_audio_capture() has to raise the flag before it joins, and clears the handle only
 * afterwards.
 */
#include "host-windows/audio/loopback.hpp"

#include <chrono>
#include <cstring>
#include <mutex>

#include "core/async/channel.hpp"
#include "host-windows/qpc.hpp"
#include "host-windows/win_call.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/thread.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/combase.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/wasapi.hpp"

namespace kv::host_windows::audio {

using namespace kv::win;

namespace detail {

// The handle's end of the packets from the loopback thread: at most kLoopbackQueuePackets,
// the oldest dropped to make room, so the sender never waits. Dropping it discards what is
// queued and tells the sender.
class PacketReceiver {
 public:
  explicit PacketReceiver(async::Receiver<AudioPacket> rx) : rx_(std::move(rx)) {}
  async::Receiver<AudioPacket>& rx() { return rx_; }

 private:
  async::Receiver<AudioPacket> rx_;
};

// Written by the loopback thread and read through the handle; get() returns a copy made under the
// lock, so no reference to the guarded value gets out.
struct FormatCell {
  mutable std::mutex mu;
  std::optional<AudioFormat> value;
  // A cell that is already set keeps its value.
  void set_once(AudioFormat f) {
    std::lock_guard lock(mu);
    if (!value) value = f;
  }
  std::optional<AudioFormat> get() const {
    std::lock_guard lock(mu);
    return value;
  }
};

// Owned by both the thread and the handle, so the reason can still be read after the thread has
// ended.
struct ReasonCell {
  mutable std::mutex mu;
  std::optional<std::string> value;
  // The first reason stays; a later one is discarded.
  void store_first(std::string reason) {
    std::lock_guard lock(mu);
    if (!value) value = std::move(reason);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mu);
    return value;
  }
};

}  // namespace detail

namespace {

using PacketSender = async::Sender<AudioPacket>;

// Stream flags of the loopback client: loopback, conversion to the client format by the
// engine, at the engine's default resampling quality.
constexpr DWORD kStreamFlags =
    AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
// Pins the combined value, so that a differing flag constant fails the build instead of changing
// the stream.
static_assert(kStreamFlags == 0x88020000);
constexpr REFERENCE_TIME kBufferDuration = 2'000'000;  // 200 ms
// The loop polls instead of waiting for an event. 5 ms is far below the 200 ms buffer, so an idle
// sleep leaves plenty of room for new audio.
constexpr auto kIdleSleep = std::chrono::milliseconds(5);
// A switch of the default device is noticed up to about a second after it happened.
constexpr auto kEndpointCheckInterval = std::chrono::seconds(1);
constexpr size_t kBytesPerFrame = 8;  // 2 channels of 32-bit float

// For memory that COM allocates for the caller, here the endpoint id and the mix format, which
// must go back through CoTaskMemFree.
struct CoTaskMemDeleter {
  void operator()(void* p) const { CoTaskMemFree(p); }
};

Result<std::string> endpoint_id(IMMDevice* device) {
  LPWSTR raw = nullptr;
  if (HRESULT hr = device->GetId(&raw); FAILED(hr)) return call_failed("IMMDevice::GetId", hr);
  // Owned before the conversion, so that the string is freed on the error return too.
  std::unique_ptr<WCHAR, CoTaskMemDeleter> owned(raw);
  auto text = utf16_to_utf8(raw ? std::u16string_view(raw) : std::u16string_view());
  if (!text) return Error("the default render endpoint's id is not valid UTF-16");
  return std::move(*text);
}

// Looks the default device up anew on each call. device_out may be null when only the id is
// wanted, as in the regular check, and is filled only if the id could be read.
Result<std::string> default_render_endpoint_id(IMMDeviceEnumerator* enumerator, ComPtr<IMMDevice>* device_out) {
  ComPtr<IMMDevice> device;
  if (HRESULT hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put()); FAILED(hr))
    return call_failed("IMMDeviceEnumerator::GetDefaultAudioEndpoint", hr);
  auto id = endpoint_id(device.get());
  if (id.ok() && device_out) *device_out = std::move(device);
  return id;
}

// The packet's capture time: the engine's QPC position (100-ns units of the performance
// counter) when it has one, else the capture clock now, else the time since the thread
// started.
uint64_t stamp_packet(UINT64 qpc_position, DWORD flags, std::optional<int64_t> frequency, Clock::MonoTime start) {
  // 100-ns units to microseconds: 12345670 becomes 1234567. The error flag marks a position whose
  // time is uncertain, so such a packet takes one of the fallbacks.
  if (qpc_position != 0 && (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0) return qpc_position / 10;
  if (frequency) return qpc::qpc_ticks_to_micros(*frequency);
  const auto elapsed = process_clock().mono_now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// Holds borrowed pointers and references only. Their owners are the locals and parameters of
// run_wasapi_loopback_thread(), which outlive the loop.
struct LoopbackContext {
  IMMDeviceEnumerator* enumerator;
  IAudioCaptureClient* capture;
  const std::string& bound_id;
  PacketSender& queue;
  const std::atomic<bool>& stop;
  std::optional<int64_t> frequency;
  Clock::MonoTime start;
  uint64_t dropped = 0;  // packets dropped to make room, as the receiver counts them too
};

// Returns success when asked to stop or when the receiver is gone, and an error for a failed call
// or a changed endpoint. Stopping the client is left to the caller.
Status read_loopback_packets(LoopbackContext& c) {
  auto last_check = process_clock().mono_now();
  log::EveryInterval drop_warning(std::chrono::seconds(1));
  for (;;) {
    // Read once a turn, so a stop waits at most for the turn in progress.
    if (c.stop.load()) return ok();

    const auto now = process_clock().mono_now();
    // Comes before the packet query, whose idle `continue` would otherwise skip the check for as
    // long as nothing plays.
    if (now - last_check >= kEndpointCheckInterval) {
      last_check = now;
      // A failed lookup, for instance when no render device is left, ends the capture just as a
      // changed id does.
      KV_TRY_ASSIGN(const std::string current, default_render_endpoint_id(c.enumerator, nullptr));
      if (current != c.bound_id)
        return Error("default render endpoint changed under the capture: bound " + c.bound_id + ", now " + current);
    }

    UINT32 next = 0;
    if (HRESULT hr = c.capture->GetNextPacketSize(&next); FAILED(hr))
      return call_failed("IAudioCaptureClient::GetNextPacketSize", hr);
    if (next == 0) {
      process_clock().sleep_for(kIdleSleep);
      continue;
    }

    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 qpc_position = 0;
    // AUDCLNT_S_BUFFER_EMPTY is a success with no frames; the empty packet is still released.
    if (HRESULT hr = c.capture->GetBuffer(&data, &frames, &flags, nullptr, &qpc_position); FAILED(hr))
      return call_failed("IAudioCaptureClient::GetBuffer", hr);
    if (frames != 0 && data != nullptr) {
      AudioPacket packet;
      packet.captured_at_us = stamp_packet(qpc_position, flags, c.frequency, c.start);
      // For example, 480 frames (10 ms at 48 kHz) make 3840 bytes.
      const size_t bytes = size_t{frames} * kBytesPerFrame;
      if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
        // What a silent packet holds is undefined: send true silence of the same length.
        packet.samples.assign(bytes, 0);
      } else {
        // Copied, because the engine's buffer is only valid until ReleaseBuffer.
        packet.samples.assign(data, data + bytes);
      }
      const auto pushed = c.queue.send_dropping_oldest(std::move(packet));
      if (pushed == async::DropOldestResult::closed) {
        // The packet obtained above still has to be given back. The end counts as success, since
        // nobody is left to receive audio.
        c.capture->ReleaseBuffer(frames);
        return ok();
      }
      if (pushed == async::DropOldestResult::dropped_oldest) {
        // Every drop is counted, though the warning appears at most once a second; the logged
        // total therefore covers the drops in between.
        ++c.dropped;
        if (const auto suppressed = drop_warning.admit(process_clock())) {
          KV_WARN(kLoopbackLogTarget, "[KL-HOST-AUDIO] loopback PCM queue full — dropping the oldest packet",
                  log::field("dropped", c.dropped), log::field("capacity", kLoopbackQueuePackets),
                  log::suppressed_since_last(*suppressed));
        }
      }
    }
    if (HRESULT hr = c.capture->ReleaseBuffer(frames); FAILED(hr))
      return call_failed("IAudioCaptureClient::ReleaseBuffer", hr);
  }
}

// Leaves the thread's apartment on every path once COM was initialised.
struct ComApartment {
  ~ComApartment() { CoUninitialize(); }
};

// Opens the device, negotiates the format and runs the packet loop, all on the loopback thread. An
// early return needs no cleanup of its own, since each resource taken so far has an owner on the
// stack.
Status run_wasapi_loopback_thread(PacketSender& queue, const std::atomic<bool>& stop, detail::FormatCell& format) {
  if (HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED); FAILED(hr)) return call_failed("CoInitializeEx", hr);
  // Declared before the ComPtr objects and so destroyed after them: interfaces must be released
  // before CoUninitialize.
  ComApartment apartment;

  ComPtr<IMMDeviceEnumerator> enumerator;
  if (HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::iid,
                                    enumerator.put_void());
      FAILED(hr))
    return call_failed("CoCreateInstance(MMDeviceEnumerator)", hr);

  ComPtr<IMMDevice> device;
  // Device and id come from the same lookup, so bound_id names exactly the device that is
  // activated below.
  KV_TRY_ASSIGN(const std::string bound_id, default_render_endpoint_id(enumerator.get(), &device));

  ComPtr<IAudioClient> client;
  if (HRESULT hr = device->Activate(IAudioClient::iid, CLSCTX_ALL, nullptr, client.put_void()); FAILED(hr))
    return call_failed("IMMDevice::Activate(IAudioClient)", hr);

  WAVEFORMATEX* raw_mix = nullptr;
  if (HRESULT hr = client->GetMixFormat(&raw_mix); FAILED(hr)) return call_failed("IAudioClient::GetMixFormat", hr);
  if (!raw_mix) return Error("GetMixFormat returned a null WAVEFORMATEX");
  std::unique_ptr<WAVEFORMATEX, CoTaskMemDeleter> mix(raw_mix);
  if (mix->wBitsPerSample != 32)
    return Error("mix format is " + std::to_string(mix->wBitsPerSample) +
                 "-bit, not f32 — audio disabled (canonical contract)");
  // Rate and channel count are copied out because the mix format is freed right after Initialize.
  // The native channel count serves the log only.
  const uint32_t rate = mix->nSamplesPerSec;
  const uint16_t native_channels = mix->nChannels;

  WAVEFORMATEXTENSIBLE want{};
  want.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  // Stereo whatever the device mixes: the conversion flag lets the engine turn a surround mix into
  // two channels, where a shared stream would otherwise refuse a format unlike its own.
  want.Format.nChannels = 2;
  want.Format.nSamplesPerSec = rate;
  // At 48 kHz this is 384000 bytes a second; it has to agree with the block size and the rate.
  want.Format.nAvgBytesPerSec = rate * kBytesPerFrame;
  want.Format.nBlockAlign = kBytesPerFrame;
  want.Format.wBitsPerSample = 32;
  // The bytes that WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX: 2 for the valid bits, 4 for the
  // channel mask and 16 for the subformat GUID.
  want.Format.cbSize = 22;
  want.Samples.wValidBitsPerSample = 32;
  want.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  want.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  const HRESULT init = client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, kBufferDuration, 0, &want.Format,
                                          nullptr);
  mix.reset();
  if (FAILED(init)) return call_failed("IAudioClient::Initialize", init);

  // Published only once Initialize has accepted the format, so a reader never sees one the engine
  // refused.
  format.set_once(AudioFormat{rate, 2});
  KV_INFO(kLoopbackLogTarget, "[KL-HOST-AUDIO] WASAPI loopback format normalized by shared audio engine",
          log::field("native_rate", rate), log::field("native_channels", native_channels),
          log::field("client_rate", rate), log::field("client_channels", 2));

  ComPtr<IAudioCaptureClient> capture;
  if (HRESULT hr = client->GetService(IAudioCaptureClient::iid, capture.put_void()); FAILED(hr))
    return call_failed("IAudioClient::GetService(IAudioCaptureClient)", hr);
  if (HRESULT hr = client->Start(); FAILED(hr)) return call_failed("IAudioClient::Start", hr);

  const auto start = process_clock().mono_now();
  // Stays absent in both failure cases below, which sends stamp_packet() to its elapsed-time
  // fallback for packets without a usable engine position.
  std::optional<int64_t> frequency;
  LARGE_INTEGER f{};
  if (!QueryPerformanceFrequency(&f)) {
    KV_WARN(kLoopbackLogTarget, "[KL-HOST-AUDIO] QueryPerformanceFrequency failed (" +
                                    Error::os(GetLastError()).one_line() +
                                    ") — falling back to elapsed()-based capture PTS stamping for this run");
  } else if (f.QuadPart <= 0) {
    // A rate of zero or less cannot turn ticks into time, so it is treated like a failed call.
    KV_WARN(kLoopbackLogTarget, "[KL-HOST-AUDIO] QueryPerformanceFrequency failed (it reported " +
                                    std::to_string(f.QuadPart) +
                                    " ticks per second) — falling back to elapsed()-based capture PTS stamping "
                                    "for this run");
  } else {
    frequency = f.QuadPart;
  }

  LoopbackContext context{enumerator.get(), capture.get(), bound_id, queue, stop, frequency, start};
  // Kept and not returned at once, so that the client is stopped after an error as well.
  Status result = read_loopback_packets(context);
  client->Stop();
  return result;
}

}  // namespace

AudioCapturer::AudioCapturer() : format(std::make_shared<detail::FormatCell>()) {}
AudioCapturer::AudioCapturer(AudioCapturer&&) noexcept = default;
AudioCapturer& AudioCapturer::operator=(AudioCapturer&& other) noexcept {
  if (this != &other) {
    // A running capture must be stopped before its fields are replaced: overwriting a joinable
    // std::thread terminates the process.
    if (thread && thread->joinable()) stop_audio_capture(*this);
    packets = std::move(other.packets);
    format = std::move(other.format);
    stop_requested = std::move(other.stop_requested);
    thread = std::move(other.thread);
    stop_reason = std::move(other.stop_reason);
    // audio_capture_format() reads the cell without a null check, so the handle moved from gets an
    // empty one.
    other.format = std::make_shared<detail::FormatCell>();
  }
  return *this;
}
AudioCapturer::~AudioCapturer() {
  // A joinable thread cannot simply be let go of: stop it as the owner would.
  if (thread && thread->joinable()) stop_audio_capture(*this);
}

AudioCapturer new_audio_capturer() { return AudioCapturer(); }

Status start_audio_capture(AudioCapturer& c) {
  // `packets` marks a started handle and stays set after the thread ended on an error. A restart
  // therefore needs stop_audio_capture() first; without it this call reports success and spawns
  // nothing.
  if (c.packets) return ok();
  auto [tx, rx] = async::Channel<AudioPacket>::bounded(kLoopbackQueuePackets);
  auto queue = std::make_shared<PacketSender>(std::move(tx));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  c.format = std::make_shared<detail::FormatCell>();
  auto reason = std::make_shared<detail::ReasonCell>();
  // The thread gets shared owners and no reference to the handle, so the handle can be moved while
  // the thread runs.
  auto spawned = try_spawn_named_thread(kLoopbackThreadName, [queue, stop, format = c.format, reason] {
    Status st = run_wasapi_loopback_thread(*queue, *stop, *format);
    // An end by stop flag or closed queue is a success and leaves no reason behind.
    if (!st.ok()) {
      const std::string r = st.error().one_line();
      KV_ERROR(kLogTarget, "WASAPI loopback loop ended: " + r);
      reason->store_first(r);
    }
  });
  if (!spawned.ok()) return std::move(spawned).error().context(std::string("spawn thread ") + kLoopbackThreadName);
  // Filled only after the spawn succeeded, so a failed start leaves `packets` empty and can simply
  // be tried again.
  c.packets = std::make_unique<detail::PacketReceiver>(std::move(rx));
  c.stop_requested = std::move(stop);
  c.thread = std::move(spawned).value();
  c.stop_reason = std::move(reason);
  return ok();
}

std::optional<AudioFormat> audio_capture_format(const AudioCapturer& c) { return c.format->get(); }

// Absent can mean idle, nothing queued yet or a thread that has ended; audio_stop_reason() tells
// an error apart from the others.
std::optional<AudioPacket> try_recv_audio_packet(AudioCapturer& c) {
  if (!c.packets) return std::nullopt;
  auto r = c.packets->rx().try_recv();
  if (!r.has_item()) return std::nullopt;
  return r.take();
}

std::optional<std::string> audio_stop_reason(const AudioCapturer& c) {
  if (!c.stop_reason) return std::nullopt;
  auto r = c.stop_reason->get();
  if (!r) return std::nullopt;
  return "WASAPI loopback capture stopped: " + *r;
}

// Works on an idle handle and when called twice, because each field is checked or simply reset.
void stop_audio_capture(AudioCapturer& c) {
  // The flag goes first: the join below waits for a thread that may see no other reason to end.
  if (auto stop = std::move(c.stop_requested)) stop->store(true);
  if (c.thread) {
    // Moving from a handle leaves its optional engaged around an empty std::thread, which must not
    // be joined.
    if (c.thread->joinable()) c.thread->join();
    c.thread.reset();
  }
  // After the join, so the thread no longer uses the queue when its receiving end goes.
  c.packets.reset();
  c.format = std::make_shared<detail::FormatCell>();
  c.stop_reason.reset();
}

// The count lives in the receiver, so each new capture starts again at 0.
uint64_t audio_dropped_packets(const AudioCapturer& c) { return c.packets ? c.packets->rx().dropped_oldest() : 0; }

}  // namespace kv::host_windows::audio
