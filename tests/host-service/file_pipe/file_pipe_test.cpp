// The file pipe between the helper (LocalSystem) and the capture worker: the helper's
// thread and provider against the worker's request loop over a real pipe of the simulated
// machine, the worker's answers to requests it must refuse, the access lists the helper
// accepts, a request that times out (queued or already sent) against a silent stand-in
// worker, and a pipe squatted by another account. The stand-ins are
// tests/peers/file_pipe_standin.py, written from the frame layout with struct.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host-service/file_pipe/host_side.hpp"
#include "host-service/file_pipe/pipe_provider.hpp"
#include "host-service/file_pipe/worker_files.hpp"
#include "host-service/frame_pipe/session_pipes.hpp"
#include "host-service/helper.hpp"
#include "host-service/spawn.hpp"
#include "host-windows/files/windows_file_provider.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_processes.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/host-runtime/thread_names.hpp"
#include "tests/host-service/helper_fixture.hpp"
#include "tests/support/child_lines.hpp"
#include "tests/support/child_process.hpp"

namespace kv {
namespace file_pipe_test {

using files::FileError;
using service::FilePipeKind;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string standin() { return (test::source_dir() / "tests/peers/file_pipe_standin.py").string(); }

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class FilePipe : public test::HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    log::set_lowest_level_for_tests(log::Level::Debug);
    ASSERT_TRUE(service::enable_tcb_privilege().ok());
    home_ = host("C:\\Users\\alice");
    std::filesystem::create_directories(home_);
  }
  void TearDown() override {
    // The pipe's thread ends once its client is gone, a moment later; one still running
    // would make its pipe in the next test's machine.
    EXPECT_TRUE(test::eventually([] { return !test::thread_named(service::kFilePipeThreadName); }, seconds(30)))
        << "a file pipe thread outlived its test";
    log::set_lowest_level_for_tests(log::Level::Info);
    HelperTest::TearDown();
  }
  // The silent stand-in worker, as alice in session 1.
  test::ChildProcess silent_worker(const std::filesystem::path& log) {
    return test::ChildProcess("exec env WINSIM_PROCESS_USER=alice WINSIM_PROCESS_SESSION=1 /usr/bin/python3 '" +
                              standin() + "' silent kelvara-host-files-s1 '" + log.string() + "'");
  }
  std::filesystem::path home_;
  SystemClock real_;
  // The capture worker the tests' helper "started".
  std::shared_ptr<service::SpawnedWorkerBoard> spawned_ = std::make_shared<service::SpawnedWorkerBoard>();
};

// Only the access list of the console user's pipe passes; a directory-joined user's SID
// passes too.
TEST_F(FilePipe, AccessLists) {
  struct Case {
    std::string sddl;
    bool ok;
  };
  const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
  const std::vector<Case> cases = {
      {service::file_pipe_sddl(user), true},
      {service::file_pipe_sddl("S-1-12-1-3570939455-1245473540-1877104787-3024467389"), true},
      {service::file_pipe_sddl("S-1-5-18"), false},
      {service::file_pipe_sddl(user) + "(A;;GA;;;WD)", false},
      {service::file_pipe_sddl(user) + "(A;;GR;;;IU)", false},
      {service::file_pipe_sddl(user) + "(A;;GA;;;BA)", false},
      {service::file_pipe_sddl(user) + "(A;;GR;;;AN)", false},
      {"D:(A;;GA;;;SY)(A;;GRGW;;;" + user + ")", false},
      {"D:P(A;;GRGW;;;" + user + ")", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(service::is_acceptable_file_pipe_sddl(c.sddl), c.ok) << c.sddl;
  EXPECT_EQ(service::file_pipe_sddl(user), "D:P(A;;GA;;;SY)(A;;GRGW;;;" + user + ")");
  EXPECT_EQ(service::file_pipe_name(3), "\\\\.\\pipe\\kelvara-host-files-s3");
}

// The worker's own refusals and the slots of one connection, request by request.
TEST_F(FilePipe, WorkerAnswersInTurn) {
  set_env("USERPROFILE", "C:\\Users\\alice");
  std::ofstream(home_ / "a.txt") << "0123456789" << std::string(65'536, 'z');
  service::WorkerFileSlots slots;
  slots.provider = files::create_windows_file_provider();
  const auto open_a = *service::encode_transfer_open(0, "home", "a.txt", "");
  const auto read_at = [](uint64_t offset, uint32_t length) {
    std::vector<uint8_t> p;
    service::put_u64(p, offset);
    service::put_u32(p, length);
    return p;
  };
  struct Step {
    const char* what;
    FilePipeKind kind;
    std::vector<uint8_t> payload;
    uint16_t status;
    std::optional<std::vector<uint8_t>> reply;  // checked when given
  };
  std::vector<uint8_t> eleven = read_at(0, 4);
  eleven.pop_back();
  const std::vector<Step> steps = {
      {"read without a pull", FilePipeKind::ReadChunk, read_at(0, 4), 1, std::nullopt},
      {"unchanged without a pull", FilePipeKind::IsUnchanged, {}, 0, std::vector<uint8_t>{0}},
      {"close without a pull", FilePipeKind::ClosePull, {}, 0, std::vector<uint8_t>{}},
      {"commit without a push", FilePipeKind::CommitPush, {}, 1, std::vector<uint8_t>{}},
      {"write without a push", FilePipeKind::WriteChunk, {1, 2}, 1, std::nullopt},
      {"undecodable open", FilePipeKind::OpenPull, {1, 0, 0}, 5, std::vector<uint8_t>{}},
      {"undecodable listing", FilePipeKind::ListDir, {0xC1}, 5, std::vector<uint8_t>{}},
      {"open a pull", FilePipeKind::OpenPull, open_a, 0, std::nullopt},
      {"a second pull", FilePipeKind::OpenPull, open_a, 11, std::vector<uint8_t>{}},
      {"11-byte read", FilePipeKind::ReadChunk, eleven, 5, std::nullopt},
      {"read above 64 KiB", FilePipeKind::ReadChunk, read_at(0, 65'537), 6, std::nullopt},
      {"read of 64 KiB", FilePipeKind::ReadChunk, read_at(10, 65'536), 0, std::vector<uint8_t>(65'536, 'z')},
      {"read inside", FilePipeKind::ReadChunk, read_at(2, 3), 0, std::vector<uint8_t>{'2', '3', '4'}},
      {"unchanged", FilePipeKind::IsUnchanged, {}, 0, std::vector<uint8_t>{1}},
      {"abort without a push", FilePipeKind::AbortPush, {}, 0, std::vector<uint8_t>{}},
      {"read after the abort", FilePipeKind::ReadChunk, read_at(0, 4), 0, std::vector<uint8_t>{'0', '1', '2', '3'}},
      {"close the pull", FilePipeKind::ClosePull, {}, 0, std::vector<uint8_t>{}},
      {"read after the close", FilePipeKind::ReadChunk, read_at(0, 4), 1, std::nullopt},
  };
  uint32_t id = 100;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const service::FilePipeHeader h{s.kind, 0, 0, ++id, static_cast<uint32_t>(s.payload.size())};
    auto replies = service::answer_file_request(slots, h, s.payload);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].kind, s.kind);
    EXPECT_EQ(replies[0].request_id, id);
    EXPECT_EQ(replies[0].flags, 0);
    EXPECT_EQ(replies[0].status, s.status);
    if (s.status != 0) {
      EXPECT_TRUE(replies[0].payload.empty());
    }
    if (s.reply) {
      EXPECT_EQ(replies[0].payload, *s.reply);
    }
  }
}

// The helper's provider against the worker's loop over a real pipe: listing (a folder
// too big for one frame), a pull read in several requests, a push, the one-slot rule,
// create and delete, and the refusals made before anything is sent.
TEST_F(FilePipe, ProviderOverThePipe) {
  set_env("USERPROFILE", "C:\\Users\\alice");
  std::vector<uint8_t> big(150'000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::ofstream(home_ / "big.bin", std::ios::binary).write(reinterpret_cast<const char*>(big.data()), big.size());
  std::filesystem::create_directories(home_ / "many");
  const std::string stem(120, 'n');
  for (int i = 0; i < 1200; ++i) std::ofstream(home_ / "many" / (stem + std::to_string(i))) << i;

  auto provider =
      service::build_file_pipe_file_provider(service::spawn_file_pipe_thread(1, [](bool a) { return a; }, {&real_, seconds(60), spawned_}));
  spawned_->publish(static_cast<uint32_t>(::getpid()));  // the worker is a thread of this process
  std::thread worker([] {
    std::optional<win::PipeHandle> pipe;
    for (int i = 0; i < 4000 && !pipe; ++i) {
      auto opened = win::open_pipe_client(service::file_pipe_name(1), win::GENERIC_READ | win::GENERIC_WRITE, 0);
      if (opened) pipe.emplace(std::move(*opened));
      else std::this_thread::sleep_for(milliseconds(5));
    }
    if (!pipe) return;
    service::WorkerFileSlots slots;
    slots.provider = files::create_windows_file_provider();
    service::serve_file_pipe_client(*pipe, slots);
  });

  // Until the worker is attached every request fails at once, while the provider still
  // says it can serve.
  EXPECT_TRUE(provider->is_available());
  files::FileResult<std::vector<proto::FsRoot>> roots = FileError::NoInteractiveUser;
  ASSERT_TRUE(test::eventually([&] {
    roots = provider->list_roots();
    return roots.ok() || roots.error() != FileError::NoInteractiveUser;
  }));
  ASSERT_TRUE(roots.ok());
  ASSERT_FALSE(roots->empty());
  EXPECT_EQ(roots->front().id, "home");

  auto listed = provider->list_directory("home", "");
  ASSERT_TRUE(listed.ok());
  bool saw_big = false;
  for (const auto& e : *listed)
    if (e.name == "big.bin") saw_big = e.size == big.size();
  EXPECT_TRUE(saw_big);
  auto many = provider->list_directory("home", "many");
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->size(), 1200u);  // more than one frame holds
  EXPECT_EQ(provider->list_directory("home", "missing").error(), FileError::NotFound);
  EXPECT_EQ(provider->list_directory("", "").error(), FileError::OutsideRoot);

  {
    auto pull = provider->start_outbound_transfer("home", "big.bin");
    ASSERT_TRUE(pull.ok());
    EXPECT_EQ((*pull)->size(), big.size());
    auto bytes = (*pull)->read_chunk(0, 150'000);
    ASSERT_TRUE(bytes.ok());
    EXPECT_TRUE(*bytes == big);
    auto tail = (*pull)->read_chunk(149'990, 10);
    ASSERT_TRUE(tail.ok());
    EXPECT_TRUE(std::equal(tail->begin(), tail->end(), big.end() - 10));
    EXPECT_TRUE((*pull)->read_chunk(5, 0)->empty());
    // Past the end the worker gives fewer bytes than asked: the read fails whole.
    EXPECT_EQ((*pull)->read_chunk(149'990, 100'000).error(), FileError::IoError);
    EXPECT_TRUE((*pull)->is_unchanged());
    EXPECT_EQ(provider->start_outbound_transfer("home", "big.bin").error(), FileError::Busy);
  }
  {
    // The closed pull frees the slot.
    auto again = provider->start_outbound_transfer("home", "big.bin");
    ASSERT_TRUE(again.ok());
  }

  {
    auto push = provider->start_inbound_transfer("home", "", "up.txt", 77);
    ASSERT_TRUE(push.ok());
    EXPECT_EQ(provider->start_inbound_transfer("home", "", "other.txt", 78).error(), FileError::Busy);
    const std::vector<uint8_t> too_big(98'305, 1);
    EXPECT_EQ((*push)->write_chunk(too_big).error(), FileError::TooLarge);
    const std::vector<uint8_t> largest(98'304, 'x');
    ASSERT_TRUE((*push)->write_chunk(largest).ok());
    const std::string tail = "hello";
    ASSERT_TRUE((*push)->write_chunk(std::span(reinterpret_cast<const uint8_t*>(tail.data()), tail.size())).ok());
    auto name = (*push)->commit();
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, "up.txt");
  }
  std::ifstream pushed(home_ / "up.txt", std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(pushed)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, std::string(98'304, 'x') + "hello");
  {
    // A push dropped unfinished leaves no file behind.
    auto push = provider->start_inbound_transfer("home", "", "dropped.txt", 79);
    ASSERT_TRUE(push.ok());
    ASSERT_TRUE((*push)->write_chunk(std::vector<uint8_t>(10, 'y')).ok());
  }
  EXPECT_FALSE(std::filesystem::exists(home_ / "dropped.txt"));
  ASSERT_TRUE(provider->start_inbound_transfer("home", "", "next.txt", 80).ok());  // the slot is free again

  auto made = provider->create_entry("home", "newdir", proto::FsCreateKind::Dir);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, "newdir");
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "newdir"));
  EXPECT_EQ(provider->create_entry("", "x", proto::FsCreateKind::Dir).error(), FileError::OutsideRoot);
  EXPECT_EQ(provider->create_empty_file("home", "x").error(), FileError::Unsupported);
  auto removed = provider->remove_entry("home", "newdir");
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(std::filesystem::exists(home_ / "newdir"));

  provider.reset();  // the thread ends, the pipe closes, the worker's loop returns
  worker.join();
  EXPECT_EQ(lines_with("file service connection ended - anything in flight is aborted on both ends").size(), 1u);
  EXPECT_EQ(lines_with("how=no_provider").size(), 1u) << sink_->lines().size();
}

// A push and a pull are two transfers: a push that ends (aborted by the helper, or by a
// chunk the worker failed to write) leaves the pull beside it running to its end.
class FailingWrite final : public files::FileWriteHandle {
 public:
  explicit FailingWrite(bool* aborted) : aborted_(aborted) {}
  files::FileResult<void> write_chunk(std::span<const uint8_t>) override { return FileError::IoError; }
  files::FileResult<std::string> commit() override { return FileError::IoError; }
  void abort() override { *aborted_ = true; }

 private:
  bool* aborted_;
};

TEST_F(FilePipe, AnAbortedPushLeavesThePullRunning) {
  set_env("USERPROFILE", "C:\\Users\\alice");
  std::vector<uint8_t> big(200'000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 + i / 241);
  std::ofstream(home_ / "big.bin", std::ios::binary).write(reinterpret_cast<const char*>(big.data()), big.size());
  const auto names_in_home = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = names_in_home();

  // Over the pipe: the helper drops an unfinished push while its pull is half read.
  auto provider = service::build_file_pipe_file_provider(
      service::spawn_file_pipe_thread(1, [](bool a) { return a; }, {&real_, seconds(60), spawned_}));
  spawned_->publish(static_cast<uint32_t>(::getpid()));  // the worker is a thread of this process
  std::thread worker([] {
    std::optional<win::PipeHandle> pipe;
    for (int i = 0; i < 4000 && !pipe; ++i) {
      auto opened = win::open_pipe_client(service::file_pipe_name(1), win::GENERIC_READ | win::GENERIC_WRITE, 0);
      if (opened) pipe.emplace(std::move(*opened));
      else std::this_thread::sleep_for(milliseconds(5));
    }
    if (!pipe) return;
    service::WorkerFileSlots slots;
    slots.provider = files::create_windows_file_provider();
    service::serve_file_pipe_client(*pipe, slots);
  });
  // Asserts end this part only: the worker's thread is joined below in any case.
  [&] {
    ASSERT_TRUE(test::eventually([&] {
      auto roots = provider->list_roots();
      return roots.ok() || roots.error() != FileError::NoInteractiveUser;
    }));
    {
      auto pull = provider->start_outbound_transfer("home", "big.bin");
      ASSERT_TRUE(pull.ok());
      auto head = (*pull)->read_chunk(0, 100'000);
      ASSERT_TRUE(head.ok());
      {
        auto push = provider->start_inbound_transfer("home", "", "up.bin", 7);
        ASSERT_TRUE(push.ok());
        ASSERT_TRUE((*push)->write_chunk(std::vector<uint8_t>(5000, 'u')).ok());
        EXPECT_EQ(names_in_home().size(), before.size() + 2);  // the file's reservation and its part
      }  // dropped unfinished: aborted
      EXPECT_EQ(names_in_home(), before);
      auto rest = (*pull)->read_chunk(100'000, 100'000);
      ASSERT_TRUE(rest.ok()) << static_cast<int>(rest.error());
      head->insert(head->end(), rest->begin(), rest->end());
      EXPECT_TRUE(*head == big);
      EXPECT_TRUE((*pull)->is_unchanged());
      // The push slot is free again, and the pull still holds its own.
      EXPECT_TRUE(provider->start_inbound_transfer("home", "", "next.bin", 8).ok());
      EXPECT_EQ(provider->start_outbound_transfer("home", "big.bin").error(), FileError::Busy);
    }
  }();
  provider.reset();
  worker.join();

  // A chunk the worker cannot write ends the push alone.
  service::WorkerFileSlots slots;
  slots.provider = files::create_windows_file_provider();
  const auto open_big = *service::encode_transfer_open(0, "home", "big.bin", "");
  uint32_t id = 0;
  const auto ask = [&](FilePipeKind kind, std::vector<uint8_t> payload) {
    const service::FilePipeHeader h{kind, 0, 0, ++id, static_cast<uint32_t>(payload.size())};
    auto replies = service::answer_file_request(slots, h, payload);
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? service::FilePipeFrame{} : replies[0];
  };
  ASSERT_EQ(ask(FilePipeKind::OpenPull, open_big).status, 0);
  bool aborted = false;
  slots.push = std::make_unique<FailingWrite>(&aborted);
  EXPECT_EQ(ask(FilePipeKind::WriteChunk, {1, 2, 3}).status, static_cast<uint16_t>(FileError::IoError));
  EXPECT_TRUE(aborted);
  EXPECT_EQ(ask(FilePipeKind::WriteChunk, {1, 2, 3}).status, static_cast<uint16_t>(FileError::NotFound));
  std::vector<uint8_t> read;
  service::put_u64(read, 199'990);
  service::put_u32(read, 10);
  const auto tail = ask(FilePipeKind::ReadChunk, read);
  EXPECT_EQ(tail.status, 0);
  EXPECT_TRUE(std::equal(tail.payload.begin(), tail.payload.end(), big.end() - 10));
  EXPECT_EQ(tail.payload.size(), 10u);
}

// The helper's gate closed while a pull and a push run (file transfer switched off, or a
// secure desktop): the handles the dropped file service lets go still release the worker's
// slots, and once the gate opens again a new pull and push are served, not refused as busy.
TEST_F(FilePipe, ADroppedTransferIsReleasedWhileTheGateIsClosed) {
  set_env("USERPROFILE", "C:\\Users\\alice");
  std::ofstream(home_ / "open.bin") << std::string(100'000, 'o');
  const auto names_in_home = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = names_in_home();
  auto cell = service::make_kind_cell(service::DesktopKind::ActiveDesktop);
  std::atomic<bool> allowed{true};
  std::optional<service::FilePipeClient> client = service::spawn_file_pipe_thread(
      1, service::make_file_pipe_gate(cell, 1, [&] { return allowed.load(); }), {&real_, seconds(60), spawned_});
  spawned_->publish(static_cast<uint32_t>(::getpid()));  // the worker is a thread of this process
  auto provider = service::build_file_pipe_file_provider(*client);
  std::thread worker([] {
    std::optional<win::PipeHandle> pipe;
    for (int i = 0; i < 4000 && !pipe; ++i) {
      auto opened = win::open_pipe_client(service::file_pipe_name(1), win::GENERIC_READ | win::GENERIC_WRITE, 0);
      if (opened) pipe.emplace(std::move(*opened));
      else std::this_thread::sleep_for(milliseconds(5));
    }
    if (!pipe) return;
    service::WorkerFileSlots slots;
    slots.provider = files::create_windows_file_provider();
    service::serve_file_pipe_client(*pipe, slots);
  });
  // Asserts end this part only: the worker's thread is joined below in any case.
  [&] {
    ASSERT_TRUE(test::eventually([&] { return client->is_file_pipe_usable(); }, seconds(60)));
    struct Case {
      const char* why;
      std::function<void()> close, open;
    };
    const std::vector<Case> cases = {
        {"file transfer switched off", [&] { allowed = false; }, [&] { allowed = true; }},
        {"a secure desktop", [&] { cell->store(static_cast<uint8_t>(service::DesktopKind::Locked)); },
         [&] { cell->store(static_cast<uint8_t>(service::DesktopKind::ActiveDesktop)); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      auto pull = provider->start_outbound_transfer("home", "open.bin");
      ASSERT_TRUE(pull.ok());
      auto push = provider->start_inbound_transfer("home", "", "held.bin", 9);
      ASSERT_TRUE(push.ok());
      ASSERT_TRUE((*push)->write_chunk(std::vector<uint8_t>(100, 'h')).ok());
      c.close();
      EXPECT_FALSE(client->is_file_pipe_usable());
      EXPECT_EQ(provider->list_roots().error(), FileError::NoInteractiveUser);
      pull->reset();
      push->reset();
      EXPECT_EQ(names_in_home(), before);  // the push's reservation and part went
      c.open();
      EXPECT_TRUE(provider->start_outbound_transfer("home", "open.bin").ok());
      EXPECT_TRUE(provider->start_inbound_transfer("home", "", "later.bin", 10).ok());
      EXPECT_EQ(names_in_home(), before);
    }
  }();
  client.reset();
  provider.reset();  // the thread ends, the pipe closes, the worker's loop returns
  worker.join();
}

// The real capture worker (the executable as alice in session 1, started by the stand-in
// for the helper's session pipes) serving the helper's file pipe of this test.
class FilePush : public FilePipe {
 protected:
  void SetUp() override {
    FilePipe::SetUp();
    // The machine's table knows this process as the helper it stands for (LocalSystem in
    // the console session), which the worker checks before it serves the pipe.
    winsim::ProcessRow row;
    row.pid = static_cast<uint32_t>(::getpid());
    row.image = "C:\\Program Files\\Kelvara\\kelvara-host-service.exe";
    row.name = "kelvara-host-service.exe";
    row.user = "SYSTEM";
    row.session = 1;
    row.start_time = winsim::linux_process_start_time(row.pid).value_or(0);
    ASSERT_TRUE(winsim::write_process_row(row).ok());
  }
  void TearDown() override {
    // The machine ends every process of its table when the test ends: not this one.
    std::error_code ec;
    std::filesystem::remove(winsim::process_row_file(static_cast<uint32_t>(::getpid())), ec);
    FilePipe::TearDown();
  }
  static constexpr const char* kWorkerLog = "C:\\Users\\alice\\file-push-worker.log";
  test::ChildProcess start_worker(const std::vector<std::string>& steps) {
    std::string cmd = "exec env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=1 /usr/bin/python3 '" +
                      (test::source_dir() / "tests/peers/worker_helper_standin.py").string() + "' --frame-pipe '" +
                      host(service::frame_pipe_name(1)).string() + "' --control-pipe '" +
                      host(service::control_pipe_name(1)).string() + "' --stream '" +
                      (root_ / "worker-stream.h264").string() +
                      "' --worker-env WINSIM_PROCESS_USER=alice --worker-env WINSIM_PROCESS_SESSION=1" +
                      " --worker-env 'KELVARA_SERVICE_LOG=" + kWorkerLog + "'";
    for (const auto& step : steps) cmd += " --step '" + step + "'";
    cmd += " -- '" + std::string(KV_HOST_SERVICE_BIN) + "' --capture-worker --session 1";
    return test::ChildProcess(cmd);
  }
  static std::string worker_log() { return test::read_host_file(host(kWorkerLog)); }
  std::vector<std::string> downloads() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home_ / "Downloads")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A worker killed in the middle of a push leaves the reservation and its part; the next
// worker clears them when it starts, and leaves every other file alone, a part-like name
// and an empty file of the user's own included.
TEST_F(FilePush, ACrashLeavesNothingBehindAfterTheRestart) {
  set_env("USERPROFILE", "C:\\Users\\alice");
  std::filesystem::create_directories(home_ / "Downloads");
  std::ofstream(home_ / "Downloads" / ".mine.txt.7.klpart") << "the user's own";
  std::ofstream(home_ / "Downloads" / "empty.txt");
  auto client = service::spawn_file_pipe_thread(1, [](bool a) { return a; }, {&real_, seconds(60), spawned_});
  auto provider = service::build_file_pipe_file_provider(client);

  test::ChildProcess first = start_worker({"wait-exit"});
  test::Lines first_lines(first, "standin");
  const auto spawned = first_lines.next("{\"worker_pid\"", seconds(60));
  ASSERT_TRUE(spawned) << first_lines.dump();
  const int pid = nlohmann::json::parse(*spawned)["worker_pid"].get<int>();
  spawned_->publish(static_cast<uint32_t>(pid));
  ASSERT_TRUE(test::eventually([&] { return client.is_file_pipe_usable(); }, seconds(60))) << worker_log();

  auto push = provider->start_inbound_transfer("", "", "crash.bin", 41);
  ASSERT_TRUE(push.ok()) << static_cast<int>(push.error()) << worker_log() << [&] {
    std::string all;
    for (const auto& l : sink_->lines()) all += l + "\n";
    return all;
  }();
  ASSERT_TRUE((*push)->write_chunk(std::vector<uint8_t>(5000, 'c')).ok());
  const std::vector<std::string> cut_off = {".crash.bin.41.klpart", ".mine.txt.7.klpart", "crash.bin", "empty.txt"};
  EXPECT_EQ(downloads(), cut_off);

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(test::eventually([&] { return !client.is_file_pipe_usable(); }, seconds(60)));
  push->reset();  // the helper's handle goes with no worker to tell
  (void)first.wait(seconds(60));
  EXPECT_EQ(downloads(), cut_off) << "the crash left the push's files";

  test::ChildProcess second = start_worker({"wait-exit"});
  test::Lines second_lines(second, "standin");
  const auto respawned = second_lines.next("{\"worker_pid\"", seconds(60));
  ASSERT_TRUE(respawned) << second_lines.dump();
  spawned_->publish(static_cast<uint32_t>(nlohmann::json::parse(*respawned)["worker_pid"].get<int>()));
  ASSERT_TRUE(test::eventually([&] { return client.is_file_pipe_usable(); }, seconds(60))) << worker_log();
  EXPECT_EQ(downloads(), (std::vector<std::string>{".mine.txt.7.klpart", "empty.txt"})) << worker_log();
  // The worker's log is written by its own writer thread, so the line reaches the file a
  // little after the files are gone.
  EXPECT_TRUE(test::eventually(
      [&] {
        return worker_log().find("[KL-HOST-FS] cleared what cut-off receipts left receipts=1 files_removed=2") !=
               std::string::npos;
      },
      seconds(60)))
      << worker_log();
  // A push of the new worker is noted only while it runs: committed, nothing is left.
  {
    auto again = provider->start_inbound_transfer("", "", "after.bin", 42);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE((*again)->write_chunk(std::vector<uint8_t>(10, 'a')).ok());
    ASSERT_TRUE((*again)->commit().ok());
  }
  const auto notes = test::run_command("find '" + root_.string() + "' -name '*.klnote'");
  EXPECT_EQ(notes.out, "");
  provider.reset();
  ::kill(nlohmann::json::parse(*respawned)["worker_pid"].get<int>(), SIGKILL);
  (void)second.wait(seconds(60));
}

// Replies as the helper reads them, from a scripted stand-in worker: statuses it does not
// know, replies of another request, a listing in several frames (up to 512, one more
// fails), short or odd payloads, reads split at 64 KiB, and a stray byte while idle.
TEST_F(FilePipe, RepliesAsTheHelperReadsThem) {
  using nlohmann::json;
  const json frame16 = {{"hex", "f049020000000000" + std::string(16, '0')}};
  json plan = json::array({
      json::array({{{"status", 300}}}),
      json::array({{{"id", 999}}}),
      json::array({{{"kind", 2}}}),
      json::array({{{"more", true}}, json::object()}),
      json::array({{{"list", {"a", "b"}}, {"more", true}}, {{"list", {"c"}}, {"more", true}}, {{"list", {"d", "e"}}}}),
      json::array({{{"list", {"x"}}, {"more", true}, {"repeat", 511}}, {{"list", {"y"}}}}),
      json::array({{{"hex", std::string(30, '0')}}}),
      json::array({frame16}),
      json::array({json::object()}),  // IsUnchanged with no byte: changed
      json::array({{{"hex", std::string(2 * 65'536, '0')}}}),
      json::array({{{"hex", std::string(2 * 65'536, '0')}}}),
      json::array({{{"hex", std::string(2 * 18'928, '0')}}}),
      json::array({{{"hex", std::string(2 * 99, '0')}}}),
      json::array({json::object()}),  // ClosePull
      json::array({json::object()}),  // OpenPush
      json::array({{{"hex", "c0af"}}}),
      json::array({{{"list", {"z"}}}}),
      json::array({{{"list", {"q"}}, {"more", true}, {"repeat", 512}}}),
  });
  const auto plan_path = std::filesystem::path(winsim::root()) / "plan.json";
  std::ofstream(plan_path) << plan.dump();
  const auto log = std::filesystem::path(winsim::root()) / "scripted.log";
  auto client = service::spawn_file_pipe_thread(1, [](bool a) { return a; }, {&real_, seconds(60), spawned_});
  auto provider = service::build_file_pipe_file_provider(client);
  test::ChildProcess worker("exec env WINSIM_PROCESS_USER=alice WINSIM_PROCESS_SESSION=1 /usr/bin/python3 '" +
                            standin() + "' scripted kelvara-host-files-s1 '" + log.string() + "' '" +
                            plan_path.string() + "'");
  spawned_->publish(static_cast<uint32_t>(worker.pid()));
  ASSERT_TRUE(test::eventually([&] { return client.is_file_pipe_usable(); }, seconds(60)));

  for (const char* what : {"status 300", "another id", "another kind", "two frames"})
    EXPECT_EQ(provider->list_roots().error(), FileError::IoError) << what;
  auto three = provider->list_directory("home", "");
  ASSERT_TRUE(three.ok());
  std::vector<std::string> names;
  for (const auto& e : *three) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  auto most = provider->list_directory("home", "");
  ASSERT_TRUE(most.ok());
  ASSERT_EQ(most->size(), 512u);
  EXPECT_EQ(most->back().name, "y");

  EXPECT_EQ(provider->start_outbound_transfer("home", "f").error(), FileError::IoError);  // 15 bytes
  {
    auto pull = provider->start_outbound_transfer("home", "f");
    ASSERT_TRUE(pull.ok());
    EXPECT_EQ((*pull)->size(), 150'000u);
    EXPECT_FALSE((*pull)->is_unchanged());
    auto bytes = (*pull)->read_chunk(1000, 150'000);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), 150'000u);
    EXPECT_EQ((*pull)->read_chunk(0, 100).error(), FileError::IoError);  // 99 bytes came
  }
  {
    auto push = provider->start_inbound_transfer("home", "", "n.txt", 5);
    ASSERT_TRUE(push.ok());
    EXPECT_EQ((*push)->commit().error(), FileError::IoError);  // the name is not UTF-8
  }  // nothing more to abort: the next request is the listing
  EXPECT_EQ(provider->list_directory("home", "")->front().name, "z");
  EXPECT_EQ(provider->list_directory("home", "").error(), FileError::TooLarge);
  EXPECT_EQ(provider->list_roots().error(), FileError::NoInteractiveUser);
  ASSERT_EQ(worker.wait(seconds(60)), std::optional<int>(0)) << worker.stderr_text();

  std::vector<json> seen;
  for (const auto& line : read_lines(log))
    if (!line.empty() && line[0] == '{') seen.push_back(json::parse(line));
  ASSERT_EQ(seen.size(), plan.size());
  std::vector<int> kinds;
  for (const auto& r : seen) kinds.push_back(r["kind"].get<int>());
  EXPECT_EQ(kinds, (std::vector<int>{1, 1, 1, 1, 2, 2, 3, 3, 5, 4, 4, 4, 4, 6, 7, 9, 2, 2}));
  // The read went out as 64 KiB, 64 KiB and the rest, at advancing offsets.
  const auto read_payload = [](uint64_t offset, uint32_t length) {
    std::vector<uint8_t> p;
    service::put_u64(p, offset);
    service::put_u32(p, length);
    return test::to_hex(p);
  };
  EXPECT_EQ(seen[9]["payload"], read_payload(1000, 65'536));
  EXPECT_EQ(seen[10]["payload"], read_payload(66'536, 65'536));
  EXPECT_EQ(seen[11]["payload"], read_payload(132'072, 18'928));
  // Ids run on across the provider and its handles.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i]["id"].get<uint32_t>(), seen[i - 1]["id"].get<uint32_t>() + 1);
  EXPECT_EQ(lines_with("how=in_request").size(), 1u);

  // A worker that writes while no request is out loses its connection.
  const auto stray_plan = std::filesystem::path(winsim::root()) / "stray.json";
  std::ofstream(stray_plan) << R"([{"stray": true}])";
  test::ChildProcess stray("exec env WINSIM_PROCESS_USER=alice WINSIM_PROCESS_SESSION=1 /usr/bin/python3 '" + standin() +
                           "' scripted kelvara-host-files-s1 '" + log.string() + "' '" + stray_plan.string() + "'");
  spawned_->publish(static_cast<uint32_t>(stray.pid()));
  ASSERT_EQ(stray.wait(seconds(60)), std::optional<int>(0)) << stray.stderr_text();
  ASSERT_TRUE(test::eventually([&] { return lines_with("how=while_idle").size() == 1; }));
}

// A request that times out while queued (no worker yet) is never sent: the worker that
// attaches afterwards sees nothing of it.
TEST_F(FilePipe, Abandoned) {
  auto provider = service::build_file_pipe_file_provider(
      service::spawn_file_pipe_thread(1, [](bool) { return true; }, {&clock_, service::kFileRequestWait, spawned_}));
  std::ofstream(home_ / "victim.txt") << "keep me";
  const auto before = clock_.mono_now();
  auto removed = provider->remove_entry("home", "victim.txt");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), FileError::IoError);
  EXPECT_EQ(clock_.mono_now() - before, seconds(5));
  EXPECT_EQ(lines_with("file request timed out - aborting").size(), 1u);

  const auto log = std::filesystem::path(winsim::root()) / "standin.log";
  test::ChildProcess worker = silent_worker(log);
  spawned_->publish(static_cast<uint32_t>(worker.pid()));
  ASSERT_TRUE(test::eventually([&] { return !lines_with("dropped a file request that timed out before it was sent").empty(); },
                               seconds(60)));
  EXPECT_EQ(lines_with("capture worker attached to the file service").size(), 1u);
  provider.reset();  // ends the connection: the stand-in reads to the end of the stream
  ASSERT_EQ(worker.wait(seconds(60)), std::optional<int>(0)) << worker.stderr_text();
  EXPECT_EQ(read_lines(log), (std::vector<std::string>{"connected", "eof"}));
  EXPECT_TRUE(std::filesystem::exists(home_ / "victim.txt"));
}

// A request that times out after it was sent ends the connection (the worker aborts what
// it had in flight); until a worker connects again requests fail at once.
TEST_F(FilePipe, InFlightTimeoutEndsConnection) {
  auto client = service::spawn_file_pipe_thread(1, [](bool a) { return a; }, {&real_, seconds(3), spawned_});
  auto provider = service::build_file_pipe_file_provider(client);
  const auto log = std::filesystem::path(winsim::root()) / "standin.log";
  test::ChildProcess worker = silent_worker(log);
  spawned_->publish(static_cast<uint32_t>(worker.pid()));
  ASSERT_TRUE(test::eventually([&] { return client.is_file_pipe_usable(); }, seconds(60)));

  EXPECT_EQ(provider->list_roots().error(), FileError::IoError);
  EXPECT_EQ(provider->list_roots().error(), FileError::NoInteractiveUser);  // at once
  ASSERT_EQ(worker.wait(seconds(60)), std::optional<int>(0)) << worker.stderr_text();
  const auto seen = read_lines(log);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], "{\"kind\": 1, \"id\": 1, \"len\": 0}");
  EXPECT_EQ(seen[2], "eof");
  ASSERT_TRUE(test::eventually([&] { return !lines_with("how=in_request").empty(); }));

  // A new worker: requests go out again.
  const auto log2 = std::filesystem::path(winsim::root()) / "standin2.log";
  test::ChildProcess second = silent_worker(log2);
  spawned_->publish(static_cast<uint32_t>(second.pid()));
  ASSERT_TRUE(test::eventually([&] { return client.is_file_pipe_usable(); }, seconds(60)));
  EXPECT_EQ(provider->create_entry("home", "d", proto::FsCreateKind::Dir).error(), FileError::IoError);
  ASSERT_EQ(second.wait(seconds(60)), std::optional<int>(0)) << second.stderr_text();
  const auto seen2 = read_lines(log2);
  ASSERT_EQ(seen2.size(), 3u);
  EXPECT_NE(seen2[1].find("\"kind\": 11"), std::string::npos) << seen2[1];
}

// The pipe serves only the worker the helper started, made for the session's user of the
// moment: after alice's worker has gone and bob has logged on, neither alice (from another
// session) nor another process of bob's is served; bob's worker is, and the requests reach
// it alone.
TEST_F(FilePipe, OnlyTheSpawnedWorkerIsServedAcrossAUserChange) {
  const auto root = std::filesystem::path(winsim::root());
  auto client = service::spawn_file_pipe_thread(1, [](bool a) { return a; }, {&real_, seconds(2), spawned_, seconds(60)});
  auto provider = service::build_file_pipe_file_provider(client);
  const auto worker_as = [&](const char* user, const char* session, const std::filesystem::path& log) {
    return test::ChildProcess(std::string("exec env WINSIM_PROCESS_USER=") + user + " WINSIM_PROCESS_SESSION=" + session +
                              " /usr/bin/python3 '" + standin() + "' silent kelvara-host-files-s1 '" + log.string() + "'");
  };
  const auto last_created = [&] {
    const auto made = lines_with("file pipe created");
    return made.empty() ? std::string() : made.back();
  };

  // alice's worker is served, then goes.
  pid_t alices_pid = 0;
  {
    test::ChildProcess alices = worker_as("alice", "1", root / "alice-worker.log");
    alices_pid = alices.pid();
    spawned_->publish(static_cast<uint32_t>(alices.pid()));
    ASSERT_TRUE(test::eventually([&] { return client.is_file_pipe_usable(); }, seconds(60)));
    EXPECT_NE(last_created().find(winsim::account_sid("alice")), std::string::npos) << last_created();
    alices.stop();
    spawned_->publish(0);
    ASSERT_TRUE(test::eventually([&] { return !client.is_file_pipe_usable(); }, seconds(60)));
  }
  ASSERT_TRUE(winsim::logoff_session(1).ok());
  ASSERT_TRUE(winsim::logon_session(1, "bob").ok());
  ASSERT_TRUE(winsim::add_session(2, std::string("alice")).ok());

  // Two processes wait for the pipe before bob's worker is started: alice's, from session 2,
  // and another of bob's.
  const auto alice_log = root / "alice-intruder.log", other_log = root / "bob-other.log", bob_log = root / "bob-worker.log";
  test::ChildProcess alice_intruder = worker_as("alice", "2", alice_log);
  test::ChildProcess bob_other = worker_as("bob", "1", other_log);
  test::ChildProcess bobs = worker_as("bob", "1", bob_log);
  spawned_->publish(static_cast<uint32_t>(bobs.pid()));
  ASSERT_TRUE(test::eventually([&] { return client.is_file_pipe_usable(); }, seconds(60)));
  EXPECT_NE(last_created().find(winsim::account_sid("bob")), std::string::npos) << last_created();
  EXPECT_EQ(last_created().find(winsim::account_sid("alice")), std::string::npos) << last_created();

  // A request reaches bob's worker (silent: it times out), and nobody else.
  EXPECT_EQ(provider->list_roots().error(), FileError::IoError);
  ASSERT_TRUE(test::eventually([&] { return read_lines(bob_log).size() >= 2; }, seconds(60)));
  EXPECT_EQ(read_lines(bob_log)[1], "{\"kind\": 1, \"id\": 1, \"len\": 0}");
  for (const auto& log : {alice_log, other_log})
    for (const auto& line : read_lines(log)) EXPECT_TRUE(line == "connected" || line == "eof") << log << ": " << line;
  const auto attached = lines_with("capture worker attached to the file service");
  ASSERT_EQ(attached.size(), 2u);
  EXPECT_NE(attached[0].find("worker_pid=" + std::to_string(alices_pid)), std::string::npos) << attached[0];
  EXPECT_NE(attached[1].find("worker_pid=" + std::to_string(bobs.pid())), std::string::npos) << attached[1];
}

// A pipe the started worker does not take is made again after the bounded wait, for the
// session's user of that moment.
TEST_F(FilePipe, APipeTheWorkerDoesNotTakeIsMadeAgain) {
  auto client = service::spawn_file_pipe_thread(1, [](bool a) { return a; }, {&real_, seconds(2), spawned_, milliseconds(300)});
  test::ChildProcess absent("exec sleep 60");  // started, but never connects
  spawned_->publish(static_cast<uint32_t>(absent.pid()));
  ASSERT_TRUE(test::eventually([&] { return lines_with("did not connect to the file pipe in time").size() >= 2; },
                               seconds(60)));
  ASSERT_TRUE(winsim::logoff_session(1).ok());
  ASSERT_TRUE(winsim::logon_session(1, "bob").ok());
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto made = lines_with("file pipe created");
        return !made.empty() && made.back().find(winsim::account_sid("bob")) != std::string::npos;
      },
      seconds(60)));
  EXPECT_FALSE(client.is_file_pipe_usable());
}

// A pipe that another account created first: the worker closes it unread and unanswered,
// so its server gets no reply and no listing of the home folder.
TEST_F(FilePipe, SquatterGetsNothing) {
  std::ofstream(home_ / "secret-plans.txt") << "alice only";
  const std::string name = service::file_pipe_name(1);
  const auto log = std::filesystem::path(winsim::root()) / "squatter.log";
  test::ChildProcess squatter("exec env WINSIM_PROCESS_USER=bob WINSIM_PROCESS_SESSION=1 '" +
                              std::string(KV_PIPE_SERVER_LAUNCH_BIN) + "' '" + name + "' 255 'D:(A;;GA;;;WD)' " +
                              "/usr/bin/python3 '" + standin() + "' squat '" + log.string() + "'");
  ASSERT_TRUE(test::eventually([&] {
    auto probe = win::open_pipe_client(name, win::GENERIC_READ, 0);
    return probe.ok() && win::pipe_server_process_id(probe->native()).value_or(0) == static_cast<uint32_t>(squatter.pid());
  })) << squatter.stderr_text();

  as("alice", "1");  // the worker
  set_env("USERPROFILE", "C:\\Users\\alice");
  ManualClock clock;
  int attempts = 0;
  service::WorkerFileOptions options;
  options.clock = &clock;
  options.keep_going = [&] { return ++attempts <= 3; };
  service::serve_file_requests(1, options);

  EXPECT_TRUE(lines_with("connected to the SYSTEM file service").empty());
  const auto refused = lines_with("the file pipe is not served by LocalSystem in this session - closed it unused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("is not LocalSystem in session 1"), std::string::npos) << refused[0];
  EXPECT_EQ(lines_with("no file service on this helper yet").size(), 1u);
  // Back-off after each failed attempt: 2, 4, 8 s.
  std::vector<std::chrono::nanoseconds> backoff;
  for (const auto& s : clock.take_sleeps())
    if (s.duration >= seconds(1)) backoff.push_back(s.duration);
  EXPECT_EQ(backoff, (std::vector<std::chrono::nanoseconds>{seconds(2), seconds(4), seconds(8)}));

  ASSERT_TRUE(test::eventually([&] { return read_lines(log).size() >= 3; }));
  squatter.stop();
  for (const auto& line : read_lines(log)) EXPECT_NE(line.find("\"received\": \"\""), std::string::npos) << line;
}

// The helper's side of a squatted file pipe: the process holding the name is named in one
// ERROR line however often the helper tries again, and the helper creates the pipe once
// the name is free.
TEST_F(FilePipe, ASquattedNameIsNamedOnce) {
  const std::string name = service::file_pipe_name(1);
  test::ChildProcess squatter("exec env WINSIM_PROCESS_USER=bob WINSIM_PROCESS_SESSION=1 '" +
                              std::string(KV_PIPE_SERVER_LAUNCH_BIN) + "' '" + name +
                              "' 255 'D:(A;;GA;;;WD)' /bin/sleep 120");
  ASSERT_TRUE(test::eventually([&] {
    auto probe = win::open_pipe_client(name, win::GENERIC_READ, 0);
    return probe.ok() && win::pipe_server_process_id(probe->native()).value_or(0) == static_cast<uint32_t>(squatter.pid());
  })) << squatter.stderr_text();

  {
    auto client = service::spawn_file_pipe_thread(1, [](bool a) { return a; }, {&real_, seconds(60), spawned_});
    spawned_->publish(static_cast<uint32_t>(::getpid()));  // a worker the pipe is made for
    const std::string held = "a session pipe's name is held by another process; file transfer waits until it is free";
    ASSERT_TRUE(test::eventually([&] { return lines_with("file pipe not available - retrying").size() >= 2; },
                                 seconds(60)));
    const auto errors = lines_with(held);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(" ERROR "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("holder=process " + std::to_string(squatter.pid())), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("kelvara-host-files-s1"), std::string::npos) << errors[0];

    squatter.stop();
    ASSERT_TRUE(test::eventually([&] { return !lines_with("file pipe created").empty(); }, seconds(60)));
    EXPECT_EQ(lines_with(held).size(), 1u);
  }
}

}  // namespace file_pipe_test
}  // namespace kv
