// The relay's two uploads from the real executable in console mode, answered by the relay
// stand-in on the relay's own host:port: after a relayed session the host posts its
// connection summary with the agent token (connection statistics shared by the operator);
// asked for a host section (opcode 92) it posts the gzip of a valid section under the
// size limits with the request's upload token, and a report id that would change the
// upload path is refused with a warning and no request at all.
#include <gtest/gtest.h>

#include <iostream>

#include "host-runtime/evidence/bundle_check.hpp"
#include "tests/e2e/main_road_fixture.hpp"
#include "tests/e2e/main_road_steps.hpp"
#include "tests/e2e/relay_standin.hpp"
#include "tests/support/hex.hpp"

namespace kv::test {
namespace main_road_evidence_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A MessagePack string (shorter than 256 bytes).
std::string msgpack_text(const std::string& s) {
  std::string out;
  if (s.size() < 32) {
    out.push_back(static_cast<char>(0xA0 | s.size()));
  } else {
    out.push_back(static_cast<char>(0xD9));
    out.push_back(static_cast<char>(s.size()));
  }
  return out + s;
}

// The relay's evidence request frame (opcode 92) as hex: [report id, session id, t0 0, t1 0,
// upload token].
std::string evidence_request_hex(const std::string& report_id, const std::string& session_id,
                                 const std::string& token) {
  const std::string payload = "\x95" + msgpack_text(report_id) + msgpack_text(session_id) + std::string(2, '\0') +
                              msgpack_text(token);
  std::string frame = {92, 0, 0, 0};
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  frame += payload;
  return kv::test::to_hex(frame);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST_F(MainRoad, EvidenceUpload) {
  HostRelay host_relay(root_, relay_url_override, host_env);
  const RelayStandin& relay = host_relay.relay;
  ASSERT_NE(relay.port, 0) << relay.stderr_text();
  // The operator shares connection statistics; the host holds an agent token of the relay.
  fs::create_directories(state_file("").parent_path());
  write_host_file(state_file("share-connection-stats"), "true");
  write_host_file(state_file("agent-token"), "agent-tok-5d1e\n");
  start_host();
  ASSERT_TRUE(next_helper()) << dump();
  ASSERT_FALSE(wait_host_up().empty()) << dump();
  ASSERT_TRUE(eventually([&] { return !relay.registrations().empty(); }, 120s)) << dump();
  const Round round = arm_round();
  ASSERT_FALSE(round.payload.empty()) << dump();
  const main_road_steps::Road road{.root = root_, .helper_log = [] { return helper_log(); }};
  ASSERT_NO_FATAL_FAILURE(main_road_steps::expect_paired_only(
      start_viewer(viewer_args(round, "evidence-viewer", root_ / "pairing") + main_road_steps::kPairOnlyFlags), road));
  stage("registered at the relay stand-in and paired over the LAN");

  // A short relayed session; the viewer's leave ends it.
  const std::string sid = "3c9e2b7a-6d41-4f08-9a35-c1e7d2f4b860";
  ChildProcess viewer("exec " + viewer_bin_ + " " + viewer_args(round, "evidence-viewer", root_ / "viewer") +
                      relay.viewer_leg(sid) + " -video 10 -until media -timeout 300");
  Lines view(viewer, "viewer");
  const auto all = [&] { return view.dump() + "\n" + dump() + "\nrelay stand-in: " + relay.stderr_text(); };
  ASSERT_TRUE(view.next("media-done", 240s)) << all();
  EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << all();

  // The connection summary of the relayed session, with the agent token.
  const auto posted_to = [&](const std::string& path) -> std::optional<nlohmann::json> {
    for (const nlohmann::json& r : relay.http_requests())
      if (r.value("path", "") == path) return r;
    return std::nullopt;
  };
  std::optional<nlohmann::json> summary;
  ASSERT_TRUE(eventually([&] { return (summary = posted_to("/api/v1/sessions/" + sid + "/summary")).has_value(); },
                         60s))
      << all();
  const std::string agent_token = trimmed(read_host_file(state_file("agent-token")));
  ASSERT_FALSE(agent_token.empty());
  EXPECT_EQ((*summary)["method"], "POST");
  EXPECT_EQ((*summary)["headers"].value("authorization", ""), "Bearer " + agent_token);
  EXPECT_EQ((*summary)["headers"].value("content-type", ""), "application/json");
  const auto link = nlohmann::json::parse((*summary)["body"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(link.is_object()) << summary->dump();
  EXPECT_EQ(link.value("transport", ""), "relay-ws") << link.dump();
  EXPECT_TRUE(link.contains("active_windows")) << link.dump();
  stage("connection summary posted after the relayed session: " + link.dump());

  // Two evidence requests: a hostile report id first, then a good one for the session.
  const std::string report_id = "rep-7f3a91c2";
  const std::string upload_token = "upl-9b1e44d07a";
  relay.command("send " + evidence_request_hex("../../admin", sid, "upl-hostile"));
  relay.command("send " + evidence_request_hex(report_id, sid, upload_token));
  std::optional<nlohmann::json> upload;
  ASSERT_TRUE(eventually(
      [&] { return (upload = posted_to("/api/v1/bug-reports/" + report_id + "/evidence")).has_value(); }, 120s))
      << all();
  EXPECT_EQ((*upload)["method"], "POST");
  EXPECT_EQ((*upload)["headers"].value("authorization", ""), "Bearer " + upload_token);
  EXPECT_EQ((*upload)["headers"].value("content-type", ""), "application/gzip");
  const std::string gz = (*upload)["body_hex"].get<std::string>();
  EXPECT_EQ(gz.substr(0, 4), "1f8b") << "not a gzip stream";
  EXPECT_LE(gz.size() / 2, evidence::kBundleSizeLimit);
  ASSERT_TRUE((*upload)["gunzipped"].is_string()) << "the body does not decompress: " << upload->dump().substr(0, 400);
  const std::string text = (*upload)["gunzipped"].get<std::string>();
  EXPECT_LE(text.size(), evidence::kBundleRawLimit);
  const auto section = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(section.is_object()) << text.substr(0, 400);
  EXPECT_EQ(evidence::validate_evidence_bundle(section), std::nullopt) << text.substr(0, 400);
  EXPECT_EQ(section.value("schema", ""), "kl-bundle/3");
  EXPECT_EQ(section.value("section", ""), "host");
  const nlohmann::json& provenance = section["provenance"];
  EXPECT_EQ(provenance.value("report_id", ""), report_id);
  EXPECT_EQ(provenance.value("session_id", ""), sid);
  EXPECT_EQ(provenance.value("device_id", ""), trimmed(read_host_file(state_file("device-id"))));
  EXPECT_EQ(provenance.value("producer", ""), "host-service-windows");
  stage("host section posted with the upload token: " + std::to_string(gz.size() / 2) + " bytes of gzip, " +
        std::to_string(text.size()) + " bytes of JSON");

  // The hostile id: refused before any request, with its warning.
  std::string refused;
  EXPECT_TRUE(eventually(
      [&] {
        refused = last_line_with(helper_log(), "report id would change the upload path");
        return refused.find("../../admin") != std::string::npos;
      },
      10s))
      << all();
  EXPECT_NE(refused.find(" WARN "), std::string::npos) << refused;
  const auto requests = relay.http_requests();
  EXPECT_EQ(requests.size(), 2u);
  for (const nlohmann::json& r : requests) {
    EXPECT_EQ(r.value("path", "").find("admin"), std::string::npos) << r.dump().substr(0, 300);
    EXPECT_NE(r["headers"].value("authorization", ""), "Bearer upl-hostile");
  }
  EXPECT_TRUE(relay.events("http-failed").empty()) << relay.events("http-failed").front();
  stage("hostile report id refused: " + refused);
  std::cout << "PASS" << std::endl;
}

}  // namespace main_road_evidence_test
}  // namespace kv::test
