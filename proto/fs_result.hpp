// A value or a typed error: what the file-system message codecs and the blob transfer
// engine return when the caller must learn which of several documented faults happened.
#pragma once

#include "platform/error.hpp"

namespace kv::proto {

template <class T, class E>
using Checked = kv::Result<T, E>;

}  // namespace kv::proto
