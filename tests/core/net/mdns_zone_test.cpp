// What the mDNS responder says, without sockets: the records of a service, answers by
// question type, the once-a-second rule, known answers, legacy unicast and who is heard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/mdns_zone.hpp"
#include "platform/base/clock.hpp"

namespace {

using namespace kv::net::mdns;
using boost::asio::ip::make_address_v4;
using namespace std::chrono_literals;

// The names end in a dot because the tests compare them with `name.text()`, which gives the fully
// written form with the root dot.
const char* kZoneType = "_kelvara._tcp.local.";
const char* kZoneInstance = "DESKTOP-AB12-3f2a9c1e._kelvara._tcp.local.";
const char* kHost = "DESKTOP-AB12-3f2a9c1e.local.";

// The same label serves as the instance name and as the host label, so the defaults produce
// exactly `kZoneInstance` and `kHost`. Changing a default means changing those constants too, or
// the comparisons below fail.
ServiceDescription description(const char* label = "DESKTOP-AB12-3f2a9c1e", const char* ip = "192.0.2.20") {
  ServiceDescription d;
  d.service_type = kZoneType;
  d.instance = label;
  d.host_label = label;
  d.address = make_address_v4(ip);
  d.port = 50123;
  d.txt = {{"d", "3f2a9c1e-0b6d-4c7e-9a51-77d0e2c4b8aa"}, {"v", "1"}};
  return d;
}

// Each name must be one that `DnsName::parse` accepts, since its result is dereferenced without a
// check. The id stays 0 unless a test looks at the id being echoed.
DnsMessage query(std::vector<std::pair<std::string, uint16_t>> questions, uint16_t id = 0) {
  DnsMessage m;
  m.id = id;
  for (auto& [n, t] : questions) m.questions.push_back(DnsQuestion{*DnsName::parse(n), t, kClassIn, false});
  return m;
}

// The source port is what makes this an ordinary mDNS querier that gets multicast replies. The
// same address with port 40000 is treated as a legacy resolver further down.
const Querier kViewer{make_address_v4("192.0.2.30"), kMdnsPort};

// "<section> <name> <type>" for each record of a reply.
std::vector<std::string> summary(const Reply& reply) {
  // The reply is read back through the parser, so the tests judge the bytes that would be sent.
  // Answers come before additionals and each keeps its packet order, which makes the expected
  // lists sensitive to section and order as well as content.
  auto m = parse_dns_message(reply.packet);
  EXPECT_TRUE(m.ok());
  std::vector<std::string> out;
  for (const auto& r : m->answers) out.push_back("an " + r.name.text() + " " + std::to_string(r.type));
  for (const auto& r : m->additionals) out.push_back("ar " + r.name.text() + " " + std::to_string(r.type));
  return out;
}

class MdnsZone : public ::testing::Test {
 protected:
  void SetUp() override {
    auto records = describe_service(description());
    ASSERT_TRUE(records.ok()) << records.error().one_line();
    ASSERT_TRUE(zone_.add(*records).ok());
  }
  // The clock is declared before the zone because members are constructed in declaration order and
  // the zone's constructor is handed the clock. Time moves only when a test advances it, so
  // intervals can be checked to the millisecond.
  kv::ManualClock clock_;
  Zone zone_{make_address_v4("192.0.2.20"), 24, clock_};
};

TEST_F(MdnsZone, DescribesThePtrSrvTxtAndARecords) {
  auto r = describe_service(description());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->full_name, kZoneInstance);
  EXPECT_EQ(r->ptr.name.text(), kZoneType);
  EXPECT_EQ(std::get<PtrData>(r->ptr.data).target.text(), kZoneInstance);
  // The PTR name is shared by every host offering the type. A cache-flush bit on it would tell
  // listeners to drop the other instances, whereas the SRV name belongs to this instance alone and
  // may replace what was cached.
  EXPECT_FALSE(r->ptr.cache_flush);
  EXPECT_EQ(r->ptr.ttl, 4500u);
  const auto& srv = std::get<SrvData>(r->srv.data);
  EXPECT_EQ(srv.port, 50123);
  EXPECT_EQ(srv.target.text(), kHost);
  EXPECT_TRUE(r->srv.cache_flush);
  EXPECT_EQ(std::get<TxtData>(r->txt.data).strings,
            (std::vector<std::string>{"d=3f2a9c1e-0b6d-4c7e-9a51-77d0e2c4b8aa", "v=1"}));
  EXPECT_EQ(r->a.name.text(), kHost);
  EXPECT_EQ(r->a.ttl, 120u);
  EXPECT_EQ(std::get<ARecordData>(r->a.data).address, (std::array<uint8_t, 4>{192, 0, 2, 20}));
  EXPECT_EQ(r->type_enumeration.name.text(), "_services._dns-sd._udp.local.");
}

// Each case starts from a valid description and spoils one field, so a refusal can be put down to
// that field.
TEST_F(MdnsZone, RefusesDescriptionsThatCannotBeServed) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; one with a capture
    // would not convert.
    void (*change)(ServiceDescription&);
  };
  const Case cases[] = {
      {"type without _tcp", [](ServiceDescription& d) { d.service_type = "_kelvara.local."; }},
      {"type outside .local", [](ServiceDescription& d) { d.service_type = "_kelvara._tcp.example."; }},
      {"empty instance", [](ServiceDescription& d) { d.instance.clear(); }},
      {"64-byte instance", [](ServiceDescription& d) { d.instance.assign(64, 'x'); }},
      {"64-byte host label", [](ServiceDescription& d) { d.host_label.assign(64, 'x'); }},
      {"port 0", [](ServiceDescription& d) { d.port = 0; }},
      {"address 0.0.0.0", [](ServiceDescription& d) { d.address = {}; }},
      {"multicast address", [](ServiceDescription& d) { d.address = make_address_v4("224.0.0.251"); }},
      {"TXT key with =", [](ServiceDescription& d) { d.txt.push_back({"a=b", "c"}); }},
      {"TXT entry of 256 bytes", [](ServiceDescription& d) { d.txt.push_back({"d", std::string(254, 'x')}); }},
  };
  for (const auto& c : cases) {
    ServiceDescription d = description();
    c.change(d);
    EXPECT_FALSE(describe_service(d).ok()) << c.what;
  }
  // The longest values that still fit, against the cases above: a label holds 63 bytes, and "d="
  // plus 253 bytes makes a TXT entry of 255, the most its one length byte can express. With 254
  // bytes the entry is 256 and is refused.
  ServiceDescription longest = description();
  longest.instance.assign(63, 'x');
  longest.txt = {{"d", std::string(253, 'x')}};
  EXPECT_TRUE(describe_service(longest).ok());
}

// The order in `expected` matters, since whole lists are compared. A PTR answer brings SRV, TXT
// and A along, an SRV answer brings the A record of its target, and TXT or A stand alone. An empty
// list means no reply at all, not a reply without answers, which also holds for AAAA on a host
// name the zone does have.
TEST_F(MdnsZone, AnswersEachQuestionTypeWithItsAdditionalRecords) {
  struct Case {
    const char* name;
    uint16_t type;
    std::vector<std::string> expected;
  };
  const std::string ptr = std::string("an ") + kZoneType + " 12";
  const std::string srv_an = std::string("an ") + kZoneInstance + " 33";
  const std::string txt_an = std::string("an ") + kZoneInstance + " 16";
  const std::string a_an = std::string("an ") + kHost + " 1";
  // The upper-case question still expects the name as registered: matching ignores letter case and
  // the reply carries the zone's own spelling.
  const std::vector<Case> cases = {
      {kZoneType, rrtype::PTR, {ptr, std::string("ar ") + kZoneInstance + " 33", std::string("ar ") + kZoneInstance + " 16",
                            std::string("ar ") + kHost + " 1"}},
      {"_KELVARA._TCP.LOCAL.", rrtype::PTR, {ptr, std::string("ar ") + kZoneInstance + " 33",
                                             std::string("ar ") + kZoneInstance + " 16", std::string("ar ") + kHost + " 1"}},
      {kZoneInstance, rrtype::SRV, {srv_an, std::string("ar ") + kHost + " 1"}},
      {kZoneInstance, rrtype::TXT, {txt_an}},
      {kHost, rrtype::A, {a_an}},
      {kZoneInstance, rrtype::ANY, {srv_an, txt_an, std::string("ar ") + kHost + " 1"}},
      {kHost, rrtype::ANY, {a_an}},
      {"_services._dns-sd._udp.local.", rrtype::PTR, {"an _services._dns-sd._udp.local. 12"}},
      {kHost, rrtype::AAAA, {}},
      {"other._kelvara._tcp.local.", rrtype::SRV, {}},
      {"_other._tcp.local.", rrtype::PTR, {}},
  };
  for (const auto& c : cases) {
    clock_.advance(2s);  // clear of the once-a-second rule
    auto reply = zone_.answer(query({{c.name, c.type}}), kViewer);
    if (c.expected.empty()) {
      EXPECT_FALSE(reply) << c.name << " " << c.type;
      continue;
    }
    ASSERT_TRUE(reply) << c.name << " " << c.type;
    EXPECT_FALSE(reply->unicast);
    EXPECT_EQ(summary(*reply), c.expected) << c.name << " " << c.type;
  }
}

TEST_F(MdnsZone, MulticastsEachRecordAtMostOncePerSecond) {
  ASSERT_TRUE(zone_.answer(query({{kZoneInstance, rrtype::SRV}}), kViewer));
  EXPECT_FALSE(zone_.answer(query({{kZoneInstance, rrtype::SRV}}), kViewer));
  // The A record went out as the SRV's additional record: a question for it alone is
  // also held back, while the TXT record was not sent yet.
  EXPECT_FALSE(zone_.answer(query({{kHost, rrtype::A}}), kViewer));
  // The clock has not moved since the SRV answer, so this reply shows that the interval is kept
  // per record and not per zone.
  auto txt = zone_.answer(query({{kZoneInstance, rrtype::TXT}}), kViewer);
  ASSERT_TRUE(txt);
  clock_.advance(999ms);
  // At 999 ms the record is still held back, and at 1000 ms it goes out. The refused question in
  // between must not restart the interval, or the next one would fail as well.
  EXPECT_FALSE(zone_.answer(query({{kZoneInstance, rrtype::SRV}}), kViewer));
  clock_.advance(1ms);
  EXPECT_TRUE(zone_.answer(query({{kZoneInstance, rrtype::SRV}}), kViewer));

  // An announcement counts as a multicast of every record.
  clock_.advance(5s);
  // The five seconds before this clear all earlier sends, so the refusal that follows can come
  // only from the announcement.
  ASSERT_TRUE(zone_.announcement(kZoneInstance));
  EXPECT_FALSE(zone_.answer(query({{kZoneType, rrtype::PTR}}), kViewer));
  // A probe (a query with an authority section) may be answered every 250 ms.
  DnsMessage probe = query({{kZoneInstance, rrtype::ANY}});
  // The proposed record in the authority section is what turns the ANY question into a probe. Time
  // since the announcement is then 249 ms, too early, and 250 ms, just enough, while an ordinary
  // query would still have to wait for the full second.
  probe.authorities.push_back(describe_service(description())->srv);
  clock_.advance(249ms);
  EXPECT_FALSE(zone_.answer(probe, kViewer));
  clock_.advance(1ms);
  EXPECT_TRUE(zone_.answer(probe, kViewer));
}

TEST_F(MdnsZone, LeavesOutKnownAnswersWithAtLeastHalfTheirLifeLeft) {
  auto records = describe_service(description());
  // The PTR record lives 4500 s, so half its life is 2250 s. A known answer with 2250 s left still
  // suppresses the reply, and one with 2249 s left does not.
  for (uint32_t ttl : {4500u, 2250u, 2249u}) {
    clock_.advance(2s);
    DnsMessage q = query({{kZoneType, rrtype::PTR}});
    DnsRecord known = records->ptr;
    known.ttl = ttl;
    q.answers.push_back(known);
    auto reply = zone_.answer(q, kViewer);
    EXPECT_EQ(reply.has_value(), ttl < 2250u) << ttl;
  }
  // Another instance of the type known to the querier does not hide ours.
  clock_.advance(2s);
  DnsMessage q = query({{kZoneType, rrtype::PTR}});
  DnsRecord other = records->ptr;
  // Name and type stay the same and only the target differs, so the known-answer check has to
  // compare the record data too.
  other.data = PtrData{*DnsName::parse("Other._kelvara._tcp.local.")};
  q.answers.push_back(other);
  EXPECT_TRUE(zone_.answer(q, kViewer));
}

TEST_F(MdnsZone, AnswersLegacyResolversByUnicastWithTheirIdAndShortTtls) {
  const Querier resolver{make_address_v4("192.0.2.30"), 40000};
  DnsMessage q = query({{kZoneType, rrtype::PTR}}, 0x1234);
  // The bit is set in the question and expected to be clear in the echoed copy below, so the
  // question section cannot be copied back unchanged.
  q.questions[0].unicast_response = true;
  auto reply = zone_.answer(q, resolver);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->unicast);
  auto m = parse_dns_message(reply->packet);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_EQ(m->flags, kFlagResponse | kFlagAuthoritative);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name.text(), kZoneType);
  EXPECT_FALSE(m->questions[0].unicast_response);
  ASSERT_EQ(m->answers.size(), 1u);
  ASSERT_EQ(m->additionals.size(), 3u);
  // A conventional resolver does not know the mDNS cache-flush bit, which sits in the class field,
  // so it must be clear in both sections. The short lifetime matters because such a resolver does
  // not follow later multicast updates.
  for (const auto* s : {&m->answers, &m->additionals})
    for (const auto& r : *s) {
      EXPECT_LE(r.ttl, 10u);
      EXPECT_FALSE(r.cache_flush);
    }
  // Once a second per querier and record; another resolver is answered meanwhile, and a
  // unicast answer does not hold back the multicast one.
  EXPECT_FALSE(zone_.answer(q, resolver));
  // A querier is address and port together: another address with the same port, and the same
  // address with another port, each have an interval of their own.
  EXPECT_TRUE(zone_.answer(q, Querier{make_address_v4("192.0.2.31"), 40000}));
  EXPECT_TRUE(zone_.answer(q, Querier{make_address_v4("192.0.2.30"), 40001}));
  EXPECT_TRUE(zone_.answer(query({{kZoneType, rrtype::PTR}}), kViewer));
  clock_.advance(1s);
  EXPECT_TRUE(zone_.answer(q, resolver));
}

TEST_F(MdnsZone, HearsOnlyQueriesFromTheLinkOrThisHost) {
  const auto q = query({{kZoneType, rrtype::PTR}});
  const char* unheard[] = {"198.51.100.9", "192.0.3.30", "192.0.2.0", "192.0.2.255", "255.255.255.255", "0.0.0.0",
                           "224.0.0.251"};
  for (const char* source : unheard) {
    // Both ports are tried so that neither the multicast path nor the legacy unicast path lets
    // such a source through.
    for (uint16_t port : {kMdnsPort, uint16_t{40000}}) {
      // Without this step a silence could come from the once-a-second rule instead of the source
      // check.
      clock_.advance(2s);
      EXPECT_FALSE(zone_.answer(q, Querier{make_address_v4(source), port})) << source << ":" << port;
    }
  }
  // The first and last host addresses of the subnet, the zone's own address and loopback.
  for (const char* source : {"192.0.2.1", "192.0.2.20", "192.0.2.254", "127.0.0.1"}) {
    clock_.advance(2s);
    EXPECT_TRUE(zone_.answer(q, Querier{make_address_v4(source), kMdnsPort})) << source;
  }
  clock_.advance(2s);
  // A reply could not be sent to port 0. As nothing goes out here, the record stays due, and the
  // two silences below come from the flags and not from the interval.
  EXPECT_FALSE(zone_.answer(q, Querier{make_address_v4("192.0.2.30"), 0}));
  // Responses and other opcodes get nothing.
  DnsMessage response = q;
  response.flags = kFlagResponse;
  EXPECT_FALSE(zone_.answer(response, kViewer));
  DnsMessage update = q;
  // The opcode occupies four bits from bit 11 of the flags, so this is opcode 5, and the response
  // bit stays clear.
  update.flags = 5 << 11;
  EXPECT_FALSE(zone_.answer(update, kViewer));
}

TEST_F(MdnsZone, SaysGoodbyeWithTtlZeroAndKeepsTheTypeWhileAnotherInstanceHasIt) {
  auto second = describe_service(description("Other-3f2a9c1e", "192.0.2.20"));
  ASSERT_TRUE(zone_.add(*second).ok());
  EXPECT_FALSE(zone_.add(*second).ok()) << "a name is registered once";

  // The spelling differs in letter case from the registered name, so removal has to match names
  // the way DNS does.
  auto removed = zone_.remove("desktop-ab12-3F2A9C1E._kelvara._tcp.local.");
  ASSERT_TRUE(removed);
  auto bye = parse_dns_message(zone_.goodbye(*removed));
  ASSERT_TRUE(bye.ok());
  // Four records while the other instance remains: the service-type enumeration record must not be
  // withdrawn yet, or browsers would forget a type that is still offered. When the last instance
  // leaves, it comes fifth. `goodbye` is called after `remove`, so the removed instance does not
  // count as a remaining one.
  ASSERT_EQ(bye->answers.size(), 4u);
  for (const auto& r : bye->answers) EXPECT_EQ(r.ttl, 0u);
  EXPECT_TRUE(same_record_data(bye->answers[0], removed->ptr));

  auto last = zone_.remove("Other-3f2a9c1e._kelvara._tcp.local.");
  ASSERT_TRUE(last);
  auto final_bye = parse_dns_message(zone_.goodbye(*last));
  ASSERT_TRUE(final_bye.ok());
  ASSERT_EQ(final_bye->answers.size(), 5u);
  EXPECT_EQ(final_bye->answers[4].name.text(), "_services._dns-sd._udp.local.");
  // Nothing was multicast in this test, so the silence of `answer` below means an empty zone and
  // not a held-back record.
  EXPECT_FALSE(zone_.remove(kZoneInstance));
  EXPECT_FALSE(zone_.announcement(kZoneInstance));
  EXPECT_FALSE(zone_.answer(query({{kZoneType, rrtype::PTR}}), kViewer));
}

}  // namespace
