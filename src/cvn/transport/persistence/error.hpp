// The error of every routing-state file operation, shared by the file formats of this directory
// and by the routing actor that logs it.
#pragma once

#include "cvn/platform/io_error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace cvn::transport::persistence {

class PersistenceError {
 public:
  struct Io {
    platform::IoError error;
  };
  struct Serialization {
    std::string text;
  };
  struct Deserialization {
    std::string text;
  };
  struct VersionMismatch {
    std::uint32_t expected = 0;
    std::uint32_t found = 0;
  };
  using Variant = std::variant<Io, Serialization, Deserialization, VersionMismatch>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  PersistenceError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }
  // "I/O error: ...", "serialization error: ...", "deserialization error: ..." or
  // "version mismatch: expected E, found F".
  std::string message() const;

 private:
  Variant v_;
};

// Texts are built by appending: g++ 12 at -O3 misreads `"literal" + std::string` (-Wrestrict).
std::string joined(std::string_view head, std::string_view tail);

}  // namespace cvn::transport::persistence
