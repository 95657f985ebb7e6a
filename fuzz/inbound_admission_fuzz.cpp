// Fuzz target: the run loop's admission of direct and relayed frames (the transport event
// handler with its roster looks on a worker, the direct authentication budget and the
// registry of direct connections), driven by a run of viewers' and the host's steps: direct
// connections opened and closed from two addresses, LAN authentications and session
// requests, relay session offers, the handshake's messages, sealed frames (one, a run of
// pointer events, or one past a nonce skip), capability records, the relay's own messages,
// raw bytes, runs of plaintext frames, the roster's file changed, the clock moved, and each
// roster look let finish when the input says (the look waits on a gate until then, so
// frames pile up behind the frame it judges in every order the input picks). The bounds on
// what routes hold behind a look are scaled down so that runs of frames pass them, and so
// are the relay's offer budget and the slices held frames are handed on in: after each step
// the loop runs only a few more handlers, so a release goes on across the steps that follow
// (the relay closing, offers, the host's frames and the viewers' in the middle of it).
//
// Four viewers: two paired ones (each with its own key), one that claims the first paired
// viewer's id with a key of its own (an unproven claimant), and a stranger the roster does
// not hold. Each viewer runs its real side of every handshake it starts and opens every
// sealed frame the host sends it.
//
// Beyond "no crash, no sanitizer report, no hang" it checks for any input:
//   - every sealed frame the host queues on a route opens for a viewer of that route, in
//     nonce order (a frame queued behind a later one of its session fails);
//   - the pointer events a session applies are its viewer's, in the order sent, none twice;
//     while a session is live and established and nothing is held on its route, it has
//     opened every sealed frame its viewer sent (its receive nonce is its viewer's send
//     nonce) and applied every pointer event, unless the route was closed or refused
//     meanwhile: a viewer that sent past its bound, or whose frame came past the largest
//     nonce skip, has no live session any more;
//   - what is held keeps its running totals equal to the sums of the routes' frames (over
//     every route, the direct connections, the relay, and each relayed viewer) and within
//     their bounds;
//   - a capability record sent right behind a relay session offer that waits for the roster
//     reaches the session that offer started, or none;
//   - the relay holds no more offers for clients the roster in memory does not hold as
//     active than its offer budget allows, and an offer for a client it holds as active is
//     never dropped unread (it waits for a look, or is answered);
//   - an established session is a paired viewer's, proven with its own key; a connection
//     whose viewer proved its key stays authenticated, unrefused and uncontested whatever
//     other connections and the relay send; a paired viewer the roster in memory holds is
//     never refused unread on its address's budget;
//   - once the input ends and every look finished, nothing waits.
//
// Input: steps of [op, arguments...] (fuzz/fuzz_input.hpp), at most 80 a run.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/async/blocking_pool.hpp"
#include "core/async/channel.hpp"
#include "core/crypto/noise_session.hpp"
#include "core/encoding/base64.hpp"
#include "core/storage/roster.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/fuzz_machine.hpp"
#include "host-core/runtime_flags.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "host-core/transport/relay.hpp"
#include "host-runtime/action_executor.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/inbound_frames.hpp"
#include "host-runtime/loop_handles.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-runtime/session_services.hpp"
#include "platform/base/clock.hpp"
#include "proto/control.hpp"
#include "proto/control_decode.hpp"
#include "proto/frame.hpp"
#include "proto/input.hpp"
#include "proto/msgpack.hpp"

namespace {

using namespace kv;
using session::FrameSource;
namespace mp = proto::msgpack;

void check(bool condition) {
  if (!condition) std::abort();
}

// Records the pointer events each session applies (their x is the viewer's count), which
// must come in the order sent, none twice.
class PointerRecorder final : public session::InputInjector {
 public:
  explicit PointerRecorder(const session::SessionDriver& d) : d_(d) {}
  session::InjectStatus key_event(const proto::KeyEvent&) override { return {}; }
  session::InjectStatus mouse_event(const proto::MouseEvent& e) override {
    check(d_.live.has_value());
    Applied& a = applied[d_.live->session_id];
    check(e.x >= 0 && (a.count == 0 || e.x > a.last));
    a.last = e.x;
    ++a.count;
    return {};
  }
  session::InjectStatus release_held_keys() override { return {}; }

  struct Applied {
    double last = 0;
    uint64_t count = 0;
  };
  std::map<std::string, Applied> applied;

 private:
  const session::SessionDriver& d_;
};

// The viewers: who they claim to be and which key they hold.
struct Actor {
  const char* client;
  int key;  // index into keys()
  bool genuine;
};
constexpr Actor kActors[] = {
    {"viewer-1", 0, true},
    {"viewer-2", 1, true},
    {"viewer-1", 2, false},  // claims the first paired viewer's id
    {"stranger", 2, false},
};
constexpr size_t kActorCount = std::size(kActors);

const std::vector<crypto::NoiseKeypair>& keys() {
  static const std::vector<crypto::NoiseKeypair> k = {crypto::generate_noise_keypair().value(),
                                                      crypto::generate_noise_keypair().value(),
                                                      crypto::generate_noise_keypair().value()};
  return k;
}

// The roster's file at the start of every run: both paired viewers active.
const std::string& initial_roster() {
  static const std::string roster = [] {
    std::vector<storage::PairedClient> all;
    for (int i = 0; i < 2; ++i) {
      storage::PairedClient c;
      c.user_id = kActors[i].client;
      c.public_key = base64_encode(keys()[kActors[i].key].public_key);
      c.paired_at = 1;
      c.name = kActors[i].client;
      all.push_back(std::move(c));
    }
    return storage::encode_paired_clients(all);
  }();
  return roster;
}

// The gate every roster look waits on: one permit lets one look read the file.
struct LookGate {
  std::mutex mu;
  std::condition_variable cv;
  unsigned permits = 0;

  void allow_one() {
    std::lock_guard lock(mu);
    ++permits;
    cv.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return permits > 0; });
    --permits;
  }
};

LookGate& look_gate() {
  static LookGate gate;
  return gate;
}

async::BlockingPool& look_pool() {
  static async::BlockingPool pool("fuzz-roster-look", 1);
  return pool;
}

// One session a viewer started: its route, id and its side of the handshake.
struct Attempt {
  size_t actor = 0;
  FrameSource route = FrameSource::relay();
  std::string sid;
  std::vector<uint8_t> offer;  // the relay session offer that started it (relay only)
  crypto::NoiseSession noise;
  int stage = 0;  // 0 nothing written, 1 waits for the host's message, 2 writes the last, 3 done, 4 failed
  uint64_t pointers_sent = 0;
  bool lossy = false;  // its route was closed or refused while it ran
};

struct Conn {
  uint64_t id = 0;
  size_t actor = 0;
  bool open = false;
};

constexpr size_t kMaxSteps = 80;
// What routes may hold behind a look, scaled down: a handshake's last message fits every
// byte bound, and a run of frames passes every frame bound.
constexpr runtime::HeldFrameBounds kBounds{
    .frames_per_conn = 6,
    .bytes_per_conn = 600,
    .direct_frames_in_total = 10,
    .direct_bytes_in_total = 1000,
    .frames_per_relayed_viewer = 8,
    .bytes_per_relayed_viewer = 700,
    .relay_frames_in_total = 14,
    .relay_bytes_in_total = 1200,
};
constexpr size_t kLongestRun = 3 * kBounds.frames_per_relayed_viewer;
constexpr runtime::ReleaseSlice kSlice{2, std::chrono::milliseconds(30)};
constexpr unsigned kOffersPerSecond = 2;
// Handlers the loop runs after each step once its own event was handled.
constexpr int kSettleHandlers = 2;
constexpr size_t kMaxAttempts = 64;
constexpr uint8_t kMarked = 0x80;  // file_caps of a record sent behind its viewer's waiting offer

std::vector<uint8_t> ctl(uint8_t op, mp::Array items) {
  return proto::encode_control_message(op, mp::Value::array(std::move(items)));
}

std::vector<uint8_t> caps_record(uint8_t file_caps) {
  using V = mp::Value;
  return ctl(proto::ControlOpcode::kViewerCapabilities,
             {V::str("caps-v1"), V::boolean(false), V::array({}), V::boolean(false), V(), V::boolean(false),
              V::boolean(true), V(), V::boolean(true), V::str("wifi"), V(), V::uint(file_caps), V::boolean(false),
              V::boolean(false)});
}

bool is_plain(std::span<const uint8_t> f, uint8_t op) {
  return f.size() >= proto::WireFrameHeader::kSize && f[0] == op && (f[1] & proto::FrameFlags::kEncrypted) == 0;
}

class Run {
 public:
  Run() : lan_(clock_), injector_(driver_) {
    set_process_clock(&clock_);
    runtime::set_accepting(true);
    runtime::set_clipboard_auto_sync(false);
    *runtime::lock_host_status() = runtime::HostStatusSnapshot{};

    auto [relay_tx, relay_rx] = async::Channel<transport::RelayCommand>::unbounded();
    relay_shared_ = std::make_shared<transport::RelayShared>(clock_);
    relay_ = transport::RelayHandle(relay_shared_, relay_tx);
    relay_rx_.emplace(std::move(relay_rx));
    auto [video_tx, video_rx] = async::Channel<proto::EncodedVideoPacket>::bounded(4);
    video_tx_.emplace(std::move(video_tx));
    video_rx_.emplace(std::move(video_rx));

    static const HostIdentity identity = [] {
      HostIdentity id;
      auto k = crypto::generate_noise_keypair().value();
      id.device_id = "fuzz-host";
      id.host_name = "FUZZ-HOST";
      id.private_key = k.private_key;
      id.public_key = k.public_key;
      return id;
    }();
    driver_ = session::new_session_driver(identity);
    services_.identity = &driver_.identity;
    services_.clock = &clock_;
    context_.driver = &driver_;
    context_.injector = &injector_;
    context_.relay = &relay_;
    context_.services = &services_;
    context_.last_desktop_state = &last_desktop_state_;
    context_.lan = &lan_;
    context_.lan_enqueue = [this](uint64_t conn, std::vector<uint8_t> frame) {
      return transport::lan_enqueue_frame(lan_, conn, std::move(frame));
    };
    loop_.driver = &driver_;
    loop_.executor = &executor_;
    loop_.actions = &context_;
    loop_.pairing_round = &round_;
    loop_.video = &*video_rx_;
    loop_.clock = &clock_;
    loop_.lan_auth_checks.pool = &look_pool();
    loop_.lan_auth_checks.bounds = kBounds;
    loop_.lan_auth_checks.release_slice = kSlice;
    loop_.relay_offer_budget.per_second = kOffersPerSecond;
    // The look reads the roster as the file holds it, kept in memory here (the file is
    // written too, for the driver's own reads): nothing when unchanged since `known`.
    loop_.lan_auth_checks.reload = [this](const std::optional<storage::RosterFileStamp>& known)
        -> std::optional<storage::ActiveRoster> {
      look_gate().pass();
      std::lock_guard lock(roster_mu_);
      storage::ActiveRoster r;
      r.stamp = {true, 1, roster_version_};
      if (known && *known == r.stamp) return std::nullopt;
      for (size_t i = 0; i < 2; ++i) {
        const Actor& a = kActors[i];
        r.first[a.client] = {base64_encode(keys()[a.key].public_key), a.client};
        if (i == 0 || second_paired_) r.active.insert(a.client);
      }
      return r;
    };
  }

  ~Run() {
    loop_.lan_auth_checks.tasks.clear();
    set_process_clock(nullptr);
  }

  void step(fuzzing::FuzzInput& in) {
    const uint8_t op = in.byte() % 15;
    std::optional<uint64_t> on_conn;  // the direct connection the step's event came from
    bool look = false;
    std::map<uint64_t, bool> waiting_before;  // connections with something waiting for a look
    for (const Conn& c : conns_)
      if (c.open) waiting_before[c.id] = waits_for_look(c.id);
    switch (op) {
      case 0: {  // a direct connection opens (one in the slot before closes first)
        Conn& c = conns_[in.byte() % conns_.size()];
        if (c.open) close_conn(c);
        c.id = next_conn_++;
        c.actor = in.byte() % kActorCount;
        c.open = true;
        auto [tx, rx] = async::Channel<transport::LanOutboundFrame>::unbounded();
        transport::LanConn entry;
        entry.peer_ip = boost::asio::ip::make_address(in.byte() % 2 ? "192.0.2.7" : "192.0.2.8");
        entry.peer_port = 40000;
        entry.created_at = clock_.mono_now();
        entry.writer_tx = std::move(tx);
        entry.cells = std::make_shared<transport::LanConnCells>();
        entry.close_connection = [] {};
        lan_.insert(c.id, std::move(entry));
        lan_queues_.emplace(c.id, std::move(rx));
        break;
      }
      case 1: {  // a direct authentication claiming the viewer's id
        Conn& c = conns_[in.byte() % conns_.size()];
        if (!c.open) break;
        on_conn = c.id;
        const bool known = lan_auth_known(kActors[c.actor].client);
        const bool refused_before = transport::lan_conn_refused(lan_, c.id);
        const bool held_before = loop_.lan_auth_checks.held.find(FrameSource::lan(c.id)) != nullptr;
        deliver(transport::LanFrame{c.id, ctl(proto::ControlOpcode::kLanAuth, {mp::Value::str(kActors[c.actor].client)}), {}});
        // The roster in memory holds the client: judged at once, never on the address's budget
        // (unless it waits behind its connection's frame that waits for a look, within the
        // connection's bound).
        if (known && !refused_before && !held_before) check(!transport::lan_conn_refused(lan_, c.id));
        break;
      }
      case 2: {  // a session request
        Conn& c = conns_[in.byte() % conns_.size()];
        if (!c.open) break;
        on_conn = c.id;
        deliver(transport::LanFrame{
            c.id, ctl(proto::ControlOpcode::kSessionRequest, {mp::Value::str("hello"), mp::Value::boolean(false)}), {}});
        break;
      }
      case 3: {  // a relay session offer
        const size_t actor = in.byte() % kActorCount;
        if (attempts_.size() >= kMaxAttempts) break;
        Attempt& a = new_attempt(actor, FrameSource::relay());
        a.sid = "rs-" + std::to_string(attempts_.size());
        a.offer = ctl(proto::ControlOpcode::kRelaySessionOffer,
                      {mp::Value::str(a.sid), mp::Value::str(kActors[a.actor].client)});
        // Known to the roster in memory: never dropped unread.
        if (lan_auth_known(kActors[a.actor].client) && runtime::accepting()) must_be_seen_ = a.sid;
        deliver(transport::RelayFrame{a.offer, {}});
        break;
      }
      case 4: {  // a handshake message of one of the viewers' sessions
        const uint8_t which = in.byte();
        if (attempts_.empty()) break;
        Attempt& a = attempts_[which % attempts_.size()];
        if (a.stage != 0 && a.stage != 2) break;
        if (!a.noise.handshake) break;
        auto msg = a.noise.handshake->write_message({});
        if (!msg.ok()) {
          a.stage = 4;
          break;
        }
        if (a.stage == 2) {
          check(crypto::finish_noise_handshake(a.noise).ok());
          a.stage = 3;
        } else {
          a.stage = 1;
        }
        send_on(a.route, proto::encode_handshake_message(a.sid, *msg), on_conn);
        break;
      }
      case 5: {  // a sealed frame of an established session
        const uint8_t which = in.byte();
        // (No pointer events: those are counted, and come from the steps that send them whole.)
        static const uint8_t kSealedOps[] = {'0', 'W', proto::ControlOpcode::kKeepAlive,
                                             proto::ControlOpcode::kViewerCapabilities};
        const uint8_t sop = kSealedOps[in.byte() % std::size(kSealedOps)];
        const std::vector<uint8_t> plain = in.bytes(16);
        std::vector<Attempt*> done;
        for (Attempt& a : attempts_)
          if (a.stage == 3) done.push_back(&a);
        if (done.empty()) break;
        Attempt& a = *done[which % done.size()];
        auto sealed = crypto::noise_encrypt_v2(a.noise, plain);
        check(sealed.ok());
        send_on(a.route, proto::write_frame(sop, proto::FrameFlags::kEncryptedV2, 0, *sealed), on_conn);
        break;
      }
      case 6: {  // a capability record: behind its viewer's waiting offer on the relay, or anywhere
        const uint8_t which = in.byte();
        const uint8_t plain_caps = in.byte() & 0x7F;
        if (which & 1) {
          Conn& c = conns_[(which >> 1) % conns_.size()];
          if (!c.open) break;
          on_conn = c.id;
          deliver(transport::LanFrame{c.id, caps_record(plain_caps), {}});
          break;
        }
        if (attempts_.empty()) break;
        const size_t i = (which >> 1) % attempts_.size();
        const bool behind_its_offer = behind_its_held_offer(attempts_[i]);
        deliver(transport::RelayFrame{caps_record(behind_its_offer ? uint8_t(kMarked | i) : plain_caps), {}});
        break;
      }
      case 7:  // the running roster look ends
        look = true;
        finish_look();
        break;
      case 8: {  // a direct connection closes
        Conn& c = conns_[in.byte() % conns_.size()];
        if (!c.open) break;
        on_conn = c.id;
        close_conn(c);
        break;
      }
      case 9:  // the relay connection closes, or registers again
        if (in.byte() & 1) {
          for (Attempt& a : attempts_)
            if (a.route.is_relay()) a.lossy = true;
          deliver(transport::RelayClosed{});
        } else {
          deliver(transport::RelayRegistered{});
        }
        break;
      case 10: {  // raw bytes or a relay keep-alive, on the relay or a direct connection
        const uint8_t which = in.byte();
        std::vector<uint8_t> frame = which & 2 ? ctl(proto::ControlOpcode::kKeepAlive, {}) : in.bytes(24);
        if (which & 1) {
          Conn& c = conns_[(which >> 2) % conns_.size()];
          if (!c.open) break;
          on_conn = c.id;
          deliver(transport::LanFrame{c.id, std::move(frame), {}});
        } else {
          deliver(transport::RelayFrame{std::move(frame), {}});
        }
        break;
      }
      case 12: {  // a run of pointer events of an established session
        const uint8_t which = in.byte();
        const size_t n = 1 + in.byte() % kLongestRun;
        Attempt* a = established_attempt(which);
        if (!a) break;
        for (size_t i = 0; i < n; ++i) send_on(a->route, pointer_event(*a), on_conn);
        break;
      }
      case 13: {  // a pointer event after the viewer skipped nonces (frames lost on the way)
        const uint8_t which = in.byte();
        const uint8_t skip = in.byte();
        Attempt* a = established_attempt(which);
        if (!a) break;
        // Up to 10,200 in steps of 40 (either side of the largest skip), or far past it.
        const uint64_t gap = skip & 1 ? crypto::kMaxNonceSkip + (uint64_t{skip} << 24) : uint64_t{skip} * 40;
        crypto::CipherState& sender = a->noise.transport->sender();
        sender.set_nonce(sender.nonce() + gap);
        send_on(a->route, pointer_event(*a), on_conn);
        break;
      }
      case 14: {  // a run of plaintext frames (capability records, keep-alives, unknown ones), on the relay or a direct connection
        const uint8_t which = in.byte();
        const size_t n = 1 + in.byte() % kLongestRun;
        const uint8_t kind = in.byte() % 3;
        const std::vector<uint8_t> frame = kind == 0   ? caps_record(0)
                                           : kind == 1 ? ctl(proto::ControlOpcode::kKeepAlive, {})
                                                       : proto::write_frame(0x7E, 0, 0, std::vector<uint8_t>(40, 0x5A));
        for (size_t i = 0; i < n; ++i) {
          if (which & 1) {
            Conn& c = conns_[(which >> 1) % conns_.size()];
            if (!c.open) break;
            on_conn = c.id;
            deliver(transport::LanFrame{c.id, frame, {}});
          } else {
            deliver(transport::RelayFrame{frame, {}});
          }
        }
        break;
      }
      default: {  // the roster's file changes (the second viewer unpaired or paired again), or time passes
        const uint8_t which = in.byte();
        if (which & 1) {
          {
            std::lock_guard lock(roster_mu_);
            second_paired_ = !second_paired_;
            ++roster_version_;
          }
          (void)storage::set_paired_client_status(kActors[1].client, second_paired_ ? "active" : "unpaired");
        } else {
          clock_.advance(std::chrono::milliseconds(uint64_t{which} * 20));
        }
        break;
      }
    }
    drain_outbound();
    note_refused();
    if (tracing()) trace(op);
    check_sessions();
    check_held();
    check_nothing_lost();
    check_offer_seen();
    // A connection whose viewer proved its key keeps its standing through whatever others did.
    // (What it held behind a look may be handed on in any later step.)
    (void)look;
    for (const auto& [conn, was_proven] : proven_before_) {
      const bool own = on_conn == conn || waiting_before[conn];
      if (!was_proven || own || !lan_.contains(conn)) continue;
      check(transport::lan_conn_authenticated(lan_, conn));
      check(!transport::lan_conn_refused(lan_, conn));
      check(!transport::lan_conn_claim_contested(lan_, conn));
    }
    // (A connection refused for what it sent itself, past its bound, has lost its standing.)
    proven_before_.clear();
    for (const Conn& c : conns_)
      if (c.open) proven_before_[c.id] = transport::lan_conn_proven(lan_, c.id) && !transport::lan_conn_refused(lan_, c.id);
  }

  // Lets every release and look end, then checks what must hold once nothing waits.
  void finish() {
    for (int i = 0; i < 256; ++i) {
      io_.restart();
      io_.poll();  // every release runs to its end, or to a frame that waits for a look
      drain_outbound();
      note_refused();
      check_sessions();
      check_held();
      check_nothing_lost();
      if (!loop_.lan_auth_checks.looking) break;
      finish_look();
      if (tracing()) trace(7);
    }
    const runtime::LanAuthChecks& checks = loop_.lan_auth_checks;
    check(!checks.looking);
    check(checks.held.empty());
    check(checks.held.frames() == 0 && checks.held.bytes() == 0);  // the running totals kept in step
    check(checks.running.empty() && checks.next.empty() && checks.requests_next.empty());
    check(checks.relay_hold.cut_off.empty() && checks.relay_hold.sealed_owner.empty());
    check(checks.held.relay_unknown_offers() == 0);
  }

 private:
  Attempt& new_attempt(size_t actor, FrameSource route) {
    Attempt& a = attempts_.emplace_back();
    a.actor = actor;
    a.route = route;
    crypto::HandshakeConfig c;
    c.initiator = true;
    c.local_static_private = keys()[kActors[actor].key].private_key.view();
    auto hs = crypto::HandshakeState::create(c);
    check(hs.ok());
    a.noise.handshake.emplace(std::move(*hs));
    return a;
  }

  // An attempt whose viewer finished its handshake, chosen by `which`; null when none.
  Attempt* established_attempt(uint8_t which) {
    std::vector<Attempt*> done;
    for (Attempt& a : attempts_)
      if (a.stage == 3) done.push_back(&a);
    return done.empty() ? nullptr : done[which % done.size()];
  }

  // The attempt's next pointer event, its x the count its viewer sent before it.
  std::vector<uint8_t> pointer_event(Attempt& a) {
    const auto plain =
        mp::encode(mp::Value::array({mp::Value::f64(static_cast<double>(a.pointers_sent)), mp::Value::f64(0),
                                     mp::Value::str("Move"), mp::Value::uint(0), mp::Value::f64(0), mp::Value::f64(0)}));
    check(plain.has_value());
    auto sealed = crypto::noise_encrypt_v2(a.noise, *plain);
    check(sealed.ok());
    ++a.pointers_sent;
    return proto::write_frame(proto::kOpcodeMouseEvent, proto::FrameFlags::kEncryptedV2, 0, *sealed);
  }

  // What is held: each running total is the sum of what it counts, and within its bound.
  void check_held() const {
    const runtime::HeldFrames& held = loop_.lan_auth_checks.held;
    runtime::HeldFrames::Count direct, relay;
    // Every connection ever opened: one closed while its frame waits keeps its queue until
    // the look ends.
    for (uint64_t conn = 1; conn < next_conn_; ++conn) {
      const runtime::HeldFrames::Queue* q = held.find(FrameSource::lan(conn));
      if (!q) continue;
      size_t bytes = 0;
      for (const auto& f : *q) bytes += f.bytes.size();
      check(bytes == held.route_bytes(FrameSource::lan(conn)));
      check(q->size() <= kBounds.frames_per_conn && bytes <= kBounds.bytes_per_conn);
      direct.frames += q->size();
      direct.bytes += bytes;
    }
    std::map<std::string, runtime::HeldFrames::Count> owners;
    if (const runtime::HeldFrames::Queue* q = held.find(FrameSource::relay())) {
      size_t sealed = 0;
      for (const auto& f : *q) {
        ++relay.frames;
        relay.bytes += f.bytes.size();
        ++owners[f.owner].frames;
        owners[f.owner].bytes += f.bytes.size();
        sealed += f.sealed;
      }
      check(sealed == held.route_sealed(FrameSource::relay()));
    }
    check(direct.frames == held.direct().frames && direct.bytes == held.direct().bytes);
    check(relay.frames == held.relay().frames && relay.bytes == held.relay().bytes);
    check(held.frames() == direct.frames + relay.frames && held.bytes() == direct.bytes + relay.bytes);
    check(direct.frames <= kBounds.direct_frames_in_total && direct.bytes <= kBounds.direct_bytes_in_total);
    check(relay.frames <= kBounds.relay_frames_in_total && relay.bytes <= kBounds.relay_bytes_in_total);
    check(owners.size() == held.relay_owners());
    check(held.relay_unknown_offers() <= kOffersPerSecond);
    for (const auto& [owner, count] : owners) {
      check(count.frames == held.relay_owner(owner).frames && count.bytes == held.relay_owner(owner).bytes);
      if (owner.empty()) continue;
      check(count.frames <= kBounds.frames_per_relayed_viewer && count.bytes <= kBounds.bytes_per_relayed_viewer);
    }
  }

  // While a session is live and established and nothing is held on its route, it has opened
  // every sealed frame its viewer sent and applied every pointer event, unless the route was
  // closed or refused meanwhile.
  void check_nothing_lost() const {
    const session::SessionDriver& d = driver_;
    if (!d.live || !d.live->established()) return;
    if (loop_.lan_auth_checks.held.find(d.live->route)) return;
    const Attempt* a = attempt_of(*d.live);
    if (!a || a->lossy || a->stage != 3) return;
    check(d.live->noise.transport->receiver().nonce() == a->noise.transport->sender().nonce());
    auto applied = injector_.applied.find(a->sid);
    check((applied == injector_.applied.end() ? 0 : applied->second.count) == a->pointers_sent);
  }

  // An offer the roster in memory knew when it came is held for a look, or was answered
  // (a session for it, or its end).
  void check_offer_seen() {
    if (!must_be_seen_) return;
    const std::string sid = *std::exchange(must_be_seen_, std::nullopt);
    bool seen = ended_sids_.contains(sid);
    if (const runtime::HeldFrames::Queue* held = loop_.lan_auth_checks.held.find(FrameSource::relay())) {
      for (const auto& f : *held) seen |= f.owner == sid;
    }
    const session::SessionDriver& d = driver_;
    seen |= d.live && d.live->session_id == sid;
    for (const session::LiveSession& p : d.pending) seen |= p.session_id == sid;
    check(seen);
  }

  bool lan_auth_known(const std::string& client) const {
    const auto& roster = loop_.lan_auth_checks.roster;
    return roster && roster->active.contains(client);
  }

  bool waits_for_look(uint64_t conn) const {
    const runtime::LanAuthChecks& checks = loop_.lan_auth_checks;
    return checks.running.contains(conn) || checks.held.find(FrameSource::lan(conn)) != nullptr;
  }

  // Whether the attempt's relay session offer is held for a look and no held frame after it
  // names another session: a capability record sent now is that viewer's. (A record that
  // comes behind another session's handshake message may be that session's viewer's, who
  // may send it after its handshake: a record names no session.)
  bool behind_its_held_offer(const Attempt& a) const {
    const runtime::HeldFrames::Queue* held = loop_.lan_auth_checks.held.find(FrameSource::relay());
    if (!held || !a.route.is_relay()) return false;
    for (auto f = held->rbegin(); f != held->rend(); ++f) {
      if (f->bytes == a.offer) return true;
      if (is_plain(f->bytes, proto::ControlOpcode::kRelaySessionOffer)) return false;
      if (is_plain(f->bytes, proto::ControlOpcode::kHandshake)) {
        auto msg = proto::decode_handshake_message(std::span<const uint8_t>(f->bytes).subspan(proto::WireFrameHeader::kSize));
        if (!msg || msg->session_id != a.sid) return false;
      }
    }
    return false;
  }

  void send_on(FrameSource route, std::vector<uint8_t> frame, std::optional<uint64_t>& on_conn) {
    if (route.is_relay()) {
      deliver(transport::RelayFrame{std::move(frame), {}});
      return;
    }
    for (const Conn& c : conns_) {
      if (c.open && c.id == route.conn) {
        on_conn = c.id;
        deliver(transport::LanFrame{c.id, std::move(frame), {}});
      }
    }
  }

  void close_conn(Conn& c) {
    drain_outbound();
    c.open = false;
    for (Attempt& a : attempts_)
      if (a.route == FrameSource::lan(c.id)) a.lossy = true;
    (void)lan_.remove(c.id);
    deliver(transport::LanClosed{c.id});
    lan_queues_.erase(c.id);
  }

  // One event handled to its end, as the run loop does before it takes the next.
  void deliver(transport::TransportEvent event) {
    bool done = false;
    boost::asio::co_spawn(
        io_,
        [this, &done, e = std::move(event)]() mutable -> boost::asio::awaitable<void> {
          co_await runtime::handle_transport_event(loop_, std::move(e));
          done = true;
        },
        boost::asio::detached);
    run_until([&] { return done; });
  }

  // Runs the loop's handlers until `cond` holds, then a few more (a release goes on
  // across the steps that follow); a handler that never ends is a hang.
  template <class F>
  void run_until(F cond) {
    for (int i = 0; !cond(); ++i) {
      check(i < 2000);
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    io_.restart();
    for (int i = 0; i < kSettleHandlers && io_.poll_one() > 0; ++i) {
    }
  }

  // The running look reads the roster's file and brings its verdicts back.
  void finish_look() {
    runtime::LanAuthChecks& checks = loop_.lan_auth_checks;
    if (!checks.looking) return;
    const uint64_t running = checks.looks_begun;
    look_gate().allow_one();
    run_until([&] { return checks.looks_ended >= running; });
  }

  // A direct connection refused loses what it sent after the refusal.
  void note_refused() {
    for (const Conn& c : conns_) {
      if (!c.open || !transport::lan_conn_refused(lan_, c.id)) continue;
      for (Attempt& a : attempts_)
        if (a.route == FrameSource::lan(c.id)) a.lossy = true;
    }
  }

  // What the host queued for the viewers: session replies start direct sessions, handshake
  // messages reach the viewer whose session they name, sealed frames must open.
  void drain_outbound() {
    for (auto& [conn, rx] : lan_queues_) {
      for (;;) {
        auto r = rx.try_recv();
        if (!r.has_item()) break;
        transport::LanOutboundFrame item = r.take();
        if (item.close_after || item.clock_reply) continue;
        take_outbound(FrameSource::lan(conn), item.frame);
      }
    }
    for (;;) {
      auto r = relay_rx_->try_recv();
      if (!r.has_item()) break;
      auto cmd = r.take();
      if (auto* send = std::get_if<transport::RelaySend>(&cmd)) {
        for (auto& f : send->batch.frames) {
          if (is_plain(f, proto::ControlOpcode::kSessionEnd)) {
            auto v = mp::read_msgpack_value(std::span<const uint8_t>(f).subspan(proto::WireFrameHeader::kSize));
            if (v.ok() && v->as_array() && !v->as_array()->empty()) {
              if (auto sid = (*v->as_array())[0].as_text()) ended_sids_.insert(std::string(*sid));
            }
          }
          take_outbound(FrameSource::relay(), f);
        }
      }
    }
  }

  void take_outbound(FrameSource route, const std::vector<uint8_t>& frame) {
    if (frame.size() < proto::WireFrameHeader::kSize) return;
    const uint8_t flags = frame[1];
    const std::span<const uint8_t> payload = std::span<const uint8_t>(frame).subspan(proto::WireFrameHeader::kSize);
    if (proto::FrameFlags::encrypted_v2(flags)) {
      // A sealed frame opens for a viewer of its route: one of its session, in nonce order.
      for (Attempt& a : attempts_) {
        if (a.stage != 3 || !(a.route == route)) continue;
        if (crypto::noise_decrypt_v2(a.noise, payload).ok()) return;
      }
      check(false);
    }
    if (flags & proto::FrameFlags::kEncrypted) return;
    if (route.is_lan() && frame[0] == proto::ControlOpcode::kSessionReply) {
      auto v = mp::read_msgpack_value(payload);
      if (!v.ok() || !v->as_array() || v->as_array()->empty()) return;
      auto sid = (*v->as_array())[0].as_text();
      if (!sid || attempts_.size() >= kMaxAttempts) return;
      for (const Conn& c : conns_) {
        if (c.open && c.id == route.conn) {
          Attempt& a = new_attempt(c.actor, route);
          a.sid = std::string(*sid);
        }
      }
      return;
    }
    if (frame[0] == proto::ControlOpcode::kHandshake) {
      auto v = mp::read_msgpack_value(payload);
      if (!v.ok() || !v->as_array() || v->as_array()->size() != 2) return;
      auto sid = (*v->as_array())[0].as_text();
      const auto* msg = (*v->as_array())[1].as_bin();
      if (!sid || !msg) return;
      for (Attempt& a : attempts_) {
        if (a.stage != 1 || a.sid != *sid || !(a.route == route)) continue;
        a.stage = a.noise.handshake->read_message(msg->bytes).ok() ? 2 : 4;
      }
    }
  }

  // KV_FUZZ_TRACE set: each step's op and the sessions after it, on stderr.
  static bool tracing() {
    static const bool on = std::getenv("KV_FUZZ_TRACE") != nullptr;
    return on;
  }
  void trace(uint8_t op) const {
    const session::SessionDriver& d = driver_;
    std::fprintf(stderr, "op %u: live %s%s%s pending %zu held %zu looking %d attempts", op,
                 d.live ? d.live->session_id.c_str() : "-", d.live && d.live->established() ? " established" : "",
                 d.live ? (" caps " + std::to_string(d.live->peer.file_caps)).c_str() : "", d.pending.size(),
                 loop_.lan_auth_checks.held.routes(), int(loop_.lan_auth_checks.looking));
    for (const Attempt& a : attempts_) std::fprintf(stderr, " %s:%d", a.sid.c_str(), a.stage);
    for (const Conn& c : conns_) {
      if (!c.open) continue;
      std::fprintf(stderr, " conn%llu%s%s%s", static_cast<unsigned long long>(c.id),
                   transport::lan_conn_authenticated(lan_, c.id) ? "+auth" : "",
                   transport::lan_conn_refused(lan_, c.id) ? "+refused" : "",
                   transport::lan_conn_proven(lan_, c.id) ? "+proven" : "");
    }
    std::fprintf(stderr, "\n");
  }

  const Attempt* attempt_of(const session::LiveSession& s) const {
    for (const Attempt& a : attempts_)
      if (a.sid == s.session_id && a.route == s.route) return &a;
    return nullptr;
  }

  void check_sessions() {
    const session::SessionDriver& d = driver_;
    auto one = [&](const session::LiveSession& s) {
      // A record sent behind a waiting offer reached only the session that offer started.
      if (s.peer.file_caps & kMarked) {
        const size_t i = s.peer.file_caps & ~kMarked;
        check(i < attempts_.size() && attempts_[i].sid == s.session_id && s.route.is_relay());
      }
      // An established session is a paired viewer's, proven with its own key.
      if (s.established()) {
        const Attempt* a = attempt_of(s);
        check(a && kActors[a->actor].genuine && s.client_id == kActors[a->actor].client);
      }
    };
    if (d.live) one(*d.live);
    for (const session::LiveSession& s : d.pending) one(s);
    // A connection proven is a paired viewer's.
    for (const Conn& c : conns_) {
      if (c.open && transport::lan_conn_proven(lan_, c.id)) check(kActors[c.actor].genuine);
    }
  }

  ManualClock clock_;
  transport::LanConnRegistry lan_;
  std::map<uint64_t, async::Receiver<transport::LanOutboundFrame>> lan_queues_;
  std::shared_ptr<transport::RelayShared> relay_shared_;
  transport::RelayHandle relay_;
  std::optional<async::Receiver<transport::RelayCommand>> relay_rx_;
  std::optional<async::Sender<proto::EncodedVideoPacket>> video_tx_;
  std::optional<async::Receiver<proto::EncodedVideoPacket>> video_rx_;
  session::SessionDriver driver_;
  PointerRecorder injector_;
  runtime::SessionServices services_;
  std::optional<uint8_t> last_desktop_state_;
  runtime::ActionContext context_;
  runtime::SessionActionExecutor executor_;
  std::optional<pairing::PairingCode> round_;
  boost::asio::io_context io_;
  runtime::LoopHandles loop_;

  std::vector<Conn> conns_ = std::vector<Conn>(4);
  uint64_t next_conn_ = 1;
  std::deque<Attempt> attempts_;
  std::map<uint64_t, bool> proven_before_;
  std::optional<std::string> must_be_seen_;  // an offer the roster in memory knew when it came
  std::set<std::string> ended_sids_;         // sessions whose end the host sent the relay
  std::mutex roster_mu_;  // the look reads the roster on the pool's thread
  bool second_paired_ = true;
  int64_t roster_version_ = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::fuzzing::FuzzMachine::get().clear_state();
  kv::fuzzing::FuzzMachine::get().put_state_file(kv::storage::keys::kPairedClients, initial_roster());
  kv::fuzzing::FuzzInput in(data, size);
  Run run;
  for (size_t step = 0; step < kMaxSteps && !in.empty(); ++step) run.step(in);
  run.finish();
  return 0;
}
