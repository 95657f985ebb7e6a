#include "host-service/host_status_file.hpp"

#include "core/async/deadline_calls.hpp"
#include "core/json/compact_writer.hpp"
#include "core/storage/guarded_fs.hpp"
#include "core/storage/harden.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-runtime/host_version.hpp"
#include "host-service/held_confirm.hpp"
#include "host-service/pairing_pipe.hpp"
#include "host-service/periodic.hpp"
#include "platform/base/log.hpp"
#include "platform/base/random.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::service {

namespace {

void opt_string(json::CompactWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  w.optional_string(v);
}

void write_session(json::CompactWriter& w, const std::optional<runtime::ActiveSessionStatus>& s) {
  w.key("session");
  w.begin_object();
  if (!s) {
    w.key("state");
    w.string("idle");
    w.end_object();
    return;
  }
  w.key("state");
  w.string("streaming");
  w.key("client_name");
  w.string(s->client_name);
  w.key("client_device_id");
  w.string(s->client_device_id);
  w.key("transport");
  w.string(s->transport);
  w.key("since_unix");
  w.unsigned_integer(s->since_unix);
  w.end_object();
}

void write_paired_clients(json::CompactWriter& w, const std::vector<runtime::PairedClientRow>& rows) {
  w.key("paired_clients");
  w.begin_array();
  for (const auto& r : rows) {
    w.begin_object();
    w.key("device_id");
    w.string(r.device_id);
    w.key("name");
    w.string(r.name);
    w.key("status");
    w.string(r.status);
    w.key("blocked");
    w.boolean(r.blocked);
    opt_string(w, "nickname", r.nickname);
    w.key("paired_at");
    w.integer(r.paired_at);
    opt_string(w, "key_fingerprint", r.key_fingerprint);
    w.key("public_key");
    w.string(r.public_key);
    w.key("origin");
    w.string(r.origin);
    w.end_object();
  }
  w.end_array();
}

// Writes `key` and null when absent, else the object `body` writes.
template <class T, class F>
void opt_object(json::CompactWriter& w, std::string_view key, const std::optional<T>& v, F body) {
  w.key(key);
  if (!v) {
    w.null();
    return;
  }
  w.begin_object();
  body(*v);
  w.end_object();
}

void write_wake(json::CompactWriter& w, const inventory::WakeReadiness& r) {
  w.key("wake_capable");
  w.boolean(r.wake_capable);
  w.key("mac");
  w.string(r.mac);
  w.key("report");
  w.string(r.report);
  w.key("wired_link");
  w.boolean(r.wired_link);
  w.key("magic_packet");
  if (r.magic_packet) w.boolean(*r.magic_packet);
  else w.null();
  w.key("checklist");
  w.begin_array();
  for (const auto& c : r.checklist) {
    w.begin_object();
    w.key("id");
    w.string(c.id);
    w.key("stage");
    w.unsigned_integer(c.stage);
    w.key("state");
    w.string(inventory::check_state_text(c.state));
    w.key("detail");
    w.string(c.detail);
    w.key("fix_id");
    w.string(c.fix_id);
    w.end_object();
  }
  w.end_array();
}

void write_media(json::CompactWriter& w, const runtime::MediaStatus& m) {
  w.key("target_fps");
  w.unsigned_integer(m.target_fps);
  w.key("target_bitrate_kbps");
  w.unsigned_integer(m.target_bitrate_kbps);
  w.key("max_height_lines");
  w.unsigned_integer(m.max_height_lines);
  w.key("capture_fps");
  if (m.capture_fps) w.unsigned_integer(*m.capture_fps);
  else w.null();
  w.key("encode_fps");
  if (m.encode_fps) w.unsigned_integer(*m.encode_fps);
  else w.null();
  opt_string(w, "codec", m.codec);
  w.key("encoder_backend");
  w.string(m.encoder_backend);
  w.key("scaler_available");
  w.boolean(m.scaler_available);
  opt_object(w, "abr", m.abr, [&](const runtime::AbrStatus& a) {
    w.key("r_hat_kbps");
    w.unsigned_integer(a.r_hat_kbps);
    w.key("blocked_by");
    w.string(a.blocked_by);
    w.key("actuator_failed");
    w.boolean(a.actuator_failed);
    w.key("at_unix");
    w.unsigned_integer(a.at_unix);
    w.key("host_busy");
    w.boolean(a.host_busy);
    w.key("host_busy_severity");
    w.unsigned_integer(a.host_busy_severity);
  });
}

void write_status(json::CompactWriter& w, const runtime::HostStatusSnapshot& s) {
  w.key("status");
  w.begin_object();
  w.key("device_id");
  w.string(s.device_id);
  // The panel is removed from every document; the key stays, as null.
  w.key("pairing");
  w.null();
  write_session(w, s.session);
  write_paired_clients(w, s.paired_clients);
  w.key("relay");
  w.string(runtime::relay_state_text(s.relay));
  opt_object(w, "last_error", s.last_error, [&](const runtime::LastError& e) {
    w.key("kind");
    w.string(runtime::last_error_kind_text(e.kind));
    w.key("message");
    w.string(e.message);
    opt_string(w, "hint", e.hint);
    w.key("at_unix");
    w.unsigned_integer(e.at_unix);
  });
  w.key("accepting");
  w.boolean(s.accepting);
  w.key("clipboard_auto_sync");
  w.boolean(s.clipboard_auto_sync);
  w.key("allow_file_transfer");
  w.boolean(s.allow_file_transfer);
  w.key("allow_controller_delete");
  w.boolean(s.allow_controller_delete);
  w.key("fs_browsing");
  w.boolean(s.fs_browsing);
  w.key("fs_transfers");
  w.unsigned_integer(s.fs_transfers);
  opt_string(w, "clipboard_image", s.clipboard_image);
  opt_object(w, "desktop_takeover", s.desktop_takeover, [&](const runtime::DesktopTakeover& t) {
    w.key("applied");
    w.boolean(t.applied);
    w.key("detail");
    w.string(t.detail);
    w.key("at_unix");
    w.unsigned_integer(t.at_unix);
  });
  opt_object(w, "virtual_display", s.virtual_display, [&](const runtime::VirtualDisplayStatus& v) {
    w.key("on");
    w.boolean(v.on);
    w.key("plugged");
    w.boolean(v.plugged);
    opt_string(w, "reason", v.reason);
    w.key("detail");
    w.string(v.detail);
  });
  opt_object(w, "last_pairing", s.last_pairing, [&](const runtime::LastPairing& p) {
    w.key("client_device_id");
    w.string(p.client_device_id);
    w.key("client_name");
    w.string(p.client_name);
    w.key("sas");
    w.string(p.sas);
    w.key("at_unix");
    w.unsigned_integer(p.at_unix);
  });
  opt_object(w, "wake_readiness", s.wake_readiness, [&](const inventory::WakeReadiness& r) { write_wake(w, r); });
  opt_string(w, "network_profile_note", s.network_profile_note);
  opt_object(w, "pending_pairing", s.pending_pairing, [&](const runtime::PendingPairingStatus& p) {
    w.key("client_device_id");
    w.string(p.client_device_id);
    w.key("client_name");
    w.string(p.client_name);
    w.key("sas");
    w.string(p.sas);
    w.key("expires_at_unix");
    w.unsigned_integer(p.expires_at_unix);
    w.key("shows_sas");
    w.boolean(p.shows_sas);
    opt_string(w, "origin", p.origin);
    opt_object(w, "tailnet", p.tailnet, [&](const runtime::TailnetIdentity& t) {
      w.key("node_name");
      w.string(t.node_name);
      w.key("login_name");
      w.string(t.login_name);
      w.key("foreign_account");
      if (t.foreign_account) w.boolean(*t.foreign_account);
      else w.null();
    });
  });
  opt_object(w, "media", s.media, [&](const runtime::MediaStatus& m) { write_media(w, m); });
  opt_object(w, "pending_update_push", s.pending_update_push, [&](const runtime::PendingUpdatePush& p) {
    w.key("version");
    w.string(p.version);
    w.key("countdown_s");
    w.unsigned_integer(p.countdown_s);
    w.key("received_at_unix");
    w.unsigned_integer(p.received_at_unix);
  });
  w.end_object();
}

}  // namespace

Result<std::string> host_status_file_path() {
  KV_TRY_ASSIGN(const std::string store, storage::machine_state_dir());
  const auto parent = storage::winpath::parent(store);
  if (!parent) return Error("machine_wide_state_dir has no parent");
  return storage::winpath::join(*parent, "host-status.json");
}

std::string host_status_temp_path(std::string_view path) {
  const size_t sep = path.find_last_of("\\/");
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return std::string(path) + ".json.tmp";
  return std::string(path.substr(0, dot)) + ".json.tmp";
}

HostStatusDocument build_host_status_document(runtime::HostStatusSnapshot copy) {
  HostStatusDocument doc;
  doc.pairing_armed = copy.pairing.has_value();
  copy.pairing.reset();
  doc.written_at_unix = storage::unix_now_secs();
  doc.host_build = host_version_text();
  doc.status = std::move(copy);
  return doc;
}

std::string serialize_host_status_document(const HostStatusDocument& doc) {
  json::CompactWriter w(128);
  w.begin_object();
  w.key("written_at_unix");
  w.unsigned_integer(doc.written_at_unix);
  w.key("pairing_armed");
  w.boolean(doc.pairing_armed);
  opt_string(w, "host_build", doc.host_build);
  write_status(w, doc.status);
  w.end_object();
  return w.take();
}

namespace {

// The temporary file's name: the documented one, or, while another process holds a file
// left at that name (so it can be neither deleted nor replaced), the same with a random
// part, which no file holds.
std::string temp_name(const std::string& temp, int attempt) {
  if (attempt == 0) return temp;
  uint8_t bytes[8];
  fill_random(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = temp + "-";
  for (const uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Writes the bytes into a new temporary file beside the document: whatever held its name (a
// file or a link planted there) is deleted and the file made new, so the write never lands
// where someone else points it. It is made with the document's list (the host, and the
// reader when there is one), which the rename keeps, so at no moment can anyone else open
// it. The handle writes and deletes and shares reading and deletion only: nobody can hold
// the file against its rename while it is open.
Result<win::File> write_temp_document(const std::string& temp, std::string_view bytes,
                                      const std::optional<std::string>& reader_sid, std::string* name) {
  constexpr int kNames = 4;
  for (int attempt = 0;; ++attempt) {
    *name = temp_name(temp, attempt);
    const bool last = attempt + 1 == kNames;
    if (auto cleared = storage::guarded::delete_file(*name); !cleared && !storage::is_not_found(cleared.error())) {
      if (cleared.error().os_code() == win::ERROR_SHARING_VIOLATION && !last) continue;
      return std::move(cleared).error();
    }
    auto f = storage::create_file_readable_by(*name, win::GENERIC_WRITE | win::DELETE,
                                              win::FILE_SHARE_READ | win::FILE_SHARE_DELETE, reader_sid);
    if (!f) {
      const auto code = f.error().os_code();
      if ((code == win::ERROR_SHARING_VIOLATION || code == win::ERROR_FILE_EXISTS) && !last) continue;
      return std::move(f).error();
    }
    Status written = f->write_all(bytes);
    if (written) written = f->flush();
    if (!written) {
      (void)win::delete_file(*name);  // while still open: no moment without its handle
      return std::move(written).error();
    }
    return std::move(f).value();
  }
}

// Publishes one built document, which the host and the user of `reader_sid` may read.
Status write_host_status_document(const HostStatusDocument& doc, const std::optional<std::string>& reader_sid) {
  KV_TRY_ASSIGN(const std::string path, host_status_file_path());
  // A folder made here is protected before anything is put in it, so no user can publish
  // a document of his own there while no helper runs.
  if (auto parent = storage::winpath::parent(path); parent && !parent->empty()) {
    if (!win::file_metadata(*parent).ok()) KV_TRY(storage::protect_shared_data_folder(*parent));
    KV_TRY(storage::refuse_linked_folder(*parent));  // never written through a link
  }
  const std::string bytes = serialize_host_status_document(doc);
  std::string temp;
  KV_TRY_ASSIGN(win::File f, write_temp_document(host_status_temp_path(path), bytes, reader_sid, &temp));
  // The open handle itself is renamed over the document. A document held open without
  // sharing its deletion (its reader may, the list lets nobody else open it) cannot be
  // replaced: this one is dropped, and the next tick publishes anew.
  if (auto renamed = f.rename_to(path, /*replace_if_exists=*/true); !renamed) {
    (void)win::delete_file(temp);
    return renamed;
  }
  return ok();
}

void protect_host_status_folder() {
  // The folder once per publisher, whoever made it: a list someone loosened meanwhile is
  // put right before the first document goes in.
  auto path = host_status_file_path();
  auto parent = path ? storage::winpath::parent(*path) : std::nullopt;
  if (!parent || parent->empty()) return;
  if (auto st = storage::protect_shared_data_folder(*parent); !st)
    KV_WARN(kHostStatusTarget, "could not protect the host-status folder", log::field("error", st.error()),
            log::field("dir", *parent));
}

// The writer: the document's file work in the order it is handed over, on the deadline
// piece's lane of one thread where the newest work replaces the one waiting. At most one
// piece of work is under way and one waits behind it, the newest handed over (a removal
// drops the document waiting before it, a document the removal). A held writer thus costs
// its one thread and what waits, however many ticks come. Never destroyed: its thread may
// still be held when the process ends.
class StatusWriter {
 public:
  void post(HostStatusDocument doc, std::optional<std::string> reader_sid, bool protect_folder,
            std::function<void(const Status&)> done) {
    // The folder's protection is kept for the next write that runs, whichever it is.
    if (protect_folder) protect_pending_->store(true);
    auto written = std::make_shared<Status>(ok());
    auto posted = lane_.post(
        [written, protect = protect_pending_, doc = std::move(doc), reader_sid = std::move(reader_sid)] {
          if (protect->exchange(false)) protect_host_status_folder();
          *written = write_host_status_document(doc, reader_sid);
        },
        kHostStatusWriteDeadline, "publish the host-status document",
        [written, done](async::DeadlineOutcome outcome) {
          // A write that ended past its deadline is dropped: the ticks since have handed newer ones.
          if (outcome == async::DeadlineOutcome::in_time && done) done(*written);
        });
    if (!posted && done) done(std::move(posted.error().error));
  }
  void post_removal() {
    // Nothing can run it: the document is left to the next writer (or the supervisor).
    (void)lane_.post([] { remove_host_status_file(); }, kHostStatusWriteDeadline, "delete the host-status document");
  }
  bool wait_idle(std::chrono::milliseconds deadline, Clock& clock) { return lane_.wait_idle(deadline, clock); }

 private:
  async::DeadlineLane lane_{{"status-writer", 1, true}};
  std::shared_ptr<std::atomic<bool>> protect_pending_ = std::make_shared<std::atomic<bool>>(false);
};

StatusWriter& status_writer() {
  static auto* const writer = new StatusWriter;
  return *writer;
}

}  // namespace

Status write_host_status_file(runtime::HostStatusSnapshot copy, const std::optional<std::string>& reader_sid) {
  return write_host_status_document(build_host_status_document(std::move(copy)), reader_sid);
}

void post_host_status_document(HostStatusDocument doc, std::optional<std::string> reader_sid, bool protect_folder,
                               std::function<void(const Status&)> done) {
  status_writer().post(std::move(doc), std::move(reader_sid), protect_folder, std::move(done));
}

void post_host_status_removal() { status_writer().post_removal(); }

bool wait_host_status_writer(std::chrono::milliseconds deadline, Clock& clock) {
  return status_writer().wait_idle(deadline, clock);
}

void end_host_status(Clock& clock) {
  post_host_status_removal();
  if (wait_host_status_writer(kHostStatusEndWait, clock)) return;
  KV_WARN(kHostStatusTarget,
          "the host-status document is held, so the helper ends without waiting for its removal; it goes once let go",
          log::field("waited_ms", static_cast<uint64_t>(kHostStatusEndWait.count())));
}

bool remove_host_status_file_within(std::chrono::milliseconds deadline, Clock& clock) {
  post_host_status_removal();
  return wait_host_status_writer(deadline, clock);
}

void remove_host_status_file() {
  auto path = host_status_file_path();
  if (!path) return;
  auto removed = win::delete_file(*path);
  if (removed || storage::is_not_found(removed.error())) return;
  // Someone holds it without sharing its deletion: a reader of an earlier document (a user
  // who was at the console then, or anyone, when an earlier build let every user read it).
  // It cannot go until she lets go; meanwhile nobody else may open it, so no one can take
  // the hold over from her. The next document replaces it.
  (void)storage::close_file_to_host(*path);
}

void HostStatusPublisher::tick() {
  const bool first = ticks_ == 0;
  ++ticks_;
  const auto now = clock_.mono_now();
  if (const uint64_t written = written_->load(); first || written != written_seen_) {
    written_seen_ = written;
    moved_at_ = now;
    if (said_held_) KV_INFO(kHostStatusTarget, "the host-status document goes out again");
    said_held_ = false;
  } else if (!said_held_ && now - moved_at_ > kHostStatusHeldAfter) {
    said_held_ = true;
    KV_WARN(kHostStatusTarget,
            "no host-status document went out for longer than a write may take (another account holds the one in "
            "place, or the disk is that slow): until it goes out again the app reads the last document published, "
            "stale and unreadable to any other user, and shows the service as not reporting; the helper goes on "
            "serving",
            log::field("path", host_status_file_path().value_or("")),
            log::field("unpublished_ms",
                       static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - moved_at_).count())));
  }
  if (ticks_ % kMirrorEveryTicks == 0 && mirror_) mirror_(session_);
  expire_held_pairing_confirm(storage::unix_now_secs());
  runtime::HostStatusSnapshot copy;
  {
    auto status = runtime::lock_host_status();
    copy = *status;
  }
  // Readable by the user signed in at the session now, whoever that is at this tick; stamped
  // now, however long the writer takes.
  post_host_status_document(build_host_status_document(std::move(copy)), session_user_sid(session_), first,
                            [warned = warned_, written = written_](const Status& st) {
                              ++*written;
                              if (st || warned->exchange(true)) return;
                              KV_WARN(kHostStatusTarget,
                                      "could not publish the host-status snapshot; the app will show the service as "
                                      "not reporting",
                                      log::field("error", st.error()));
                            });
}

boost::asio::awaitable<void> publish_host_status(uint32_t session, UpdateStateMirror mirror, Clock& clock) {
  // Not a coroutine itself: the periodic task owns the publisher.
  auto publisher = std::make_shared<HostStatusPublisher>(session, std::move(mirror), clock);
  return run_every(kHostStatusPeriod, [publisher] { publisher->tick(); }, clock);
}

}  // namespace kv::service
