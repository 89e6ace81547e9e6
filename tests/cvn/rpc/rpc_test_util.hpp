// Small helpers for the control RPC tests: hex fixtures and error inspection.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cvn/platform/hex.hpp"
#include "cvn/rpc/error.hpp"

namespace cvn::rpc::test {

// Spaces are dropped before decoding, so a fixture can group its bytes, as in "01 0203". Text that
// still fails to decode throws, which stops the test at the bad fixture.
inline Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact += c;
  auto b = platform::hex::decode(compact);
  if (!b) throw std::runtime_error("bad hex fixture");
  return *b;
}

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An error of another kind comes back as a marker holding its message, so a failed comparison
// shows what was returned.
inline std::string deser_text(const RpcError& e) {
  if (const auto* d = std::get_if<RpcError::Deserialization>(&e.variant())) return d->text;
  return "<not deserialization: " + e.message() + ">";
}

inline std::string ser_text(const RpcError& e) {
  if (const auto* d = std::get_if<RpcError::Serialization>(&e.variant())) return d->text;
  return "<not serialization: " + e.message() + ">";
}

}  // namespace cvn::rpc::test
