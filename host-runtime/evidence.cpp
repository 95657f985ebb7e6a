/*
 * Provides the evidence interface for a process that keeps no evidence: reports are dropped and
 * queries come back empty.
 */
#include "host-runtime/evidence.hpp"

namespace kv::evidence {

namespace {

class AbsentEvidenceSink final : public EvidenceSink {
 public:
  void begin_session_record(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  void record_link_class_event(std::string_view, std::string_view, std::string_view, std::string_view,
                               std::string_view, double, double, std::optional<double>) override {}
  void record_host_busy_event(bool, uint8_t, uint32_t, std::optional<uint32_t>, std::optional<uint32_t>) override {}
  // The sample's fields are empty optionals, so the load reads as not measured and not as zero.
  HostLoadSample take_host_load_sample() override { return {}; }
  void accumulate_window_accounting(const AccountingWindow&) override {}
  void record_encoder_facts(const WindowMeasurements&, uint8_t) override {}
  void record_input_counters(const InputCounters&, const InputSessionFacts&) override {}
  void record_input_release_facts(const session::ReleaseEdgeCounts&) override {}
  // Null tells the caller that no record is open, so there is nothing to summarise.
  std::shared_ptr<const SessionRecord> snapshot_open_session_record() override { return nullptr; }
  void record_session_end_and_flush(std::string_view, bool) override {}
  std::shared_ptr<const ConnectionSummary> build_relay_connection_summary(bool, const SessionRecord&) override {
    return nullptr;
  }
  boost::asio::awaitable<void> post_connection_summary(std::string, std::string,
                                                       std::shared_ptr<const ConnectionSummary>) override {
    // The co_return makes this a coroutine, so the caller still gets a task it can spawn, one that
    // finishes without sending anything.
    co_return;
  }
  boost::asio::awaitable<void> post_host_section(proto::EvidenceRequestRecord, bool) override { co_return; }
};

}  // namespace

// The sink has no fields, so separate instances behave alike.
std::shared_ptr<EvidenceSink> absent_evidence_sink() { return std::make_shared<AbsentEvidenceSink>(); }

}  // namespace kv::evidence
