// `EpMessage`: a received or signed EPISTRA message, kept as its unchanged wire image with the
// positions of its parts; the message id, the signed data and the check against the sender's key;
// the relay transfer wrapper; `encode_value` and `now_f64`. Owned by epistra_message; the router,
// the delivery engine and the relay node hold messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/msgpack.hpp"
#include "epistra/message/error.hpp"
#include "epistra/message/reader.hpp"

namespace cvn::crypto {
class Ed25519PublicKey;
}

namespace epistra::message {

using cvn::SharedBytes;

using MessageId = std::array<std::uint8_t, 32>;
using PublicKey64 = std::array<std::uint8_t, 64>;

// Largest wire image and field count a message is parsed under by default.
inline constexpr std::size_t kDefaultMaxBytes = 0x7ffffff;
inline constexpr std::size_t kDefaultMaxFields = 4096;
// Destination (16), source (16), signature (64), and at least the payload's array byte.
inline constexpr std::size_t kMinWireLength = 97;

// One field of the index: its id and where its encoded value lies in the wire image.
struct FieldIndex {
  FieldId id = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const FieldIndex&, const FieldIndex&) = default;
};

class EpMessage;

// Delivery methods and states of a message (the router's bookkeeping).
inline constexpr std::uint8_t kMethodOpportunistic = 1;
inline constexpr std::uint8_t kMethodDirect = 2;
inline constexpr std::uint8_t kMethodPropagated = 3;
inline constexpr std::uint8_t kStateOutbound = 1;
inline constexpr std::uint8_t kStateSending = 2;
inline constexpr std::uint8_t kStateSent = 4;
inline constexpr std::uint8_t kStateDelivered = 8;
inline constexpr std::uint8_t kStateRejected = 253;
inline constexpr std::uint8_t kStateFailed = 255;

struct MessageMetadata {
  using Callback = std::function<void(const EpMessage&)>;

  std::uint8_t method = kMethodDirect;
  std::uint8_t state = 0;
  Callback delivered_callback;
  Callback failed_callback;
  std::uint32_t delivery_attempts = 0;
  double last_attempt = 0.0;  // 0.0: none
  double next_attempt = 0.0;  // 0.0: not set
  double progress = 0.0;      // 0.0 .. 1.0
};

// A slice of a shared buffer that keeps the buffer alive (relay wrapper entries).
class SharedSlice {
 public:
  SharedSlice() = default;
  explicit SharedSlice(SharedBytes whole) : owner_(std::move(whole)), length_(owner_ ? owner_->size() : 0) {}
  SharedSlice(SharedBytes owner, std::size_t offset, std::size_t length)
      : owner_(std::move(owner)), offset_(offset), length_(length) {}

  ByteSpan bytes() const { return owner_ ? ByteSpan(owner_->data() + offset_, length_) : ByteSpan(); }
  std::size_t size() const { return length_; }
  const SharedBytes& owner() const { return owner_; }

 private:
  SharedBytes owner_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
};

struct PropagationWrapper {
  double timestamp = 0.0;
  std::vector<SharedSlice> entries;
};

class EpMessage {
 public:
  // What `verify` returns: the message with the key that verified it.
  struct Verified {
    const EpMessage& message;
    PublicKey64 public_key;
  };

  // Parses without copying; the buffer is kept on success and released on failure.
  static std::expected<EpMessage, MessageError> unpack_owned(SharedBytes wire, std::size_t max_bytes,
                                                             std::size_t max_fields);
  // Copies the bytes and parses them under the default limits.
  static std::expected<EpMessage, MessageError> unpack(ByteSpan wire);

  EpMessage(const EpMessage&);
  EpMessage(EpMessage&&) noexcept;
  EpMessage& operator=(const EpMessage&);
  EpMessage& operator=(EpMessage&&) noexcept;
  ~EpMessage();

  std::expected<Bytes, MessageError> pack() const { return Bytes(wire_->begin(), wire_->end()); }
  const SharedBytes& wire_owned() const { return wire_; }
  ByteSpan wire() const { return ByteSpan(*wire_); }

  ByteSpan destination_hash() const { return wire().first(16); }
  ByteSpan source_hash() const { return wire().subspan(16, 16); }
  ByteSpan signature() const { return wire().subspan(32, 64); }
  ByteSpan title_bytes() const { return wire().subspan(title_.first, title_.second - title_.first); }
  ByteSpan content_bytes() const { return wire().subspan(content_.first, content_.second - content_.first); }
  // The title as UTF-8; ill-formed sequences become U+FFFD, one per maximal ill-formed subpart.
  std::string title_text() const;
  double timestamp() const { return timestamp_; }
  const MessageId& message_id() const { return id_; }
  const RecipientStamp& recipient_stamp() const { return stamp_; }
  std::size_t max_bytes() const { return max_bytes_; }
  std::size_t max_fields() const { return max_fields_; }

  // Sorted by id, no id twice.
  const std::vector<FieldIndex>& field_index() const { return *fields_; }
  // The raw MessagePack bytes of a field's value.
  std::optional<ByteSpan> field(FieldId id) const;

  // The bytes the signature covers: destination, source, hashed payload, message id.
  Bytes signed_data() const;
  bool verify_signature(const cvn::crypto::Ed25519PublicKey& key) const;
  // The full check against the sender's public key (X25519 32 || Ed25519 32).
  std::expected<Verified, MessageError> verify(ByteSpan public_key) const;

  MessageMetadata& metadata() { return metadata_; }
  const MessageMetadata& metadata() const { return metadata_; }
  // State 255, then the failed callback (an exception it throws is logged).
  void mark_failed();
  // The failed callback alone, state unchanged (likewise).
  void run_failed_callback();
  // State 8, then the delivered callback (likewise).
  void mark_delivered();

 private:
  EpMessage() = default;

  SharedBytes wire_;
  std::shared_ptr<const std::vector<FieldIndex>> fields_;
  std::pair<std::size_t, std::size_t> title_{0, 0};
  std::pair<std::size_t, std::size_t> content_{0, 0};
  // The first four elements' bytes when the payload declares five or more elements; the id and
  // the signed data then use 0x94 and these instead of the whole payload.
  std::optional<std::pair<std::size_t, std::size_t>> first_four_;
  double timestamp_ = 0.0;
  MessageId id_{};
  std::size_t max_bytes_ = kDefaultMaxBytes;
  std::size_t max_fields_ = kDefaultMaxFields;
  RecipientStamp stamp_;
  MessageMetadata metadata_;
};

// The message id rule over a payload (the wire image from offset 96).
MessageId message_id_from_payload(ByteSpan destination, ByteSpan source, ByteSpan payload);

// A relay transfer: [timestamp, [entry, ...]]. Entries given as bin share `data`.
std::expected<PropagationWrapper, MessageError> unpack_propagation_wrapper_owned(SharedBytes data,
                                                                                 std::size_t max_bytes);

// The smallest standard MessagePack encoding of a value.
Bytes encode_value(const cvn::platform::msgpack::Value& value);

// Wall-clock seconds since the Unix epoch; 0.0 before the epoch.
double now_f64(const cvn::platform::Clock& clock = cvn::platform::system_clock());

}  // namespace epistra::message
