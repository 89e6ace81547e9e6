// The error of every control RPC operation: framing, handshake, codec, records and the exchange.
// Owned by cvn_rpc; `Io` carries the platform's I/O error unchanged.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "cvn/platform/io_error.hpp"
#include "cvn/platform/variant_alternative.hpp"

namespace cvn::rpc {

class RpcError {
 public:
  struct Serialization {
    std::string text;
  };
  struct Deserialization {
    std::string text;
  };
  struct AuthenticationFailed {};
  struct Connection {
    std::string text;
  };
  struct Io {
    platform::IoError error;
  };
  using Variant = std::variant<Serialization, Deserialization, AuthenticationFailed, Connection, Io>;

  RpcError(Variant v);  // NOLINT(google-explicit-constructor)
  template <class V>
    requires platform::is_alternative_v<std::remove_cvref_t<V>, Variant>
  RpcError(V&& v)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_type<std::remove_cvref_t<V>>, std::forward<V>(v)) {}
  // Defined in error.cpp: copying, moving and destroying visit every alternative, and every
  // fallible call passes the error on, so that code is generated once there.
  RpcError(const RpcError&);
  RpcError& operator=(const RpcError&);
  RpcError(RpcError&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  RpcError& operator=(RpcError&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~RpcError();

  static RpcError serialization(std::string text) { return RpcError(Serialization{std::move(text)}); }
  static RpcError deserialization(std::string text) { return RpcError(Deserialization{std::move(text)}); }
  static RpcError authentication_failed() { return RpcError(AuthenticationFailed{}); }
  static RpcError io(platform::IoError e) { return RpcError(Io{std::move(e)}); }
  // An `Io` error of the timed-out kind whose text names the step that ran out of time.
  static RpcError timed_out(std::string text) {
    return io(platform::IoError(platform::IoError::Kind::TimedOut, std::move(text)));
  }

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  // The I/O error inside an `Io`, or nullptr.
  const platform::IoError* io_error() const;
  std::string message() const;

 private:
  Variant v_;
};

// A decoding failure with its text, as an error result.
inline std::unexpected<RpcError> deserialization_error(std::string text) {
  return std::unexpected(RpcError::deserialization(std::move(text)));
}

}  // namespace cvn::rpc
