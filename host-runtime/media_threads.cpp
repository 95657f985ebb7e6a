/*
 * Provides the mains of the media and audio threads, the default loop bodies they run, and helpers
 * for waiting, update pushes, the relay URL, paired-client rows and extents. A thread main raises
 * its priority and then moves its whole argument set, channel sender included, into the body. The
 * waiting helpers poll a condition instead of being woken, so a stop is noticed at the next poll
 * and not at once.
 */
#include "host-runtime/media_threads.hpp"

#include <charconv>
#include <cstdlib>
#include <thread>

#include "core/net/builtin_endpoints.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/settings.hpp"
#include "host-runtime/audio_loop.hpp"
#include "host-runtime/media_loop.hpp"
#include "host-runtime/pairing_actions.hpp"
#include "host-windows/qpc.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/processthreads.hpp"

namespace kv::runtime {

namespace {

// How often a thread without a body looks whether the run loop still holds its channel.
constexpr std::chrono::milliseconds kIdleCheck{50};

// The caller keeps owning the sender during this wait; returning earlier would destroy it and
// close the channel from the sending side.
template <class T>
void idle_until_closed(const async::Sender<T>& tx) {
  while (!tx.is_closed()) std::this_thread::sleep_for(kIdleCheck);
}

}  // namespace

bool raise_media_thread_priority(std::string_view role) {
  // SetThreadPriority answers 0 on failure. The thread mains ignore the result, so a thread that
  // was refused goes on at its old priority.
  const bool raised = win::SetThreadPriority(win::GetCurrentThread(), win::THREAD_PRIORITY_ABOVE_NORMAL) != 0;
  KV_INFO(kHostRuntimeTarget, "[KL-HOST-PRIO] capture/encode thread priority", log::field("role", role),
          log::field("raised", raised));
  return raised;
}

void run_media_thread_main(MediaThreadArgs args, const MediaThreadBody& body) {
  raise_media_thread_priority("media");
  if (body) {
    body(std::move(args));
    return;
  }
  idle_until_closed(args.video);
}

void run_audio_thread_main(AudioThreadArgs args, const AudioThreadBody& body) {
  raise_media_thread_priority("audio");
  if (body) {
    body(std::move(args));
    return;
  }
  idle_until_closed(args.audio);
}

MediaThreadBody default_media_body(std::shared_ptr<capture::CaptureOutputs> outputs) {
  // The lambda shares ownership of the outputs, so they live at least as long as the body. Each
  // call copies the pointer into fresh options, which leaves the body callable again.
  return [outputs = std::move(outputs)](MediaThreadArgs args) {
    MediaLoopOptions options;
    options.outputs = outputs;
    media_loop(std::move(args), std::move(options));
  };
}

AudioThreadBody default_audio_body() {
  return [](AudioThreadArgs args) {
    run_audio_thread(std::move(args.audio), std::move(args.audio_enabled), std::move(args.media));
  };
}

bool sleep_unless_audio_stopped(const std::function<bool()>& stopped, uint32_t seconds, Clock& clock) {
  // The deadline is fixed once on the monotonic clock, so sleeps that overrun do not add up and a
  // wall-clock change has no effect.
  const auto end = clock.mono_now() + std::chrono::seconds(seconds);
  for (;;) {
    // The stop is checked before the time, so a stop wins even when the wait is already over or
    // `seconds` is 0.
    if (stopped()) return false;
    const auto now = clock.mono_now();
    if (now >= end) return true;
    // The last sleep is cut to the time left: with 120 ms remaining the sleeps are 50, 50 and 20
    // ms.
    clock.sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(50), end - now));
  }
}

int audio_continue_or_stop(const MediaCtl& media, const std::function<bool()>& stopped, Clock& clock) {
  // Stop is tested before the running flag here and in the loop, so 2 is the answer when both
  // hold. The separate results 0 and 1 let the caller tell media that was already running from
  // media that it had to wait for.
  if (stopped()) return 2;
  if (media.running.load()) return 0;
  KV_DEBUG(kHostRuntimeTarget,
           "[KL-HOST-AUDIO] no session — capture idle (nothing is captured until one establishes)");
  for (;;) {
    if (stopped()) return 2;
    if (media.running.load()) return 1;
    clock.sleep_for(std::chrono::milliseconds(100));
  }
}

bool audio_disabled() { return std::getenv("KELVARA_HOST_DISABLE_AUDIO") != nullptr; }

std::optional<std::vector<uint64_t>> parse_dotted_version(std::string_view text) {
  // Build metadata is cut off first, so "1.4.2+b7" gives 1, 4, 2.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  text = trim_white_space(text);
  if (text.empty()) return std::nullopt;
  std::vector<uint64_t> parts;
  for (;;) {
    const auto dot = text.find('.');
    // Without a further dot, substr takes the whole rest, which makes this the last part.
    const auto part = text.substr(0, dot);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // One bad part fails the whole version: an empty one as in "1..2" or "1.", a suffix as in
    // "2-rc1", or a number beyond 64 bits.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(v);
    if (dot == std::string_view::npos) break;
    text = text.substr(dot + 1);
  }
  return parts;
}

PushVerdict check_push_min_version(std::string_view min_version_for_push, uint32_t push_value,
                                   std::string_view host_version, bool updater_registered) {
  // An empty minimum sets no condition. Otherwise the check comes before the choice between
  // accepting and handing off, so a host that is too old refuses in both cases.
  if (!min_version_for_push.empty()) {
    auto host = parse_dotted_version(host_version);
    auto min = parse_dotted_version(min_version_for_push);
    if (!host || !min) return PushRefuse{"min_version_for_push could not be compared with this host's version"};
    const size_t n = std::max(host->size(), min->size());
    for (size_t i = 0; i < n; ++i) {
      // Missing parts count as 0, so 1.4 equals 1.4.0. Parts compare as numbers, so 1.10 is newer
      // than 1.9.
      const uint64_t h = i < host->size() ? (*host)[i] : 0;
      const uint64_t m = i < min->size() ? (*min)[i] : 0;
      if (h < m) return PushRefuse{"this host is older than the push's min_version_for_push"};
      // The first differing part decides. Without this break, host 2.0 against minimum 1.9 would
      // go on to compare 0 with 9 and be refused.
      if (h > m) break;
    }
  }
  if (updater_registered) return PushAccept{push_value};
  return PushHandOff{};
}

std::string relay_url_or_default(const std::optional<std::string>& override_url) {
  if (override_url) {
    const auto t = trim_white_space(*override_url);
    if (!t.empty()) return std::string(t);
  }
  return std::string(net::kBuiltinRelayUrl);
}

std::string resolve_relay_url() { return relay_url_or_default(storage::load_relay_url_override()); }

std::vector<PairedClientRow> build_roster_status_rows() {
  // Duplicates are dropped before the rows are made, so the status lists the reduced roster.
  return paired_client_status_rows(storage::dedupe_active_paired_clients(storage::load_paired_clients()));
}

std::optional<std::pair<uint32_t, uint32_t>> lookup_extent_by_ids(uint32_t id_a, uint32_t id_b,
                                                                  const std::vector<ExtentRecord>& records) {
  for (const auto& r : records) {
    if (r.id_a == id_a && r.id_b == id_b) return std::pair{r.width, r.height};
  }
  // No match is reported as none, which keeps it apart from a record whose extent is 0 by 0.
  return std::nullopt;
}

uint64_t capture_clock_micros_or_zero() { return host_windows::qpc::qpc_now_micros().value_or(0); }

}  // namespace kv::runtime
