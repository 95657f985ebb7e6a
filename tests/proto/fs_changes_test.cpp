// The create and delete messages: decode order, encoder refusals, round trips.
#include <gtest/gtest.h>

#include "proto/fs_messages.hpp"
#include "tests/proto/fs_test_wire.hpp"
#include "tests/proto/proto_test_util.hpp"

namespace kv::proto {
namespace {

using namespace test::wire;
using E = FsDecodeError;
using P = FsPathError;

// Checks the messages that create and delete entries under a root, in both directions. Decode
// tables pair hand-built wire bytes with the first error the decoder must report, so rows holding
// two faults pin the order of its checks. The encoder test starts from typed messages instead: it
// encodes them, decodes them back, hands the bytes to a peer check and then feeds in values that
// must be refused. A last test fixes the texts given for enum values. SID and REQ supply the
// header for the decode rows.
const Bytes SID = s("");
// The decode rows in this file keep this request id, so a header error in them comes from the
// session id alone.
const Bytes REQ = u(12);

// The rows with two faults fix the order: the root id is judged before rel_path, the kind's wire
// type before the header, and the header before the kind's range. A kind that cannot be read at
// all therefore hides a bad session id, while an unknown kind is hidden by one.
TEST(FsChangesDecode, CreateAndDeleteRequests) {
  auto create = [](Bytes root_id, Bytes rel, Bytes kind, Bytes sid = SID) { return arr({sid, REQ, root_id, rel, kind}); };
  // The session id comes last with a default, so a row names it just when the header is under
  // test. A delete has no kind, hence four elements where a create has five.
  auto del = [](Bytes root_id, Bytes rel, Bytes sid = SID) { return arr({sid, REQ, root_id, rel}); };
  // An empty last column means the bytes must decode. The kind can fail in two ways: 0 and 3 can
  // be read but match no kind, giving bad_enum with the value, while 256 is past one byte and
  // gives bad_field.
  test::run_fs_decode_table({
      {"dir", 'N', create(s("home"), s("docs/new"), u(1)), {}},
      {"empty file", 'N', create(s("home"), s("a.txt"), u(2)), {}},
      {"four elements", 'N', arr({SID, REQ, s("home"), s("a")}), E::short_array(5, 4)},
      {"empty rel_path", 'N', create(s("home"), s(""), u(1)), E::bad_path(P::Empty)},
      {"root id first", 'N', create(s("a\\b"), s(""), u(9)), E::bad_path(P::Backslash)},
      {"rel_path .. ", 'N', create(s("home"), s("x/.."), u(1)), E::bad_path(P::DotDot)},
      {"kind 0", 'N', create(s("home"), s("a"), u(0)), E::bad_enum("create kind", 0)},
      {"kind 3", 'N', create(s("home"), s("a"), u(3)), E::bad_enum("create kind", 3)},
      {"kind 256", 'N', create(s("home"), s("a"), u(256)), E::bad_field("create kind")},
      {"kind type before the header", 'N', create(s("home"), s("a"), u(256), bin(1)), E::bad_field("create kind")},
      {"header before the kind range", 'N', create(s("home"), s("a"), u(3), bin(1)), E::bad_field("session_id")},
      {"kind as int 8", 'N', create(s("home"), s("a"), int8(2)), {}},

      {"delete", ']', del(s("home"), s("docs/old.txt")), {}},
      {"three elements", ']', arr({SID, REQ, s("home")}), E::short_array(4, 3)},
      {"delete empty rel_path", ']', del(s("home"), s("")), E::bad_path(P::Empty)},
      {"delete root id 65", ']', del(s(std::string(65, 'r')), s("a")), E::too_long("root_id")},
      {"delete rel_path before header", ']', del(s("home"), s("a/./b"), nil()), E::bad_path(P::Dot)},
      {"delete header", ']', del(s("home"), s("a"), bad_utf8()), E::bad_field("session_id")},
  });
  // The table shows that a kind sent as a signed int 8 is accepted; this shows that it also keeps
  // its value, 2 for EmptyFile.
  const auto r = decode_fs_create_request(create(s("home"), s("a"), int8(2)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, FsCreateKind::EmptyFile);
}

TEST(FsChangesDecode, CreateAndDeleteReplies) {
  auto created = [](Bytes name, Bytes sid = SID) { return arr({sid, REQ, name}); };
  auto deleted = [](Bytes outcome, Bytes sid = SID) { return arr({sid, REQ, outcome}); };
  // The created name is checked before the header. The outcome is split around it like the create
  // kind: 300 fails as a field before a bad session id is seen, but 6, one past the last outcome,
  // is reported after it.
  test::run_fs_decode_table({
      {"name", 'O', created(s("New folder (2)")), {}},
      {"name 255", 'O', created(s(std::string(255, 'n'))), {}},
      {"short", 'O', arr({SID, REQ}), E::short_array(3, 2)},
      {"name 256", 'O', created(s(std::string(256, 'n'))), E::too_long("created_name")},
      {"name with /", 'O', created(s("a/b")), E::bad_path(P::Empty)},
      {"name ..", 'O', created(s("..")), E::bad_path(P::DotDot)},
      {"name .", 'O', created(s(".")), E::bad_path(P::Dot)},
      {"name ~", 'O', created(s("~")), E::bad_path(P::Tilde)},
      {"name empty", 'O', created(s("")), E::bad_path(P::Empty)},
      {"name colon", 'O', created(s("a:b")), E::bad_path(P::Colon)},
      {"name bin", 'O', created(bin(3)), E::bad_field("created_name")},
      {"name before header", 'O', created(s(".."), nil()), E::bad_path(P::DotDot)},
      {"header", 'O', created(s("ok"), nil()), E::bad_field("session_id")},

      {"deleted", '^', deleted(u(1)), {}},
      {"refused trash unavailable", '^', deleted(u(5)), {}},
      {"outcome 0", '^', deleted(u(0)), E::bad_enum("delete outcome", 0)},
      {"outcome 6", '^', deleted(u(6)), E::bad_enum("delete outcome", 6)},
      {"outcome 300", '^', deleted(u(300)), E::bad_field("delete outcome")},
      {"outcome type before header", '^', deleted(u(300), nil()), E::bad_field("delete outcome")},
      {"header before outcome range", '^', deleted(u(6), nil()), E::bad_field("session_id")},
      {"short", '^', arr({SID, REQ}), E::short_array(3, 2)},
  });
}

TEST(FsChangesEncode, RoundTripsAndRefusals) {
  const FsCreateRequest create{"", 1, "home", "docs/New folder", FsCreateKind::Dir};
  const FsCreateReply created{"", 1, "New folder (2)"};
  const FsDeleteRequest del{"", 2, "vol-c", "tmp/old.log"};
  const FsDeleteReply deleted{"", 2, FsDeleteOutcome::RefusedNotEmpty};
  const auto b1 = encode_fs_create_request(create);
  const auto b2 = encode_fs_create_reply(created);
  const auto b3 = encode_fs_delete_request(del);
  const auto b4 = encode_fs_delete_reply(deleted);
  // The lines below dereference all four results, so the test has to stop here if one encoder
  // refused.
  ASSERT_TRUE(b1.ok() && b2.ok() && b3.ok() && b4.ok());
  EXPECT_EQ(*decode_fs_create_request(*b1), create);
  EXPECT_EQ(*decode_fs_create_reply(*b2), created);
  EXPECT_EQ(*decode_fs_delete_request(*b3), del);
  EXPECT_EQ(*decode_fs_delete_reply(*b4), deleted);
  // [str "", 2, 3]
  EXPECT_EQ(test::hex(*b4), "93a00203");
  auto peer = test::run_peer_check("peer-fs-changes",
                                   {{"raw", "create", *b1}, {"raw", "created", *b2}, {"raw", "delete", *b3},
                                    {"raw", "deleted", *b4}});
  EXPECT_EQ(peer.status, 0) << peer.out;

  // Turns success into an empty optional, so accepted and refused messages can be compared with
  // the same EXPECT_EQ.
  auto err = [](const FsBytes& r) { return r.ok() ? std::optional<FsEncodeError>() : r.error(); };
  using X = FsEncodeError;
  EXPECT_EQ(err(encode_fs_create_request({"", 1, "home", "", FsCreateKind::Dir})), X::bad_path(P::Empty));
  EXPECT_EQ(err(encode_fs_create_request({"", 1, "", "", FsCreateKind::Dir})), X::bad_path(P::Empty));
  EXPECT_EQ(err(encode_fs_create_request({"", 1, "a/b", "x", FsCreateKind::Dir})), X::bad_path(P::Slash));
  EXPECT_EQ(err(encode_fs_create_request({"", 1, "home", "x/~", FsCreateKind::Dir})), X::bad_path(P::Tilde));
  EXPECT_EQ(err(encode_fs_delete_request({"", 1, "home", ""})), X::bad_path(P::Empty));
  EXPECT_EQ(err(encode_fs_delete_request({"", 1, "home", "/abs"})), X::bad_path(P::Slash));
  EXPECT_EQ(err(encode_fs_create_reply({"", 1, std::string(255, 'n')})), std::nullopt);
  // The encoder calls 256 bytes a path error, NameTooLong, where the decoder reports
  // too_long("created_name") for the same length.
  EXPECT_EQ(err(encode_fs_create_reply({"", 1, std::string(256, 'n')})), X::bad_path(P::NameTooLong));
  EXPECT_EQ(err(encode_fs_create_reply({"", 1, "a/b"})), X::bad_path(P::Empty));
  EXPECT_EQ(err(encode_fs_create_reply({"", 1, ".."})), X::bad_path(P::DotDot));
  // Text that is not UTF-8 is refused under the name of its field, not as a path error.
  EXPECT_EQ(err(encode_fs_create_reply({"", 1, "a\xFF"})), X::bad_field("created_name"));
  EXPECT_EQ(err(encode_fs_delete_reply({"\xFF", 1, FsDeleteOutcome::Deleted})), X::bad_field("session_id"));
}

TEST(FsChangesNames, LoggedTexts) {
  EXPECT_EQ(fs_create_kind_text(FsCreateKind::Dir), "dir");
  EXPECT_EQ(fs_create_kind_text(FsCreateKind::EmptyFile), "empty_file");
  const char* outcomes[] = {"deleted", "refused_not_served", "refused_not_empty", "refused_setting_off",
                            "refused_trash_unavailable"};
  // The array follows the enum's numeric order from 1, so value v is found at v - 1: 1 gives
  // "deleted" and 5 gives "refused_trash_unavailable". Reordering either side breaks the match.
  for (uint8_t v = 1; v <= 5; ++v) EXPECT_EQ(fs_delete_outcome_text(static_cast<FsDeleteOutcome>(v)), outcomes[v - 1]);
  EXPECT_EQ(fs_error_code_name(FsErrorCode::NoInteractiveUser), "NoInteractiveUser");
  // Zero is no valid error code, and the lookup must still return a text for it.
  EXPECT_EQ(fs_error_code_name(static_cast<FsErrorCode>(0)), "Unknown");
}

}  // namespace
}  // namespace kv::proto
