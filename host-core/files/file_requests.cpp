// The file service's requests: the gates on every message, roots, listings with the 4 GiB
// filter and the cursor, pull admission, create and delete; and the service's life.
#include <algorithm>

#include "host-core/files/file_service_impl.hpp"
#include "platform/base/log.hpp"

namespace kv::files {

namespace {

constexpr const char* kFileRequestsTarget = kFileServiceTarget;

// The op name of a message in the logs.
std::string_view request_kind_name(const proto::FsMessage& m) {
  // The numbers are positions in the FsMessage variant, so reordering its types means changing
  // them too. The positions not listed give "other", which handle_request uses to drop messages
  // that are not requests.
  switch (m.index()) {
    case 0: return "roots";
    case 2: return "list";
    case 4: return "pull";
    case 6: return "create";
    case 8: return "delete";
    default: return "other";
  }
}

uint32_t request_id(const proto::FsMessage& m) {
  return std::visit([](const auto& r) { return r.req_id; }, m);
}

}  // namespace

// A byte above the last known class falls back to Lan, so the cast cannot produce a value outside
// the enum's named range.
RateClass rate_class_from_byte(uint8_t byte) {
  return byte <= static_cast<uint8_t>(RateClass::CellularRelay) ? static_cast<RateClass>(byte) : RateClass::Lan;
}

// Makes text from the other side fit for one log line: control characters become spaces, blanks at
// both ends go, and long text is cut at 160 bytes with an ellipsis added. The result can be up to
// 163 bytes, as the ellipsis takes three in UTF-8.
std::string log_safe_name(std::string_view text) {
  // Control characters (C0, DEL and the C1 range, which UTF-8 writes as 0xC2 0x80..0x9F)
  // become spaces.
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) {
      s.push_back(' ');
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      s.push_back(' ');
      // Skips the second byte of the pair, so one C1 character becomes one space and no stray byte
      // is left behind.
      ++i;
    } else {
      s.push_back(static_cast<char>(c));
    }
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  s = s.substr(b, e - b);
  constexpr size_t kMax = 160;
  if (s.size() <= kMax) return s;
  // The cut steps back while it would fall inside a UTF-8 character. If a three-byte character
  // fills bytes 159 to 161, byte 160 is a continuation byte, so the cut moves to 159 and the whole
  // character is dropped.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "\xE2\x80\xA6";
}

std::string format_peer_ceiling_detail(uint64_t size, uint64_t ceiling) {
  // Rounds up, while the ceiling is rounded down. A file one byte over 5 MiB (5,242,881 bytes) is
  // shown as 6 MiB, so the message does not claim that a 5 MiB file breaks a 5 MiB limit.
  const uint64_t size_mib = (size >> 20) + ((size & ((uint64_t{1} << 20) - 1)) != 0 ? 1 : 0);
  return "the other side can take at most " + std::to_string(ceiling >> 20) + " MiB per transfer; that file is " +
         std::to_string(size_mib) + " MiB";
}

std::unique_ptr<FileService> make_file_service(std::string_view session_id, std::unique_ptr<FileProvider> provider,
                                               FileGates gates, uint8_t transport_class, uint8_t peer_caps) {
  return std::make_unique<BlobFileService>(session_id, std::move(provider), gates, transport_class, peer_caps);
}

BlobFileService::BlobFileService(std::string_view session_id, std::unique_ptr<FileProvider> provider, FileGates gates,
                                 uint8_t transport_class, uint8_t peer_caps)
    : session_id_(session_id),
      provider_(std::move(provider)),
      gates_(gates),
      class_(rate_class_from_byte(transport_class)),
      peer_caps_(peer_caps) {}

BlobFileService::~BlobFileService() {
  end_transfers();
  // A hash job still reading ends at its next piece; none outlives the service.
  join_hash_workers(true);
}

// Makes the service ready for another session while keeping its provider and gates. The list of
// served files is emptied, so a file pulled in one session cannot be deleted in the next on that
// ground. A hash thread from before may still be winding down; its result has no taker.
void BlobFileService::reset_for_session(std::string_view session_id, uint8_t transport_class, uint8_t peer_caps) {
  end_transfers();
  session_id_ = std::string(session_id);
  class_ = rate_class_from_byte(transport_class);
  peer_caps_ = peer_caps;
  last_received_name_.reset();
  video_bps_.reset();
  meter_ = VideoRateMeter{};
  last_activity_ms_.reset();
  activity_ = false;
  served_.clear();
}

void BlobFileService::end_transfers() {
  if (inbound_) abort_inbound(*inbound_);  // nothing is sent: the session is over
  inbound_.reset();
  outbound_.reset();
  // The flag is reached through pending_, so it has to be raised before pending_ is cleared. The
  // thread itself stays in hash_workers_ and is joined later.
  raise_pending_cancel();
  pending_.reset();
  last_activity_ms_.reset();
  activity_ = false;
  served_.clear();
}

// Hands the provider back once the transfers that use it have ended. provider_ is null afterwards,
// so no request or offer may be handled from then on.
std::unique_ptr<FileProvider> BlobFileService::drop() {
  end_transfers();
  return std::move(provider_);
}

// A pull counts from the moment it is being hashed, so the result is 0, 1 or 2: at most one pull
// and one push.
uint32_t BlobFileService::transfers_in_use() {
  return static_cast<uint32_t>((outbound_ || pending_) ? 1 : 0) + static_cast<uint32_t>(inbound_ ? 1 : 0);
}

// Empty in two cases: no pull is running, or its pacer has not settled on a rate yet.
std::optional<double> BlobFileService::outgoing_send_rate_bps() {
  if (!outbound_) return std::nullopt;
  return outbound_->pacer.rate_bps;
}

// The shared way to turn a request down: one log line and one error reply. The reason goes only to
// the log, while detail is what the viewer gets to read. If the reply cannot be encoded, the log
// line is all that remains.
void BlobFileService::refuse(QueuedMessages& out, std::string_view op, uint32_t req_id, FileError code,
                             std::string_view detail, std::string_view reason) {
  KV_INFO(kFileRequestsTarget, "[KL-HOST-FS] request refused", log::field("op", op), log::field("req_id", req_id),
          log::field("code", static_cast<unsigned>(code)), log::field("reason", reason),
          log::field("peer_caps", static_cast<unsigned>(peer_caps_)));
  auto body = proto::encode_fs_error(proto::FsErrorReply{session_id_, req_id, code, std::string(detail)});
  if (body.ok()) out.push_back(queued(proto::fs_opcode::kErrorReply, std::move(body).value()));
}

// Used for outcomes that are answers in their own right, including refusals by setting or because
// the file was not served. Errors from the provider go through refuse instead.
void BlobFileService::answer_removal(QueuedMessages& out, uint32_t req_id, proto::FsDeleteOutcome outcome,
                                     std::string_view why) {
  KV_INFO(kFileRequestsTarget, "[KL-HOST-FS] removal answered", log::field("outcome", proto::fs_delete_outcome_text(outcome)),
          log::field("why", why), log::field("count", 1));
  auto body = proto::encode_fs_delete_reply(proto::FsDeleteReply{session_id_, req_id, outcome});
  if (body.ok()) {
    out.push_back(queued(proto::fs_opcode::kDeleteReply, std::move(body).value()));
  } else {
    refuse(out, "delete", req_id, FileError::IoError, "", "encode_failed");
  }
}

// The order decides which error is told when several gates are closed. Transfer and provider must
// be exactly 1 to pass, while the user gate closes only on 0, so any other value there lets the
// request through.
std::optional<FileError> BlobFileService::closed_gate() const {
  if (gates_.allow_file_transfer != 1) return FileError::DisabledBySetting;
  if (gates_.interactive_user == 0) return FileError::NoInteractiveUser;
  if (gates_.provider_available != 1) return FileError::Unsupported;
  return std::nullopt;
}

// Nothing reaches the provider before the gates are passed. Requests answered at once put their
// reply in the result; a large pull may return nothing here and be answered from a later tick.
QueuedMessages BlobFileService::handle_request(const proto::FsMessage& request) {
  QueuedMessages out;
  const std::string_view op = request_kind_name(request);
  if (auto code = closed_gate()) {
    refuse(out, op, request_id(request), *code, "", "service_gate");
    return out;
  }
  if (op == "other") return out;  // replies from the viewer are not acted on
  // Set after the gates and the check for replies, so refused messages and stray replies do not
  // count as activity.
  activity_ = true;
  if (const auto* r = std::get_if<proto::FsRootsRequest>(&request)) {
    auto roots = provider_->list_roots();
    if (!roots) {
      refuse(out, "roots", r->req_id, roots.error(), "", "provider");
      return out;
    }
    auto body = proto::encode_fs_roots_reply(proto::FsRootsReply{session_id_, r->req_id, std::move(roots).value()});
    if (!body.ok()) {
      refuse(out, "roots", r->req_id, FileError::IoError, "", "encode_failed");
      return out;
    }
    out.push_back(queued(proto::fs_opcode::kRootsReply, std::move(body).value()));
  } else if (const auto* l = std::get_if<proto::FsListRequest>(&request)) {
    handle_list(out, *l);
  } else if (const auto* p = std::get_if<proto::FsReadRequest>(&request)) {
    handle_pull(out, *p);
  } else if (const auto* c = std::get_if<proto::FsCreateRequest>(&request)) {
    if (!provider_->can_create()) {
      refuse(out, "create", c->req_id, FileError::Unsupported, "", "provider_no_create");
      return out;
    }
    auto created = provider_->create_entry(c->root_id, c->rel_path, c->kind);
    if (!created) {
      refuse(out, "create", c->req_id, created.error(), "", "provider");
      return out;
    }
    auto body = proto::encode_fs_create_reply(proto::FsCreateReply{session_id_, c->req_id, std::move(created).value()});
    if (!body.ok()) {
      refuse(out, "create", c->req_id, FileError::IoError, "", "encode_failed");
      return out;
    }
    out.push_back(queued(proto::fs_opcode::kCreateReply, std::move(body).value()));
  } else if (const auto* d = std::get_if<proto::FsDeleteRequest>(&request)) {
    handle_delete(out, *d);
  }
  return out;
}

void BlobFileService::handle_list(QueuedMessages& out, const proto::FsListRequest& r) {
  auto listed = provider_->list_directory(r.root_id, r.rel_path);
  if (!listed) {
    refuse(out, "list", r.req_id, listed.error(), "", "provider");
    return;
  }
  std::vector<proto::FsEntry> entries = std::move(listed).value();
  // Leaves out files above the size at which handle_pull would refuse this viewer, so they are not
  // offered for a pull that must fail. Done before the cursor is looked up, so both work on the
  // same filtered list.
  if ((peer_caps_ & kPeerTakesLargeFiles) == 0) {
    std::erase_if(entries, [](const proto::FsEntry& e) { return e.size > kSmallPeerCeiling; });
  }
  // The cursor is the name of an entry, and the page starts just after it: a match at position 4
  // starts the page at 5. A match on the last entry gives an empty page, and a name that is not
  // found starts from the top.
  size_t start = 0;
  if (!r.cursor.empty()) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].name == r.cursor) {
        start = i + 1;
        break;
      }
    }
  }
  const auto page = proto::build_fs_list_reply(session_id_, r.req_id, r.root_id, r.rel_path,
                                               std::span<const proto::FsEntry>(entries).subspan(start));
  auto body = proto::encode_fs_list_body(page.reply);
  if (!body.ok()) {
    refuse(out, "list", r.req_id, FileError::IoError, "", "encode_failed");
    return;
  }
  out.push_back(queued(proto::fs_opcode::kListReply, std::move(body).value()));
}

// Admits one pull at a time, opens the file, checks its size and obtains the digest that the offer
// must carry. Small files are hashed here; larger ones go to a thread and continue in
// poll_pending_pull.
void BlobFileService::handle_pull(QueuedMessages& out, const proto::FsReadRequest& r) {
  constexpr std::string_view op = "pull";
  if (outbound_ || pending_) {
    refuse(out, op, r.req_id, FileError::Busy, "", "busy");
    return;
  }
  if ((peer_caps_ & kPeerTakesFiles) == 0) {
    refuse(out, op, r.req_id, FileError::Unsupported, "", "peer_lacks_file_cap");
    return;
  }
  // The kind ends up in the transfer's log lines, so an unknown root or a failed lookup does not
  // stop the pull and Home is used instead.
  proto::FsRootKind kind = proto::FsRootKind::Home;
  if (auto roots = provider_->list_roots()) {
    for (const proto::FsRoot& root : *roots) {
      if (root.id == r.root_id) {
        kind = root.kind;
        break;
      }
    }
  }
  auto opened = provider_->start_outbound_transfer(r.root_id, r.rel_path);
  if (!opened) {
    refuse(out, op, r.req_id, opened.error(), "", "provider_open");
    return;
  }
  std::unique_ptr<FileReadHandle> handle = std::move(opened).value();
  const uint64_t size = handle->size();
  if (size > kSmallPeerCeiling) {
    const bool large = (peer_caps_ & kPeerTakesLargeFiles) != 0;
    // The small ceiling binds viewers without the large-file capability; the others are held to
    // the large one. The cap told to the viewer is the one that was applied.
    if (!large || size > kLargePeerCeiling) {
      const uint64_t cap = large ? kLargePeerCeiling : kSmallPeerCeiling;
      KV_INFO(kFileRequestsTarget, "[KL-HOST-FS] transfer refused: larger than the peer can take", log::field("bytes", size),
              log::field("cap", cap));
      refuse(out, op, r.req_id, FileError::TooLarge, format_peer_ceiling_detail(size, cap), "over_peer_ceiling");
      return;
    }
  }
  if (size == 0) {
    refuse(out, op, r.req_id, FileError::IoError, "", "empty_file");
    return;
  }
  // The offer carries just the last part of the path: "docs/a/report.txt" is offered as
  // "report.txt", and a path without a slash is used whole.
  const size_t slash = r.rel_path.rfind('/');
  std::string name = slash == std::string::npos ? r.rel_path : r.rel_path.substr(slash + 1);
  if (size > kInlineHashLimit) {
    PendingPull pending;
    pending.req_id = r.req_id;
    pending.xfer_id = r.xfer_id;
    pending.root_kind = kind;
    pending.name = std::move(name);
    pending.size = size;
    pending.root_id = r.root_id;
    pending.rel_path = r.rel_path;
    // Both arguments are given away here, so on failure the refusal can use only the request
    // itself. The file handle is released along with the job.
    if (!start_hash_job(std::move(pending), std::move(handle))) {
      refuse(out, op, r.req_id, FileError::IoError, "", "hash_thread");
      return;
    }
    KV_INFO(kFileRequestsTarget, "[KL-HOST-FS] hashing a large pull off the consumer", log::field("bytes", size));
    return;
  }
  auto digest = hash_file_contents(*handle, size, nullptr);
  if (!digest) {
    refuse(out, op, r.req_id, digest.error(), "", "hash_failed");
    return;
  }
  // The same check the hash thread makes: a file that changed during the read must not be offered
  // under a digest that may not fit it.
  if (!handle->is_unchanged()) {
    refuse(out, op, r.req_id, FileError::IoError, "", "changed_while_hashing");
    return;
  }
  start_outbound(out, r.req_id, r.xfer_id, kind, std::move(name), size, std::move(handle), *digest, r.root_id,
                 r.rel_path);
}

// Deletion passes three checks in turn: the setting, the provider's ability, and whether this very
// root and path was pulled and verified in the current session. The pair must match exactly, since
// it is compared as text with what pull_verdict stored.
void BlobFileService::handle_delete(QueuedMessages& out, const proto::FsDeleteRequest& r) {
  if (!controller_delete_) {
    answer_removal(out, r.req_id, proto::FsDeleteOutcome::RefusedSettingOff, "setting_off");
    return;
  }
  if (!provider_->can_delete()) {
    refuse(out, "delete", r.req_id, FileError::Unsupported, "", "provider_no_delete");
    return;
  }
  const auto key = std::make_pair(r.root_id, r.rel_path);
  if (!served_.contains(key)) {
    answer_removal(out, r.req_id, proto::FsDeleteOutcome::RefusedNotServed, "not_served");
    return;
  }
  auto removed = provider_->remove_entry(r.root_id, r.rel_path);
  if (!removed) {
    refuse(out, "delete", r.req_id, removed.error(), "", "provider");
    return;
  }
  // Forgotten only after a real removal, so a new file at the same path has to be pulled again
  // before it can be deleted. Other outcomes keep the entry, and the viewer may ask again.
  if (*removed == proto::FsDeleteOutcome::Deleted) served_.erase(key);
  answer_removal(out, r.req_id, *removed, "provider");
}

}  // namespace kv::files
