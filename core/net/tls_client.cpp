/*
 * Opens verified TLS client connections as Asio coroutines. The context holds the protocol floor
 * and the trust settings; each connect borrows it, turns the host into endpoints, connects a
 * socket, sets the expected peer identity and only then shakes hands. Asio failures are redirected
 * into an error code, so they return as an Error with the failed step as context.
 */
#include "core/net/tls_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "platform/net/hosts_file.hpp"

namespace kv::net {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<std::shared_ptr<asio::ssl::context>> make_tls_client_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression, ec);
  // Each later step runs only while ec is clear, so the first failure is the one reported.
  if (!ec) ctx->set_default_verify_paths(ec);
  if (!ec) ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return Error(ec.message()).context("TLS client context");
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
    return Error("cannot require TLS 1.2").context("TLS client context");
  return ctx;
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> tls_connect(std::shared_ptr<asio::ssl::context> context,
                                                                std::string host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  const std::string where = host + ":" + std::to_string(port);

  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  // Kept apart from ec, because a failed parse only means that the host is a name, and later
  // operations overwrite ec.
  const bool is_literal = !ec;
  std::vector<tcp::endpoint> endpoints;
  if (is_literal) {
    endpoints.emplace_back(literal, port);
  } else {
    for (const auto& a : lookup_hosts_file(host)) endpoints.emplace_back(a, port);
    // DNS is asked only when the hosts file gave no address for the name.
    if (endpoints.empty()) {
      tcp::resolver resolver(ex);
      auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Error(ec.message()).context("resolve " + host);
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
  }
  if (endpoints.empty()) co_return Error("no address").context("resolve " + host);

  auto stream = std::make_unique<TlsStream>(ex, *context);
  co_await asio::async_connect(stream->next_layer(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ec.message()).context("connect to " + where);

  SSL* ssl = stream->native_handle();
  if (is_literal) {
    // The identity must be set before the handshake, which checks the certificate against it.
    // Chain verification alone would accept a trusted certificate issued for some other host.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      co_return Error("cannot check the address " + host).context("TLS handshake with " + where);
  } else {
    // Two separate settings: the first sends the name so the server can choose its certificate,
    // the second makes OpenSSL match the certificate against it.
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
      co_return Error("cannot check the name " + host).context("TLS handshake with " + where);
  }
  co_await stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    const long verify = SSL_get_verify_result(ssl);
    Error e(ec.message());
    // The verification result says why a certificate was refused. When it is X509_V_OK, the
    // handshake failed for another reason and Asio's message stays.
    if (verify != X509_V_OK) e = Error(std::string("certificate refused: ") + X509_verify_cert_error_string(verify));
    co_return std::move(e).context("TLS handshake with " + where);
  }
  co_return std::move(stream);
}

}  // namespace kv::net
