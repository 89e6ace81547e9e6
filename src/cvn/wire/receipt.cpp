/*
 * Times one sent packet and moves it to delivered, failed or culled. Each ending goes through
 * conclude, which stores the status and the instant, and only then may run_once call the user, so
 * a callback already sees the final status and round-trip time. A proof is accepted only when its
 * signature verifies over the packet hash kept here.
 */
#include "cvn/wire/receipt.hpp"

#include <algorithm>
#include <utility>

#include "cvn/crypto/ed25519.hpp"

namespace cvn::wire {

struct PacketReceipt::Callbacks {
  Callback delivery;
  Callback timeout;
};

PacketReceipt::PacketReceipt(const PacketHash& packet_hash, const TruncatedHash& truncated_hash,
                             std::optional<platform::Duration> timeout, const platform::Clock& clock)
    : clock_(&clock),
      sent_at_(clock.now()),
      timeout_(timeout),
      packet_hash_(packet_hash),
      truncated_hash_(truncated_hash),
      callbacks_(std::make_unique<Callbacks>()) {}

// Defaulted here because unique_ptr needs the complete Callbacks type to destroy it. A moved-from
// receipt holds no Callbacks, so setting or running a callback on it would dereference null.
PacketReceipt::PacketReceipt(PacketReceipt&&) noexcept = default;
PacketReceipt& PacketReceipt::operator=(PacketReceipt&&) noexcept = default;
PacketReceipt::~PacketReceipt() = default;

void PacketReceipt::set_delivery_callback(Callback cb) { callbacks_->delivery = std::move(cb); }
void PacketReceipt::set_timeout_callback(Callback cb) { callbacks_->timeout = std::move(cb); }

bool PacketReceipt::is_timed_out() const {
  if (!timeout_) return false;
  return platform::saturating_since(clock_->now(), sent_at_) > *timeout_;
}

bool PacketReceipt::validate_proof_from_destination(ByteSpan proof) {
  if (!destination_public_key) return false;
  // A key that is not a usable point is accepted here and refused by verify below.
  auto key = crypto::Ed25519PublicKey::from_bytes(ByteSpan(*destination_public_key).subspan(32));
  if (!key) return false;

  crypto::Ed25519Signature signature{};
  // The length alone selects the form. In the explicit form, bytes 0-31 must equal our packet hash
  // and bytes 32-95 are the signature.
  if (proof.size() == kImplicitProofLength) {
    std::copy(proof.begin(), proof.end(), signature.begin());
  } else if (proof.size() == kExplicitProofLength) {
    if (!std::equal(packet_hash_.begin(), packet_hash_.end(), proof.begin())) return false;
    std::copy(proof.begin() + 32, proof.end(), signature.begin());
  } else {
    return false;
  }
  if (!key->verify(ByteSpan(packet_hash_), signature)) return false;

  conclude(Status::Delivered);
  run_once(&Callbacks::delivery);
  return true;
}

void PacketReceipt::fail() {
  conclude(Status::Failed);
  run_once(&Callbacks::timeout);
}

void PacketReceipt::cull() { conclude(Status::Culled); }

std::optional<platform::Duration> PacketReceipt::get_rtt() const {
  if (!concluded_at_) return std::nullopt;
  return platform::saturating_since(*concluded_at_, sent_at_);
}

// A second call overwrites both the status and the instant, which also changes what get_rtt
// returns.
void PacketReceipt::conclude(Status status) {
  status_ = status;
  concluded_at_ = clock_->now();
}

void PacketReceipt::run_once(Callback Callbacks::*slot) {
  Callback cb = std::exchange((*callbacks_).*slot, nullptr);
  // No member is touched after this call, here or in the callers.
  if (cb) cb(*this);
}

}  // namespace cvn::wire
