/*
 * Checks an Ed25519 signature over a message that arrives in pieces, without holding the message.
 * The constructor starts a SHA-512 hash with the first half of the signature and the key, update()
 * feeds the message in order, and finish() turns the digest into a scalar and does the curve
 * arithmetic once. Curve holds the constants and point operations on OpenSSL big numbers. A
 * failure on the hash path is remembered in State and makes finish() answer false.
 */
#include "core/crypto/ed25519_stream.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <optional>

namespace kv::ed25519 {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// A new number has the value 0, which neutral() relies on for x and t.
Bn bn() {
  Bn b(BN_new());
  if (!b) throw std::bad_alloc();
  return b;
}

Bn bn_of(BN_ULONG w) {
  Bn b = bn();
  BN_set_word(b.get(), w);
  return b;
}

Bn copy_of(const BIGNUM* a) {
  Bn b(BN_dup(a));
  if (!b) throw std::bad_alloc();
  return b;
}

// A 32-byte little-endian number.
Bn from_le(const uint8_t* bytes, size_t n) {
  // n is 32 for a coordinate or the scalar s, and 64 for the digest in finish().
  Bn b(BN_lebin2bn(bytes, static_cast<int>(n), nullptr));
  if (!b) throw std::bad_alloc();
  return b;
}

// A point in extended coordinates: x = X/Z, y = Y/Z, x*y = T/Z.
struct Point {
  // t is redundant but must always match: x*y = t*z. Code that builds or changes a Point has to
  // set all four.
  Bn x, y, z, t;
};

// The field of 2^255 - 19, the curve's constant d and the group order L, with the base
// point B.
class Curve {
 public:
  // The order matters: p_ comes first because every reduction uses it, and base_ last because
  // decode() needs d_, sqrt_m1_ and root_exp_.
  Curve() : ctx_(BN_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    p_ = bn();
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
    // d = -121665 / 121666
    d_ = bn();
    Bn inv(BN_mod_inverse(nullptr, bn_of(121666).get(), p_.get(), ctx_.get()));
    if (!inv) throw std::bad_alloc();
    BN_mod_mul(d_.get(), bn_of(121665).get(), inv.get(), p_.get(), ctx_.get());
    BN_mod_sub(d_.get(), p_.get(), d_.get(), p_.get(), ctx_.get());
    d2_ = bn();
    BN_mod_add(d2_.get(), d_.get(), d_.get(), p_.get(), ctx_.get());
    // sqrt(-1) = 2^((p - 1) / 4)
    sqrt_m1_ = bn();
    Bn e = copy_of(p_.get());
    BN_sub_word(e.get(), 1);
    BN_rshift(e.get(), e.get(), 2);
    // p leaves 5 when divided by 8, so 2 is no square and 2^((p - 1) / 2) is -1; half that
    // exponent gives a root of -1.
    BN_mod_exp(sqrt_m1_.get(), bn_of(2).get(), e.get(), p_.get(), ctx_.get());
    // (p - 5) / 8
    root_exp_ = copy_of(p_.get());
    BN_sub_word(root_exp_.get(), 5);
    // The shift divides exactly, since p - 5 is a multiple of 8.
    BN_rshift(root_exp_.get(), root_exp_.get(), 3);
    // L = 2^252 + 27742317777372353535851937790883648493
    BIGNUM* l = nullptr;
    if (!BN_dec2bn(&l, "27742317777372353535851937790883648493")) throw std::bad_alloc();
    l_.reset(l);
    Bn top = bn();
    BN_set_bit(top.get(), 252);
    BN_add(l_.get(), l_.get(), top.get());
    // B: y = 4/5, x even; its encoding is 0x58 followed by 31 bytes 0x66.
    std::array<uint8_t, 32> b{};
    b.fill(0x66);
    b[0] = 0x58;
    // The top bit of the last byte 0x66 is clear, which selects the even x.
    base_ = decode(b.data()).value();
  }

  const BIGNUM* order() const { return l_.get(); }
  const Point& base() const { return base_; }
  BN_CTX* ctx() const { return ctx_.get(); }

  // RFC 8032 5.1.3; none when the bytes are no point of the curve (y not below p, no
  // square root, or x = 0 with its sign bit set).
  std::optional<Point> decode(const uint8_t* bytes) const {
    uint8_t b[32];
    std::memcpy(b, bytes, 32);
    // The top bit carries the parity of x and the other 255 bits are y: a last byte of 0xe6 means
    // an odd x and a top byte of 0x66 for y.
    const bool sign = (b[31] & 0x80) != 0;
    b[31] &= 0x7f;
    Bn y = from_le(b, 32);
    // Otherwise y and y + p could both encode the same point.
    if (BN_cmp(y.get(), p_.get()) >= 0) return std::nullopt;
    Bn y2 = bn(), u = bn(), v = bn();
    mul(y2.get(), y.get(), y.get());
    // The curve equation gives x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1.
    BN_mod_sub(u.get(), y2.get(), BN_value_one(), p_.get(), ctx());
    mul(v.get(), d_.get(), y2.get());
    BN_mod_add(v.get(), v.get(), BN_value_one(), p_.get(), ctx());
    // x = u v^3 (u v^7)^((p - 5) / 8)
    Bn v3 = bn(), v7 = bn(), x = bn(), w = bn();
    mul(v3.get(), v.get(), v.get());
    mul(v3.get(), v3.get(), v.get());
    mul(v7.get(), v3.get(), v3.get());
    mul(v7.get(), v7.get(), v.get());
    mul(w.get(), u.get(), v7.get());
    // One exponentiation does both the division by v and the square root, so no inverse is needed.
    BN_mod_exp(w.get(), w.get(), root_exp_.get(), p_.get(), ctx());
    mul(x.get(), u.get(), v3.get());
    mul(x.get(), x.get(), w.get());
    // v x^2 is u (a root), -u (the root times sqrt(-1)) or neither (no point).
    Bn vx2 = bn(), minus_u = bn();
    mul(vx2.get(), x.get(), x.get());
    mul(vx2.get(), vx2.get(), v.get());
    BN_mod_sub(minus_u.get(), p_.get(), u.get(), p_.get(), ctx());
    if (BN_cmp(vx2.get(), u.get()) != 0) {
      if (BN_cmp(vx2.get(), minus_u.get()) != 0) return std::nullopt;
      mul(x.get(), x.get(), sqrt_m1_.get());
    }
    // For y = 1, u and x are 0: a clear sign bit gives the neutral point, a set one is refused.
    if (BN_is_zero(x.get()) && sign) return std::nullopt;
    // p is odd, so p - x has the other parity.
    if ((BN_is_odd(x.get()) != 0) != sign) BN_mod_sub(x.get(), p_.get(), x.get(), p_.get(), ctx());
    Point pt{std::move(x), std::move(y), bn_of(1), bn()};
    mul(pt.t.get(), pt.x.get(), pt.y.get());
    return pt;
  }

  std::array<uint8_t, 32> encode(const Point& pt) const {
    // The same point can have many values of Z; dividing by it gives one encoding, which finish()
    // can compare byte by byte.
    Bn zi(BN_mod_inverse(nullptr, pt.z.get(), p_.get(), ctx()));
    if (!zi) throw std::bad_alloc();
    Bn x = bn(), y = bn();
    mul(x.get(), pt.x.get(), zi.get());
    mul(y.get(), pt.y.get(), zi.get());
    std::array<uint8_t, 32> out{};
    BN_bn2lebinpad(y.get(), out.data(), 32);
    // y is below 2^255, so this bit is still free.
    if (BN_is_odd(x.get())) out[31] |= 0x80;
    return out;
  }

  Point neutral() const { return Point{bn(), bn_of(1), bn_of(1), bn()}; }

  Point negate(const Point& a) const {
    Point out{bn(), copy_of(a.y.get()), copy_of(a.z.get()), bn()};
    BN_mod_sub(out.x.get(), p_.get(), a.x.get(), p_.get(), ctx());
    // t holds the product of x and y, so it changes sign with x.
    BN_mod_sub(out.t.get(), p_.get(), a.t.get(), p_.get(), ctx());
    return out;
  }

  // out = a + b, complete for this curve (doubling included): add-2008-hwcd-3 with k = 2d.
  // `out` may be `a` or `b`.
  void add(Point& out, const Point& a, const Point& b) const {
    // The inputs are read only into scratch numbers, and `out` is written after the last read,
    // which is what lets it alias them. The scratch and the BN_CTX change even in const methods,
    // so one Curve must not be used by two threads at once.
    BIGNUM *A = tmp_[0].get(), *B = tmp_[1].get(), *C = tmp_[2].get(), *D = tmp_[3].get();
    BIGNUM *E = tmp_[4].get(), *F = tmp_[5].get(), *G = tmp_[6].get(), *H = tmp_[7].get();
    BIGNUM *ta = tmp_[8].get(), *tb = tmp_[9].get();
    BN_mod_sub(ta, a.y.get(), a.x.get(), p_.get(), ctx());
    BN_mod_sub(tb, b.y.get(), b.x.get(), p_.get(), ctx());
    mul(A, ta, tb);
    BN_mod_add(ta, a.y.get(), a.x.get(), p_.get(), ctx());
    BN_mod_add(tb, b.y.get(), b.x.get(), p_.get(), ctx());
    mul(B, ta, tb);
    mul(C, a.t.get(), b.t.get());
    mul(C, C, d2_.get());
    mul(D, a.z.get(), b.z.get());
    BN_mod_add(D, D, D, p_.get(), ctx());
    BN_mod_sub(E, B, A, p_.get(), ctx());
    BN_mod_sub(F, D, C, p_.get(), ctx());
    BN_mod_add(G, D, C, p_.get(), ctx());
    BN_mod_add(H, B, A, p_.get(), ctx());
    // Both x*y and t*z come to EFGH, which keeps the rule of Point.
    mul(out.x.get(), E, F);
    mul(out.y.get(), G, H);
    mul(out.t.get(), E, H);
    mul(out.z.get(), F, G);
  }

  // [s]P + [k]Q, both scalars below 2^256.
  Point double_multiply(const BIGNUM* s, const Point& p, const BIGNUM* k, const Point& q) const {
    // Both scalars share one chain of doublings. With s = 2 and k = 3, bit 1 gives P + Q, and bit
    // 0 doubles that to 2P + 2Q and adds Q: 2P + 3Q. The time depends on the scalar bits, so
    // neither scalar may be a secret.
    Point acc = neutral();
    for (int i = 255; i >= 0; --i) {
      add(acc, acc, acc);
      if (BN_is_bit_set(s, i)) add(acc, acc, p);
      if (BN_is_bit_set(k, i)) add(acc, acc, q);
    }
    return acc;
  }

 private:
  void mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) const { BN_mod_mul(r, a, b, p_.get(), ctx()); }

  std::unique_ptr<BN_CTX, CtxFree> ctx_;
  Bn p_, d_, d2_, sqrt_m1_, root_exp_, l_;
  Point base_;
  std::array<Bn, 10> tmp_{bn(), bn(), bn(), bn(), bn(), bn(), bn(), bn(), bn(), bn()};  // add()'s scratch
};

}  // namespace

struct StreamVerifier::State {
  std::array<uint8_t, 32> key{};
  // The encoded point R in the first 32 bytes, the little-endian scalar s in the last 32.
  std::array<uint8_t, 64> sig{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool broken = false;  // the hash could not be started or fed
};

StreamVerifier::StreamVerifier(std::span<const uint8_t, 32> public_key, std::span<const uint8_t, 64> signature)
    : s_(std::make_unique<State>()) {
  std::memcpy(s_->key.data(), public_key.data(), 32);
  std::memcpy(s_->sig.data(), signature.data(), 64);
  // The hash covers R, then the key, then the message; both must be in before the first update().
  s_->broken = !s_->hash || EVP_DigestInit_ex(s_->hash.get(), EVP_sha512(), nullptr) != 1 ||
               EVP_DigestUpdate(s_->hash.get(), s_->sig.data(), 32) != 1 ||
               EVP_DigestUpdate(s_->hash.get(), s_->key.data(), 32) != 1;
}

StreamVerifier::~StreamVerifier() = default;
// A moved-from verifier has no State: it may only be destroyed or assigned to.
StreamVerifier::StreamVerifier(StreamVerifier&&) noexcept = default;
StreamVerifier& StreamVerifier::operator=(StreamVerifier&&) noexcept = default;

void StreamVerifier::update(std::span<const uint8_t> piece) {
  // How the message is split does not matter: "ab" then "c" hashes like "abc".
  if (s_->broken || piece.empty()) return;
  if (EVP_DigestUpdate(s_->hash.get(), piece.data(), piece.size()) != 1) s_->broken = true;
}

bool StreamVerifier::finish() {
  if (s_->broken) return false;
  uint8_t digest[64];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(s_->hash.get(), digest, &len) != 1 || len != 64) return false;
  // The hash context is used up; from here update() does nothing and another finish() answers
  // false.
  s_->broken = true;  // once only
  const Curve curve;  // its own scratch space: verifications may run on several threads at once
  Bn s = from_le(s_->sig.data() + 32, 32);
  // s + L would give the same point, so without this bound a second signature could be made from a
  // valid one.
  if (BN_cmp(s.get(), curve.order()) >= 0) return false;
  const auto a = curve.decode(s_->key.data());
  if (!a) return false;
  Bn k = from_le(digest, 64);
  // double_multiply() reads bits 0 to 255 only, so the 512-bit digest has to be reduced first.
  if (!BN_nnmod(k.get(), k.get(), curve.order(), curve.ctx())) return false;
  // A valid signature has [s]B = R + [k]A; negating A lets one sum of two products yield R.
  const Point r = curve.double_multiply(s.get(), curve.base(), k.get(), curve.negate(*a));
  const auto encoded = curve.encode(r);
  // R is never decoded: encode() gives the canonical form, so bytes that are no such encoding
  // cannot match.
  return std::memcmp(encoded.data(), s_->sig.data(), 32) == 0;
}

}  // namespace kv::ed25519
