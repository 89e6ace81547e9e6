// Packet hashes and link ids stay the same across the rewrites of transit; the two link-id
// formulas agree for the link requests this system builds; signalling bytes decode as specified.
#include <gtest/gtest.h>

#include <algorithm>

#include "cvn/crypto/sha.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"
#include "cvn/wire/link_signalling.hpp"

namespace cvn::wire::hash_test {
namespace {

// Checks packet hashes and link ids against values worked out separately from the raw bytes, and
// the three-byte signalling trailer in both directions. Small builders give repeatable addresses
// and payloads, and a header is packed once as sent and once as a forwarding node would send it,
// so that the hashes of both forms can be compared. The hash functions are told the header type by
// their caller, and it must match the layout of the bytes or the wrong part is hashed. Trailers
// are parsed by separate functions for requests and proofs, which differ in the length they expect
// before the trailer.
std::array<std::uint8_t, 16> filled(std::uint8_t v) {
  std::array<std::uint8_t, 16> a{};
  a.fill(v);
  return a;
}

// Steps by 3 and wraps at 256, so start 9 gives 9, 12, 15 and so on. No value repeats within 256
// bytes, which means a shifted or cut payload cannot look like the right one.
Bytes payload_of(std::size_t n, std::uint8_t start) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(start + 3 * i);
  return p;
}

Bytes packet(const PacketHeader& h, const Bytes& payload) {
  Bytes raw = h.pack();
  raw.insert(raw.end(), payload.begin(), payload.end());
  return raw;
}

// What the routing core does to a forwarded packet: insert its transport id, raise the hops and
// set the header type and transport type bits.
PacketHeader as_forwarded(PacketHeader h) {
  // Having a transport id is what turns the header into Header2: pack() then inserts these 16
  // bytes after the hops, and the header grows from 19 to 35 bytes.
  h.transport_id = filled(0xEE);
  h.transport_type = 1;
  // The sum is an int, so the cast brings it back to one byte; 255 would wrap to 0.
  h.hops = static_cast<std::uint8_t>(h.hops + 1);
  return h;
}

TEST(PacketHash, UnchangedByTransitRewrites) {
  for (PacketType type : {PacketType::Data, PacketType::Announce, PacketType::LinkRequest, PacketType::Proof}) {
    // Covers no payload, a single byte, the 64 bytes that count towards a link id, those with a
    // three-byte trailer, and a longer payload.
    for (std::size_t len : {0u, 1u, 64u, 67u, 200u}) {
      SCOPED_TRACE(std::string(to_string(type)) + " payload " + std::to_string(len));
      PacketHeader h;
      h.packet_type = type;
      h.destination_type = 2;
      h.destination_hash = filled(0x42);
      h.context = PacketContext::Request;
      const Bytes payload = payload_of(len, 9);
      const Bytes original = packet(h, payload);
      const PacketHeader fwd = as_forwarded(h);
      const Bytes forwarded = packet(fwd, payload);

      const auto [full, trunc] = hash::packet_hash_pair(original, h.header_type());
      EXPECT_EQ(hash::packet_hash(forwarded, HeaderType::Header2), full);
      EXPECT_EQ(hash::truncated_packet_hash(forwarded, HeaderType::Header2), trunc);
      // The link id has to survive forwarding as well, or the two ends of a link would know it by
      // different ids. It is compared for every packet type here, not just link requests.
      EXPECT_EQ(hash::link_id_from_raw(forwarded, HeaderType::Header2),
                hash::link_id_from_raw(original, HeaderType::Header1));
      EXPECT_TRUE(std::equal(trunc.bytes.begin(), trunc.bytes.end(), full.begin()));

      // Bit 7 (access code flag) and bit 5 (context flag) are outside the hash as well.
      for (std::uint8_t bit : {0x80, 0x20}) {
        // Only the low four bits of the flags byte enter the hash, so flipping either of these
        // must leave it as it was. The hops byte is left out too, which the forwarded form above
        // covers.
        Bytes flipped = original;
        flipped[0] ^= bit;
        EXPECT_EQ(hash::packet_hash(flipped, HeaderType::Header1), full);
      }
      // The low four bits and every payload byte are inside it.
      Bytes other_type = original;
      // The packet type sits in the two lowest bits, so this turns the packet into one of another
      // type.
      other_type[0] ^= 0x01;
      EXPECT_NE(hash::packet_hash(other_type, HeaderType::Header1), full);
      // With no payload the last byte would be the context byte, and the flip would test something
      // else.
      if (len > 0) {
        Bytes other_payload = original;
        other_payload.back() ^= 0x01;
        EXPECT_NE(hash::packet_hash(other_payload, HeaderType::Header1), full);
      }
    }
  }
}

TEST(PacketHash, IsSha256OfTheHashablePart) {
  PacketHeader h;
  h.transport_id = filled(0x77);
  h.hops = 3;
  h.destination_hash = filled(0x12);
  const Bytes raw = packet(h, payload_of(30, 1));
  const Bytes part = hash::get_hashable_part(raw, HeaderType::Header2);
  // Flags, hops and the 16-byte transport id make 18 bytes that are dropped, and one masked flags
  // byte is put back. Here 35 + 30 = 65 raw bytes give 65 - 18 + 1 = 48: the flags, 16 of
  // destination, one of context and 30 of payload.
  ASSERT_EQ(part.size(), raw.size() - 18 + 1);
  EXPECT_EQ(part[0], raw[0] & 0x0F);
  EXPECT_TRUE(std::equal(part.begin() + 1, part.end(), raw.begin() + 18));
  EXPECT_EQ(hash::packet_hash(raw, HeaderType::Header2), crypto::sha256(part));
}

TEST(PacketHash, TooShortForATailHashesTheMaskedFlagsAlone) {
  // 0xF6 & 0x0F leaves 0x06, the only byte hashed when nothing follows the skipped part.
  const Bytes flags_only{static_cast<std::uint8_t>(0xF6 & 0x0F)};
  const auto expected = crypto::sha256(flags_only);
  // The tail of a Header1 packet starts after flags and hops, at offset 2, so a buffer of two
  // bytes has none.
  EXPECT_EQ(hash::get_hashable_part(Bytes{0xF6, 0x09}, HeaderType::Header1), flags_only);
  EXPECT_EQ(hash::packet_hash(Bytes{0xF6, 0x09}, HeaderType::Header1), expected);
  // For Header2 the tail starts at offset 18, the very end of this buffer. None of the 0xAB bytes
  // may show up in the result.
  Bytes h2(18, 0xAB);
  h2[0] = 0xF6;
  EXPECT_EQ(hash::get_hashable_part(h2, HeaderType::Header2), flags_only);
  EXPECT_EQ(hash::packet_hash(h2, HeaderType::Header2), expected);
  // Callers never hash an empty buffer; it still gives a value rather than a fault.
  EXPECT_TRUE(hash::get_hashable_part(Bytes{}, HeaderType::Header1).empty());
  EXPECT_EQ(hash::packet_hash(Bytes{}, HeaderType::Header2), crypto::sha256(Bytes{}));
}

// The link layer's own formula: truncated SHA-256 of 0x02, the destination hash, 0x00 and the first
// 64 bytes of the request payload.
LinkId link_layer_link_id(const std::array<std::uint8_t, 16>& dest, const Bytes& request_payload) {
  // 0x02 equals the masked flags byte of a link request to a single destination, and the 0x00
  // further down is the context None. This is why the formula can match the one that works on the
  // raw packet, and why it matches only for requests of that form.
  Bytes data{0x02};
  data.insert(data.end(), dest.begin(), dest.end());
  data.push_back(0x00);
  // The min keeps the end iterator inside the payload when it is shorter than 64 bytes.
  data.insert(data.end(), request_payload.begin(),
              request_payload.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(64, request_payload.size())));
  return LinkId(crypto::truncated_hash(data));
}

TEST(LinkId, TransportAndLinkLayerFormulasAgreeForOurLinkRequests) {
  for (std::size_t len : {64u, 67u}) {
    for (std::uint8_t seed : {0x00, 0x5A, 0xF0}) {
      SCOPED_TRACE("payload " + std::to_string(len) + " seed " + std::to_string(seed));
      // The link requests this system builds: single destination, context None, Header1, hops 0.
      PacketHeader h;
      h.packet_type = PacketType::LinkRequest;
      h.destination_type = 0;
      h.context = PacketContext::None;
      // Makes the address vary with the seed but differ from the payload's first byte: seed 0x5A
      // gives 0x5A ^ 0x3C = 0x66.
      h.destination_hash = filled(static_cast<std::uint8_t>(seed ^ 0x3C));
      Bytes payload = payload_of(len, seed);
      if (len == 67) {
        // Puts a real trailer over the last three bytes, so the longer case looks like a request
        // that announces its MTU and mode.
        const auto sig = link_signalling::encode(1200, 1);
        std::copy(sig.begin(), sig.end(), payload.begin() + 64);
      }
      const LinkId expected = link_layer_link_id(h.destination_hash, payload);
      EXPECT_EQ(hash::link_id_from_raw(packet(h, payload), HeaderType::Header1), expected);
      EXPECT_EQ(hash::link_id_from_raw(packet(as_forwarded(h), payload), HeaderType::Header2), expected);
    }
  }
}

TEST(LinkId, SignallingBytesDoNotChangeIt) {
  PacketHeader h;
  h.packet_type = PacketType::LinkRequest;
  h.destination_hash = filled(0x31);
  const Bytes key_data = payload_of(64, 4);
  Bytes signalled = key_data;
  // The trailer lands after the first 64 payload bytes, and the link id reads no further than
  // those. Both sides therefore derive the same id whether or not the request carries one.
  const auto sig = link_signalling::encode(500, 1);
  signalled.insert(signalled.end(), sig.begin(), sig.end());
  EXPECT_EQ(hash::link_id_from_raw(packet(h, key_data), HeaderType::Header1),
            hash::link_id_from_raw(packet(h, signalled), HeaderType::Header1));
}

TEST(LinkSignalling, TrailerDecoding) {
  // For rows that fail, mtu holds the number the error text must name, and mode is not looked at.
  struct Case {
    std::array<std::uint8_t, 3> bytes;
    bool ok;
    std::uint32_t mtu;
    std::uint8_t mode;
  };
  // The top three bits of the trailer are the mode and the low 21 the MTU: 0x40 0x04 0xB0 gives
  // mode 0x40 >> 5 = 2 and MTU 0x04B0 = 1200. An MTU of zero is read as 500, while 1 to 499 are
  // errors.
  const Case cases[] = {
      {{0x00, 0x00, 0x00}, true, 500, 0},
      {{0x20, 0x01, 0xF4}, true, 500, 1},
      {{0x00, 0x01, 0xF3}, false, 499, 0},
      {{0x00, 0x00, 0x01}, false, 1, 0},
      {{0xFF, 0xFF, 0xFF}, true, 2097151, 7},
      {{0x40, 0x04, 0xB0}, true, 1200, 2},
  };
  for (const auto& c : cases) {
    for (std::size_t legacy : {64u, 96u}) {
      Bytes data = payload_of(legacy, 1);
      data.insert(data.end(), c.bytes.begin(), c.bytes.end());
      auto r = legacy == 64 ? link_signalling::parse_request_signalling(data)
                            : link_signalling::parse_proof_signalling(data);
      if (c.ok) {
        ASSERT_TRUE(r.has_value());
        // The last member tells whether a trailer was present; it is false for the bare lengths in
        // the next test.
        EXPECT_EQ(*r, (LinkSignalling{c.mtu, c.mode, true}));
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "invalid Link MTU " + std::to_string(c.mtu) + "; expected zero or 500..=2097151");
      }
    }
  }
  EXPECT_EQ(link_signalling::encode(1200, 2), (std::array<std::uint8_t, 3>{0x40, 0x04, 0xB0}));
  // Values too big for their fields still give three bytes, here all ones: the largest MTU,
  // 2097151, with mode 7.
  EXPECT_EQ(link_signalling::encode(0xFFFFFFFF, 0xFF), (std::array<std::uint8_t, 3>{0xFF, 0xFF, 0xFF}));
}

TEST(LinkSignalling, LengthsAndTexts) {
  // Without a trailer the result is MTU 500 and mode 1, whatever the payload bytes are. A trailer
  // of zeros differs from that, as it gives mode 0.
  EXPECT_EQ(link_signalling::parse_request_signalling(Bytes(64, 9)).value(), (LinkSignalling{500, 1, false}));
  EXPECT_EQ(link_signalling::parse_proof_signalling(Bytes(96, 9)).value(), (LinkSignalling{500, 1, false}));
  EXPECT_EQ(link_signalling::parse_request_signalling(Bytes(65, 0)).error().message(),
            "invalid Link signalling payload length 65; expected 64 or 67");
  EXPECT_EQ(link_signalling::parse_proof_signalling(Bytes(97, 0)).error().message(),
            "invalid Link signalling payload length 97; expected 96 or 99");
  // 67 bytes are a valid request but not a valid proof, so the two parsers cannot stand in for
  // each other.
  EXPECT_EQ(link_signalling::parse_proof_signalling(Bytes(67, 0)).error().message(),
            "invalid Link signalling payload length 67; expected 96 or 99");
  // Built directly because three bits hold no mode above 7, so no parsed trailer could lead to
  // this text.
  EXPECT_EQ(LinkSignallingError(LinkSignallingError::InvalidMode{9}).message(), "invalid Link mode 9; expected 0..=7");
  EXPECT_EQ(LinkSignallingError(LinkSignallingError::MduUnavailable{}).message(),
            "Link budget cannot contain an encrypted data unit");
}

}  // namespace
}  // namespace cvn::wire::hash_test
