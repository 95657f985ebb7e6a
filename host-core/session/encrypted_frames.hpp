// Encrypted session frames of the live session: opening and decoding what the viewer
// sends (viewer input goes to the injector while the frame is decoded), and sealing what
// the host sends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host-core/session/session_driver.hpp"
#include "proto/blob_messages.hpp"
#include "proto/fs_messages.hpp"
#include "proto/notices.hpp"

namespace kv::session {

// The decoded content of one encrypted inbound frame.
namespace inbound {
struct InputInjected {};  // '0' or '1': already given to the injector
struct KeyframeRequest {};  // 'W'
struct Congestion {};       // 'R' with an empty plaintext
struct AudioMute {          // '#'
  bool muted = false;
};
struct ViewerReport {  // 'r'; none when the report does not decode
  std::optional<proto::ViewerReportRecord> report;
};
struct ClipboardText {  // '@'
  std::string text;
  bool sensitive = false;
};
struct ControlState {  // '3'
  bool view_only = false;
};
struct ClockPing {  // 'u': the plaintext as received
  Bytes ping;
};
struct Blob {  // 'B' to 'G'
  proto::BlobMessage message;
};
struct FileSystem {  // 'H' to 'O', ']' and '^'
  uint8_t opcode = 0;
  proto::FsMessage message;
};
struct SasRequest {};  // '4'
struct SelectDisplay {  // 'S'
  uint64_t selection = 0;
};
struct AddVirtualMonitor {  // 'Y'
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refresh = 0;
};
struct RemoveVirtualDisplay {  // 'f'
  uint32_t display_id = 0;
};
struct Ignored {  // any other opcode, or one of the above that does not decode
  uint8_t opcode = 0;
};
}  // namespace inbound

using SessionInbound =
    std::variant<inbound::InputInjected, inbound::KeyframeRequest, inbound::Congestion, inbound::AudioMute,
                 inbound::ViewerReport, inbound::ClipboardText, inbound::ControlState, inbound::ClockPing,
                 inbound::Blob, inbound::FileSystem, inbound::SasRequest, inbound::SelectDisplay,
                 inbound::AddVirtualMonitor, inbound::RemoveVirtualDisplay, inbound::Ignored>;

// The injector of a view-only session: it counts the events it is given instead of
// injecting them.
class CountingInjector final : public InputInjector {
 public:
  explicit CountingInjector(ViewOnlyDrops& drops) : drops_(drops) {}
  InjectStatus key_event(const proto::KeyEvent& event) override;
  InjectStatus mouse_event(const proto::MouseEvent& event) override;
  InjectStatus release_held_keys() override { return {}; }

 private:
  ViewOnlyDrops& drops_;
};

// File refusal codes, checked in this order.
inline constexpr uint8_t kRefuseViewOnly = 9;
inline constexpr uint8_t kRefuseGate1 = 8;
inline constexpr uint8_t kRefuseGate2 = 7;
inline constexpr uint8_t kRefuseGate3 = 10;

// Checks the header again, opens the sealed payload, decodes it by opcode and gives key
// and pointer events to the injector. A decode or injection failure of those two is the
// error of the whole call; any other undecodable message is the ignored result.
Result<SessionInbound> decrypt_session_frame(crypto::NoiseSession& noise, ByteView frame, InputInjector& injector);

// The encrypted branch of the inbound entry: the live session is established and the
// frame came from its route.
SessionActions handle_encrypted_frame(SessionDriver& d, ByteView frame, InputInjector& injector, Instant now);

// ---------------------------------------------------------------------------------------
// Outbound sealers: none unless a session is established (and, where stated, the viewer
// announced the capability); the plaintext is sealed as one V2Frame with flags 0x0C.

std::optional<RoutedFrame> build_fs_send(SessionDriver& d, uint8_t opcode, ByteView plaintext);
std::optional<RoutedFrame> build_blob_send(SessionDriver& d, uint8_t opcode, ByteView plaintext);
std::optional<RoutedFrame> seal_clock_pong(SessionDriver& d, ByteView pong);
// Needs the clipboard-text capability.
std::optional<RoutedFrame> seal_clipboard_text(SessionDriver& d, std::string_view text, bool sensitive);
// Needs the direct-paths capability; remembers the paths sent.
std::optional<RoutedFrame> seal_direct_paths(SessionDriver& d, const DirectPaths& paths);
// Needs the display-notice capability. No text is sent as nil.
std::optional<RoutedFrame> seal_virtual_display_notice(SessionDriver& d, std::optional<std::string_view> text);

// Plaintext routers (flags 0).
// Always stores the frame as the DISPLAY_INFO; routes it when a session is established.
std::optional<RoutedFrame> route_display_info_to_session(SessionDriver& d, Bytes frame);
std::optional<RoutedFrame> route_host_capabilities_to_session(SessionDriver& d);
// Needs the local-cursor capability: opcode 86 [x, y].
std::optional<RoutedFrame> route_cursor_position(SessionDriver& d, double x, double y);

}  // namespace kv::session
