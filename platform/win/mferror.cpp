/*
 * Turns a Media Foundation, DXGI device manager or audio client status code into English text. A
 * fixed table is searched first; a code it lacks is checked for the form that wraps a Win32 error
 * number and, if it fits, handed to the kernel32 message lookup. Whatever remains gives an empty
 * string. The function keeps no state, so it can be called in any order.
 */
#include "platform/win/mferror.hpp"

#include "platform/win/kernel32.hpp"

namespace kv::win {

// Takes the code as unsigned 32 bits, which is how the labels are written; a signed HRESULT such
// as a negative failure value converts to the same bit pattern.
std::string media_system_message(uint32_t code) {
  // Matching is on the whole code, severity bit included. Labels need not be in numeric order, but
  // a repeated one does not compile, so look for a code here before adding it.
  switch (code) {
    case 0xC00D36B0u: return "Platform not initialized. Please call MFStartup().";
    case 0xC00D36B1u: return "The buffer was too small to carry out the requested action.";
    case 0xC00D36B2u: return "The request is invalid in the current state.";
    case 0xC00D36B3u: return "The stream number provided was invalid.";
    case 0xC00D36B4u: return "The data specified for the media type is invalid, inconsistent, or not supported by this object.";
    case 0xC00D36B5u: return "The callee is currently not accepting further input.";
    case 0xC00D36B6u: return "This object needs to be initialized before the requested operation can be carried out.";
    case 0xC00D36BAu: return "The object does not support the specified service.";
    case 0x80041000u: return "The video device has not been initialized.";
    case 0x80041001u: return "The device has been reset; close the device handle and open a new one.";
    case 0xC00D36B9u: return "An object ran out of media types to suggest therefore the requested chain of streaming objects cannot be completed.";
    // Same text as 0xC00D36B4, so the message alone does not tell these two codes apart; log the
    // number as well.
    case 0xC00D36BDu: return "The data specified for the media type is invalid, inconsistent, or not supported by this object.";
    case 0xC00D36BFu: return "The index is invalid.";
    case 0xC00D36C8u: return "The sample does not have a time stamp.";
    case 0xC00D36C9u: return "The sample does not have a duration.";
    case 0xC00D36E3u: return "This version of Media Foundation is not supported by the operating system.";
    case 0xC00D36E6u: return "The requested attribute was not found.";
    case 0xC00D3E80u: return "There are no events available in the queue.";
    case 0xC00D3E85u: return "The object was shut down.";
    case 0xC00D6D60u: return "A valid type has not been set for this stream or a stream that it depends on.";
    case 0xC00D6D61u: return "A stream change has occurred. Output cannot be produced until the streams have been renegotiated.";
    case 0xC00D6D72u: return "The transform cannot produce output until it gets more input samples.";
    case 0xC00D6D76u: return "The transform does not support the Direct3D type that was provided.";
    case 0xC00D6D77u: return "The transform is locked for asynchronous operation.";
    case 0x88890001u: return "The audio client has not been successfully initialized.";
    case 0x88890002u: return "The audio client has already been initialized.";
    case 0x88890003u: return "The requested operation is not supported by the audio endpoint device.";
    case 0x88890004u:
      return "The audio endpoint device has been unplugged, or the audio hardware or associated hardware resources "
             "have been reconfigured, disabled, removed, or otherwise made unavailable for use.";
    case 0x88890005u: return "The audio stream was not stopped at the time of the call.";
    case 0x88890006u: return "The buffer size requested is too large.";
    case 0x88890007u: return "A previous GetBuffer call is still in effect.";
    case 0x88890008u: return "The requested audio format is not supported by the audio engine.";
    case 0x88890009u: return "The number of frames released exceeds the size of the buffer obtained.";
    case 0x8889000Bu: return "A buffer operation is pending.";
    // The top bit is clear, which makes this a success code: SUCCEEDED holds for it, and it
    // differs from 0x88890001 above only in that bit.
    case 0x08890001u: return "There is no capture data available to be read.";
    // Leaves the switch for the wrapped form below. For example, 0x80070005 masked with 0xFFFF0000
    // is 0x80070000, so the lookup is made with 5.
    default: break;
  }
  // An HRESULT that wraps a Win32 error number carries that error's message.
  if ((code & 0xFFFF0000u) == 0x80070000u) return system_message(code & 0xFFFFu);
  // An empty result means the code is unknown here, so a caller that shows text needs its own
  // fallback, such as the number.
  return {};
}

}  // namespace kv::win
