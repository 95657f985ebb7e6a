// A host session in transport mode and the viewer's side of it (our own XX initiator),
// for tests and benchmarks of sealing and opening.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "core/crypto/noise_session.hpp"

namespace kv::test {

// The nonce in front of a sealed payload.
inline uint64_t frame_nonce(crypto::ByteView payload) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = n << 8 | payload[i];
  return n;
}

// The value of a result; its error, with its text, as an exception (the test fails).
template <class T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) throw std::runtime_error(std::string(what) + ": " + r.error().one_line());
  return std::move(r).value();
}

struct SessionPair {
  crypto::NoiseKeypair host = crypto::generate_noise_keypair().value();
  crypto::NoiseKeypair viewer_keys = crypto::generate_noise_keypair().value();
  crypto::NoiseSession session;                 // the host's responder, in transport mode
  std::optional<crypto::TransportState> viewer;  // the viewer's transport facing it
  crypto::Bytes viewer_hash;                    // the handshake hash the viewer ended with

  SessionPair() {
    session = crypto::build_noise_responder(host.private_key.view()).value();
    crypto::HandshakeConfig c;
    c.initiator = true;
    c.local_static_private = viewer_keys.private_key.view();
    auto init = crypto::HandshakeState::create(c).value();
    must(session.handshake->read_message(must(init.write_message({}), "write 1")), "read 1");
    must(init.read_message(must(session.handshake->write_message({}), "write 2")), "read 2");
    must(session.handshake->read_message(must(init.write_message({}), "write 3")), "read 3");
    if (!crypto::finish_noise_handshake(session).ok()) throw std::runtime_error("handshake did not finish");
    viewer_hash = init.handshake_hash();
    viewer.emplace(std::move(init).into_transport().value());
  }

  // A V2Frame that the viewer seals under nonce n.
  crypto::V2Frame viewer_seal(uint64_t n, crypto::ByteView plaintext) {
    viewer->sender().set_nonce(n);
    crypto::V2Frame f(crypto::kV2Overhead + plaintext.size());
    for (int i = 0; i < 8; ++i) f[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    must(viewer->write_message(plaintext.data(), plaintext.size(), f.data() + crypto::kV2NonceLen), "viewer seal");
    return f;
  }

  // What the host sealed, opened by the viewer under the nonce the frame carries.
  crypto::Bytes viewer_open(crypto::ByteView sealed) {
    viewer->receiver().set_nonce(frame_nonce(sealed));
    crypto::Bytes out(sealed.size() - crypto::kV2Overhead);
    must(viewer->read_message(sealed.data() + crypto::kV2NonceLen, sealed.size() - crypto::kV2NonceLen, out.data()),
         "viewer open");
    return out;
  }

  uint64_t host_expected_nonce() const { return session.transport->receiver().nonce(); }
};

}  // namespace kv::test
