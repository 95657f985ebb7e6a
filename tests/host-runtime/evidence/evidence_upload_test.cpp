#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/settings.hpp"
#include "core/storage/state_store.hpp"
#include "host-runtime/evidence/gzip.hpp"
#include "host-runtime/evidence/recorder.hpp"
#include "host-runtime/evidence/relay_uploads.hpp"
#include "host-runtime/evidence/upload_body.hpp"
#include "platform/base/log.hpp"
#include "platform/net/hosts_file.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/peer_support.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::evidence {
namespace evidence_upload_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(EvidenceUploadBody, UploadUrls) {
  struct Case {
    const char* relay;
    const char* id;
    std::optional<std::string> url;
  };
  // An accepted relay URL has its scheme changed to https and is cut at the first slash after the
  // host, so /ws is dropped and the port stays. A query without a slash before it is not cut: the
  // ?x=1 row keeps it in front of the API path. The scheme match is case-sensitive, and a missing
  // host or id gives no URL.
  const Case cases[] = {
      {"wss://relay.example:8443/ws", "r-1", "https://relay.example:8443/api/v1/bug-reports/r-1/evidence"},
      {"wss://relay.example", "r.1_x", "https://relay.example/api/v1/bug-reports/r.1_x/evidence"},
      {"wss://relay.example?x=1", "r1", "https://relay.example?x=1/api/v1/bug-reports/r1/evidence"},
      // The upload token goes only over https.
      {"ws://relay.example/ws", "r1", std::nullopt},
      {"https://relay.example/ws", "r1", std::nullopt},
      {"WSS://relay.example/ws", "r1", std::nullopt},
      {"wss:/relay.example/ws", "r1", std::nullopt},
      {"wss:///ws", "r1", std::nullopt},
      {"wss://", "r1", std::nullopt},
      {"wss://relay.example/ws", "", std::nullopt},
      // Ids that would retarget the request.
      {"wss://relay.example/ws", "../../admin", std::nullopt},
      {"wss://relay.example/ws", "a/b", std::nullopt},
      {"wss://relay.example/ws", "a?b", std::nullopt},
      {"wss://relay.example/ws", "a#b", std::nullopt},
      {"wss://relay.example/ws", "a%2fb", std::nullopt},
      {"wss://relay.example/ws", "a b", std::nullopt},
      {"wss://relay.example/ws", "..", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_evidence_upload_url(c.relay, c.id), c.url) << c.relay << " " << c.id;
  }
  EXPECT_EQ(build_summary_upload_url("wss://relay.example:1/ws", "s-1"), "https://relay.example:1/api/v1/sessions/s-1/summary");
  // The summary URL applies the same id rule as the evidence URL: a slash in the session id yields
  // nothing instead of an extra path segment.
  EXPECT_EQ(build_summary_upload_url("wss://relay.example:1/ws", "s/1"), std::nullopt);
}

TEST(EvidenceUploadBody, ReportIds) {
  const std::string a = derive_pseudonymous_report_id("device", 1'700'000'000'000'000'000ull, 42);
  // The same three inputs must give the same id, while one nanosecond or one pid step must change
  // it.
  EXPECT_EQ(a, derive_pseudonymous_report_id("device", 1'700'000'000'000'000'000ull, 42));
  EXPECT_NE(a, derive_pseudonymous_report_id("device", 1'700'000'000'000'000'001ull, 42));
  EXPECT_NE(a, derive_pseudonymous_report_id("device", 1'700'000'000'000'000'000ull, 43));
  // The id has UUID layout: 36 characters, the digit 4 at index 14, and one of 8, 9, a or b at
  // index 19.
  for (const std::string& id : {a, derive_pseudonymous_report_id("", 0, 0)}) {
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[23], '-');
  }
  // An independent digest of the same bytes: text, 16 bytes of nanoseconds, 4 of pid.
  auto py = test::run_command(
      "/usr/bin/python3 -c \"import hashlib; h=hashlib.sha256(b'device'+(1700000000000000000).to_bytes(16,'little')+"
      "(42).to_bytes(4,'little')).hexdigest(); v=h[16] if h[16] in '89ab' else '8'; "
      "print(h[0:8]+'-'+h[8:12]+'-4'+h[13:16]+'-'+v+h[17:20]+'-'+h[20:32])\"");
  // The script drops hex digit 12 of the digest in favour of the fixed 4, and replaces digit 16 by
  // 8 unless it already is 8, 9, a or b. A change to the width or byte order of the hashed
  // integers breaks this comparison even if the id still looks well formed.
  EXPECT_EQ(py.out, a + "\n") << py.err;
  EXPECT_EQ(host_evidence_dir("C:\\ProgramData\\Kelvara\\agent"), "C:\\ProgramData\\Kelvara\\agent\\evidence\\host");
}

TEST(EvidenceUploadBody, RecordsCutToTheWindow) {
  SessionRecord r;
  r.session_id = "w";
  // One row and one event share each timestamp, so both lists must be cut at the same places.
  for (uint64_t t : {500, 1'000, 2'000, 3'000}) {
    HostRow h;
    h.unix_ms = t;
    r.rows.push_back(h);
    r.events.push_back(EventRec{t, "e", {}});
  }
  r.facts["transport"] = std::string("lan");
  SessionRecord empty = r;
  empty.session_id = "e";
  const std::vector<SessionRecord> all = {r, empty};
  // Zero for both bounds means no window, and the records come back unchanged.
  EXPECT_EQ(select_records_in_window(all, 0, 0), all);
  // The start bound is inclusive and a zero end leaves the window open: of 500, 1000, 2000 and
  // 3000, the last three remain.
  const auto from = select_records_in_window(all, 1'000, 0);
  EXPECT_EQ(from[0].rows.size(), 3u);
  EXPECT_EQ(from[0].events.front().unix_ms, 1'000u);
  // The end bound is inclusive too, so 1000 to 2000 keeps two rows. Facts carry no timestamp and
  // survive the cut.
  const auto both = select_records_in_window(all, 1'000, 2'000);
  EXPECT_EQ(both[0].rows.size(), 2u);
  EXPECT_EQ(both[1].events.size(), 2u);
  EXPECT_EQ(both[0].facts, r.facts);
  const auto none = select_records_in_window(all, 10'000, 20'000);
  ASSERT_EQ(none.size(), 2u) << "no record is left out";
  EXPECT_TRUE(none[0].rows.empty());
}

TEST(EvidenceUploadBody, DeclinedDocument) {
  proto::EvidenceRequestRecord req{"rep-7", "", 0, 0, "tok"};
  HostSectionRequest facts;
  facts.version = "0.0.103+abcdef1";
  facts.flavour = "host-service-windows";
  facts.collected_at_unix_ms = 77;
  // The false argument selects the declined form. It still has a path and a token, because a
  // refusal is uploaded like any other answer.
  auto body = encode_bundle_gzip(req, false, {}, facts);
  ASSERT_TRUE(std::holds_alternative<EvidenceUploadBody>(body));
  const auto& b = std::get<EvidenceUploadBody>(body);
  EXPECT_TRUE(b.declined);
  EXPECT_EQ(b.path, "/api/v1/bug-reports/rep-7/evidence");
  EXPECT_EQ(b.upload_token, "tok");
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's file.
  const fs::path file = fs::path(::testing::TempDir()) / ("declined-" + std::to_string(::getpid()) + ".gz");
  test::write_host_file(file, b.body);
  auto jq = test::run_command("gzip -dc '" + file.string() + "' | jq -c .");
  // jq keeps the key order of its input, so this compares the order of the keys as well as their
  // values. The version loses its +abcdef1 suffix and producer_build stays null, so the declined
  // document does not reveal the build.
  EXPECT_EQ(jq.out,
            "{\"missing\":[{\"path\":\"*\",\"reason\":\"peer_declined_consent\",\"since_unix_ms\":null}],"
            "\"provenance\":{\"collected_at_unix_ms\":77,\"collected_by\":\"peer\",\"consent\":\"declined\","
            "\"device_id\":null,\"producer\":\"host-service-windows\",\"producer_build\":null,"
            "\"producer_version\":\"0.0.103\",\"report_id\":\"rep-7\",\"session_id\":null},"
            "\"schema\":\"kl-bundle/3\",\"section\":\"host\",\"status\":\"missing\"}\n")
      << jq.err;
  fs::remove(file);
}

// The host-section upload against the relay stand-in's web API over TLS (a test CA trusted
// in this process only).
class EvidenceUpload : public test::MachineTest {
 protected:
  // The base SetUp comes first because root_ is used below. The hosts entry and the certificate
  // carry the same name, so the client can resolve it to loopback and still pass the host name
  // check. The SSL_CERT variables are the ones OpenSSL reads for its default trust store, so they
  // must be set before the first connection.
  void SetUp() override {
    MachineTest::SetUp();
    storage::clear_state_dir_override_for_tests();
    sink_ = std::make_shared<log::MemorySink>();
    log::uninstall_for_tests();
    log::install(sink_);
    tls_ = root_ / "tls";
    test::make_test_certificates(tls_, {"relay.klv.invalid"});
    test::write_host_file(winsim::host_path(net::kHostsFilePath), "127.0.0.1 relay.klv.invalid\n");
    set_env("SSL_CERT_FILE", (tls_ / "ca.pem").c_str());
    set_env("SSL_CERT_DIR", (tls_ / "empty-cert-dir").c_str());
    // work_ keeps run() from returning while no coroutine is queued, so the thread is ready for
    // each later post.
    io_thread_ = std::thread([this] { io_.run(); });
    recorder_ = std::make_shared<EvidenceRecorder>("C:\\ProgramData\\Kelvara\\agent\\evidence\\host");
  }

  // The io thread is stopped and joined before the relays, the log sink and the machine state go
  // away, so no handler can run against them. A std::thread destroyed while still joinable would
  // end the process.
  void TearDown() override {
    work_.reset();
    io_.stop();
    io_thread_.join();
    for (auto& r : relays_) r.stop();
    log::uninstall_for_tests();
    storage::clear_state_dir_override_for_tests();
    MachineTest::TearDown();
  }

  // Starts a stand-in answering `status`; its port.
  std::string start_relay(const char* status) {
    // Set before the child is spawned, because a process receives its environment at start. A
    // later call with another status therefore leaves earlier relays as they were.
    set_env("RELAY_STANDIN_API_STATUS", status);
    // The size is read before the new relay is added, so the first relay uses api-0 and logs_[i]
    // belongs to relays_[i].
    const fs::path log = root_ / ("api-" + std::to_string(relays_.size()) + ".jsonl");
    const fs::path commands = root_ / ("api-" + std::to_string(relays_.size()) + ".commands");
    test::write_host_file(commands, "");
    // exec lets python replace the shell, so stopping the child reaches the relay itself. With -u
    // the port line is not held back in python's output buffer.
    relays_.emplace_back("exec /usr/bin/python3 -u " + (test::source_dir() / "tests/peers/relay_standin.py").string() +
                         " api " + (tls_ / "server.pem").string() + " " + (tls_ / "server.key").string() + " " +
                         log.string() + " " + commands.string());
    logs_.push_back(log);
    auto port = relays_.back().read_line();
    EXPECT_TRUE(port) << relays_.back().stderr_text();
    // The fallback port lets the caller go on after the failed expectation instead of
    // dereferencing an empty optional.
    return port.value_or("1");
  }

  // The http requests the stand-in logged.
  std::vector<std::string> requests(size_t relay) const {
    std::vector<std::string> out;
    std::ifstream in(logs_[relay]);
    // The match is on text and relies on the space after the colon, as Python's json.dumps writes
    // it by default.
    for (std::string line; std::getline(in, line);)
      if (line.find("\"event\": \"http\"") != std::string::npos) out.push_back(line);
    return out;
  }

  // The coroutine runs on the io thread while the test thread waits, so recorder and log results
  // can be read once this returns. get() rethrows an exception that left the coroutine. A timeout
  // fails the test but returns only from this helper, so the caller's next statement still runs.
  void post(proto::EvidenceRequestRecord request) {
    auto done = boost::asio::co_spawn(io_, recorder_->post_host_section(std::move(request), true), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    done.get();
  }

  // Counts matching lines, not occurrences: a line holding the text twice adds one.
  size_t count_log(const std::string& text) {
    size_t n = 0;
    for (const auto& l : sink_->lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  // Runs a jq filter over the body of a logged request (gzip-decompressed).
  test::CommandResult body_jq(const std::string& request_line, const std::string& filter) {
    const fs::path line = root_ / "request.json";
    test::write_host_file(line, request_line);
    // The log stores the body as hex, which is turned back into bytes and unzipped before the
    // filter runs. The filter sits inside single quotes in the shell command, so it must not
    // contain one.
    return test::run_command("jq -r .body_hex '" + line.string() + "' | /usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read().strip()))' | gzip -dc | jq -r '" + filter + "'");
  }

  boost::asio::io_context io_;
  // Must stay below io_, since members are initialised in declaration order and this one takes its
  // executor.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread io_thread_;
  std::shared_ptr<log::MemorySink> sink_;
  fs::path tls_;
  std::vector<test::ChildProcess> relays_;
  std::vector<fs::path> logs_;
  std::shared_ptr<EvidenceRecorder> recorder_;
};

TEST_F(EvidenceUpload, E2E) {
  const std::string port = start_relay("200");
  ASSERT_TRUE(storage::write_state_key("relay-url", "wss://relay.klv.invalid:" + port + "/ws").ok());
  recorder_->begin_session_record("sess-e2e", std::string_view("viewer-1"), "relay");
  recorder_->record_link_class_event("session-start", "wifi", "ios", "WifiRelay", "viewer-reported", 600'000,
                                     16'000'000, std::nullopt);
  WindowMeasurements m;
  m.window_s = 1;
  m.target_fps = 30;
  m.offered_bps = 2'000'000;
  m.link_class = "WifiRelay";
  // Three one-second windows are what the later check of series.window_ms for length 3 counts.
  for (int i = 0; i < 3; ++i) recorder_->record_encoder_facts(m, 0);

  // Two requests: one shared, one after sharing was switched off.
  post({"rep-1", "sess-e2e", 0, 0, "upload-tok-1"});
  ASSERT_TRUE(storage::write_state_key("peer-share-stats", "false").ok());
  post({"rep-2", "", 0, 0, "upload-tok-2"});
  // Posts nothing: a hostile report id, and a cleartext relay.
  for (const char* id : {"../../admin", "rep/3", "rep?x=1", "rep%2e", "rep#x"}) post({id, "", 0, 0, "upload-tok-x"});
  // Now the id is valid and only the scheme is wrong, which separates this refusal from the ones
  // above.
  ASSERT_TRUE(storage::write_state_key("relay-url", "ws://relay.klv.invalid:" + port + "/ws").ok());
  post({"rep-4", "", 0, 0, "upload-tok-4"});

  const auto logged = requests(0);
  // Eight posts were made, but just rep-1 and rep-2 may reach the relay.
  ASSERT_EQ(logged.size(), 2u) << sink_->lines().size();
  const fs::path first = root_ / "first.json";
  test::write_host_file(first, logged[0]);
  auto head = test::run_command("jq -r '.method, .path, .headers.authorization, .headers[\"content-type\"]' '" +
                                first.string() + "'");
  EXPECT_EQ(head.out, "POST\n/api/v1/bug-reports/rep-1/evidence\nBearer upload-tok-1\napplication/gzip\n");
  auto body = body_jq(logged[0], ".schema, .section, .provenance.session_id, .provenance.report_id, "
                                 "(.series.window_ms|length), .snapshot.path.kind, .status");
  EXPECT_EQ(body.out, "kl-bundle/3\nhost\nsess-e2e\nrep-1\n3\nrelay-ws\npartial\n") << body.err;
  auto declined = body_jq(logged[1], ".missing[0].reason, .provenance.consent");
  EXPECT_EQ(declined.out, "peer_declined_consent\ndeclined\n") << declined.err;
  EXPECT_NE(logged[1].find("Bearer upload-tok-2"), std::string::npos);
  // The declined upload counts as a posted section too, hence two lines here and one with
  // declined=true.
  EXPECT_EQ(count_log("[KL-EVIDENCE] posted host section for 0x5C"), 2u);
  EXPECT_EQ(count_log("declined=true"), 1u);
  EXPECT_EQ(count_log("report id would change the upload path"), 5u);
  EXPECT_EQ(count_log("unusable relay url"), 1u);
}

// A relay answering 401 or 500 is not logged as a success.
TEST_F(EvidenceUpload, RefusalsAreWarnings) {
  for (const char* status : {"401", "500"}) {
    const std::string port = start_relay(status);
    ASSERT_TRUE(storage::write_state_key("relay-url", "wss://relay.klv.invalid:" + port + "/ws").ok());
    post({"rep-1", "", 0, 0, "tok"});
    // The index picks the relay started in this round. Exactly one request shows that the refusal
    // came from the relay's answer and that the post was not repeated before it returned.
    EXPECT_EQ(requests(relays_.size() - 1).size(), 1u);
  }
  EXPECT_EQ(count_log("posted host section"), 0u);
  EXPECT_EQ(count_log("relay refused the host section for 0x5C"), 2u);
  EXPECT_EQ(count_log("http=401"), 1u);
  EXPECT_EQ(count_log("http=500"), 1u);
}

}  // namespace evidence_upload_test
}  // namespace kv::evidence
