// A destination key, a manual clock and a helper that takes an initiator and a responder through
// the handshake in memory, as the link tests and the request tests need them.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/link/link.hpp"
#include "cvn/platform/clock.hpp"

namespace cvn::link::test_support {

struct LinkPair {
  Link initiator;
  Link responder;
};

class LinkFixture : public ::testing::Test {
 protected:
  LinkFixture() : dest_key(crypto::Ed25519PrivateKey::generate()) { dest_hash.bytes.fill(0x42); }

  std::array<std::uint8_t, 32> dest_public() const { return dest_key.public_key().to_bytes(); }

  // Request, proof after `rtt` on the clock, then the RTT packet: both ends Active.
  LinkPair establish(platform::Duration rtt = std::chrono::milliseconds(250)) {
    Link initiator = Link::new_initiator(dest_hash, 1, clock);
    auto responder = Link::new_responder(initiator.handshake_payload(), dest_key, dest_hash, 1, clock);
    EXPECT_TRUE(responder.has_value());
    clock.advance(rtt);
    auto rtt_packet = initiator.validate_proof(responder->handshake_payload(), dest_key.public_key(), dest_public());
    EXPECT_TRUE(rtt_packet.has_value()) << rtt_packet.error().message();
    auto done = responder->receive_rtt_packet(*rtt_packet);
    EXPECT_TRUE(done.has_value()) << done.error().message();
    return LinkPair{std::move(initiator), std::move(*responder)};
  }

  platform::ManualClock clock;
  crypto::Ed25519PrivateKey dest_key;
  wire::DestHash dest_hash;
};

}  // namespace cvn::link::test_support
