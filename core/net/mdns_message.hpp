// The DNS message format as multicast DNS uses it (RFC 1035 with the mDNS bits of RFC 6762):
// names with compression, questions with the unicast-response bit, records with the
// cache-flush bit, and the record data of A, PTR, SRV and TXT. Everything else is kept as
// raw bytes. Pure code, no sockets.
//
// The parser reads outside input and is bounded: messages of at most kMaxPacketBytes,
// names of at most 255 bytes in wire form, compression pointers that must point strictly
// backwards (so no loop can form), at most 127 pointer jumps in one name and, over the
// whole message, 127 jumps beyond two per name read (so a pointer chain costs no more
// than plain names), and nothing allocated from a declared count or length before the
// bytes are there.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::net::mdns {

inline constexpr size_t kMaxPacketBytes = 9000;
inline constexpr size_t kMaxNameBytes = 255;  // wire form: length bytes, labels, the root
inline constexpr size_t kMaxLabelBytes = 63;
inline constexpr size_t kHeaderBytes = 12;
inline constexpr size_t kMaxNamePointerJumps = 127;
// The work of a parse: labels read plus compression pointers followed.
struct ParseWork {
  uint64_t name_steps = 0;
};

namespace rrtype {
inline constexpr uint16_t A = 1;
inline constexpr uint16_t PTR = 12;
inline constexpr uint16_t TXT = 16;
inline constexpr uint16_t AAAA = 28;
inline constexpr uint16_t SRV = 33;
inline constexpr uint16_t ANY = 255;
}  // namespace rrtype

inline constexpr uint16_t kClassIn = 1;
inline constexpr uint16_t kClassAny = 255;
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;
inline constexpr uint16_t kFlagTruncated = 0x0200;

// A domain name as its labels, without the empty root label. Labels are raw bytes (UTF-8
// by convention) and may contain dots.
struct DnsName {
  std::vector<std::string> labels;

  // "label.label.local." (the trailing dot optional; "\." and "\\" escape a dot or a
  // backslash inside a label). Fails on an empty or over-long label or name.
  static Result<DnsName> parse(std::string_view text);
  // The labels joined by dots with a trailing dot; dots and backslashes inside a label
  // are escaped.
  std::string text() const;
  // Bytes in uncompressed wire form, the root included.
  size_t wire_size() const;
  // Whether the labels fit the limits above (non-empty labels of at most 63 bytes, at most
  // 255 bytes in all).
  bool valid() const;
};

// Compares ASCII letters without regard to case and every other byte exactly.
bool same_name(const DnsName& a, const DnsName& b);

struct DnsQuestion {
  DnsName name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;       // without the top bit
  bool unicast_response = false;   // the top bit of the class (QU)
};

struct SrvData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  DnsName target;
};

struct ARecordData {
  std::array<uint8_t, 4> address{};
};
struct PtrData {
  DnsName target;
};
struct TxtData {
  std::vector<std::string> strings;  // each at most 255 bytes
};
struct RawData {
  std::vector<uint8_t> bytes;
};

using RecordData = std::variant<ARecordData, PtrData, SrvData, TxtData, RawData>;

struct DnsRecord {
  DnsName name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;  // without the top bit
  bool cache_flush = false;   // the top bit of the class
  uint32_t ttl = 0;
  RecordData data;            // the alternative that belongs to `type`; RawData otherwise
};

// Same name, type, class and data (names inside the data compared as same_name does).
bool same_record_data(const DnsRecord& a, const DnsRecord& b);

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
  uint8_t opcode() const { return static_cast<uint8_t>((flags >> 11) & 0x0F); }
};

// Reads one message. Refuses (with a reason) anything longer than kMaxPacketBytes, a
// message that ends inside a declared section, a label type other than a plain label, a
// compression pointer that does not point strictly backwards, a name over 255 bytes, and
// A/SRV/PTR/TXT data that does not fill its declared length exactly, and pointer chains
// past the jump limits. Bytes after the declared sections are ignored. `work`, when
// given, gets the parse's work added (also for a refused message).
Result<DnsMessage> parse_dns_message(std::span<const uint8_t> packet, ParseWork* work = nullptr);

// Writes a message with name compression. Fails when a name or a TXT string breaks the
// limits, the data alternative does not belong to the record type, or the result would
// exceed kMaxPacketBytes.
Result<std::vector<uint8_t>> encode_dns_message(const DnsMessage& message);

}  // namespace kv::net::mdns
