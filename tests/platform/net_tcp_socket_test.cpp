// A TCP connection's shutdown keeps Winsock's rule on loopback: once the receiving side is
// shut down no read gets anything (WSAESHUTDOWN), whatever had arrived and whenever the
// read began, while shutting down the sending side alone leaves every byte readable. The
// peer is a plain blocking socket.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "platform/net/socket_options.hpp"
#include "platform/net/tcp_socket.hpp"
#include "tests/support/tcp_probe.hpp"
#include "tests/support/testsupport.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using kv::net::TcpSocket;
using namespace std::chrono_literals;

// One accepted connection: the host's end as a TcpSocket, the peer's as a blocking fd.
struct Connection {
  asio::io_context io;
  std::optional<TcpSocket> host;
  int peer = -1;

  Connection() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer = kv::test::connect_loopback(acceptor.local_endpoint().port());
    host.emplace(acceptor.accept());
    const timeval limit{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Connection() {
    if (peer >= 0) ::close(peer);
  }
  void peer_sends(const std::string& bytes) const {
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Waits until the host's end has bytes (or the end) to read.
  void host_readable() {
    pollfd p{host->native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
  }
};

struct ReadResult {
  boost::system::error_code ec;
  std::string bytes;
};

enum class Read { async_read_some, async_receive, read_some, receive };

// One read of the host's end; an asynchronous one may already have begun (`begun`).
ReadResult read_once(Connection& c, Read how) {
  std::array<char, 64> buf{};
  ReadResult r;
  std::size_t n = 0;
  switch (how) {
    case Read::read_some: n = c.host->read_some(asio::buffer(buf), r.ec); break;
    case Read::receive: n = c.host->receive(asio::buffer(buf), 0, r.ec); break;
    case Read::async_read_some:
    case Read::async_receive: {
      bool done = false;
      auto handler = [&](boost::system::error_code e, std::size_t m) {
        r.ec = e;
        n = m;
        done = true;
      };
      if (how == Read::async_read_some) {
        c.host->async_read_some(asio::buffer(buf), handler);
      } else {
        c.host->async_receive(asio::buffer(buf), handler);
      }
      EXPECT_FALSE(done) << "a read completed inside its initiating call";
      c.io.restart();
      c.io.run_for(5s);
      EXPECT_TRUE(done) << "the read never completed";
      break;
    }
  }
  r.bytes.assign(buf.data(), n);
  return r;
}

bool refused(const ReadResult& r) {
  return r.ec == asio::error::shut_down && r.bytes.empty() &&
         kv::net::wsa_from_errno(r.ec.value()) == kv::net::WSAESHUTDOWN;
}

// Bytes the peer sent before the host shut a side down, read after it.
TEST(TcpSocketShutdown, AShutReceivingSideRefusesEveryReadOfWhatHadArrived) {
  struct Row {
    const char* name;
    tcp::socket::shutdown_type what;
    Read how;
    bool refused;
  };
  const Row rows[] = {
      {"send, async_read_some", tcp::socket::shutdown_send, Read::async_read_some, false},
      {"send, read_some", tcp::socket::shutdown_send, Read::read_some, false},
      {"receive, async_read_some", tcp::socket::shutdown_receive, Read::async_read_some, true},
      {"receive, async_receive", tcp::socket::shutdown_receive, Read::async_receive, true},
      {"receive, read_some", tcp::socket::shutdown_receive, Read::read_some, true},
      {"both, async_read_some", tcp::socket::shutdown_both, Read::async_read_some, true},
      {"both, receive", tcp::socket::shutdown_both, Read::receive, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    c.peer_sends("arrived");
    c.host_readable();
    boost::system::error_code ec;
    c.host->shutdown(row.what, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(c.host->receive_shut(), row.refused);
    const ReadResult first = read_once(c, row.how);
    if (row.refused) {
      EXPECT_TRUE(refused(first)) << first.ec.message() << " '" << first.bytes << "'";
      EXPECT_TRUE(refused(read_once(c, row.how))) << "and so is every read after it";
      continue;
    }
    EXPECT_FALSE(first.ec) << first.ec.message();
    EXPECT_EQ(first.bytes, "arrived");
    // The peer saw the host's end of its stream, and still sends: that is read too.
    char byte = 0;
    EXPECT_EQ(::recv(c.peer, &byte, 1, 0), 0) << "the host's sending side was not shut down";
    c.peer_sends("more");
    c.host_readable();
    EXPECT_EQ(read_once(c, row.how).bytes, "more");
    ::shutdown(c.peer, SHUT_WR);
    c.host_readable();
    EXPECT_EQ(read_once(c, row.how).ec, asio::error::eof);
  }
}

// A read that already waits when the receiving side is shut down gets nothing either,
// whatever arrives meanwhile; one waiting while only the sending side goes gets what comes.
TEST(TcpSocketShutdown, AReadWaitingAtTheShutdownIsRefusedToo) {
  for (const auto what : {tcp::socket::shutdown_receive, tcp::socket::shutdown_both, tcp::socket::shutdown_send}) {
    SCOPED_TRACE(what);
    Connection c;
    std::array<char, 64> buf{};
    std::optional<ReadResult> got;
    c.host->async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t n) {
      got = ReadResult{e, std::string(buf.data(), n)};
    });
    c.io.poll();  // the read waits: nothing has arrived
    ASSERT_FALSE(got.has_value());
    c.host->shutdown(what);
    c.peer_sends("late");
    c.io.run_for(5s);
    ASSERT_TRUE(got.has_value()) << "the read never completed";
    if (what == tcp::socket::shutdown_send) {
      EXPECT_EQ(got->bytes, "late");
    } else {
      EXPECT_TRUE(refused(*got)) << got->ec.message() << " '" << got->bytes << "'";
    }
  }
}

// A peer that reset the connection after sending: Linux still hands its bytes over, and
// the shutdown itself fails (the connection is gone), yet the receiving side counts as shut
// down and the bytes are not read, as Windows would not deliver them.
TEST(TcpSocketShutdown, AResetConnectionStaysShutForReading) {
  Connection c;
  c.peer_sends("before the reset");
  const linger abortive{1, 0};
  ASSERT_EQ(::setsockopt(c.peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
  ::close(c.peer);
  c.peer = -1;
  pollfd p{c.host->native_handle(), 0, 0};  // woken by the reset alone (POLLERR, POLLHUP)
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  boost::system::error_code ec;
  c.host->shutdown(tcp::socket::shutdown_both, ec);
  EXPECT_EQ(ec, asio::error::not_connected);
  EXPECT_TRUE(refused(read_once(c, Read::async_read_some)));
}

}  // namespace
