/*
 * Prepares files for test peers by running shell scripts through run_command(): one builds a Go
 * program under a file lock, the other has openssl create a CA and a server certificate signed by
 * it. The two functions share no state.
 */
#include "tests/support/peer_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/testsupport.hpp"

namespace kv::test {

// Folder and binary names end up inside single quotes in the script, so they must not contain one.
std::string build_go_peer(const std::string& folder, const std::string& binary, std::string* error) {
  const std::string dir = (binary_dir() / "peers").string();
  const std::string bin = dir + "/" + binary;
  const std::string src = (source_dir() / "tests" / "peers" / folder).string();
  // The caller's Go build cache when it names one (CI's cold runs do), else the user's.
  const char* gocache = std::getenv("GOCACHE");
  const char* home = std::getenv("HOME");
  const std::string cache = gocache && *gocache ? std::string(gocache)
                                                : std::string(home && *home ? home : "/tmp") + "/.cache/go-build";
  // Rebuild only when the source's digest differs from the one recorded beside the binary.
  const std::string script =
      "set -e; mkdir -p '" + dir + "'; exec 9>'" + dir + "/." + binary + ".lock'; flock 9; "
      "want=$(cat '" + src + "'/*.go | sha256sum | cut -c1-64); "
      "if [ -x '" + bin + "' ] && [ \"$(cat '" + bin + ".sha256' 2>/dev/null)\" = \"$want\" ]; then exit 0; fi; "
      "cd '" + src + "'; "
      "GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= GOCACHE='" + cache + "' "
      "go build -o '" + bin + ".tmp' . ; mv '" + bin + ".tmp' '" + bin + "'; echo \"$want\" > '" + bin + ".sha256'";
  // The lock on descriptor 9 lasts until the shell exits, so a second caller waits and then finds
  // the digest matching. The build goes to a .tmp name and is moved into place, so a failed build
  // leaves the old binary alone; the digest is written last, so an interrupted run is built again.
  // Only .go files directly in the folder count towards it.
  const auto r = run_command(script);
  if (r.status != 0) {
    *error = "building the Go peer " + folder + " failed: " + r.err + r.out;
    return {};
  }
  return bin;
}

// Needs at least one name, since names.front() becomes the common name.
void make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  std::filesystem::create_directories(dir / "empty-cert-dir");
  std::string san = "subjectAltName=IP:127.0.0.1";
  for (const auto& n : names) san += ",DNS:" + n;
  write_host_file(dir / "server.ext", san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  const std::string d = dir.string();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The extensions are handed over with -extfile at signing, because by default openssl x509 -req
  // takes none from the request.
  const auto made = run_command(
      "cd " + d + " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kelvara test CA'" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" + " && openssl req" +
      ec + " -keyout server.key -out server.csr -subj '/CN=" + names.front() + "'" +
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext" +
      " -out server.pem 2>&1");
  // A failed ASSERT returns from this function only; the calling test goes on unless it checks for
  // a fatal failure.
  ASSERT_EQ(made.status, 0) << made.err << made.out;
}

}  // namespace kv::test
