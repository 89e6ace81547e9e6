// Ordered, acknowledged message channels over a link: `Channel` is the transport-free state machine
// (sequence numbers, window, resends, in-order delivery) and `LinkChannel` binds it to one link's
// keys, MDU and packet hashes. Owned by the link's owner, which sends and feeds packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cvn/link/key_derivation.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::protocol {

inline constexpr std::uint16_t kFirstSystemMessageType = 0xF000;
inline constexpr std::size_t kEnvelopeHeaderSize = 6;
inline constexpr std::size_t kWindowCeiling = 48;
inline constexpr std::uint32_t kMaxTries = 5;

class ChannelError {
 public:
  struct Closed {};
  struct NotReady {};
  struct MaxRetries {};
  struct InvalidEnvelope {};
  struct UnknownMessageType {
    std::uint16_t type;
  };
  struct InvalidMessageType {
    std::uint16_t type;
  };
  struct MessageTooLarge {
    std::size_t size;
    std::size_t mdu;
  };
  using Variant =
      std::variant<Closed, NotReady, MaxRetries, InvalidEnvelope, UnknownMessageType, InvalidMessageType, MessageTooLarge>;

  ChannelError(Variant v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

// A message given to a channel: its type and its packed payload.
class MessageBase {
 public:
  virtual ~MessageBase() = default;
  virtual std::uint16_t message_type() const = 0;
  virtual Bytes pack() const = 0;
};

// An outgoing envelope: type (2) | sequence (2) | payload length mod 65,536 (2) | payload, big-endian.
struct Envelope {
  Bytes packed;
  std::optional<platform::Instant> sent;
  std::uint32_t tries = 0;
  std::uint16_t message_type = 0;
  std::uint16_t sequence = 0;
  bool delivered = false;

  static Envelope pack(const MessageBase& message, std::uint16_t sequence);
};

struct ChannelMessage {
  std::uint16_t message_type;
  Bytes payload;
  friend bool operator==(const ChannelMessage&, const ChannelMessage&) = default;
};

// Reports whether it handled the message; later handlers are not offered a handled message.
using MessageHandler = std::function<bool(std::uint16_t, ByteSpan)>;

class Channel {
 public:
  // A link whose RTT (read as 1 s when negative or not finite, capped at 720 s) is at most 1.45 s
  // starts with the fast window (2, min 2, max 5, flexibility 4); a slower one with all 1.
  explicit Channel(double rtt_seconds, const platform::Clock& clock = platform::system_clock());

  std::expected<void, ChannelError> register_message_type(std::uint16_t type);
  void add_message_handler(MessageHandler handler);

  // The sequence used and the packed envelope. With `enforce_limit`, an envelope above `limit`
  // bytes fails and does not use up its sequence.
  std::expected<std::pair<std::uint16_t, Bytes>, ChannelError> send_tracked_with_max_envelope(const MessageBase& message,
                                                                                             bool enforce_limit,
                                                                                             std::size_t limit);
  // The messages now deliverable in sequence order (possibly none).
  std::expected<std::vector<ChannelMessage>, ChannelError> receive(ByteSpan envelope);
  void delivered(std::uint16_t sequence, double rtt_seconds);
  // The envelope to send again; nullopt when no outgoing envelope has that sequence.
  std::expected<std::optional<Bytes>, ChannelError> timeout(std::uint16_t sequence);
  platform::Duration timeout_duration(std::uint32_t tries) const;
  std::vector<std::uint16_t> timed_out_sequences() const;

  void set_rtt(double rtt_seconds) { rtt_ = rtt_seconds; }
  double rtt() const { return rtt_; }
  bool is_open() const { return open_; }
  std::size_t pending() const;
  std::size_t window() const { return window_; }
  std::size_t window_min() const { return window_min_; }
  std::size_t window_max() const { return window_max_; }
  std::size_t window_flexibility() const { return window_flexibility_; }
  std::uint16_t next_sequence() const { return next_sequence_; }
  std::uint16_t next_expected() const { return next_expected_; }
  const std::deque<Envelope>& outgoing() const { return outgoing_; }
  std::size_t held() const { return early_.size(); }

 private:
  struct Held {
    std::uint16_t sequence;
    std::uint16_t type;
    Bytes payload;
  };
  void clamp_window();
  bool is_registered(std::uint16_t type) const;

  const platform::Clock* clock_;
  std::deque<Envelope> outgoing_;
  std::deque<Held> early_;
  std::vector<std::uint16_t> message_types_;
  std::vector<MessageHandler> handlers_;
  std::size_t window_;
  std::size_t window_min_;
  std::size_t window_max_;
  std::size_t window_flexibility_;
  std::uint32_t fast_count_ = 0;
  std::uint32_t medium_count_ = 0;
  double rtt_;
  std::uint16_t next_sequence_ = 0;
  std::uint16_t next_expected_ = 0;
  bool open_ = true;
};

using PacketHashBytes = std::array<std::uint8_t, 32>;

// A channel bound to one link. Without link keys it refuses to send, receive or resend (as a
// closed channel does): it never puts plaintext on an encrypted link nor accepts unauthenticated
// envelopes.
class LinkChannel {
 public:
  static LinkChannel new_encrypted_with_mdu(const wire::LinkId& link_id, std::size_t mdu,
                                            std::optional<link::LinkKeys> keys, double rtt_seconds,
                                            const platform::Clock& clock = platform::system_clock());

  std::expected<void, ChannelError> register_message_type(std::uint16_t type) {
    return channel_.register_message_type(type);
  }
  // The encrypted packet payload and its sequence; the owner sends it, then records its hash.
  std::expected<std::pair<Bytes, std::uint16_t>, ChannelError> prepare_send_tracked(const MessageBase& message);
  void track_outbound_packet_hash(const PacketHashBytes& packet_hash, std::uint16_t sequence);
  std::expected<std::vector<ChannelMessage>, ChannelError> receive_data(ByteSpan payload);
  // The sequence proved by that packet, or nullopt when the hash belongs to no envelope.
  std::optional<std::uint16_t> delivered_by_packet_hash(const PacketHashBytes& packet_hash, double rtt_seconds);
  std::vector<std::uint16_t> timed_out_sequences() const { return channel_.timed_out_sequences(); }
  std::expected<std::optional<Bytes>, ChannelError> timeout(std::uint16_t sequence);

  Channel& channel() { return channel_; }
  const Channel& channel() const { return channel_; }
  const wire::LinkId& link_id() const { return link_id_; }
  std::size_t mdu() const { return mdu_; }
  std::size_t tracked_packets() const { return sent_packets_.size(); }

 private:
  LinkChannel(Channel channel, const wire::LinkId& link_id, std::size_t mdu, std::optional<link::LinkKeys> keys);

  Channel channel_;
  std::optional<link::LinkKeys> keys_;
  wire::LinkId link_id_;
  std::size_t mdu_;
  std::map<PacketHashBytes, std::uint16_t> sent_packets_;
};

}  // namespace cvn::protocol
