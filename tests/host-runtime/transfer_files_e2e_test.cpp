// File transfer end to end: an established session (the driver with a viewer on our own
// initiator), the runtime's transfer actions and the real file service over the host's
// provider on a simulated machine, against tests/peers/file_viewer.py, a viewer written
// independently with python3-msgpack. The harness only opens and seals the session's
// frames; the peer speaks every request and blob message itself, and `sha256sum` checks
// the bytes on both sides.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host-core/files/file_service.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-runtime/transfer_actions.hpp"
#include "host-windows/clipboard/blob_clipboard.hpp"
#include "host-windows/clipboard/windows_clipboard.hpp"
#include "host-windows/files/windows_file_provider.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_clipboard.hpp"
#include "tests/host-runtime/session_actions_fixture.hpp"

// POSIX has the program declare environ itself; posix_spawn gets it so the child runs with this
// process's environment.
extern char** environ;

namespace kv::runtime::test {
namespace file_transfer_e2e_test {

using Json = nlohmann::json;
namespace act = session::action;

// The peer as a child process with its standard input and output as the frame pipes.
class FramePipePeer {
 public:
  // On failure pid_, to_ and from_ stay at -1, so running() is false and the destructor has
  // nothing to close or kill.
  explicit FramePipePeer(const std::vector<std::string>& argv) {
    int in_pipe[2];
    int out_pipe[2];
    // O_CLOEXEC keeps the original pipe ends out of the child. The dup2 copies on 0 and 1 do not
    // carry the flag and survive. Without it the child would hold the write end of its own input
    // and never see it end.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    (void)::fcntl(in_pipe[1], F_SETPIPE_SZ, 1 << 20);
    (void)::fcntl(out_pipe[0], F_SETPIPE_SZ, 1 << 20);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    std::vector<char*> args;
    // posix_spawn wants char* but does not write through it. The pointers refer to argv's strings,
    // which outlive the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn does no PATH search, so argv[0] has to be a full path.
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    // The parent gives up its copies of the child's two ends next. If it kept the write end of
    // out_pipe, reads would never report the end of the peer's output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // posix_spawn returns the error number itself; pid_ is unspecified after a failure, hence the
    // reset.
    if (rc != 0) {
      pid_ = -1;
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      return;
    }
    ::signal(SIGPIPE, SIG_IGN);
    to_ = in_pipe[1];
    from_ = out_pipe[0];
  }
  // exited_ is set once wait_exit() has reaped the child. Its pid may then belong to another
  // process and must not be signalled.
  ~FramePipePeer() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }

  // The header is 8 bytes: op, three zeros and the payload length, high byte first. A payload of
  // 64000 bytes (0xFA00) has the length bytes 00 00 FA 00. With SIGPIPE ignored, writing to a peer
  // that has exited returns -1 instead of ending the test process.
  void send(uint8_t op, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f = {op, 0, 0, 0, static_cast<uint8_t>(payload.size() >> 24),
                              static_cast<uint8_t>(payload.size() >> 16), static_cast<uint8_t>(payload.size() >> 8),
                              static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    size_t done = 0;
    while (done < f.size()) {
      const ssize_t n = ::write(to_, f.data() + done, f.size() - done);
      if (n <= 0) return;  // the peer is gone; its exit status tells
      done += static_cast<size_t>(n);
    }
  }

  // A frame when one is ready within `wait`; `closed` at the end of its output.
  std::optional<std::pair<uint8_t, std::vector<uint8_t>>> receive(std::chrono::milliseconds wait, bool* closed) {
    pollfd p{from_, POLLIN, 0};
    // A timeout and a poll error both return nothing and leave `closed` as it was. A hang-up
    // counts as ready, so the read below is what finds the end of output.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    uint8_t h[8];
    // `wait` bounds the start of a frame only. Once a byte is there, the reads block until the
    // whole frame has come or the peer closes its output.
    if (!read_exact(h, 8)) {
      *closed = true;
      return std::nullopt;
    }
    // The bytes are widened before the shift: a plain uint8_t promotes to int, and a high byte of
    // 0x80 or more shifted by 24 would not fit.
    const uint32_t n = (uint32_t{h[4]} << 24) | (uint32_t{h[5]} << 16) | (uint32_t{h[6]} << 8) | h[7];
    std::vector<uint8_t> payload(n);
    // A length of 0 succeeds at once without reading, so a frame with an empty payload is valid.
    if (!read_exact(payload.data(), n)) {
      *closed = true;
      return std::nullopt;
    }
    return std::make_pair(h[0], std::move(payload));
  }

  // Blocks until the child ends. Gives its exit code, or -1 when a signal ended it or waitpid
  // failed, so a crash cannot pass for exit code 0.
  int wait_exit() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // A pipe read may return less than was asked for, hence the loop. End of output and a read error
  // both give false, even in the middle of a frame.
  bool read_exact(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(from_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool exited_ = false;
};

// The defaults open the three gates, let the peer take files and permit deletion, so a test or
// table row names just the setting it changes.
struct ServiceSetup {
  files::FileGates gates{1, 1, 1};
  uint8_t peer_caps = 0x02;
  bool controller_delete = true;
};

// Puts a live LAN session between the peer process and the file service. viewer_ holds the
// viewer's end of the encryption, run() moves frames both ways, and deliver() turns the peer's
// frames into runtime actions. The service is replaced on each run, while the session and the
// simulated disk last for the whole test.
class FileTransferE2E : public SessionActionsTest {
 protected:
  static constexpr const char* kHome = "C:\\Users\\alice";

  void SetUp() override {
    SessionActionsTest::SetUp();
    // The frames left over from establishing the session are taken and dropped next, so that the
    // first run() does not pass them to the peer.
    sid_ = lan_session(viewer_, 2);
    (void)lan_frames(2);
    // These gates are set once for the session; the gates a row varies go to the service in run().
    d_.file_gate.gate1 = d_.file_gate.gate2 = d_.file_gate.gate3 = true;
    std::filesystem::create_directories(host_path("Downloads"));
    std::filesystem::create_directories(host_path("Documents"));
  }
  // context_ holds a plain pointer to the service, so it is cleared before the service is
  // destroyed, and the base fixture is torn down last.
  void TearDown() override {
    context_.file_service = nullptr;
    service_.reset();
    SessionActionsTest::TearDown();
  }

  // Turns a path below the simulated home into the real file behind it: "Documents\\random.bin"
  // becomes C:\Users\alice\Documents\random.bin, which winsim maps to a path on this machine.
  static std::filesystem::path host_path(const std::string& rel) {
    return winsim::host_path(std::string(kHome) + "\\" + rel);
  }
  // sha256sum prints 64 hex digits and then the file name; the digits are kept. The single quotes
  // let names such as "report (2).pdf" through the shell, but a path containing a single quote
  // would break the command.
  static std::string sha256sum(const std::filesystem::path& p) {
    const auto r = kv::test::run_command("sha256sum '" + p.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 64);
  }

  // A fresh service for the live session, then the peer's script to its end; the peer's
  // records.
  Json run(const Json& script, const ServiceSetup& setup = {}) {
    // The assignment to service_ destroys the previous service, so the pointer to it goes first. A
    // new service knows nothing of earlier pulls, which the delete rows of the gate table depend
    // on.
    context_.file_service = nullptr;
    service_ = files::make_file_service(sid_, std::make_unique<files::WindowsFileProvider>(), setup.gates, 0, 0);
    service_->set_controller_delete_allowed(setup.controller_delete);
    context_.file_service = service_.get();
    // The peer's abilities live on the session, which outlasts a run, so they are set every time;
    // otherwise one row's value would leak into the next.
    d_.live->peer.file_caps = setup.peer_caps;

    // The counter keeps apart the files of several runs in one test: the first run uses
    // script-1.json and records-1.json.
    const auto script_path = root_ / ("script-" + std::to_string(++runs_) + ".json");
    const auto out_path = root_ / ("records-" + std::to_string(runs_) + ".json");
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the peer starts.
    std::ofstream(script_path) << script.dump();
    FramePipePeer peer({"/usr/bin/python3", (kv::test::source_dir() / "tests/peers/file_viewer.py").string(), sid_,
                        script_path.string(), out_path.string()});
    EXPECT_TRUE(peer.running());
    // An empty array makes the caller's check on the number of records fail, so the test stops
    // there.
    if (!peer.running()) return Json::array();
    // The limit is in real time, because the peer is a real process; clock_ is moved by hand
    // below.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    bool closed = false;
    // One round opens the host's frames for the peer, feeds the peer's frames to the host, then
    // ticks the service. What the tick queues reaches the peer in the next round.
    while (!closed && std::chrono::steady_clock::now() < until) {
      for (const session::Bytes& f : lan_frames(2)) {
        auto plain = viewer_.open(f);
        EXPECT_TRUE(plain) << "a frame the viewer cannot open";
        // The first byte of a sealed frame is its op, which the peer gets beside the opened
        // payload.
        if (plain) peer.send(f[0], *plain);
      }
      bool any = false;
      // The first receive waits up to 2 ms; after a frame has come the wait is 0, which drains
      // whatever is ready without slowing the transfer.
      while (auto frame = peer.receive(std::chrono::milliseconds(any ? 0 : 2), &closed)) {
        any = true;
        deliver(frame->first, frame->second);
      }
      // An idle round has waited about 2 ms for the peer, and the test clock is moved by the same
      // amount.
      if (!any) clock_.advance(std::chrono::milliseconds(2));
      send_queued_messages(context_, service_->tick(elapsed_ms_since_start()));
    }
    EXPECT_TRUE(closed) << "the peer did not finish in time";
    EXPECT_EQ(peer.wait_exit(), 0);
    std::ifstream in(out_path);
    // With exceptions off, a missing or broken records file parses to a discarded value. It
    // becomes an empty array, so the caller fails on the count instead of on a throw.
    Json records = Json::parse(in, nullptr, false);
    return records.is_discarded() ? Json::array() : records;
  }

  // One frame of the peer through the driver and the runtime's transfer actions.
  void deliver(uint8_t op, const std::vector<uint8_t>& plain) {
    // The peer sends plain payloads, so they are sealed here as the viewer would do. Of the
    // actions the driver returns, the three transfer kinds are applied to context_ and others are
    // ignored.
    for (session::SessionAction& a : in(session::FrameSource::lan(2), viewer_.seal(op, plain))) {
      if (a.is<act::FileServiceRequest>()) apply_file_service_request(a, context_);
      if (a.is<act::BlobFrame>()) apply_blob_frame(a, context_);
      if (a.is<act::FileRequestRefused>()) apply_file_request_refused(a, context_);
    }
  }

  Viewer viewer_;
  std::string sid_;
  std::unique_ptr<files::FileService> service_;
  int runs_ = 0;
};

// `extra` is a copy that gains the three common keys, which replace entries of the same name.
// request("list", 1, {{"root", "home"}}) gives do "request", op "list", req 1 and root "home".
Json request(const std::string& op, uint32_t req, Json extra = Json::object()) {
  extra["do"] = "request";
  extra["op"] = op;
  extra["req"] = req;
  return extra;
}

// 20 MiB is 20971520 bytes: at 64000 a chunk, 327 full chunks and a last one of 43520. The digest
// in the offer, the one the peer computed and that of the file it wrote must all equal the
// source's.
TEST_F(FileTransferE2E, Pull20MiB) {
  const auto file = host_path("Documents\\random.bin");
  ASSERT_EQ(kv::test::run_command("head -c 20971520 /dev/urandom > '" + file.string() + "'").status, 0);
  const auto got = root_ / "pulled.bin";
  const Json records = run(Json::array({{{"do", "pull"},
                                         {"req", 1},
                                         {"xfer", 70},
                                         {"root", "home"},
                                         {"path", "Documents/random.bin"},
                                         {"out", got.string()}}}),
                           {.peer_caps = 0x02});
  ASSERT_EQ(records.size(), 1u) << records.dump();
  const Json& r = records[0];
  ASSERT_TRUE(r.contains("offer_sha256")) << r.dump();
  const std::string source_sum = sha256sum(file);
  EXPECT_EQ(r["offer_sha256"], source_sum);
  EXPECT_EQ(sha256sum(got), source_sum);
  EXPECT_EQ(r["got_sha256"], source_sum);
  EXPECT_EQ(r["size"], 20971520);
  EXPECT_EQ(r["chunk_bytes"], 64000);
  EXPECT_EQ(r["name"], "random.bin");
  // The log texts are compared as written, so rewording them in the service means changing them
  // here too.
  EXPECT_EQ(count_log("[KL-HOST-FS] hashing a large pull off the consumer bytes=20971520"), 1u);
  EXPECT_EQ(count_log("[KL-HOST-FS] transfer end direction=\"out\" root_kind=\"Home\" bytes=20971520 outcome=\"ok\""),
            1u);
}

// Sends the same 300000 bytes three times, as four chunks of 64000 and one of 44000. The order
// matters: the third push has to find the name taken by the first, with a failed push in between.
TEST_F(FileTransferE2E, Push) {
  const auto source = root_ / "report.pdf";
  ASSERT_EQ(kv::test::run_command("head -c 300000 /dev/urandom > '" + source.string() + "'").status, 0);
  const Json step = {{"do", "push"}, {"file", source.string()}, {"name", "report.pdf"}, {"chunk", 64000}};
  Json first = step, bad = step, again = step;
  first["xfer"] = 80;
  bad["xfer"] = 81;
  bad["bad_digest"] = true;
  again["xfer"] = 82;
  const Json records = run(Json::array({first, bad, again}));
  ASSERT_EQ(records.size(), 3u) << records.dump();

  // Lands in home\Downloads, marked as coming from another computer.
  EXPECT_EQ(records[0]["ok"], true) << records[0].dump();
  // The verdict's reason has two uses: the name of the landed file on success, and the cause on
  // failure.
  EXPECT_EQ(records[0]["reason"], "report.pdf");
  const auto landed = host_path("Downloads\\report.pdf");
  EXPECT_EQ(sha256sum(landed), sha256sum(source));
  // The simulated machine keeps the Zone.Identifier stream as an extended attribute, which is read
  // here without going through the host's code. Zone 3 is the Windows Internet zone.
  const auto marker =
      kv::test::run_command("getfattr --only-values -n user.Zone.Identifier '" + landed.string() + "'");
  EXPECT_EQ(marker.out, "[ZoneTransfer]\r\nZoneId=3\r\n");

  // A digest that does not match leaves nothing behind.
  EXPECT_EQ(records[1]["ok"], false);
  EXPECT_EQ(records[1]["reason"], "digest");

  // The name is taken: the verdict names the file as it landed.
  EXPECT_EQ(records[2]["ok"], true);
  EXPECT_EQ(records[2]["reason"], "report (2).pdf");
  EXPECT_EQ(sha256sum(host_path("Downloads\\report (2).pdf")), sha256sum(source));
  std::vector<std::string> names;
  // The whole folder is compared, so a partial file left by the failed push would show. Directory
  // iteration has no fixed order, hence the sort.
  for (const auto& e : std::filesystem::directory_iterator(host_path("Downloads")))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"report (2).pdf", "report.pdf"}));
}

// A clipboard image from the viewer lands while a file pull runs, and the pull goes on
// undisturbed: both transfers share the session's blob messages.
TEST_F(FileTransferE2E, ClipboardDuringPull) {
  // At 64000 bytes a chunk this is 47 chunks, which leaves the pull plenty to send while the image
  // travels the other way.
  const auto file = host_path("Documents\\during.bin");
  ASSERT_EQ(kv::test::run_command("head -c 3000000 /dev/urandom > '" + file.string() + "'").status, 0);
  // A real PNG of three chunks, written by python3-png.
  const auto png_path = root_ / "copied.png";
  // Random pixels hardly compress, so 240 x 240 x 3 = 172800 bytes stay above two chunks (128000)
  // as a PNG; a plain picture would shrink into one. The fixed seed repeats the same pixels on
  // each run.
  ASSERT_EQ(kv::test::run_command("/usr/bin/python3 -c \"import png,random; r=random.Random(7); "
                                  "png.from_array([[r.randrange(256) for _ in range(3*240)] for _ in range(240)], "
                                  "'RGB').save('" +
                                  png_path.string() + "')\"")
                .status,
            0);
  std::ifstream png_in(png_path, std::ios::binary);
  const std::vector<uint8_t> png((std::istreambuf_iterator<char>(png_in)), std::istreambuf_iterator<char>());
  ASSERT_GT(png.size(), 2 * 64000u) << "the image must need several chunks";

  set_clipboard_auto_sync(true);
  clipboard::WindowsClipboard board(clock_);
  clipboard::BlobClipboardTransfers images(sid_, true);
  // Both kinds of transfer use the same blob messages, so the image side must be able to see which
  // numbers the file service holds. service_ is looked up at the time of the call because run()
  // replaces it.
  images.set_numbers_in_use([this](uint32_t n) { return service_ && service_->holds_transfer_number(n); });
  // Both objects are locals lent to context_ as plain pointers.
  context_.clipboard = &board;
  context_.clipboard_images = &images;
  const Json records = run(Json::array({{{"do", "pull"},
                                         {"req", 1},
                                         {"xfer", 71},
                                         {"root", "home"},
                                         {"path", "Documents/during.bin"},
                                         {"out", (root_ / "during.bin").string()},
                                         {"clipboard_offer_after", 3},
                                         {"clipboard_png", png_path.string()}}}));
  // Cleared before the next ASSERT: a failed one returns from the test and would leave context_
  // pointing at destroyed locals.
  context_.clipboard_images = nullptr;
  context_.clipboard = nullptr;
  set_clipboard_auto_sync(false);
  ASSERT_EQ(records.size(), 1u) << records.dump();
  // Checked before indexing, since nlohmann's operator[] on a const value throws when that value
  // is not an object.
  ASSERT_TRUE(records[0]["clipboard_answer"].is_object()) << records[0].dump();
  EXPECT_EQ(records[0]["clipboard_answer"]["accepted"], true) << records[0].dump();
  EXPECT_EQ(records[0]["clipboard_verdict"], (Json{{"ok", true}, {"reason", ""}})) << records[0].dump();
  const winsim::ClipboardSnapshot snap = winsim::clipboard_snapshot();
  ASSERT_TRUE(snap.find("PNG")) << "the image is on the clipboard";
  EXPECT_TRUE(snap.find("PNG")->bytes == png);
  EXPECT_EQ(records[0]["got_sha256"], sha256sum(file)) << "the pull went on undisturbed";
}

// Adds no members: gtest names a suite after its fixture class, so this gives the gate table a
// suite of its own.
class FileService : public FileTransferE2E {};

// Every gate and refusal through the peer: one row a run of a fresh service, its setting,
// the peer's requests and what it must have been answered. The files over 4 GiB are
// sparse: they cost no disk.
TEST_F(FileService, Gates) {
  const auto docs = host_path("Documents");
  // One byte over 4 GiB, exactly 4 GiB (4096 MiB) and empty. The limit itself is still allowed,
  // and the refusal rounds up: 4294967297 bytes are reported as 4097 MiB.
  for (const auto& [name, size] : {std::pair{"big4g.bin", "4294967297"}, std::pair{"exact4g.bin", "4294967296"},
                                   std::pair{"empty.txt", "0"}}) {
    ASSERT_EQ(kv::test::run_command("truncate -s " + std::string(size) + " '" + (docs / name).string() + "'").status,
              0);
  }
  std::ofstream(docs / "small.txt") << "a small file";
  const Json list_docs = request("list", 1, {{"root", "home"}, {"path", "Documents"}});
  // `keep` is set just for the busy row, whose second pull has to find the first still open.
  const auto pull_of = [](uint32_t req, const std::string& path, uint32_t xfer, bool keep = false) {
    return request("pull", req, {{"root", "home"}, {"path", path}, {"xfer", xfer}, {"keep", keep}});
  };
  // Records are compared as whole objects, so a refusal with an unexpected detail text fails as
  // well.
  const auto error = [](uint32_t req, int code, const std::string& detail = "") {
    return Json{{"opcode", "M"}, {"req", req}, {"code", code}, {"detail", detail}};
  };
  // The rows below expect outcome 1 for a deleted file, 2 for one that was never pulled and 4 when
  // the setting is off.
  const auto removal = [](uint32_t req, int outcome) { return Json{{"opcode", "^"}, {"req", req}, {"outcome", outcome}}; };
  // Sorted; "New Folder" is made by the create row before the listings run.
  const std::vector<std::string> small_listing = {"New Folder", "empty.txt", "exact4g.bin", "small.txt"};

  // `expected` runs parallel to the peer's records, one entry for each step.
  struct Row {
    std::string what;
    ServiceSetup setup;
    Json steps;
    std::vector<Json> expected;  // null: checked below
  };
  // Rows get a fresh service but share one disk, so their order matters: the listings count on the
  // folder from the create row and on small.txt being put back after its deletion. The pull and
  // delete that must succeed together sit in one row, because a new service would not remember the
  // pull.
  const std::vector<Row> rows = {
      {"gate 1: transfers off", {.gates = {0, 1, 1}}, Json::array({list_docs}), {error(1, 8)}},
      {"gate 2: no interactive user", {.gates = {1, 0, 1}}, Json::array({list_docs}), {error(1, 7)}},
      {"gate 3: provider unavailable", {.gates = {1, 1, 0}}, Json::array({list_docs}), {error(1, 10)}},
      {"gates on every kind", {.gates = {0, 1, 1}}, Json::array({pull_of(2, "Documents/small.txt", 5)}),
       {error(2, 8)}},
      {"over the 4 GiB ceiling", {}, Json::array({pull_of(3, "Documents/big4g.bin", 6)}),
       {error(3, 6, "the other side can take at most 4096 MiB per transfer; that file is 4097 MiB")}},
      {"empty file", {}, Json::array({pull_of(4, "Documents/empty.txt", 7)}), {error(4, 5)}},
      {"peer takes no files", {.peer_caps = 0}, Json::array({pull_of(5, "Documents/small.txt", 8)}), {error(5, 10)}},
      {"busy", {}, Json::array({pull_of(6, "Documents/small.txt", 9, true), pull_of(7, "Documents/small.txt", 10)}),
       {nullptr, error(7, 11)}},
      {"missing file", {}, Json::array({pull_of(8, "Documents/none.txt", 11)}), {error(8, 1)}},
      {"delete: setting off", {.controller_delete = false},
       Json::array({request("delete", 9, {{"root", "home"}, {"path", "Documents/small.txt"}})}), {removal(9, 4)}},
      {"delete: never pulled", {}, Json::array({request("delete", 10, {{"root", "home"}, {"path", "Documents/small.txt"}})}),
       {removal(10, 2)}},
      {"delete: after a completed pull",
       {},
       Json::array({{{"do", "pull"}, {"req", 11}, {"xfer", 12}, {"root", "home"}, {"path", "Documents/small.txt"},
                     {"out", (root_ / "small.txt").string()}},
                    request("delete", 12, {{"root", "home"}, {"path", "Documents/small.txt"}})}),
       {nullptr, removal(12, 1)}},
      {"create", {}, Json::array({request("create", 13, {{"root", "home"}, {"path", "Documents/New Folder"}, {"kind", 1}})}),
       {Json{{"opcode", "O"}, {"req", 13}, {"name", "New Folder"}}}},
      {"listing without 0x08", {}, Json::array({list_docs, request("list", 2, {{"root", "home"}, {"path", "Documents"},
                                                                               {"cursor", "small.txt"}})}),
       {nullptr, nullptr}},
      {"listing with 0x08", {.peer_caps = 0x0A}, Json::array({list_docs}), {nullptr}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Json got = run(row.steps, row.setup);
    // An ASSERT, because the indexing below needs the records and later rows need what this one
    // leaves on disk.
    ASSERT_EQ(got.size(), row.expected.size()) << got.dump();
    for (size_t i = 0; i < row.expected.size(); ++i) {
      if (!row.expected[i].is_null()) {
        EXPECT_EQ(got[i], row.expected[i]) << got.dump();
      }
    }
    // The busy refusal means something only if the first pull was accepted, which its "B" shows; a
    // refusal would be an "M".
    if (row.what == "busy") {
      EXPECT_EQ(got[0]["opcode"], "B");
    }
    if (row.what == "delete: after a completed pull") {
      // Hashes the pulled copy, since the source is gone by now.
      EXPECT_EQ(got[0]["got_sha256"], sha256sum(root_ / "small.txt"));
      EXPECT_FALSE(std::filesystem::exists(docs / "small.txt")) << "deleted";
      // Restored for the listing rows, which expect small.txt.
      std::ofstream(docs / "small.txt") << "a small file";
    }
    if (row.what == "listing without 0x08") {
      std::vector<std::string> names = got[0]["names"];
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, small_listing) << "4,294,967,297 bytes left out, exactly 4 GiB kept";
      // Taken unsorted: the cursor resumes in the order the service listed. Had the first listing
      // been a, small.txt, b, the second would have to be just b.
      const std::vector<std::string> first = got[0]["names"];
      const auto after = std::find(first.begin(), first.end(), "small.txt");
      EXPECT_EQ(got[1]["names"], std::vector<std::string>(after + 1, first.end())) << "the listing resumes after the cursor";
    }
    if (row.what == "listing with 0x08") {
      // 0x0A is 0x02 plus 0x08; with the extra bit the file over 4 GiB is listed too.
      std::vector<std::string> names = got[0]["names"];
      EXPECT_NE(std::find(names.begin(), names.end(), "big4g.bin"), names.end());
    }
  }
  EXPECT_EQ(count_log("[KL-HOST-FS] request refused op=\"pull\" req_id=3 code=6 reason=\"over_peer_ceiling\""), 1u);
}

}  // namespace file_transfer_e2e_test
}  // namespace kv::runtime::test
