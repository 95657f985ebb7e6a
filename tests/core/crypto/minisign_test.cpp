// The minisign verifier against keys and signatures made by the minisign command itself.
#include "core/crypto/minisign.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include "core/encoding/base64.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::minisign {
namespace minisign_test {

namespace fs = std::filesystem;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// Line `n` (0-based) of a file's text.
std::string line(const std::string& text, int n) {
  size_t start = 0;
  for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

std::string with_line(const std::string& text, int n, const std::string& replacement) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += (i == n ? replacement : line(text, i)) + "\n";
  return out;
}

class Minisign : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    key_ = make_key("a");
    other_ = make_key("b");
    data_ = "the signed build\n";
    data_ += std::string(1000, '\x7f');
    test::write_host_file(root_ / "data", data_);
  }
  // A key pair made by minisign; its public-key file's text.
  std::string make_key(const std::string& name) {
    const auto r = test::run_command("minisign -G -W -p '" + (root_ / (name + ".pub")).string() + "' -s '" +
                                     (root_ / (name + ".key")).string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return test::read_host_file(root_ / (name + ".pub"));
  }
  // The signature file of the data by key `name`, with `comment` as its trusted comment.
  std::string sign(const std::string& name, const std::string& comment, bool legacy) {
    const fs::path sig = root_ / "data.minisig";
    fs::remove(sig);
    const auto r = test::run_command("minisign -S -W " + std::string(legacy ? "-l " : "") + "-s '" +
                                     (root_ / (name + ".key")).string() + "' -m '" + (root_ / "data").string() +
                                     "' -x '" + sig.string() + "' -t '" + comment + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return test::read_host_file(sig);
  }
  Result<std::string> check(const std::string& key_file, const std::string& sig_file, const std::string& data) {
    auto key = parse_public_key_file(key_file);
    if (!key) return std::move(key).error();
    auto sig = parse_signature_file(sig_file);
    if (!sig) return std::move(sig).error();
    return verify(*key, *sig, bytes(data));
  }

  std::string key_, other_, data_;
};

// The key file as minisign writes it, with CRLF line ends, with or without the final line end.
TEST_F(Minisign, KeyFilesWithEitherLineEnd) {
  // Two lines, each ended (minisign writes the key id in its comment without leading
  // zeros, so the file's length varies with the key).
  ASSERT_EQ(std::count(key_.begin(), key_.end(), '\n'), 2);
  ASSERT_EQ(key_.back(), '\n');
  const std::string crlf = replace_all(key_, "\n", "\r\n");
  const std::string sig = sign("a", "t", false);
  for (const std::string& text : {key_, key_.substr(0, key_.size() - 1), crlf, crlf.substr(0, crlf.size() - 2)}) {
    SCOPED_TRACE(text);
    const auto got = check(text, sig, data_);
    ASSERT_TRUE(got.ok()) << got.error().one_line();
    EXPECT_EQ(*got, "t");
  }
  const std::string key_line = line(key_, 1);
  auto raw = *base64_decode(key_line);
  raw[1] = 'D';
  const std::string broken[] = {
      key_line + "\n",                                      // no comment line
      key_ + "\n",                                          // a blank third line
      line(key_, 0) + "\n" + key_line.substr(1) + "\n",     // not Base64
      line(key_, 0) + "\n" + base64_encode(raw) + "\n",     // not an Ed25519 key
      "untrusted: x\n" + key_line + "\n",                   // not a comment line
      line(key_, 0) + "\r" + "\n" + key_line + "\r\r\n",   // a bare carriage return
  };
  for (const auto& text : broken) {
    const auto got = parse_public_key_file(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().one_line(), kInvalidEncoding) << text;
  }
}

// Both signature forms verify and give the trusted comment (tabs kept); each change fails
// with the verifier's own text.
TEST_F(Minisign, SignatureFormsAndTampering) {
  const std::string comment = "timestamp:1765600000\tfile:data\tversion:0.0.104";
  const std::string hashed = sign("a", comment, false);
  const std::string legacy = sign("a", comment, true);
  EXPECT_EQ(base64_decode(line(hashed, 1))->at(1), 'D');
  EXPECT_EQ(base64_decode(line(legacy, 1))->at(1), 'd');
  for (const auto* sig : {&hashed, &legacy}) {
    const auto got = check(key_, *sig, data_);
    ASSERT_TRUE(got.ok()) << got.error().one_line();
    EXPECT_EQ(*got, comment);
  }

  std::string changed = data_;
  changed[3] ^= 1;
  auto alg = *base64_decode(line(hashed, 1));
  alg[1] = 'X';
  auto global = *base64_decode(line(hashed, 3));
  global[0] ^= 1;
  const struct {
    const char* what;
    std::string key, sig, data;
    std::string_view error;
  } cases[] = {
      {"another key", other_, hashed, data_, kWrongKey},
      {"a byte changed", key_, hashed, changed, kVerificationFailed},
      {"a byte changed (legacy)", key_, legacy, changed, kVerificationFailed},
      {"comment edited", key_, with_line(hashed, 2, replace_all(line(hashed, 2), "0.0.104", "0.0.105")), data_,
       kVerificationFailed},
      {"global signature changed", key_, with_line(hashed, 3, base64_encode(global)), data_, kVerificationFailed},
      {"unknown algorithm", key_, with_line(hashed, 1, base64_encode(alg)), data_, kUnsupportedAlgorithm},
      {"no trusted comment prefix", key_, with_line(hashed, 2, "comment: " + comment), data_, kInvalidEncoding},
      {"three lines", key_, line(hashed, 0) + "\n" + line(hashed, 1) + "\n" + line(hashed, 2) + "\n", data_,
       kInvalidEncoding},
      {"signature line cut", key_, with_line(hashed, 1, line(hashed, 1).substr(4)), data_, kInvalidEncoding},
      {"empty", key_, "", data_, kInvalidEncoding},
  };
  for (const auto& c : cases) {
    const auto got = check(c.key, c.sig, c.data);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().one_line(), c.error) << c.what;
  }
  // A signature with CRLF line ends reads as the same signature.
  EXPECT_TRUE(check(key_, replace_all(hashed, "\n", "\r\n"), data_).ok());
}

// Data given piece by piece, as a file is read, gives the same answers as the whole: in
// both forms, however it is cut, and a change in its last piece is still found. Another
// key is refused before any data.
TEST_F(Minisign, DataGivenPieceByPiece) {
  data_.clear();
  for (int i = 0; i < (1 << 20) + 17; ++i) data_ += static_cast<char>(i * 7 + (i >> 12));
  test::write_host_file(root_ / "data", data_);
  const std::string comment = "version:0.0.104";
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const auto key = parse_public_key_file(key_);
    const auto sig = parse_signature_file(sign("a", comment, legacy));
    ASSERT_TRUE(key.ok() && sig.ok());
    const auto run = [&](const std::string& data, size_t piece) {
      auto check = StreamVerification::begin(*key, *sig);
      EXPECT_TRUE(check.ok());
      for (size_t at = 0; at < data.size(); at += piece)
        check->update(bytes(data).subspan(at, std::min(piece, data.size() - at)));
      return check->finish();
    };
    for (const size_t piece : {size_t{1} << 16, size_t{4093}, data_.size()}) {
      const auto got = run(data_, piece);
      ASSERT_TRUE(got.ok()) << piece << ": " << got.error().one_line();
      EXPECT_EQ(*got, comment);
    }
    std::string last_changed = data_;
    last_changed.back() ^= 1;
    const auto changed = run(last_changed, size_t{1} << 16);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().one_line(), kVerificationFailed);
    const auto cut = run(data_.substr(0, data_.size() - 1), size_t{1} << 16);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().one_line(), kVerificationFailed);
    const auto other = StreamVerification::begin(*parse_public_key_file(other_), *sig);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().one_line(), kWrongKey);
  }
}

}  // namespace minisign_test
}  // namespace kv::minisign
