/*
 * Turns DNS packets into DnsMessage values and back, and compares names and records.
 * parse_dns_message moves one offset through a Reader: the header first, then the questions, then
 * the three record sections. The Reader follows compression pointers without taking that offset
 * along. encode_dns_message fills a Writer in the same order, and the Writer remembers where name
 * suffixes were written so that later names can point at them. One Reader or Writer serves one
 * message, because jump totals and suffix offsets have a meaning only inside it. Failures come
 * back as Error values, without a partial message.
 */
#include "core/net/mdns_message.hpp"

#include <unordered_map>

namespace kv::net::mdns {

namespace {

// Only A to Z change, whatever the locale, so the bytes of UTF-8 labels are compared exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_label(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

Error malformed(std::string what, size_t offset) {
  return Error("malformed DNS message: " + std::move(what) + " at offset " + std::to_string(offset));
}

class Reader {
 public:
  // Without a caller's counter the work goes into own_work_, so name() needs no null test. work_
  // then points into this very object, so a copied Reader would still count into the original.
  explicit Reader(std::span<const uint8_t> data, ParseWork* work) : d_(data), work_(work ? work : &own_work_) {}

  size_t size() const { return d_.size(); }

  Result<uint16_t> u16(size_t& pos) const {
    // The bound is tested before pos moves, so a failed read leaves pos where it was.
    if (pos + 2 > d_.size()) return malformed("message ends inside a field", pos);
    const uint16_t v = static_cast<uint16_t>((d_[pos] << 8) | d_[pos + 1]);
    pos += 2;
    return v;
  }

  Result<uint32_t> u32(size_t& pos) const {
    if (pos + 4 > d_.size()) return malformed("message ends inside a field", pos);
    const uint32_t v = (uint32_t{d_[pos]} << 24) | (uint32_t{d_[pos + 1]} << 16) | (uint32_t{d_[pos + 2]} << 8) |
                       uint32_t{d_[pos + 3]};
    pos += 4;
    return v;
  }

  // A name starting at pos; pos moves past the name's own bytes (up to and including its
  // first compression pointer). Each pointer must point strictly before the segment it
  // was read in, so the offsets fall with every jump and no loop can form.
  Result<DnsName> name(size_t& pos) const {
    DnsName out;
    size_t wire = 1;  // the root label
    size_t p = pos;
    size_t floor = pos;
    size_t after = 0;
    bool jumped = false;
    size_t jumps = 0;
    // Counted before any pointer is read, so the current name already adds its two jumps to the
    // message budget below.
    ++names_;
    for (;;) {
      if (p >= d_.size()) return malformed("name runs past the end", p);
      const uint8_t len = d_[p];
      ++work_->name_steps;
      if ((len & 0xC0) == 0xC0) {
        if (++jumps > kMaxNamePointerJumps) return malformed("too many compression pointers in one name", p);
        // The limit per name alone would let many names each replay a long chain. With 10 names
        // read so far, 127 + 20 = 147 jumps are allowed in all.
        if (++jumps_total_ > kMaxNamePointerJumps + 2 * names_)
          return malformed("too many compression pointers in the message", p);
        if (p + 1 >= d_.size()) return malformed("name runs past the end", p);
        const size_t target = (size_t{len & 0x3Fu} << 8) | d_[p + 1];
        if (target >= floor) return malformed("compression pointer does not point backwards", p);
        // Only the first pointer ends the name's bytes in place; later ones lie elsewhere in the
        // message.
        if (!jumped) after = p + 2;
        jumped = true;
        floor = target;
        p = target;
        continue;
      }
      // Both top bits set was handled above, so this refuses the patterns 01 and 10. What passes
      // is at most 63, which keeps each label within kMaxLabelBytes.
      if ((len & 0xC0) != 0) return malformed("unsupported label type", p);
      if (len == 0) {
        if (!jumped) after = p + 1;
        break;
      }
      if (p + 1 + len > d_.size()) return malformed("label runs past the end", p);
      // Counts the expanded name, labels reached through pointers included, so a short packet
      // cannot unfold into a long name.
      wire += 1 + size_t{len};
      if (wire > kMaxNameBytes) return malformed("name longer than 255 bytes", pos);
      out.labels.emplace_back(reinterpret_cast<const char*>(d_.data() + p + 1), len);
      p += 1 + size_t{len};
    }
    pos = after;
    return out;
  }

  Result<DnsQuestion> question(size_t& pos) const {
    DnsQuestion q;
    KV_TRY_ASSIGN(q.name, name(pos));
    KV_TRY_ASSIGN(q.type, u16(pos));
    KV_TRY_ASSIGN(const uint16_t klass, u16(pos));
    q.klass = klass & 0x7FFF;
    q.unicast_response = (klass & 0x8000) != 0;
    return q;
  }

  Result<DnsRecord> record(size_t& pos) const {
    DnsRecord r;
    KV_TRY_ASSIGN(r.name, name(pos));
    KV_TRY_ASSIGN(r.type, u16(pos));
    KV_TRY_ASSIGN(const uint16_t klass, u16(pos));
    r.klass = klass & 0x7FFF;
    r.cache_flush = (klass & 0x8000) != 0;
    KV_TRY_ASSIGN(r.ttl, u32(pos));
    KV_TRY_ASSIGN(const uint16_t rdlength, u16(pos));
    const size_t start = pos;
    const size_t end = start + rdlength;
    // Must come before the switch: the A, TXT and raw branches index d_ up to end without testing
    // the message size again.
    if (end > d_.size()) return malformed("record data runs past the end", start);
    // name() is bounded by the message, not by this record, so p may overrun end; the comparison
    // after the switch catches that.
    size_t p = start;
    switch (r.type) {
      case rrtype::A: {
        if (rdlength != 4) return malformed("A record data is not 4 bytes", start);
        ARecordData a;
        for (size_t i = 0; i < 4; ++i) a.address[i] = d_[start + i];
        r.data = a;
        p = end;
        break;
      }
      case rrtype::PTR: {
        PtrData ptr;
        KV_TRY_ASSIGN(ptr.target, name(p));
        r.data = std::move(ptr);
        break;
      }
      case rrtype::SRV: {
        SrvData srv;
        // Three 16-bit fields and at least the root byte of the target: 6 + 1.
        if (rdlength < 7) return malformed("SRV record data too short", start);
        KV_TRY_ASSIGN(srv.priority, u16(p));
        KV_TRY_ASSIGN(srv.weight, u16(p));
        KV_TRY_ASSIGN(srv.port, u16(p));
        KV_TRY_ASSIGN(srv.target, name(p));
        r.data = std::move(srv);
        break;
      }
      case rrtype::TXT: {
        TxtData txt;
        if (rdlength == 0) txt.strings.emplace_back();  // the same as one empty string
        // Each string is a length byte and its bytes: 03 61 3D 62 00 gives "a=b" and then an empty
        // string.
        while (p < end) {
          const size_t len = d_[p];
          if (p + 1 + len > end) return malformed("TXT string runs past its record", p);
          txt.strings.emplace_back(reinterpret_cast<const char*>(d_.data() + p + 1), len);
          p += 1 + len;
        }
        r.data = std::move(txt);
        break;
      }
      default:
        // Other types keep their bytes as they came, so a compression pointer inside them stays
        // unresolved.
        r.data = RawData{std::vector<uint8_t>(d_.begin() + static_cast<std::ptrdiff_t>(start),
                                              d_.begin() + static_cast<std::ptrdiff_t>(end))};
        p = end;
        break;
    }
    // Refuses both slack and overrun: a PTR with rdlength 10 whose name takes 8 bytes fails here.
    if (p != end) return malformed("record data does not fill its declared length", start);
    pos = end;
    return r;
  }

 private:
  std::span<const uint8_t> d_;
  // Mutable because the reading methods are const and still count their work.
  mutable ParseWork own_work_;
  ParseWork* work_;
  // Names read and pointers followed so far in this message.
  mutable size_t names_ = 0;
  mutable size_t jumps_total_ = 0;
};

// Appends to one buffer that begins with the message header, so out.size() is the message offset
// of the next byte. The suffix offsets depend on that.
class Writer {
 public:
  std::vector<uint8_t> out;

  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }

  // Writes a name, pointing at an earlier copy of its longest known suffix. Suffixes match
  // byte for byte, so every name keeps its own case on the wire.
  Status name(const DnsName& n, bool compress = true) {
    // Checked before a byte is written. Labels of 1 to 63 bytes also keep a length byte from
    // reading as the end of the name or as a pointer.
    if (!n.valid()) return Error("DNS name breaks the length limits: " + n.text());
    // After the 12 header bytes, a.local. records the suffix a.local at 12 and local at 14;
    // b.local. then becomes the label b and the pointer C0 0E.
    for (size_t i = 0; i < n.labels.size(); ++i) {
      const std::string key = suffix_key(n, i);
      if (compress) {
        if (auto it = suffixes_.find(key); it != suffixes_.end()) {
          u16(static_cast<uint16_t>(0xC000 | it->second));
          return ok();
        }
      }
      // A pointer has 14 bits for its offset, so suffixes from 0x3FFF on are not remembered. Names
      // written uncompressed are remembered too, and emplace keeps the first offset of a repeated
      // suffix.
      if (out.size() < 0x3FFF) suffixes_.emplace(key, static_cast<uint16_t>(out.size()));
      u8(static_cast<uint8_t>(n.labels[i].size()));
      out.insert(out.end(), n.labels[i].begin(), n.labels[i].end());
    }
    u8(0);
    return ok();
  }

  Status record(const DnsRecord& r) {
    KV_TRY(name(r.name));
    u16(r.type);
    u16(static_cast<uint16_t>((r.klass & 0x7FFF) | (r.cache_flush ? 0x8000 : 0)));
    u32(r.ttl);
    // The data length is known only once names are compressed, so two zero bytes hold its place
    // and are patched below.
    const size_t length_at = out.size();
    u16(0);
    const size_t start = out.size();
    KV_TRY(data(r));
    const size_t length = out.size() - start;
    // Tested before the length is cut to 16 bits.
    if (length > 0xFFFF) return Error("DNS record data too long");
    out[length_at] = static_cast<uint8_t>(length >> 8);
    out[length_at + 1] = static_cast<uint8_t>(length);
    return ok();
  }

 private:
  // Labels keep their length in the key, so the single label a.b (3, a.b) and the two labels a and
  // b (1, a, 1, b) stay apart.
  static std::string suffix_key(const DnsName& n, size_t from) {
    std::string key;
    for (size_t i = from; i < n.labels.size(); ++i) {
      key.push_back(static_cast<char>(n.labels[i].size()));
      key += n.labels[i];
    }
    return key;
  }

  // RawData is taken first and for every type, so a record parsed as raw bytes is written back as
  // it was. Any other alternative must fit r.type, or the switch falls through to the error at the
  // end.
  Status data(const DnsRecord& r) {
    if (const auto* raw = std::get_if<RawData>(&r.data)) {
      out.insert(out.end(), raw->bytes.begin(), raw->bytes.end());
      return ok();
    }
    switch (r.type) {
      case rrtype::A:
        if (const auto* a = std::get_if<ARecordData>(&r.data)) {
          out.insert(out.end(), a->address.begin(), a->address.end());
          return ok();
        }
        break;
      case rrtype::PTR:
        if (const auto* ptr = std::get_if<PtrData>(&r.data)) return name(ptr->target);
        break;
      case rrtype::SRV:
        if (const auto* srv = std::get_if<SrvData>(&r.data)) {
          u16(srv->priority);
          u16(srv->weight);
          u16(srv->port);
          // Unicast resolvers expect the target uncompressed (RFC 2782).
          return name(srv->target, false);
        }
        break;
      case rrtype::TXT:
        if (const auto* txt = std::get_if<TxtData>(&r.data)) {
          if (txt->strings.empty()) {
            u8(0);  // an empty TXT record holds one empty string
            return ok();
          }
          for (const auto& s : txt->strings) {
            if (s.size() > 255) return Error("TXT string longer than 255 bytes");
            u8(static_cast<uint8_t>(s.size()));
            out.insert(out.end(), s.begin(), s.end());
          }
          return ok();
        }
        break;
      default: break;
    }
    return Error("DNS record data does not match its type " + std::to_string(r.type));
  }

  std::unordered_map<std::string, uint16_t> suffixes_;
};

}  // namespace

// Collects bytes into label and closes it at each unescaped dot; any tells whether the open label
// has received a byte. The text a\.b.local gives the labels a.b and local, a..b fails at the
// second dot, and empty text fails the final check.
Result<DnsName> DnsName::parse(std::string_view text) {
  DnsName n;
  // The root has no labels and the last check would refuse it, so it returns early.
  if (text == ".") return n;
  std::string label;
  bool any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) return Error("DNS name ends in an escape: " + std::string(text));
      label.push_back(text[++i]);
      any = true;
    } else if (c == '.') {
      if (!any) return Error("DNS name has an empty label: " + std::string(text));
      n.labels.push_back(std::move(label));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      label.clear();
      any = false;
    } else {
      label.push_back(c);
      any = true;
    }
  }
  // A trailing dot has already closed the last label, leaving any false and nothing to add.
  if (any) n.labels.push_back(std::move(label));
  if (n.labels.empty() || !n.valid()) return Error("DNS name breaks the length limits: " + std::string(text));
  return n;
}

// Escapes exactly what parse() needs escaped, so the text of a valid name parses back to the same
// labels.
std::string DnsName::text() const {
  if (labels.empty()) return ".";
  std::string out;
  for (const auto& l : labels) {
    for (char c : l) {
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('.');
  }
  return out;
}

// For example, a.local. takes 2 + 6 + 1 = 9 bytes.
size_t DnsName::wire_size() const {
  size_t n = 1;
  for (const auto& l : labels) n += 1 + l.size();
  return n;
}

// The root, with no labels, counts as valid: its wire size is 1.
bool DnsName::valid() const {
  for (const auto& l : labels)
    if (l.empty() || l.size() > kMaxLabelBytes) return false;
  return wire_size() <= kMaxNameBytes;
}

bool same_name(const DnsName& a, const DnsName& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (size_t i = 0; i < a.labels.size(); ++i)
    if (!same_label(a.labels[i], b.labels[i])) return false;
  return true;
}

// TTL and the cache-flush bit are left out, so an aged cache entry still equals the live record.
// TXT strings must agree in bytes and order.
bool same_record_data(const DnsRecord& a, const DnsRecord& b) {
  if (a.type != b.type || a.klass != b.klass || !same_name(a.name, b.name)) return false;
  // After this test std::get on b cannot throw, since both hold the same alternative.
  if (a.data.index() != b.data.index()) return false;
  if (const auto* x = std::get_if<ARecordData>(&a.data)) return x->address == std::get<ARecordData>(b.data).address;
  if (const auto* x = std::get_if<PtrData>(&a.data)) return same_name(x->target, std::get<PtrData>(b.data).target);
  if (const auto* x = std::get_if<SrvData>(&a.data)) {
    const auto& y = std::get<SrvData>(b.data);
    return x->priority == y.priority && x->weight == y.weight && x->port == y.port && same_name(x->target, y.target);
  }
  if (const auto* x = std::get_if<TxtData>(&a.data)) return x->strings == std::get<TxtData>(b.data).strings;
  return std::get<RawData>(a.data).bytes == std::get<RawData>(b.data).bytes;
}

Result<DnsMessage> parse_dns_message(std::span<const uint8_t> packet, ParseWork* work) {
  if (packet.size() > kMaxPacketBytes)
    return Error("DNS message of " + std::to_string(packet.size()) + " bytes exceeds " +
                 std::to_string(kMaxPacketBytes));
  if (packet.size() < kHeaderBytes) return malformed("message shorter than its header", 0);
  const Reader r(packet, work);
  size_t pos = 0;
  DnsMessage m;
  KV_TRY_ASSIGN(m.id, r.u16(pos));
  KV_TRY_ASSIGN(m.flags, r.u16(pos));
  KV_TRY_ASSIGN(const uint16_t qd, r.u16(pos));
  KV_TRY_ASSIGN(const uint16_t an, r.u16(pos));
  KV_TRY_ASSIGN(const uint16_t ns, r.u16(pos));
  KV_TRY_ASSIGN(const uint16_t ar, r.u16(pos));
  // The counts come from the packet but size nothing. A question takes at least 5 bytes and a
  // record at least 11, so a count that is too high runs into the end of the data and fails.
  for (uint16_t i = 0; i < qd; ++i) {
    KV_TRY_ASSIGN(auto q, r.question(pos));
    m.questions.push_back(std::move(q));
  }
  for (auto [count, section] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    for (uint16_t i = 0; i < count; ++i) {
      KV_TRY_ASSIGN(auto rec, r.record(pos));
      section->push_back(std::move(rec));
    }
  }
  return m;
}

Result<std::vector<uint8_t>> encode_dns_message(const DnsMessage& m) {
  // The header counts are 16 bits wide and are written before the entries, so the sizes are tested
  // first.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF)
    return Error("DNS message has too many entries");
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<uint16_t>(m.questions.size()));
  w.u16(static_cast<uint16_t>(m.answers.size()));
  w.u16(static_cast<uint16_t>(m.authorities.size()));
  w.u16(static_cast<uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    KV_TRY(w.name(q.name));
    w.u16(q.type);
    w.u16(static_cast<uint16_t>((q.klass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
    // Stops early on an oversize message; the error itself comes from the check after the loops.
    if (w.out.size() > kMaxPacketBytes) break;
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& rec : *section) {
      KV_TRY(w.record(rec));
      // Leaves only the current section. A later section may still write one record before it
      // stops, which the final check covers.
      if (w.out.size() > kMaxPacketBytes) break;
    }
  if (w.out.size() > kMaxPacketBytes)
    return Error("DNS message would exceed " + std::to_string(kMaxPacketBytes) + " bytes");
  // out is a member of w, so without std::move it would be copied.
  return std::move(w.out);
}

}  // namespace kv::net::mdns
