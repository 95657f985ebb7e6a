#pragma once
// What the configure step made for the tests alone, found in the build folder at run time: a
// test's compiled code names no path of its build, so that the compiler cache serves another
// checkout's build what this one compiled.

#include <filesystem>
#include <string>

namespace kv::test {

// The secret half of this build's own update key, which signs the tests' update candidates;
// empty when the build carries a release key or none (then the tests cannot sign an update
// the build accepts).
std::string update_secret_key();
// The virtual display driver certificate this build made and pins; empty when it pins one of
// its own.
std::filesystem::path vdd_test_certificate();

}  // namespace kv::test
