/*
 * Decides what the responder says, without touching a socket. describe_service checks a
 * description and builds its five records; Zone keeps them per service and turns them into
 * announcements, goodbyes and replies. A query passes through answer(): select() finds the
 * matching records, additionals_for() adds related ones, known answers and rate limits remove
 * some, and the rest is encoded. announcement() and answer() share the last_multicast times, so an
 * announcement also holds back multicast answers for a while. A Pick refers to a service by its
 * index and is good only while services_ is unchanged.
 */
#include "core/net/mdns_zone.hpp"

#include <algorithm>

namespace kv::net::mdns {

namespace {

constexpr auto kMulticastInterval = std::chrono::seconds(1);
// Shorter than the usual interval, so a host probing for a name hears of the conflict sooner.
constexpr auto kProbeInterval = std::chrono::milliseconds(250);
constexpr auto kLegacyInterval = std::chrono::seconds(1);
// Bounds the memory that queriers with ever new ports can take up.
constexpr size_t kLegacyTableLimit = 256;

// Wraps each string as a one-label name to reuse same_name, so a dot in it is an ordinary byte.
bool same_label_ci(std::string_view a, std::string_view b) {
  DnsName x{{std::string(a)}}, y{{std::string(b)}};
  return same_name(x, y);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// unique marks records that this host alone owns. Their cache-flush bit tells receivers to replace
// older data; the PTR records pass false because other hosts may hold further ones under the same
// name.
DnsRecord make_record(DnsName name, uint16_t type, bool unique, uint32_t ttl, RecordData data) {
  DnsRecord r;
  r.name = std::move(name);
  r.type = type;
  r.klass = kClassIn;
  r.cache_flush = unique;
  r.ttl = ttl;
  r.data = std::move(data);
  return r;
}

// Multicast packets pass id 0 and no questions; legacy replies pass the querier's own id and
// questions.
Result<std::vector<uint8_t>> response_packet(uint16_t id, std::vector<DnsQuestion> questions,
                                             std::vector<DnsRecord> answers, std::vector<DnsRecord> additionals) {
  DnsMessage m;
  m.id = id;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions = std::move(questions);
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  return encode_dns_message(m);
}

}  // namespace

Result<ServiceRecords> describe_service(const ServiceDescription& d) {
  auto type = DnsName::parse(d.service_type);
  if (!type.ok()) return std::move(type).error().context("service type");
  // The label count is tested first, which makes the indexing after it valid. _http._tcp.local.
  // gives _http, _tcp and local; a lone underscore is too short.
  if (type->labels.size() != 3 || type->labels[0].size() < 2 || type->labels[0][0] != '_' ||
      !(same_label_ci(type->labels[1], "_tcp") || same_label_ci(type->labels[1], "_udp")) ||
      !same_label_ci(type->labels[2], "local"))
    return Error("service type is not of the form _name._tcp.local.: " + d.service_type);
  if (d.instance.empty() || d.instance.size() > kMaxLabelBytes)
    return Error("instance name must be 1 to 63 bytes: " + std::to_string(d.instance.size()) + " bytes");
  DnsName instance = *type;
  // Inserted as one raw label, not parsed, so an instance My.Box keeps its dot and text() shows it
  // as My\.Box.
  instance.labels.insert(instance.labels.begin(), d.instance);
  // The type was within the limits, but the instance adds up to 64 bytes.
  if (!instance.valid()) return Error("service name longer than 255 bytes");
  if (d.host_label.empty() || d.host_label.size() > kMaxLabelBytes)
    return Error("host label must be 1 to 63 bytes: " + std::to_string(d.host_label.size()) + " bytes");
  // Needs no check of the whole name: it takes at most 64 + 6 + 1 = 71 bytes.
  const DnsName host{{d.host_label, "local"}};
  if (d.address.is_unspecified() || d.address.is_multicast() || d.address == boost::asio::ip::address_v4::broadcast())
    return Error("no usable IPv4 address for the service: " + d.address.to_string());
  if (d.port == 0) return Error("service port 0");
  TxtData txt;
  for (const auto& [key, value] : d.txt) {
    // The first '=' ends the key, so a key cannot contain one. Bytes above 0x7E fail whether char
    // is signed or not: as negative values they fall below 0x20.
    if (key.empty() || key.find('=') != std::string::npos ||
        std::any_of(key.begin(), key.end(), [](char c) { return c < 0x20 || c > 0x7E; }))
      return Error("TXT key must be printable ASCII without '=': " + key);
    std::string entry = key + "=" + value;
    // A TXT string has a single length byte.
    if (entry.size() > 255) return Error("TXT entry longer than 255 bytes: " + key);
    txt.strings.push_back(std::move(entry));
  }

  ServiceRecords r;
  r.full_name = instance.text();
  r.ptr = make_record(*type, rrtype::PTR, false, kServiceRecordTtl, PtrData{instance});
  r.srv = make_record(instance, rrtype::SRV, true, kServiceRecordTtl, SrvData{0, 0, d.port, host});
  r.txt = make_record(instance, rrtype::TXT, true, kServiceRecordTtl, std::move(txt));
  ARecordData a;
  a.address = d.address.to_bytes();
  r.a = make_record(host, rrtype::A, true, kHostRecordTtl, a);
  // Lets browsers of service types discover this one. Services of the same type build equal
  // records here, which select() and goodbye() rely on.
  r.type_enumeration = make_record(*DnsName::parse("_services._dns-sd._udp.local."), rrtype::PTR, false,
                                   kServiceRecordTtl, PtrData{*type});
  return r;
}

const DnsRecord& Zone::Service::record(Kind k) const {
  switch (k) {
    case kPtr: return records.ptr;
    case kSrv: return records.srv;
    case kTxt: return records.txt;
    case kA: return records.a;
    default: return records.type_enumeration;
  }
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; 32 and above give
// a full mask. For 24 the mask is ~((1 << 8) - 1) = 0xFFFFFF00.
Zone::Zone(boost::asio::ip::address_v4 interface_address, uint8_t prefix_length, Clock& clock)
    : interface_address_(interface_address),
      mask_(prefix_length == 0 ? 0 : (prefix_length >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix_length)) - 1))),
      clock_(clock) {}

Status Zone::add(ServiceRecords records) {
  if (contains(records.full_name)) return Error("service already registered: " + records.full_name);
  // No multicast times yet, so nothing holds back a new service's records.
  services_.push_back(Service{std::move(records), {}});
  return ok();
}

std::optional<ServiceRecords> Zone::remove(std::string_view full_name) {
  const std::string key = lower_ascii(full_name);
  for (auto it = services_.begin(); it != services_.end(); ++it) {
    if (lower_ascii(it->records.full_name) != key) continue;
    ServiceRecords out = std::move(it->records);
    // erase invalidates the iterator, so the loop has to end here.
    services_.erase(it);
    return out;
  }
  return std::nullopt;
}

bool Zone::contains(std::string_view full_name) const {
  const std::string key = lower_ascii(full_name);
  return std::any_of(services_.begin(), services_.end(),
                     [&](const Service& s) { return lower_ascii(s.records.full_name) == key; });
}

std::vector<std::string> Zone::full_names() const {
  std::vector<std::string> out;
  for (const auto& s : services_) out.push_back(s.records.full_name);
  return out;
}

// Puts all five records in one packet and stamps each as just multicast. For the next second
// answer() leaves them out of multicast replies, or for 250 ms when the query is a probe. The
// announcement itself ignores those times. Returns nothing for an unknown name or a failed
// encoding.
std::optional<std::vector<uint8_t>> Zone::announcement(std::string_view full_name) {
  const std::string key = lower_ascii(full_name);
  for (auto& s : services_) {
    if (lower_ascii(s.records.full_name) != key) continue;
    const auto now = clock_.mono_now();
    std::vector<DnsRecord> answers;
    for (Kind k : {kPtr, kSrv, kTxt, kA, kTypes}) {
      answers.push_back(s.record(k));
      s.last_multicast[k] = now;
    }
    auto packet = response_packet(0, {}, std::move(answers), {});
    if (!packet.ok()) return std::nullopt;
    return std::move(packet).value();
  }
  return std::nullopt;
}

// Expects the service to be out of services_ already, or it would find its own type still in use.
// The type enumeration is withdrawn only with the last service of that type.
std::vector<uint8_t> Zone::goodbye(const ServiceRecords& removed) const {
  std::vector<DnsRecord> answers = {removed.ptr, removed.srv, removed.txt, removed.a};
  const bool type_left = std::any_of(services_.begin(), services_.end(), [&](const Service& s) {
    return same_record_data(s.records.type_enumeration, removed.type_enumeration);
  });
  if (!type_left) answers.push_back(removed.type_enumeration);
  for (auto& r : answers) r.ttl = 0;
  auto packet = response_packet(0, {}, std::move(answers), {});
  // An empty packet stands for a failed encoding; the responder's send() drops it.
  return packet.ok() ? std::move(packet).value() : std::vector<uint8_t>{};
}

bool Zone::on_link(const boost::asio::ip::address_v4& address) const {
  const uint32_t a = address.to_uint();
  // Accepted whatever the interface's subnet, for queriers on this machine.
  if (address.is_loopback()) return true;
  if (address.is_unspecified() || address.is_multicast() || address == boost::asio::ip::address_v4::broadcast())
    return false;
  const uint32_t net = interface_address_.to_uint() & mask_;
  if ((a & mask_) != net) return false;
  // With a /24 mask the last bytes 0 and 255 are refused. /31 and /32 have no addresses set aside
  // for network and broadcast, so the test skips them.
  if (mask_ < 0xFFFFFFFEu && (a == net || a == (net | ~mask_))) return false;  // network or broadcast
  return true;
}

// Collects the records whose name and type match a question, in question order. add() drops a
// record equal to one already picked: two services on one host with the same address share their A
// record, and it goes out once.
std::vector<Zone::Pick> Zone::select(const DnsMessage& message) const {
  std::vector<Pick> picks;
  auto add = [&](size_t i, Kind k) {
    const DnsRecord& rec = services_[i].record(k);
    for (const auto& p : picks)
      if (same_record_data(services_[p.service].record(p.kind), rec)) return;
    picks.push_back({i, k});
  };
  for (const auto& q : message.questions) {
    if (q.klass != kClassIn && q.klass != kClassAny) continue;
    for (size_t i = 0; i < services_.size(); ++i)
      for (Kind k : {kPtr, kSrv, kTxt, kA, kTypes}) {
        const DnsRecord& rec = services_[i].record(k);
        // ANY takes each record under the name: asked for an instance name, it gives SRV and TXT.
        if ((q.type == rrtype::ANY || q.type == rec.type) && same_name(q.name, rec.name)) add(i, k);
      }
  }
  return picks;
}

// Saves the querier follow-up queries: a PTR brings the SRV, TXT and A of its service, an SRV
// brings the A. What already stands in answers or extra is skipped.
std::vector<Zone::Pick> Zone::additionals_for(const std::vector<Pick>& answers) const {
  std::vector<Pick> extra;
  auto add = [&](size_t i, Kind k) {
    const DnsRecord& rec = services_[i].record(k);
    for (const std::vector<Pick>* list : {&answers, static_cast<const std::vector<Pick>*>(&extra)})
      for (const auto& p : *list)
        if (same_record_data(services_[p.service].record(p.kind), rec)) return;
    extra.push_back({i, k});
  };
  for (const auto& p : answers) {
    if (p.kind == kPtr) {
      add(p.service, kSrv);
      add(p.service, kTxt);
      add(p.service, kA);
    } else if (p.kind == kSrv) {
      add(p.service, kA);
    }
  }
  return extra;
}

// The querier's copy counts while at least half the lifetime is left: for a TTL of 120, a known 60
// suppresses the record and 59 does not.
bool Zone::known_to_querier(const DnsMessage& message, const DnsRecord& record) const {
  return std::any_of(message.answers.begin(), message.answers.end(), [&](const DnsRecord& known) {
    return known.ttl >= record.ttl / 2 && same_record_data(known, record);
  });
}

// Tests and records in one step: true also stores now as the time sent, so a second call for the
// same pick would be refused. The key joins address, port, service and kind, so one client asking
// for two kinds is limited for each apart.
bool Zone::legacy_allowed(const Querier& from, const Pick& pick, Clock::MonoTime now) {
  const std::string key = from.address.to_string() + ":" + std::to_string(from.port) + " " +
                          lower_ascii(services_[pick.service].records.full_name) + " " + std::to_string(pick.kind);
  if (auto it = legacy_sent_.find(key); it != legacy_sent_.end()) {
    // A refusal leaves the stored time alone, so steady asking cannot push the next reply back.
    if (now - it->second < kLegacyInterval) return false;
    it->second = now;
    return true;
  }
  // Expired entries are swept only when the table is full.
  if (legacy_sent_.size() >= kLegacyTableLimit) {
    std::erase_if(legacy_sent_, [&](const auto& e) { return now - e.second >= kLegacyInterval; });
    if (legacy_sent_.size() >= kLegacyTableLimit) return false;  // a flood of queriers: answer later
  }
  legacy_sent_.emplace(key, now);
  return true;
}

std::optional<Reply> Zone::answer(const DnsMessage& message, const Querier& from) {
  // Dropping responses also keeps responders from answering one another.
  if (message.is_response() || message.opcode() != 0 || message.questions.empty()) return std::nullopt;
  if (from.port == 0 || !on_link(from.address)) return std::nullopt;
  std::vector<Pick> answers = select(message);
  // Computed before the filters, so an extra may belong to an answer that is then dropped; extras
  // go out only if some answer remains.
  std::vector<Pick> extra = additionals_for(answers);
  auto not_known = [&](const Pick& p) { return !known_to_querier(message, services_[p.service].record(p.kind)); };
  std::erase_if(answers, [&](const Pick& p) { return !not_known(p); });
  std::erase_if(extra, [&](const Pick& p) { return !not_known(p); });
  // One clock reading for the whole reply, so its records get equal times.
  const auto now = clock_.mono_now();

  if (from.port != kMdnsPort) {
    // A legacy resolver: a conventional unicast reply to its port.
    std::erase_if(answers, [&](const Pick& p) { return !legacy_allowed(from, p, now); });
    if (answers.empty()) return std::nullopt;
    // To a plain DNS resolver the cache-flush bit would look like a different class, so it is
    // cleared. The cap on the TTL applies to this copy; the stored record keeps its own.
    auto legacy = [&](const Pick& p) {
      DnsRecord r = services_[p.service].record(p.kind);
      r.ttl = std::min(r.ttl, kLegacyUnicastMaxTtl);
      r.cache_flush = false;
      return r;
    };
    std::vector<DnsRecord> an, ar;
    for (const auto& p : answers) an.push_back(legacy(p));
    for (const auto& p : extra) ar.push_back(legacy(p));
    std::vector<DnsQuestion> questions = message.questions;
    for (auto& q : questions) q.unicast_response = false;
    auto packet = response_packet(message.id, std::move(questions), std::move(an), std::move(ar));
    if (!packet.ok()) return std::nullopt;
    return Reply{std::move(packet).value(), true};
  }

  // An mDNS querier: a multicast reply, each record at most once per interval.
  const bool probe = !message.authorities.empty();
  const auto interval = probe ? std::chrono::duration_cast<std::chrono::nanoseconds>(kProbeInterval)
                              : std::chrono::duration_cast<std::chrono::nanoseconds>(kMulticastInterval);
  auto recently = [&](const Pick& p) {
    // No stored time means the record was never multicast, so nothing holds it back.
    const auto& last = services_[p.service].last_multicast[p.kind];
    return last && now - *last < interval;
  };
  std::erase_if(answers, recently);
  std::erase_if(extra, recently);
  if (answers.empty()) return std::nullopt;
  std::vector<DnsRecord> an, ar;
  for (const auto& p : answers) {
    an.push_back(services_[p.service].record(p.kind));
    // Stamped before encoding and sending, so a packet that then fails still starts the interval.
    services_[p.service].last_multicast[p.kind] = now;
  }
  for (const auto& p : extra) {
    ar.push_back(services_[p.service].record(p.kind));
    services_[p.service].last_multicast[p.kind] = now;
  }
  auto packet = response_packet(0, {}, std::move(an), std::move(ar));
  if (!packet.ok()) return std::nullopt;
  return Reply{std::move(packet).value(), false};
}

}  // namespace kv::net::mdns
