/*
 * Asks the local Tailscale daemon one HTTP question over a Windows named pipe and turns the raw
 * bytes into a body or a typed failure. tailscale_localapi_request drives it: it builds the
 * request text, opens the pipe, runs the write and read loops under a deadline, closes the pipe
 * and then parses the answer. The parser splits head from body, reads the status, undoes chunking
 * and checks UTF-8, in that order. Failures travel as LocalApiError values, while a cancelled read
 * or write leaves the exchange as an exception.
 */
#include "host-core/tailscale/local_api_client.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <vector>

#include "core/async/time.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/base/utf_lossy.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/namedpipe.hpp"
#include "platform/win/namedpipe_asio.hpp"

namespace kv::tailscale {

namespace asio = boost::asio;
using PipeStream = asio::local::stream_protocol::socket;

namespace {

constexpr std::string_view kLocalApiClientTarget = "host_core::tailscale_whois";

// ---- errors ----------------------------------------------------------------------------

// A short description of an open failure's category.
std::string open_error_category(uint32_t code) {
  switch (code) {
    case win::ERROR_PIPE_BUSY: return "resource busy";
    case win::ERROR_FILENAME_EXCED_RANGE: return "invalid filename";
    case 123: return "invalid filename";  // ERROR_INVALID_NAME
    case 8:
    case 14: return "out of memory";
    default: return "uncategorized error";
  }
}

// A pipe that does not exist is taken as no daemon, a denied one as a permission problem; the rest
// keep just a category text. An error without an OS code becomes 0 and ends as "uncategorized
// error".
LocalApiError open_error(const Error& e) {
  const uint32_t code = e.os_code().value_or(0);
  switch (code) {
    case win::ERROR_FILE_NOT_FOUND:
    case win::ERROR_PATH_NOT_FOUND: return LocalApiError::not_detected();
    case win::ERROR_ACCESS_DENIED: return {LocalApiError::Kind::TokenUnreadable, {}, 0};
    default: return LocalApiError::transport(open_error_category(code));
  }
}

// A short description of an I/O error's category.
std::string io_error_category(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_reset) return "connection reset";
  if (ec == asio::error::broken_pipe) return "broken pipe";
  if (ec == asio::error::connection_aborted) return "connection aborted";
  if (ec == asio::error::not_connected) return "not connected";
  if (ec == asio::error::timed_out) return "timed out";
  if (ec == asio::error::interrupted) return "operation interrupted";
  if (ec == asio::error::access_denied) return "permission denied";
  return "uncategorized error";
}

// ---- the exchange --------------------------------------------------------------------

// Opens the client end of the daemon's pipe without waiting (a busy pipe is an error at
// once) and registers it with the runtime, so reads and writes suspend the task.
Result<PipeStream> open_tailscaled_pipe(const asio::any_io_executor& ex) {
  // Overlapped mode lets the handle take part in asynchronous I/O. The identification level lets
  // the pipe's server learn who the client is without acting as that client, and Windows heeds it
  // just when SECURITY_SQOS_PRESENT is set with it.
  KV_TRY_ASSIGN(auto handle, win::open_pipe_client(kTailscaledPipe, win::GENERIC_READ | win::GENERIC_WRITE,
                                                   win::FILE_FLAG_OVERLAPPED | win::SECURITY_SQOS_PRESENT |
                                                       win::SECURITY_IDENTIFICATION));
  return win::adopt_pipe_stream(ex, std::move(handle));
}

// A cancelled operation ends the exchange by its exception, so a deadline that cancels it
// is told apart from an exchange that failed on its own.
void localapi_rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Writes the whole request, then reads to the end of the stream (the daemon closes after
// its answer), taking in at most kMaxLocalApiAnswer bytes.
asio::awaitable<LocalApiResult<std::string>> localapi_exchange(PipeStream& pipe, std::string request) {
  boost::system::error_code ec;
  size_t written = 0;
  while (written < request.size()) {
    const size_t n = co_await pipe.async_write_some(asio::buffer(request.data() + written, request.size() - written),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    localapi_rethrow_if_cancelled(ec);
    if (ec) co_return LocalApiError::transport(io_error_category(ec));
    // Zero bytes without an error would make no progress and could repeat this loop forever.
    if (n == 0) co_return LocalApiError::transport("write zero");
    written += n;
  }
  std::string answer;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // End of stream is the normal finish, so it is tested before the error branches. A daemon that
    // closes without answering gives an empty string, which the parser reports as "no HTTP body".
    if (ec == asio::error::eof) break;
    localapi_rethrow_if_cancelled(ec);
    if (ec) co_return LocalApiError::transport(io_error_category(ec));
    // answer.size() never exceeds the limit, so the subtraction cannot wrap; testing before the
    // append keeps it that way. An answer of exactly kMaxLocalApiAnswer bytes still passes.
    if (n > kMaxLocalApiAnswer - answer.size()) co_return LocalApiError::malformed("answer too large");
    answer.append(chunk.data(), n);
  }
  co_return answer;
}

// ---- parsing -------------------------------------------------------------------------

// The first two tokens of a line split at (Unicode) white space.
std::vector<std::string_view> first_tokens(std::string_view line, size_t count) {
  std::vector<std::string_view> tokens;
  // npos means no token is open. The tokens are views into line, so the caller must keep that text
  // alive while it uses them.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < line.size() && tokens.size() < count;) {
    char32_t cp;
    size_t n = utf8_decode(line, i, &cp);
    // An undecodable byte counts as one non-space character, so the loop still advances and the
    // byte stays in its token.
    if (n == 0) n = 1, cp = 0xFFFD;
    if (is_white_space(cp)) {
      if (start != std::string_view::npos) tokens.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos && tokens.size() < count) tokens.push_back(line.substr(start));
  return tokens;
}

// Decimal or hexadecimal digits with an optional leading "+", within `max`.
std::optional<uint64_t> parse_unsigned(std::string_view text, unsigned base, uint64_t max) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
    else return std::nullopt;
    // Tests before multiplying, so the value cannot overflow even when max is UINT64_MAX. With
    // base 10 and max 65535, "65536" fails at its last digit, as 6553 is greater than (65535 - 6)
    // / 10 = 6552; "65535" compares 6553 with 6553 and passes.
    if (value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Walks the head line by line, so the field name must stand at the start of a line.
// "Transfer-Encoding: gzip, chunked" matches once lowered, because chunked may stand anywhere
// behind the name.
bool header_says_chunked(std::string_view head) {
  constexpr std::string_view kField = "transfer-encoding:";
  for (size_t start = 0;;) {
    const size_t end = head.find("\r\n", start);
    const std::string line = ascii_lower(head.substr(start, end == std::string_view::npos ? end : end - start));
    if (line.starts_with(kField) && line.find("chunked", kField.size()) != std::string::npos) return true;
    if (end == std::string_view::npos) return false;
    start = end + 2;
  }
}

// Each round takes a size line, its data and the closing CR LF from the front of rest. A size line
// "3" followed by "abc" appends three bytes; a size line "0" then returns the body. If the stream
// ends before a zero chunk, an error comes back, so a cut-off answer is not taken as complete.
LocalApiResult<std::string> decode_chunked(std::string_view rest) {
  std::string body;
  for (;;) {
    const size_t line_end = rest.size() < 2 ? std::string_view::npos : rest.find("\r\n");
    if (line_end == std::string_view::npos) return LocalApiError::malformed("chunk size line not terminated");
    const std::string line = utf8_lossy(rest.substr(0, line_end));
    std::string_view size_text = line;
    size_text = size_text.substr(0, size_text.find(';'));  // chunk extensions are dropped
    const auto size = parse_unsigned(trim_white_space(size_text), 16, UINT64_MAX);
    if (!size) return LocalApiError::malformed("chunk size not hex");
    if (*size == 0) return body;  // trailers and the final CR LF are ignored
    const std::string_view data = rest.substr(line_end + 2);
    // The declared size may be as large as UINT64_MAX, so 2 is taken from data.size() instead of
    // being added to *size, which could wrap. The first test keeps that subtraction from going
    // below zero.
    if (data.size() < 2 || data.size() - 2 < *size) return LocalApiError::malformed("chunk shorter than its declared size");
    if (data.substr(*size, 2) != "\r\n") return LocalApiError::malformed("chunk not followed by CRLF");
    body.append(data.substr(0, *size));
    rest = data.substr(*size + 2);
  }
}

}  // namespace

std::string localapi_request_path(const LocalApiRequest& request) {
  switch (request.kind) {
    case LocalApiRequest::Kind::Status: return "/localapi/v0/status";
    case LocalApiRequest::Kind::Prefs: return "/localapi/v0/prefs";
    case LocalApiRequest::Kind::Whois: break;
  }
  std::string path = "/localapi/v0/whois?addr=";
  const auto& address = request.peer.address();
  if (address.is_v4()) {
    path += address.to_v4().to_string();
  } else {
    path += "%5B";
    path += boost::asio::ip::address_v6(address.to_v6().to_bytes()).to_string();  // without the scope id
    path += "%5D";
  }
  path += "%3A";
  path += std::to_string(request.peer.port());
  return path;
}

std::string localapi_request_text(const LocalApiRequest& request) {
  std::string text = "GET ";
  text += localapi_request_path(request);
  text += " HTTP/1.1\r\nHost: ";
  text += kLocalApiHost;
  // The read loop ends at end of stream, so the daemon has to close after answering; a connection
  // left open would run into the deadline instead.
  text += "\r\nConnection: close\r\nAccept: application/json\r\n\r\n";
  return text;
}

LocalApiResult<TailscaleResponse> parse_localapi_response(std::string_view answer) {
  const size_t split = answer.size() < 4 ? std::string_view::npos : answer.find("\r\n\r\n");
  if (split == std::string_view::npos) return LocalApiError::malformed("no HTTP body");
  // The head is made valid text for the line and token work, but the body keeps its raw bytes: a
  // chunk boundary can split a multi-byte character, so UTF-8 is checked after the chunks are
  // joined.
  const std::string head = utf8_lossy(answer.substr(0, split));
  const std::string_view raw_body = answer.substr(split + 4);

  const std::string_view status_line = std::string_view(head).substr(0, head.find("\r\n"));
  const auto tokens = first_tokens(status_line, 2);
  if (tokens.size() < 2) return LocalApiError::malformed("no HTTP status");
  // "HTTP/1.1 200 OK" gives the tokens HTTP/1.1 and 200; the first is not checked. The UINT16_MAX
  // limit makes the narrowing cast below lossless.
  const auto status = parse_unsigned(tokens[1], 10, UINT16_MAX);
  if (!status) return LocalApiError::malformed("no HTTP status");

  TailscaleResponse response;
  response.status = static_cast<uint16_t>(*status);
  if (header_says_chunked(head)) {
    auto decoded = decode_chunked(raw_body);
    if (auto* error = std::get_if<LocalApiError>(&decoded)) return std::move(*error);
    response.body = std::get<std::string>(std::move(decoded));
  } else {
    response.body.assign(raw_body);
  }
  if (!utf8_valid(response.body)) return LocalApiError::malformed("body is not UTF-8");
  return response;
}

asio::awaitable<LocalApiResult<std::string>> tailscale_localapi_request(LocalApiRequest request) {
  // Declared outside the block so that the answer survives while the pipe goes away before parsing
  // starts.
  std::optional<LocalApiResult<std::string>> answer;
  {
    std::string text = localapi_request_text(request);
    auto pipe = open_tailscaled_pipe(co_await asio::this_coro::executor);
    if (!pipe.ok()) co_return open_error(pipe.error());
    Clock& clock = process_clock();
    // The exchange borrows the pipe by reference, so pipe has to outlive this await; the request
    // text is moved into the coroutine. An empty result means the deadline passed.
    answer = co_await async::with_deadline(clock.mono_now() + kLocalApiTimeout,
                                           localapi_exchange(*pipe, std::move(text)), clock);
    boost::system::error_code ignored;
    pipe->close(ignored);
  }
  if (!answer) co_return LocalApiError::transport("read timed out");
  if (auto* error = std::get_if<LocalApiError>(&*answer)) co_return std::move(*error);
  auto parsed = parse_localapi_response(std::get<std::string>(*answer));
  // parsed owns its strings, so the raw answer, which can reach 32 MiB, is released here.
  answer.reset();
  if (auto* error = std::get_if<LocalApiError>(&parsed)) co_return std::move(*error);
  auto& response = std::get<TailscaleResponse>(parsed);
  if (response.status == 200) co_return std::move(response.body);
  // Both refusals share the kind of a denied pipe open, so callers see one permission failure; the
  // status itself goes to the log and not into the error.
  if (response.status == 401 || response.status == 403) {
    KV_WARN(kLocalApiClientTarget,
            "[KL-HOST] the tailscale local api refused this account over the named pipe: either the pipe client lost "
            "its impersonation quality-of-service, or the daemon does not permit this account to ask",
            log::field("status", response.status));
    co_return LocalApiError{LocalApiError::Kind::TokenUnreadable, {}, 0};
  }
  co_return LocalApiError::refused_address(response.status);
}

}  // namespace kv::tailscale
