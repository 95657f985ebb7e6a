#include "host-service/frame_pipe/video_source.hpp"

#include "host-windows/qpc.hpp"
#include "platform/base/log.hpp"

namespace kv::service {

bool set_video_source(runtime::VideoSource& source) {
  const bool desktop_ok = source.desktop_ok.load();
  const bool worker_connected = source.worker_connected.load();
  const bool want = desktop_ok && worker_connected;
  // Noted before the flag turns true, so a reader that sees it true sees the instant too.
  if (want && !source.active->load()) source.active_since_us.store(host_windows::qpc::qpc_now_micros().value_or(0));
  // The swap tells exactly one caller that the value changed.
  if (source.active->exchange(want) == want) return false;
  KV_INFO(kVideoSourceTarget, "video source switched",
          log::field("source", want ? "capture worker (user session)" : "this process (SYSTEM)"),
          log::field("desktop_ok", desktop_ok), log::field("worker_connected", worker_connected));
  return true;
}

bool switch_video_source(runtime::VideoSource& source, runtime::MediaCtl* media) {
  if (!set_video_source(source)) return false;
  if (media) {
    media->resync_keyframe().store(true);
    media->force_keyframe().store(true);
  }
  return true;
}

}  // namespace kv::service
