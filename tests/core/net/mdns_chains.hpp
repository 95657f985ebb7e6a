// Packets whose names are pointer chains, and a plain query of the same size, for the
// tests of what a name costs the parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/net/mdns_message.hpp"

namespace kv::net::mdns::chains {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v & 0xFF));
}

inline Bytes header(size_t qd, size_t an = 0, size_t ar = 0) {
  Bytes b = {0, 0, 0, 0};
  put16(b, qd);
  put16(b, an);
  put16(b, 0);
  put16(b, ar);
  return b;
}

// Question 1 is "a.", every later question points at the name of the one before: the
// k-th name follows k-1 pointers. As many questions as fit in `size` bytes.
inline Bytes quadratic_chain(size_t size = kMaxPacketBytes - 1) {
  const size_t n = (size - kHeaderBytes - 7) / 6 + 1;
  Bytes b = header(n);
  size_t previous = b.size();
  b.insert(b.end(), {1, 'a', 0, 0, 12, 0, 1});
  for (size_t i = 1; i < n; ++i) {
    const size_t here = b.size();
    put16(b, 0xC000 | previous);
    b.insert(b.end(), {0, 12, 0, 1});
    previous = here;
  }
  return b;
}

// One answer "a." of an unknown type whose data is a chain of `links` pointers, each to
// the one before (the first to the answer's name), then one additional record whose name
// points at the chain's last link: that name follows links + 1 pointers.
inline Bytes long_chain(size_t links) {
  Bytes b = header(0, 1, 1);
  b.insert(b.end(), {1, 'a', 0, 0x12, 0x34, 0, 1, 0, 0, 0, 0});
  put16(b, 2 * links);
  size_t previous = kHeaderBytes;
  for (size_t i = 0; i < links; ++i) {
    const size_t here = b.size();
    put16(b, 0xC000 | previous);
    previous = here;
  }
  put16(b, 0xC000 | previous);
  b.insert(b.end(), {0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0, 2, 1});
  return b;
}

// The most links long_chain can hold within `size` bytes.
inline size_t longest_chain_links(size_t size = kMaxPacketBytes - 1) { return (size - 42) / 2; }

// A plain query of `size` bytes or just under: questions for "a." of type PTR, no
// compression at all.
inline Bytes plain_query(size_t size = kMaxPacketBytes - 1) {
  const size_t n = (size - kHeaderBytes) / 7;
  Bytes b = header(n);
  for (size_t i = 0; i < n; ++i) b.insert(b.end(), {1, 'a', 0, 0, 12, 0, 1});
  return b;
}

}  // namespace kv::net::mdns::chains
