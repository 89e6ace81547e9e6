// The record of one sent packet until its destination proves delivery, the wait runs out or the
// owner drops it to keep its table small. No task and no timer: the owner checks it on its
// maintenance pass. Owned by cvn_wire.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::wire {

class PacketReceipt {
 public:
  enum class Status : std::uint8_t { Failed = 0x00, Sent = 0x01, Delivered = 0x02, Culled = 0xFF };

  // Runs on the owner's task, at most once, and must not block.
  using Callback = std::move_only_function<void(PacketReceipt&)>;
  using PublicKey = std::array<std::uint8_t, 64>;  // X25519 half, then the Ed25519 half

  static constexpr std::size_t kExplicitProofLength = 96;  // packet hash + signature
  static constexpr std::size_t kImplicitProofLength = 64;  // signature only

  // Sent now, waiting. The clock must outlive the receipt; every later instant is read from it.
  PacketReceipt(const PacketHash& packet_hash, const TruncatedHash& truncated_hash,
                std::optional<platform::Duration> timeout, const platform::Clock& clock);

  PacketReceipt(PacketReceipt&&) noexcept;
  PacketReceipt& operator=(PacketReceipt&&) noexcept;
  ~PacketReceipt();
  PacketReceipt(const PacketReceipt&) = delete;
  PacketReceipt& operator=(const PacketReceipt&) = delete;

  // Strictly more than the timeout has passed since the send; never without a timeout.
  bool is_timed_out() const;

  // Checks a delivery proof against the destination's signing key. On success: delivered, and
  // the delivery callback runs once. On refusal nothing changes. The status is not consulted:
  // the owner removes concluded receipts before another proof can reach them.
  bool validate_proof_from_destination(ByteSpan proof);

  // Failed now; the timeout callback runs once.
  void fail();
  // Culled now; no callback runs.
  void cull();

  // Time from the send to the conclusion, once concluded.
  std::optional<platform::Duration> get_rtt() const;

  Status status() const { return status_; }
  platform::Instant sent_at() const { return sent_at_; }
  std::optional<platform::Instant> concluded_at() const { return concluded_at_; }
  std::optional<platform::Duration> timeout() const { return timeout_; }
  void set_timeout(std::optional<platform::Duration> t) { timeout_ = t; }
  const PacketHash& packet_hash() const { return packet_hash_; }
  const TruncatedHash& truncated_hash() const { return truncated_hash_; }

  // Filled in by the creator after construction.
  std::optional<DestHash> destination_hash;
  std::optional<PublicKey> destination_public_key;
  void set_delivery_callback(Callback cb);
  void set_timeout_callback(Callback cb);

 private:
  void conclude(Status status);
  // The callbacks live out of line: the callback type cannot be a member while the class that
  // its signature names is still incomplete.
  struct Callbacks;
  // Takes the callback out before running it, so it can neither run twice nor outlive its turn.
  void run_once(Callback Callbacks::*slot);

  const platform::Clock* clock_;
  platform::Instant sent_at_;
  std::optional<platform::Instant> concluded_at_;
  std::optional<platform::Duration> timeout_;
  PacketHash packet_hash_;
  TruncatedHash truncated_hash_;
  std::unique_ptr<Callbacks> callbacks_;
  Status status_ = Status::Sent;
};

}  // namespace cvn::wire
