// What the helper process hands to the host runtime when it starts it, and the shape of
// the runtime as the helper runs it. The runtime owns the record from then on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "host-core/session/frame_source.hpp"
#include "host-core/session/input_injector.hpp"
#include "host-runtime/channel_ends.hpp"
#include "host-runtime/worker_pipes.hpp"
#include "platform/base/error.hpp"

namespace kv::runtime {

using InputInjectorBox = std::unique_ptr<session::InputInjector>;
// Wraps the runtime's input injector in the secure-desktop guard; called at most once.
using InputGuardFactory = std::function<InputInjectorBox(InputInjectorBox)>;

// One complete wire frame (8-byte header and payload).
using FrameBytes = std::vector<uint8_t>;

// The members in the helper's order. A one-shot callable is called at most once; a shared
// callable may be kept by several holders and called any number of times from any thread.
// An empty callable, receiver or feed means the helper supplies none.
struct HelperHooks {
  // The state directory the runtime must use (the machine-wide store the helper pinned).
  std::filesystem::path state_dir;
  // One-shot: the runtime passes its SendInput injector and keeps what comes back.
  InputGuardFactory input_guard_factory;
  // One-shot: the runtime passes its own file provider and keeps what comes back.
  FileServiceFactory file_service_factory;
  // Shared: attaches the calling thread to the input desktop; the capture thread runs it
  // before it builds or rebuilds its capture stack.
  std::function<void()> capture_thread_attach;
  // Shared: offers one inbound frame (header included) and where it came from to the
  // helper's hold of pairing confirms for the operator; true when the helper took the
  // frame. Only relay-forwarded confirms are ever taken.
  std::function<bool(session::FrameSource, std::span<const uint8_t>)> pairing_confirm;
  // Shared: the current input desktop kind (0 ordinary, 1 locked, 2 sign-in, 3 consent).
  std::function<uint8_t()> desktop_kind;
  // Frames the helper's own tasks want sent to the live viewer (capacity 8).
  std::shared_ptr<async::Receiver<FrameBytes>> control_frames;
  // The capture worker's video for the media thread.
  std::optional<WorkerVideoFeed> video_feed;
  // Shared: fires the secure attention sequence.
  std::function<void()> sas_request;
  // Held pairing confirms the operator approved, to be re-entered (capacity 1).
  std::shared_ptr<async::Receiver<FrameBytes>> approved_frames;
};

// The host runtime as the helper runs it: it takes the hooks, runs on the helper's single
// async thread and completes, with success or an error chain, when the runtime ends.
using HostRuntimeEntry = std::function<boost::asio::awaitable<Status>(HelperHooks)>;

}  // namespace kv::runtime
