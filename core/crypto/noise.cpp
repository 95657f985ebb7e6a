/*
 * Runs the Noise XX and IK handshakes over X25519, ChaCha20-Poly1305 and SHA-256, then yields the
 * pair of ciphers for the session. Each handshake message is a list of tokens; carrying them out
 * sends or takes public keys and mixes key agreements into a chaining key, while a running hash of
 * all that passed is bound into every sealed part. Both peers must therefore take the same steps
 * in the same order, or the next sealed part won't open. Messages alternate, starting with the
 * initiator, and a failed one ends the handshake. Afterwards each direction counts its own nonces.
 */
#include "core/crypto/noise.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace kv::crypto {

namespace {

EVP_CIPHER_CTX* ctx_of(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// Four zero bytes, then the counter in little-endian order: n = 258 gives iv[4] = 2, iv[5] = 1 and
// zeros elsewhere.
void nonce_bytes(uint64_t n, uint8_t iv[12]) {
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

// Runs the data through the AEAD in at most three calls: enough bytes to bring the
// message's running length (`done` bytes were fed before) to a multiple of 256 bytes, the
// longest run after it whose length is such a multiple, then the short tail. OpenSSL's
// vectorised ChaCha20-Poly1305 runs markedly slower over a call whose length is not such
// a multiple (a 65009-byte fragment takes a third longer than 65536 bytes), so this keeps
// the bulk of every message on its fast path, whatever pieces the message comes in.
bool aead_update(EVP_CIPHER_CTX* ctx, bool encrypt, uint8_t* out, const uint8_t* in, size_t len, size_t done = 0) {
  auto update = [&](uint8_t* o, const uint8_t* i, size_t n) {
    // The casts to int hold because the callers refuse messages longer than INT32_MAX.
    int outl = 0;
    return (encrypt ? EVP_EncryptUpdate(ctx, o, &outl, i, static_cast<int>(n))
                    : EVP_DecryptUpdate(ctx, o, &outl, i, static_cast<int>(n))) == 1;
  };
  // With done = 100 and len = 1000, lead is 156, bulk is 768 and tail is 76. The outer modulo
  // makes lead 0, not 256, when `done` is already a multiple.
  const size_t lead = std::min(len, (256 - done % 256) % 256);
  if (lead > 0 && !update(out, in, lead)) return false;
  const size_t bulk = (len - lead) & ~size_t{255};
  if (bulk > 0 && !update(out + lead, in + lead, bulk)) return false;
  const size_t tail = len - lead - bulk;
  if (tail > 0 && !update(out + lead + bulk, in + lead + bulk, tail)) return false;
  return true;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

Result<Pkey> private_pkey(ByteView priv) {
  if (priv.size() != kDhLen) return Error("noise: invalid X25519 private key length " + std::to_string(priv.size()));
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!k) return Error("noise: X25519 private key refused");
  return k;
}

// X25519(priv, pub) into `out`.
Status dh(ByteView priv, ByteView pub, std::array<uint8_t, kDhLen>& out) {
  if (pub.size() != kDhLen) return Error("noise: invalid X25519 public key length " + std::to_string(pub.size()));
  KV_TRY_ASSIGN(Pkey local, private_pkey(priv));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!peer) return Error("noise: X25519 public key refused");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(local.get(), nullptr));
  size_t len = out.size();
  // OpenSSL also refuses here when the shared secret comes out all zero, as it does for a peer key
  // of small order.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kDhLen) {
    return Error("noise: X25519 key agreement failed");
  }
  return ok();
}

// The parts are joined in a temporary buffer, which is wiped because it can hold key material such
// as a shared secret.
std::array<uint8_t, kHashLen> hmac(ByteView key, std::initializer_list<ByteView> parts) {
  Bytes data;
  for (auto p : parts) data.insert(data.end(), p.begin(), p.end());
  std::array<uint8_t, kHashLen> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  wipe(data);
  return out;
}

// The Noise HKDF with two outputs.
void hkdf2(ByteView chaining_key, ByteView ikm, std::array<uint8_t, kHashLen>& out1,
           std::array<uint8_t, kHashLen>& out2) {
  // chaining_key is read only here, before out1 is written, so out1 may be the same array.
  // mix_key() relies on that.
  auto temp = hmac(chaining_key, {ikm});
  const uint8_t one = 0x01;
  const uint8_t two = 0x02;
  out1 = hmac(temp, {ByteView(&one, 1)});
  out2 = hmac(temp, {out1, ByteView(&two, 1)});
  OPENSSL_cleanse(temp.data(), temp.size());
}

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name) {
    // A name that fits in the hash length is padded with zeros; a longer one is hashed. The result
    // starts both the running hash and the chaining key.
    if (protocol_name.size() <= kHashLen) {
      h_.fill(0);
      std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
    } else {
      h_ = sha256({ByteView(reinterpret_cast<const uint8_t*>(protocol_name.data()), protocol_name.size())});
    }
    ck_ = h_;
  }
  ~SymmetricState() { OPENSSL_cleanse(ck_.data(), ck_.size()); }

  // Replaces the chaining key and gives the cipher a new key, which also sets its nonce back to 0.
  // From the first call on, encrypt_and_hash() really encrypts; before it, data passes in the
  // clear.
  void mix_key(ByteView ikm) {
    std::array<uint8_t, kHashLen> temp_k{};
    hkdf2(ck_, ikm, ck_, temp_k);
    cipher_.initialize_key(temp_k);
    OPENSSL_cleanse(temp_k.data(), temp_k.size());
  }
  void mix_hash(ByteView data) { h_ = sha256({h_, data}); }

  // Appends the sealed form of `plaintext` to `out`.
  Status encrypt_and_hash(ByteView plaintext, Bytes& out) {
    const size_t at = out.size();
    out.resize(at + plaintext.size() + (cipher_.has_key() ? kNoiseTagLen : 0));
    // The hash as it stood before this part is the associated data, so the part opens only for a
    // peer with the same history. The sealed bytes are mixed in afterwards.
    KV_TRY_ASSIGN(size_t n, cipher_.encrypt_with_ad(h_, plaintext.data(), plaintext.size(), out.data() + at));
    out.resize(at + n);
    mix_hash(ByteView(out.data() + at, n));
    return ok();
  }
  Result<Bytes> decrypt_and_hash(ByteView ciphertext) {
    if (cipher_.has_key() && ciphertext.size() < kNoiseTagLen) return Error("noise: handshake message too short");
    Bytes plain(ciphertext.size() - (cipher_.has_key() ? kNoiseTagLen : 0));
    KV_TRY_ASSIGN(size_t n, cipher_.decrypt_with_ad(h_, ciphertext.data(), ciphertext.size(), plain.data()));
    plain.resize(n);
    // Mixes the bytes as received, not the plaintext, to match the sender's hash, and does so only
    // after they have opened.
    mix_hash(ciphertext);
    return plain;
  }
  bool has_key() const { return cipher_.has_key(); }
  const std::array<uint8_t, kHashLen>& h() const { return h_; }

  // Both peers must keep the order of the two keys, since one serves each direction. The chaining
  // key is left as it was.
  void split(CipherState& c1, CipherState& c2) {
    std::array<uint8_t, kHashLen> k1{};
    std::array<uint8_t, kHashLen> k2{};
    hkdf2(ck_, {}, k1, k2);
    c1.initialize_key(k1);
    c2.initialize_key(k2);
    OPENSSL_cleanse(k1.data(), k1.size());
    OPENSSL_cleanse(k2.data(), k2.size());
  }

 private:
  std::array<uint8_t, kHashLen> ck_{};
  std::array<uint8_t, kHashLen> h_{};
  CipherState cipher_;
};

enum class Token : uint8_t { E, S, EE, ES, SE, SS };

// The outer index is the message number, even ones being the initiator's. XX therefore takes three
// messages and IK two, and the token order within each decides what is already encrypted.
const std::vector<std::vector<Token>>& pattern_messages(NoisePattern p) {
  static const std::vector<std::vector<Token>> xx = {
      {Token::E}, {Token::E, Token::EE, Token::S, Token::ES}, {Token::S, Token::SE}};
  static const std::vector<std::vector<Token>> ik = {
      {Token::E, Token::ES, Token::S, Token::SS}, {Token::E, Token::EE, Token::SE}};
  return p == NoisePattern::XX ? xx : ik;
}

}  // namespace

void wipe(Bytes& bytes) {
  // Covers the capacity, not just the size, because bytes dropped by an earlier shrink are still
  // in the buffer.
  if (bytes.capacity() > 0) OPENSSL_cleanse(bytes.data(), bytes.capacity());
}
void wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    // The old secret is wiped first, because the assignment may free its buffer. The self check
    // keeps an object from wiping its own content.
    wipe(b_);
    b_ = o.b_;
  }
  return *this;
}
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe(b_);
    b_ = std::move(o.b_);
  }
  return *this;
}

std::array<uint8_t, kHashLen> sha256(std::initializer_list<ByteView> parts) {
  std::array<uint8_t, kHashLen> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Result<Bytes> x25519_public_key(ByteView private_key) {
  KV_TRY_ASSIGN(Pkey k, private_pkey(private_key));
  Bytes pub(kDhLen);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) != 1 || len != kDhLen) {
    return Error("noise: X25519 public key derivation failed");
  }
  return pub;
}

bool x25519_key_is_low_order(ByteView public_key) {
  // Any private key serves: it is clamped to a multiple of 8, which sends every point of
  // small order to zero.
  static const std::array<uint8_t, kDhLen> probe = [] {
    std::array<uint8_t, kDhLen> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x5A ^ (i * 29));
    return k;
  }();
  std::array<uint8_t, kDhLen> shared{};
  // Any failed agreement counts as low order, a key of the wrong length included. The zero test
  // below covers an agreement that succeeds with an all-zero result.
  if (!dh(probe, public_key, shared).ok()) return true;
  return std::all_of(shared.begin(), shared.end(), [](uint8_t b) { return b == 0; });
}

Result<NoiseKeypair> x25519_generate() {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!k) return Error("noise: X25519 key generation failed");
  NoiseKeypair kp;
  // The raw getters write into buffers that already have their size. The lengths go in as capacity
  // and come back as bytes written.
  kp.private_key.mut().resize(kDhLen);
  kp.public_key.resize(kDhLen);
  size_t plen = kDhLen;
  size_t qlen = kDhLen;
  if (EVP_PKEY_get_raw_private_key(k.get(), kp.private_key.mut().data(), &plen) != 1 ||
      EVP_PKEY_get_raw_public_key(k.get(), kp.public_key.data(), &qlen) != 1 || plen != kDhLen ||
      qlen != kDhLen) {
    return Error("noise: X25519 key generation failed");
  }
  return kp;
}

// ---- CipherState ----

CipherState::CipherState() = default;
CipherState::~CipherState() { release(); }

// The contexts change owner, so the source's pointers are cleared to keep its destructor from
// freeing them again. The nonce counter moves with the key: two ciphers counting under one key
// would use the same nonce twice.
CipherState::CipherState(CipherState&& o) noexcept : k_(o.k_), has_key_(o.has_key_), n_(o.n_), enc_(o.enc_), dec_(o.dec_) {
  OPENSSL_cleanse(o.k_.data(), o.k_.size());
  o.has_key_ = false;
  o.n_ = 0;
  o.enc_ = nullptr;
  o.dec_ = nullptr;
}

CipherState& CipherState::operator=(CipherState&& o) noexcept {
  if (this != &o) {
    // Frees this object's contexts and clears its key before they are replaced; otherwise the
    // contexts would leak.
    release();
    k_ = o.k_;
    has_key_ = o.has_key_;
    n_ = o.n_;
    enc_ = o.enc_;
    dec_ = o.dec_;
    OPENSSL_cleanse(o.k_.data(), o.k_.size());
    o.has_key_ = false;
    o.n_ = 0;
    o.enc_ = nullptr;
    o.dec_ = nullptr;
  }
  return *this;
}

// Works on a cipher without a key too, as freeing a null context does nothing. It leaves n_ alone;
// initialize_key() resets that.
void CipherState::release() {
  // EVP_CIPHER_CTX_free clears the key schedule it holds.
  EVP_CIPHER_CTX_free(ctx_of(enc_));
  EVP_CIPHER_CTX_free(ctx_of(dec_));
  enc_ = nullptr;
  dec_ = nullptr;
  OPENSSL_cleanse(k_.data(), k_.size());
  has_key_ = false;
}

void CipherState::initialize_key(std::span<const uint8_t, kKeyLen> key) {
  // Clears k_, so `key` must not point into it.
  release();
  std::memcpy(k_.data(), key.data(), kKeyLen);
  has_key_ = true;
  n_ = 0;
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
  // The key is set up once for each direction; each message then supplies only its nonce.
  if (!e || !d || EVP_EncryptInit_ex(e, EVP_chacha20_poly1305(), nullptr, k_.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(d, EVP_chacha20_poly1305(), nullptr, k_.data(), nullptr) != 1) {
    // Only an allocation failure gets here; the cipher refuses to work afterwards.
    EVP_CIPHER_CTX_free(e);
    EVP_CIPHER_CTX_free(d);
    e = d = nullptr;
  }
  // After a failure the contexts are null while has_key_ stays true. That way encryption and
  // decryption return an error and don't fall into the keyless branch, which would pass plaintext
  // through.
  enc_ = e;
  dec_ = d;
}

Result<size_t> CipherState::encrypt_with_ad(ByteView ad, const uint8_t* plaintext, size_t len, uint8_t* out) {
  return encrypt_with_ad(ad, ByteView(), ByteView(plaintext, len), out);
}

Result<size_t> CipherState::encrypt_with_ad(ByteView ad, ByteView head, ByteView body, uint8_t* out) {
  const size_t len = head.size() + body.size();
  if (!has_key_) {
    // `body` may start at `out` itself (a message sealed in place); `head` is then empty.
    if (!body.empty() && out + head.size() != body.data()) std::memmove(out + head.size(), body.data(), body.size());
    if (!head.empty() && out != head.data()) std::memmove(out, head.data(), head.size());
    return len;
  }
  // The limit itself is never used as a nonce, and the counter can't wrap round to values already
  // used with this key.
  if (n_ == kNonceLimit) return Error("noise: nonce exhausted");
  if (len > static_cast<size_t>(INT32_MAX)) return Error("noise: message too long");
  EVP_CIPHER_CTX* ctx = ctx_of(enc_);
  if (!ctx) return Error("noise: cipher unavailable");
  // A short head and the start of the body are first put together in `out` (at most 255
  // bytes) and sealed there in one call, so that the rest of the body starts on a 256-byte
  // boundary of the message: three calls for a fragment, as few as for one piece.
  size_t lead = 0;
  if (!head.empty()) {
    // A 9-byte header before 65000 bytes takes lead = 247, so 256 bytes are staged. The remaining
    // 64753 go as 64512 and 241, which makes three calls in all. With a head, `out` must not
    // overlap either input.
    lead = std::min(body.size(), (256 - head.size() % 256) % 256);
    std::memcpy(out, head.data(), head.size());
    if (lead > 0) std::memcpy(out + head.size(), body.data(), lead);
  }
  const ByteView staged = head.empty() ? ByteView() : ByteView(out, head.size() + lead);
  const uint8_t* rest = lead > 0 ? body.data() + lead : body.data();
  uint8_t iv[12];
  nonce_bytes(n_, iv);
  int outl = 0;
  // The order is fixed by the AEAD: nonce, associated data, message, final step, and only then the
  // tag, which lands right behind the ciphertext. Passing no cipher or key keeps the ones set in
  // initialize_key().
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1) ||
      !aead_update(ctx, true, out, staged.data(), staged.size()) ||
      !aead_update(ctx, true, out + staged.size(), rest, body.size() - lead, staged.size()) ||
      EVP_EncryptFinal_ex(ctx, out + len, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kNoiseTagLen, out + len) != 1) {
    return Error("noise: encryption failed");
  }
  // Each sealed message uses up one number, and the peer counts along, so messages must be opened
  // in the order they were sealed.
  ++n_;
  return len + kNoiseTagLen;
}

Result<size_t> CipherState::decrypt_with_ad(ByteView ad, const uint8_t* ciphertext, size_t len, uint8_t* out) {
  if (!has_key_) {
    if (len > 0 && out != ciphertext) std::memmove(out, ciphertext, len);
    return len;
  }
  if (n_ == kNonceLimit) return Error("noise: nonce exhausted");
  // A message too short for a tag gets the same error as one whose tag doesn't match.
  if (len < kNoiseTagLen) return Error("noise: decryption failed");
  if (len > static_cast<size_t>(INT32_MAX)) return Error("noise: message too long");
  EVP_CIPHER_CTX* ctx = ctx_of(dec_);
  if (!ctx) return Error("noise: cipher unavailable");
  const size_t plain = len - kNoiseTagLen;
  uint8_t iv[12];
  nonce_bytes(n_, iv);
  uint8_t tag[kNoiseTagLen];
  std::memcpy(tag, ciphertext + plain, kNoiseTagLen);
  int outl = 0;
  // Plaintext reaches `out` before the final call checks the tag, so the caller must not use it
  // until this returns success.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1) ||
      !aead_update(ctx, false, out, ciphertext, plain) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kNoiseTagLen, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, out + plain, &outl) != 1) {
    // No unauthenticated plaintext is left behind.
    if (plain > 0) OPENSSL_cleanse(out, plain);
    return Error("noise: decryption failed");
  }
  // Advances only on success, so a message that fails to open leaves the count in step with the
  // sender.
  ++n_;
  return plain;
}

// ---- protocol names ----

Result<NoisePattern> parse_noise_protocol_name(std::string_view name) {
  if (name == kNoiseXxProtocol) return NoisePattern::XX;
  if (name == kNoiseIkProtocol) return NoisePattern::IK;
  return Error("noise: unsupported protocol name " + debug_quote(name));
}

// ---- TransportState ----

TransportState::TransportState(CipherState c1, CipherState c2, bool initiator)
    : c1_(std::move(c1)), c2_(std::move(c2)), initiator_(initiator) {}

Result<size_t> TransportState::write_message(const uint8_t* plaintext, size_t len, uint8_t* out) {
  // The limit here is on the plaintext, before the tag is added; read_message() limits the sealed
  // length, tag included.
  if (len > kNoiseMaxPlaintextLen) return Error("noise: message exceeds 65535 bytes");
  return sender().encrypt_with_ad({}, plaintext, len, out);
}

Result<size_t> TransportState::write_message(ByteView head, ByteView body, uint8_t* out) {
  if (head.size() + body.size() > kNoiseMaxPlaintextLen) return Error("noise: message exceeds 65535 bytes");
  return sender().encrypt_with_ad({}, head, body, out);
}

Result<size_t> TransportState::read_message(const uint8_t* ciphertext, size_t len, uint8_t* out) {
  if (len > kNoiseMaxMessageLen) return Error("noise: message exceeds 65535 bytes");
  return receiver().decrypt_with_ad({}, ciphertext, len, out);
}

// ---- HandshakeState ----

struct HandshakeState::Impl {
  // `index` counts the messages done in both directions, and `failed` is never cleared once set.
  // The remote keys stay empty until they are read or, for an IK initiator, given in the
  // configuration.
  Impl(std::string_view name) : ss(name) {}
  NoisePattern pattern = NoisePattern::XX;
  bool initiator = false;
  SymmetricState ss;
  SecretBytes s_priv;
  Bytes s_pub;
  SecretBytes e_priv;
  Bytes e_pub;
  std::optional<Bytes> rs;
  std::optional<Bytes> re;
  std::optional<Bytes> fixed_e;
  size_t index = 0;
  bool failed = false;

  size_t message_count() const { return pattern_messages(pattern).size(); }
  bool finished() const { return index >= message_count(); }
  // At index 0 it is the initiator's turn, at index 1 the responder's, and so on.
  bool our_turn() const { return (index % 2 == 0) == initiator; }

  Status mix_dh(Token t) {
    // Which local key meets which remote key: "es" is the initiator's ephemeral with the
    // responder's static, "se" the other way round.
    bool local_e = false;
    bool remote_e = false;
    switch (t) {
      case Token::EE: local_e = remote_e = true; break;
      case Token::SS: break;
      case Token::ES: local_e = initiator; remote_e = !initiator; break;
      case Token::SE: local_e = !initiator; remote_e = initiator; break;
      default: break;
    }
    // For ES the initiator uses its ephemeral private key with rs, and the responder its static
    // private key with re. Both arrive at the same shared secret.
    const SecretBytes& priv = local_e ? e_priv : s_priv;
    const std::optional<Bytes>& pub = remote_e ? re : rs;
    if (priv.empty() || !pub) return Error("noise: handshake key missing");
    std::array<uint8_t, kDhLen> shared{};
    Status st = dh(priv.view(), *pub, shared);
    if (st.ok()) ss.mix_key(shared);
    OPENSSL_cleanse(shared.data(), shared.size());
    return st;
  }

  Status write(ByteView payload, Bytes& out) {
    // Tokens run in the listed order because each one changes the key or hash that the next one
    // uses.
    for (Token t : pattern_messages(pattern)[index]) {
      switch (t) {
        case Token::E: {
          // A configured ephemeral replaces the random one, which makes the handshake repeatable
          // for tests.
          if (fixed_e) {
            e_priv = SecretBytes(*fixed_e);
          } else {
            KV_TRY_ASSIGN(NoiseKeypair kp, x25519_generate());
            e_priv = std::move(kp.private_key);
          }
          KV_TRY_ASSIGN(e_pub, x25519_public_key(e_priv.view()));
          out.insert(out.end(), e_pub.begin(), e_pub.end());
          ss.mix_hash(e_pub);
          break;
        }
        case Token::S:
          // In both patterns a key agreement comes before S, so the static key leaves encrypted.
          KV_TRY(ss.encrypt_and_hash(s_pub, out));
          break;
        default:
          KV_TRY(mix_dh(t));
      }
    }
    // The payload closes each message even when empty. The second XX message with no payload is 32
    // + (32 + 16) + 16 = 96 bytes.
    return ss.encrypt_and_hash(payload, out);
  }

  Result<Bytes> read(ByteView msg) {
    size_t at = 0;
    for (Token t : pattern_messages(pattern)[index]) {
      switch (t) {
        case Token::E: {
          // `at` never passes msg.size(), so the subtraction can't wrap.
          if (msg.size() - at < kDhLen) return Error("noise: handshake message too short");
          re = Bytes(msg.begin() + at, msg.begin() + at + kDhLen);
          at += kDhLen;
          ss.mix_hash(*re);
          break;
        }
        case Token::S: {
          // Once a key is set, the static key comes with a tag and takes that much more of the
          // message.
          const size_t n = kDhLen + (ss.has_key() ? kNoiseTagLen : 0);
          if (msg.size() - at < n) return Error("noise: handshake message too short");
          KV_TRY_ASSIGN(Bytes key, ss.decrypt_and_hash(msg.subspan(at, n)));
          rs = std::move(key);
          at += n;
          break;
        }
        default:
          KV_TRY(mix_dh(t));
      }
    }
    // What the tokens left over is the payload; with a key set it must hold at least a tag.
    return ss.decrypt_and_hash(msg.subspan(at));
  }
};

HandshakeState::HandshakeState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HandshakeState::HandshakeState(HandshakeState&&) noexcept = default;
HandshakeState& HandshakeState::operator=(HandshakeState&&) noexcept = default;
HandshakeState::~HandshakeState() = default;

Result<HandshakeState> HandshakeState::create(const HandshakeConfig& config) {
  const std::string_view name = config.pattern == NoisePattern::XX ? kNoiseXxProtocol : kNoiseIkProtocol;
  auto impl = std::make_unique<Impl>(name);
  impl->pattern = config.pattern;
  impl->initiator = config.initiator;
  // The prologue is not sent. Peers with different prologues end up with different hashes, and the
  // first sealed part fails to open.
  impl->ss.mix_hash(config.prologue);
  impl->s_priv = SecretBytes(Bytes(config.local_static_private.begin(), config.local_static_private.end()));
  KV_TRY_ASSIGN(impl->s_pub, x25519_public_key(impl->s_priv.view()));
  if (config.fixed_ephemeral_for_tests) {
    if (config.fixed_ephemeral_for_tests->size() != kDhLen) return Error("noise: invalid ephemeral key length");
    impl->fixed_e = *config.fixed_ephemeral_for_tests;
  }
  if (config.pattern == NoisePattern::IK) {
    // The responder's static key is a pre-message known to both sides.
    if (config.initiator) {
      if (config.remote_static_public.size() != kDhLen) {
        return Error("noise: the responder's static public key (32 bytes) is required");
      }
      impl->rs = Bytes(config.remote_static_public.begin(), config.remote_static_public.end());
      impl->ss.mix_hash(*impl->rs);
    } else {
      // Mixes in the key the initiator takes from remote_static_public, at the same point, so both
      // hashes agree before the first message.
      impl->ss.mix_hash(impl->s_pub);
    }
  }
  return HandshakeState(std::move(impl));
}

Result<Bytes> HandshakeState::write_message(ByteView payload, size_t max_len) {
  Impl& s = *impl_;
  if (s.failed) return Error("noise: handshake unusable after an earlier failure");
  if (s.finished()) return Error("noise: handshake already finished");
  // A call out of turn changes nothing, so the handshake can go on after it.
  if (!s.our_turn()) return Error("noise: handshake message out of turn");
  max_len = std::min(max_len, kNoiseMaxMessageLen);
  Bytes out;
  Status st = s.write(payload, out);
  // The length is known only after the message is built, when keys and hash have already moved on.
  // Too long a message therefore ends the handshake.
  if (st.ok() && out.size() > max_len) {
    st = Error("noise: handshake message exceeds " + std::to_string(max_len) + " bytes");
  }
  if (!st.ok()) {
    s.failed = true;
    return std::move(st).error();
  }
  ++s.index;
  return out;
}

Result<Bytes> HandshakeState::read_message(ByteView message) {
  Impl& s = *impl_;
  if (s.failed) return Error("noise: handshake unusable after an earlier failure");
  if (s.finished()) return Error("noise: handshake already finished");
  if (s.our_turn()) return Error("noise: handshake message out of turn");
  if (message.size() > kNoiseMaxMessageLen) {
    s.failed = true;
    return Error("noise: message exceeds 65535 bytes");
  }
  auto r = s.read(message);
  if (!r.ok()) {
    // Part of the tokens may already have been mixed in, so the same message can't be tried again.
    s.failed = true;
    return r;
  }
  ++s.index;
  return r;
}

bool HandshakeState::is_initiator() const { return impl_->initiator; }
bool HandshakeState::is_finished() const { return impl_->finished() && !impl_->failed; }
// Lets a caller know beforehand that the next message read will complete the handshake: an XX
// responder at index 2, or an IK initiator at index 1.
bool HandshakeState::next_read_finishes() const {
  const Impl& s = *impl_;
  return !s.failed && !s.finished() && !s.our_turn() && s.index + 1 == s.message_count();
}
// An IK initiator has this from the start; the others only once the peer's static key has been
// read.
std::optional<Bytes> HandshakeState::remote_static() const { return impl_->rs; }
Bytes HandshakeState::handshake_hash() const { return Bytes(impl_->ss.h().begin(), impl_->ss.h().end()); }

// Uses up the handshake: on success its state is destroyed, so handshake_hash() and
// remote_static() must be read before. If it is called too early, the state stays and the
// handshake can continue.
Result<TransportState> HandshakeState::into_transport() && {
  if (!is_finished()) return Error("noise: handshake not finished");
  CipherState c1;
  CipherState c2;
  impl_->ss.split(c1, c2);
  const bool initiator = impl_->initiator;
  impl_.reset();
  return TransportState(std::move(c1), std::move(c2), initiator);
}

}  // namespace kv::crypto
