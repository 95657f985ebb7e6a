// What the tests' independent peers need: Go peers of tests/peers/<folder> built once per
// source digest (GOPATH mode, against the Debian Go packages), and a throw-away TLS test CA
// with a server certificate made by openssl.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kv::test {

// Builds into <build>/peers/<binary>, safely from parallel tests. The binary's path, or an
// empty text with *error set.
std::string build_go_peer(const std::string& folder, const std::string& binary, std::string* error);

// Makes under dir: ca.pem/ca.key (a CA), server.pem/server.key (a server certificate for
// the names, the first also its common name, and 127.0.0.1) and an empty "empty-cert-dir"
// to point SSL_CERT_DIR at. Fails the current test when openssl fails.
void make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& names);

}  // namespace kv::test
