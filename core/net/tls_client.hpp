// The TLS client connect of the relay and HTTPS clients: resolve (the machine's hosts file
// first), TCP connect, TLS handshake with SNI and verification of the certificate chain
// against "the system store" and of the host name or IP address against the certificate.
//
// The system store is OpenSSL's default verify paths: SSL_CERT_FILE and SSL_CERT_DIR when
// set, else the distribution's store. Tests set SSL_CERT_FILE to a test CA made at test
// time and SSL_CERT_DIR to an empty folder, in the host process's environment only.
//
// Include this header only from the few translation units that run TLS (it brings in
// Asio's SSL layer); everything else sees plain types.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.hpp"

namespace kv::net {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A client context: TLS 1.2 or later, peer verification required, trusting the system
// store. The environment is read when the context is made.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_client_context();

// Connects to host:port on the calling coroutine's executor. `host` is a DNS name or an IP
// literal (IPv6 without brackets). Each resolved address is tried in order; the handshake
// sends SNI for a name (never for an IP literal) and requires a certificate that the system
// store trusts and that names the host (a DNS name) or carries the address (an IP
// literal). The error names the step that failed and, for a refused certificate, OpenSSL's
// verification result. Callers bound the whole connect with their own deadline; dropping
// the coroutine closes the socket.
boost::asio::awaitable<Result<std::unique_ptr<TlsStream>>> tls_connect(std::shared_ptr<boost::asio::ssl::context> context,
                                                                       std::string host, uint16_t port);

}  // namespace kv::net
