/*
 * Turns a 32-bit Win32 error number or HRESULT into fixed English text from two switch tables,
 * without asking the operating system. system_message is the wider entry: a code it has no case
 * for goes to media_system_message, which tries its own table and then, for an HRESULT of the form
 * 0x8007xxxx, sends the low 16 bits back to system_message. A code that neither table knows comes
 * out as an empty string. No state is kept, so calls may come in any order and from any thread.
 */
#include "platform/base/os_message.hpp"

#include "platform/win/types.hpp"

namespace kv::win {

// Matches the whole 32-bit value, so plain error numbers and HRESULTs can share one switch. Case
// order has no effect, but a value may appear once: adding a named constant whose number already
// stands here as a literal does not compile. A value present in both functions does compile, and
// this table then wins for callers who enter here.
std::string system_message(uint32_t code) {
  switch (code) {
    // Zero has a text of its own, so an empty result means an unknown code and not success.
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_WRITE_PROTECT: return "The media is write protected.";
    case ERROR_NOT_READY: return "The device is not ready.";
    case ERROR_WRITE_FAULT: return "The system cannot write to the specified device.";
    case ERROR_READ_FAULT: return "The system cannot read from the specified device.";
    case ERROR_SHARING_VIOLATION: return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION: return "The process cannot access the file because another process has locked a portion of the file.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_BROKEN_PIPE: return "The pipe has been ended.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_DIR_NOT_EMPTY: return "The directory is not empty.";
    case ERROR_BAD_PATHNAME: return "The specified path is invalid.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_ENVVAR_NOT_FOUND: return "The system could not find the environment option that was entered.";
    case ERROR_NO_DATA: return "The pipe is being closed.";
    case ERROR_PIPE_NOT_CONNECTED: return "No process is on the other end of the pipe.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_DIRECTORY: return "The directory name is invalid.";
    case 111: return "The file name is too long.";  // ERROR_BUFFER_OVERFLOW
    case 206: return "The filename or extension is too long.";
    case 231: return "All pipe instances are busy.";
    // Socket errors share the number space of the other Win32 errors, so their wrapped forms
    // resolve here too: 0x8007274D has the low half 0x274D, which is 10061, the refused
    // connection.
    case 10013: return "An attempt was made to access a socket in a way forbidden by its access permissions.";
    case 10048: return "Only one usage of each socket address (protocol/network address/port) is normally permitted.";
    case 10051: return "A socket operation was attempted to an unreachable network.";
    case 10061: return "No connection could be made because the target machine actively refused it.";
    case 11001: return "No such host is known.";
    case ERROR_PIPE_CONNECTED: return "There is a process on other end of the pipe.";
    // Like ERROR_MORE_DATA and ERROR_PIPE_CONNECTED, this number can describe a call that is going
    // well; having a text here does not make a code a failure.
    case ERROR_IO_PENDING: return "Overlapped I/O operation is in progress.";
    case ERROR_NOACCESS: return "Invalid access to memory location.";
    case ERROR_NO_TOKEN: return "An attempt was made to reference a token that does not exist.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: return "The service process could not connect to the service controller.";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    case ERROR_DEVICE_NOT_CONNECTED: return "The device is not connected.";
    case ERROR_NOT_FOUND: return "Element not found.";
    case ERROR_CANCELLED: return "The operation was canceled by the user.";
    case ERROR_PRIVILEGE_NOT_HELD: return "A required privilege is not held by the client.";
    case ERROR_NOT_ALL_ASSIGNED: return "Not all privileges or groups referenced are assigned to the caller.";
    case ERROR_NO_SUCH_PRIVILEGE: return "A specified privilege does not exist.";
    case ERROR_BAD_TOKEN_TYPE: return "The type of the token is inappropriate for its attempted use.";
    case ERROR_SERVICE_REQUEST_TIMEOUT: return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
    case 1052: return "The requested control is not valid for this service.";
    case 1058: return "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.";
    case 1067: return "The process terminated unexpectedly.";
    case 124: return "The system call level is not correct.";
    case 487: return "Attempt to access invalid address.";
    case ERROR_SERVICE_NOT_IN_EXE: return "The executable program that this service is configured to run in does not implement the service.";
    case ERROR_NO_MORE_FILES: return "There are no more files.";
    case ERROR_BAD_LENGTH: return "The program issued a command but the command length is incorrect.";
    // The %1 is returned as these two characters, since no insert is filled in; a caller who wants
    // the program's name must add it.
    case ERROR_BAD_EXE_FORMAT: return "%1 is not a valid Win32 application.";
    case ERROR_CALL_NOT_IMPLEMENTED: return "This function is not supported on this system.";
    case ERROR_TIMEOUT: return "This operation returned because the timeout period expired.";
    case 0x80004005u: return "Unspecified error";
    // Unwrapping would give the same text, since the low half 0x57 is 87, ERROR_INVALID_PARAMETER;
    // the direct case just saves the round trip.
    case 0x80070057u: return "The parameter is incorrect.";
    // This case is needed although the code has the 0x8007 form: its low half is 14, which has no
    // case here, so unwrapping would end in an empty string. The wording also differs from that of
    // ERROR_NOT_ENOUGH_MEMORY, which is number 8.
    case 0x8007000Eu: return "Not enough memory resources are available to complete this operation.";
    case 0x80004001u: return "Not implemented";
    case 0x80070005u: return "Access is denied.";
    case 0x8000FFFFu: return "Catastrophic failure";
    case 0x80004002u: return "No such interface supported";
    case 0x80004003u: return "Invalid pointer";
    // Differs from the out-of-memory code 0x8007000E in the upper half alone. With 0x8000 there it
    // is not a wrapped Win32 error, so it needs a full case.
    case 0x8000000Eu: return "A method was called at an unexpected time.";
    case 0x80000013u: return "The object has been closed.";
    // DXGI
    case 0x887A0001u: return "The application made a call that is invalid. Either the parameters of the call or the state of some object was incorrect.";
    case 0x887A0002u: return "The object was not found.";
    case 0x887A0004u: return "The requested functionality is not supported by the device or the driver.";
    case 0x887A0005u: return "The GPU device instance has been suspended.";
    case 0x887A0022u: return "The requested resource is not currently available, but it might become available later.";
    case 0x887A0026u: return "The desktop duplication interface is invalid.";
    case 0x887A0027u: return "The time-out interval elapsed before the next desktop frame was available.";
    // The second table is consulted last, and it may call back into this function with a smaller
    // number.
    default: return media_system_message(code);
  }
}

// Looks in its own table first and unwraps second. Called directly, it does not see the HRESULTs
// listed in system_message: 0x80004005 gives an empty string here but a text there. A plain number
// such as 5 is empty here as well, because its upper half is zero and not 0x8007.
std::string media_system_message(uint32_t code) {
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
    // Shares its text with 0xC00D36B4, so the message alone does not tell the two codes apart;
    // keep the number where that matters.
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
      // The two literals join into one string; the space that ends the first keeps "resources" and
      // "have" apart.
      return "The audio endpoint device has been unplugged, or the audio hardware or associated hardware resources "
             "have been reconfigured, disabled, removed, or otherwise made unavailable for use.";
    case 0x88890005u: return "The audio stream was not stopped at the time of the call.";
    case 0x88890006u: return "The buffer size requested is too large.";
    case 0x88890007u: return "A previous GetBuffer call is still in effect.";
    case 0x88890008u: return "The requested audio format is not supported by the audio engine.";
    case 0x88890009u: return "The number of frames released exceeds the size of the buffer obtained.";
    case 0x8889000Bu: return "A buffer operation is pending.";
    // The top bit is clear, which makes this a success HRESULT: a caller who tests for failure
    // alone will not come here with it. It differs from 0x88890001 in that bit only, so the
    // leading digit matters.
    case 0x08890001u: return "There is no capture data available to be read.";
    // Leaves the switch instead of returning, so that an unlisted code still reaches the
    // unwrapping below.
    default: break;
  }
  // An HRESULT that wraps a Win32 error number carries that error's message.
  if ((code & 0xFFFF0000u) == 0x80070000u) return system_message(code & 0xFFFFu);
  return {};
}

}  // namespace kv::win
