// The application data of interface discovery announces: the announced record, its integer-keyed
// MessagePack form, its checked decoding and the final byte layout with flags and stamp. Owned by
// cvn_transport; Asio-free (the fuzz configuration builds it).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::transport {

// What one discovery announce says about one interface of the announcing node.
struct DiscoveryInfo {
  std::string interface_type;
  bool transport = false;
  std::optional<std::string> reachable_on;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<double> height;
  std::optional<std::uint16_t> port;
  std::optional<std::string> ifac_netname;
  std::optional<std::string> ifac_netkey;
  std::optional<std::uint64_t> frequency;
  std::optional<std::uint64_t> bandwidth;
  std::optional<std::uint8_t> sf;
  std::optional<std::uint8_t> cr;
  std::optional<std::string> modulation;
  std::optional<std::uint16_t> channel;
  wire::IdentityHash transport_id;
  std::string name;

  friend bool operator==(const DiscoveryInfo&, const DiscoveryInfo&) = default;
};

class AppDataError {
 public:
  enum class Kind : std::uint8_t {
    BadTransportId,
    MissingKey,
    TypeMismatch,
    Msgpack,
    NotAMap,
    UnsupportedInterfaceType,
    InvalidReachableOn,
  };

  static AppDataError bad_transport_id(std::uint64_t found) { return AppDataError(Kind::BadTransportId, found, 0, {}, {}); }
  static AppDataError missing_key(std::uint8_t key) { return AppDataError(Kind::MissingKey, 0, key, {}, {}); }
  static AppDataError type_mismatch(std::uint8_t key, std::string_view expected) {
    return AppDataError(Kind::TypeMismatch, 0, key, expected, {});
  }
  static AppDataError msgpack(std::string text) { return AppDataError(Kind::Msgpack, 0, 0, {}, std::move(text)); }
  static AppDataError not_a_map() { return AppDataError(Kind::NotAMap, 0, 0, {}, {}); }
  static AppDataError unsupported_interface_type(std::string type) {
    return AppDataError(Kind::UnsupportedInterfaceType, 0, 0, {}, std::move(type));
  }
  static AppDataError invalid_reachable_on(std::string text) {
    return AppDataError(Kind::InvalidReachableOn, 0, 0, {}, std::move(text));
  }

  Kind kind() const { return kind_; }
  std::uint64_t count() const { return count_; }  // BadTransportId: the byte count found
  std::uint8_t key() const { return key_; }        // MissingKey, TypeMismatch
  std::string_view expected() const { return expected_; }  // TypeMismatch: "string", "bool", ...
  const std::string& text() const { return text_; }        // Msgpack, the two texts as received
  // The variant name and its payload: "BadTransportId(15)", "TypeMismatch { key: 1, expected: \"bool\" }".
  std::string debug() const;

  friend bool operator==(const AppDataError&, const AppDataError&) = default;

 private:
  AppDataError(Kind kind, std::uint64_t count, std::uint8_t key, std::string_view expected, std::string text)
      : kind_(kind), count_(count), key_(key), expected_(expected), text_(std::move(text)) {}
  Kind kind_;
  std::uint64_t count_;
  std::uint8_t key_;
  std::string_view expected_;  // one of the static kind texts
  std::string text_;
};

// The encoded record and its SHA-256, over which the stamp is made and checked.
struct Encoded {
  Bytes bytes;
  crypto::Sha256Digest hash{};

  // The announce's application data: the flags byte (with 2 set when encrypted), then the record
  // and the 32-byte stamp, encrypted together when asked. None for a stamp of another length, or
  // when encryption is asked and there is no encryptor or it fails.
  using Encryptor = std::function<std::optional<Bytes>(ByteSpan)>;
  std::optional<Bytes> assemble(ByteSpan stamp, bool encrypt, std::uint8_t flags,
                                const Encryptor& encryptor = nullptr) &&;
};

namespace discovery {

// The interface types a discovery announce may name.
inline constexpr std::string_view kDiscoverableTypes[] = {
    "TCPServerInterface", "TCPClientInterface", "BackboneInterface", "I2PInterface",
    "KISSInterface",      "FerroxInterface",    "BrinmarInterface"};

std::expected<Encoded, AppDataError> encode_info(const DiscoveryInfo& info);
// The map alone (flags, stamp and encryption already removed); bytes after it are ignored.
std::expected<DiscoveryInfo, AppDataError> decode_info(ByteSpan bytes);
// A text field: valid UTF-8 str as it is, other str as "", bin as lossy UTF-8.
std::expected<std::string, AppDataError> value_as_string(const platform::msgpack::Value& value, std::uint8_t key);
// Printable ASCII only, white-space runs as one blank, trimmed, ending in a letter, digit or ")".
std::string sanitize_name(std::string_view name);
// `bytes` as UTF-8 with every maximal invalid sequence replaced by U+FFFD.
std::string from_utf8_lossy(ByteSpan bytes);

}  // namespace discovery

}  // namespace cvn::transport
