/*
 * Writes host notices as positional MessagePack arrays and reads three incoming payloads back into
 * records. Four encoders pass a lambda to `notice_frame`, which puts a frame header before what
 * the lambda writes; `encode_msgpack_value` and `encode_direct_paths` return the bare array. The
 * decoders load the payload into `PositionalElements`, reject it when a required element is
 * unusable, and let optional ones fall back to defaults or stay unset. Element positions are the
 * whole contract, so the order of writes and the indexes read must not shift.
 */
#include "proto/notices.hpp"

#include <limits>

#include "proto/control.hpp"
#include "proto/plaintext_frame.hpp"
#include "proto/values.hpp"

namespace kv::proto {

namespace {

using msgpack::Value;
using msgpack::Writer;

// Reached only when a length does not fit in 32 bits, the one case that turns `Writer::ok()`
// false.
constexpr const char* kNoticePanic = "msgpack encode is infallible for our value types";
constexpr uint64_t kNoticesU32Max = std::numeric_limits<uint32_t>::max();

template <class Fill>
std::vector<uint8_t> notice_frame(uint8_t opcode, Fill&& fill) {
  // `fill` writes the payload only; the header follows once its length is known.
  return detail::plaintext_frame(opcode, kNoticePanic, std::forward<Fill>(fill));
}

}  // namespace

std::vector<uint8_t> encode_msgpack_value(std::span<const Value> values) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.array_header(values.size());
  for (const Value& v : values) w.value(v);
  // One check after the loop is enough, because `ok()` never turns true again after a failed
  // write.
  if (!w.ok()) kv::panic(kNoticePanic);
  return out;
}

std::vector<uint8_t> encode_host_busy_message(uint8_t state, std::string_view reason, uint8_t severity,
                                              uint32_t state_ms) {
  return notice_frame(ControlOpcode::kHostBusy, [&](Writer& w) {
    w.array_header(4);
    w.uint(state);
    w.str(reason);
    w.uint(severity);
    w.uint(state_ms);
  });
}

std::vector<uint8_t> encode_op90_message(std::string_view rate_class, std::string_view reason, uint32_t r_min_bps,
                                         uint32_t r_max_bps) {
  return notice_frame(ControlOpcode::kTransportClass, [&](Writer& w) {
    w.array_header(4);
    w.str(rate_class);
    w.str(reason);
    w.uint(r_min_bps);
    w.uint(r_max_bps);
  });
}

std::vector<uint8_t> encode_host_inventory(const HostInventory& inv) {
  return notice_frame(ControlOpcode::kHostInventory, [&](Writer& w) {
    // The writer does not compare this count with what follows: ten texts and `checks` make 11,
    // and a new field must raise it.
    w.array_header(11);
    for (const std::string* text : {&inv.os, &inv.os_version, &inv.model, &inv.chip, &inv.app_version, &inv.sha,
                                    &inv.kind, &inv.install_path, &inv.update_state, &inv.seen_version}) {
      w.str(*text);
    }
    w.uint(inv.checks);
  });
}

std::vector<uint8_t> encode_secure_desktop_state(uint8_t state, std::string_view text) {
  return notice_frame(ControlOpcode::kSecureDesktopState, [&](Writer& w) {
    w.array_header(2);
    w.uint(state);
    w.str(text);
  });
}

std::vector<uint8_t> encode_direct_paths(std::optional<std::string_view> tailnet_v4_url,
                                         std::optional<std::string_view> tailnet_v6_url) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.array_header(2);
  // An absent URL still takes its slot, so the IPv6 URL stays at index 1.
  w.str(tailnet_v4_url.value_or(std::string_view()));
  w.str(tailnet_v6_url.value_or(std::string_view()));
  if (!w.ok()) kv::panic(kNoticePanic);
  return out;
}

std::optional<UpdateNotice> decode_update_available(std::span<const uint8_t> payload) {
  auto e = PositionalElements::read(payload);
  if (!e) return std::nullopt;
  auto version = e->text(0);
  if (!version) return std::nullopt;
  UpdateNotice n;
  n.version = std::move(*version);
  n.second_text = e->text(1).value_or(std::string());
  n.manifest_url = e->text(2).value_or(std::string());
  // The range check comes before the cast, which would otherwise turn 4294967297 into 1.
  if (auto countdown = e->unsigned_int(3); countdown && *countdown <= kNoticesU32Max) {
    n.countdown_s = static_cast<uint32_t>(*countdown);
  }
  n.min_version_for_push = e->text(4).value_or(std::string());
  return n;
}

std::optional<EvidenceRequestRecord> decode_evidence_request(std::span<const uint8_t> payload) {
  auto e = PositionalElements::read(payload);
  // Five elements are needed because the required upload token sits at index 4.
  if (!e || e->size() < 5) return std::nullopt;
  auto report_id = e->text(0);
  auto upload_token = e->text(4);
  if (!report_id || report_id->empty() || !upload_token || upload_token->empty()) return std::nullopt;
  EvidenceRequestRecord r;
  r.report_id = std::move(*report_id);
  r.session_id = e->text(1).value_or(std::string());
  r.t0_unix_ms = e->unsigned_int(2).value_or(0);
  r.t1_unix_ms = e->unsigned_int(3).value_or(0);
  r.upload_token = std::move(*upload_token);
  return r;
}

std::optional<ViewerReportRecord> decode_viewer_report(std::span<const uint8_t> payload) {
  auto e = PositionalElements::read(payload);
  if (!e || e->size() < 3) return std::nullopt;
  auto label = e->text(0);
  auto fps = e->number(1);
  auto kbps = e->number(2);
  if (!label || !fps || !kbps) return std::nullopt;
  ViewerReportRecord r;
  r.label = std::move(*label);
  r.fps = *fps;
  r.kbps = *kbps;

  // Gives nothing for a value above 32 bits instead of truncating it, which makes the caller drop
  // the whole group.
  auto u32_at = [&](size_t i) -> std::optional<uint32_t> {
    auto v = e->unsigned_int(i);
    if (!v || *v > kNoticesU32Max) return std::nullopt;
    return static_cast<uint32_t>(*v);
  };

  // Each group is all or nothing: one unusable element leaves it unset, yet the report still
  // succeeds with label, fps and kbps.
  if (e->size() >= 8) {
    auto skips = e->unsigned_int(3);
    auto jitter = e->number(4);
    auto depth = u32_at(5);
    auto decode_fps = e->number(6);
    auto max_gap = e->number(7);
    if (skips && jitter && depth && decode_fps && max_gap) {
      r.playback = ViewerReportRecord::Playback{*skips, *jitter, *depth, *decode_fps, *max_gap};
    }
  }
  if (!r.playback) return r;

  if (e->size() >= 11) {
    auto min_ms = e->number(8);
    auto slope = e->number(9);
    auto samples = u32_at(10);
    if (min_ms && slope && samples) r.one_way_delay = ViewerReportRecord::OneWayDelay{*min_ms, *slope, *samples};
  }
  // Tested apart from the delay group, so a bad element 9 does not cost the window.
  if (e->size() >= 13) {
    auto start = e->unsigned_int(11);
    auto end = e->unsigned_int(12);
    // Order is checked before subtracting, since unsigned subtraction wraps: start
    // 18446744073709551615 with end 0 would give a length of 1 and pass. From start 1000, end
    // 121000 is kept and 121001 is dropped.
    if (start && end && *start <= *end && *end - *start <= kViewerReportMaxWindowMs) {
      r.window = ViewerReportRecord::ReceiverWindow{*start, *end};
    }
  }
  return r;
}

}  // namespace kv::proto
