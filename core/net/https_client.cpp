/*
 * Runs one HTTPS exchange as a coroutine: check the URL, connect with TLS, write the request, read
 * the answer, close. One absolute deadline covers the whole of it: with_deadline bounds the
 * connect, and a watchdog task then bounds the write and read by closing the socket under them.
 * The stream and the fired flag are shared with that task, and errors carry the method and URL as
 * context.
 */
#include "core/net/https_client.hpp"

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/net/tls_client.hpp"
#include "core/net/url.hpp"

namespace kv::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

std::string timed_out_text(std::chrono::nanoseconds timeout) {
  return "timed out after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()) +
         " ms";
}

// Closes the connection when the deadline passes, so that a pending write or read ends.
asio::awaitable<void> close_at_deadline(std::shared_ptr<TlsStream> stream, Clock::MonoTime deadline, Clock* clock,
                                        std::shared_ptr<std::atomic<bool>> fired) {
  co_await async::sleep_until(deadline, *clock);
  // Stored before the close, so that the request coroutine finds it set when its write or read
  // ends with an error.
  fired->store(true);
  boost::system::error_code ignored;
  stream->lowest_layer().close(ignored);
}

}  // namespace

asio::awaitable<Result<HttpsResponse>> https_request(HttpsRequest request, HttpsLimits limits, Clock& clock) {
  const std::string what = request.method + " " + request.url;
  auto url = parse_url(request.url);
  if (!url) co_return std::move(url).error().context(what);
  if (url->scheme != "https") co_return Error("not an https URL").context(what);
  auto context = make_tls_client_context();
  if (!context) co_return std::move(context).error().context(what);

  const Clock::MonoTime deadline = clock.mono_now() + limits.timeout;
  auto connected = co_await async::with_deadline(deadline, tls_connect(*context, url->host, url->port), clock);
  if (!connected) co_return Error(timed_out_text(limits.timeout)).context(what);
  if (!connected->ok()) co_return std::move(*connected).error().context(what);
  std::shared_ptr<TlsStream> stream(std::move(connected->value()));

  auto ex = co_await asio::this_coro::executor;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // The task holds its own references to stream and fired but a bare pointer to clock, which must
  // outlive it.
  async::Task watchdog = async::spawn(ex, "https-deadline", close_at_deadline(stream, deadline, &clock, fired));

  http::request<http::string_body> req;
  req.method(http::string_to_verb(request.method));
  if (req.method() == http::verb::unknown) req.method_string(request.method);
  req.target(url->target);
  req.version(11);
  req.set(http::field::host, url->authority);
  // set replaces a field of the same name, so a caller's own Host header takes the place of the
  // one above.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  if (req.method() != http::verb::get) {
    req.body() = std::move(request.body);
    req.prepare_payload();
  }

  boost::system::error_code ec;
  // redirect_error puts failures in ec instead of throwing, so the abort and close below run after
  // a failed write or read as well.
  co_await http::async_write(*stream, req, asio::redirect_error(asio::use_awaitable, ec));
  HttpsResponse out;
  if (!ec) {
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(limits.max_body);
    co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      out.status = parser.get().result_int();
      out.body = std::move(parser.get().body());
    }
  }
  watchdog.abort();
  boost::system::error_code ignored;
  stream->lowest_layer().close(ignored);
  if (!ec) co_return out;
  // Tested before ec, because the watchdog's close surfaces as an ordinary socket error that would
  // hide the timeout. A complete answer has already been returned above, even if the deadline
  // passed meanwhile.
  if (fired->load()) co_return Error(timed_out_text(limits.timeout)).context(what);
  if (ec == http::error::body_limit) co_return Error("response too large").context(what);
  co_return Error(ec.message()).context(what);
}

}  // namespace kv::net
