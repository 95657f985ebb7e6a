// Start-up: keep-awake, the video channel with the media thread, audio with its thread,
// and the loop's timers.
#include "host-runtime/start_up/runtime_state.hpp"
#include "platform/base/log.hpp"
#include "platform/base/thread.hpp"

namespace kv::runtime::start_up {

void start_keep_awake(StartContext& c) { c.st.keep_awake.emplace(keep_awake::spawn_keep_awake_thread()); }

void start_media_thread(StartContext& c) {
  HostRuntimeState& st = c.st;
  // Holds at most 4 packets. The sender goes to the media thread and the loop keeps the receiver;
  // when the loop finds this channel closed it counts that as the loss of an essential source and
  // leaves.
  auto [video_tx, video_rx] = async::Channel<proto::EncodedVideoPacket>::bounded(4);
  st.video = std::move(video_rx);
  st.media = new_media_ctl();
  if (st.service_host) {
    KV_INFO(kRuntimeLoopTarget,
            "external video source installed - this host prefers another process's encoded frames, and falls back "
            "to its OWN capture whenever that source reports it cannot see the screen");
  }
  {
    // The exchange leaves hooks.video_feed empty, because the feed now belongs to the media
    // thread. The thread also gets st.media, so that must be set first.
    MediaThreadArgs args{std::move(video_tx), st.media, std::exchange(st.hooks.video_feed, std::nullopt),
                         st.hooks.capture_thread_attach};
    auto t = try_spawn_named_thread("kelvara-media", [args = std::move(args), body = c.options.media_body]() mutable {
      run_media_thread_main(std::move(args), body);
    });
    if (!t.ok()) panic("spawn the kelvara-media thread");
    // Nothing can join the thread after this; the loop's ties to it are the channel and st.media.
    t->detach();
  }
}

void start_audio_thread(StartContext& c) {
  HostRuntimeState& st = c.st;
  // Set before the disable check, so the pointer is valid on a video-only host too.
  st.audio_enabled = std::make_shared<std::atomic<bool>>(true);
  // When capture is disabled st.audio stays empty, and the select loop masks the audio source
  // instead of waiting on it.
  if (audio_disabled()) {
    KV_INFO(kRuntimeLoopTarget, "[KL-HOST-AUDIO] capture disabled via KELVARA_HOST_DISABLE_AUDIO — video-only");
  } else {
    auto [audio_tx, audio_rx] = async::Channel<proto::EncodedAudioPacket>::bounded(64);
    // Relies on start_media_thread having run, since st.media is made there.
    AudioThreadArgs args{std::move(audio_tx), st.audio_enabled, st.media};
    auto t = try_spawn_named_thread("kelvara-audio", [args = std::move(args), body = c.options.audio_body]() mutable {
      run_audio_thread_main(std::move(args), body);
    });
    if (!t.ok()) panic("spawn the kelvara-audio thread");
    t->detach();
    st.audio.emplace(std::move(audio_rx));
  }
}

void create_timers(StartContext& c) { c.st.timers = std::make_unique<RuntimeTimers>(c.clock); }

}  // namespace kv::runtime::start_up
