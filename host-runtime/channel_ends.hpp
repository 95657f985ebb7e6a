// The ends of the core/async channels that cross the runtime's boundary (the helper's
// frames to the runtime, the worker's frames to the media thread, the video channel the
// session actions drain). Declared only, so that the contracts do not depend on how the
// channel is built; code that sends or receives includes the channel itself.
#pragma once

namespace kv::async {
template <class T>
class Sender;
template <class T>
class Receiver;
}  // namespace kv::async
