// Packet header: round trips over the whole field space, flags bit 7, every context byte, and the
// refusals of short inputs with their exact texts.
#include <gtest/gtest.h>

#include <unordered_map>

#include "cvn/wire/header.hpp"

namespace cvn::wire::header_test {
namespace {

// Packs headers and parses them back, checking that nothing is lost and that the bytes sit where
// the format puts them. The transport id alone decides the form: without one a header takes 19
// bytes, with one it takes 35, and bit 6 of the flags byte tells the parser which it is. Parsing
// yields the header together with the offset where the payload starts, or an error that keeps the
// input's length. The tests pair sweeps over many field values with a few fixed layouts and texts,
// so that a mistake made alike in packing and parsing still shows.
std::array<std::uint8_t, 16> filled(std::uint8_t v) {
  std::array<std::uint8_t, 16> a{};
  a.fill(v);
  return a;
}

TEST(HeaderPack, EveryConsistentHeaderRoundTrips) {
  // 0x0F and 0xF9 are the two ends of the unknown range, and Channel (0x0E) and Keepalive (0xFA)
  // are the named values right next to them. None and Lrproof are the lowest and highest context
  // bytes.
  const PacketContext contexts[] = {PacketContext::None, PacketContext::Channel, unknown_context(0x0F),
                                    unknown_context(0xF9), PacketContext::Keepalive, PacketContext::Lrproof};
  int count = 0;
  for (bool header2 : {false, true}) {
    for (bool context_flag : {false, true}) {
      for (std::uint8_t transport_type : {0, 1}) {
        for (std::uint8_t dest_type = 0; dest_type < 4; ++dest_type) {
          for (std::uint8_t pt = 0; pt < 4; ++pt) {
            for (PacketContext ctx : contexts) {
              for (std::uint8_t hops : {0, 1, 128, 255}) {
                PacketHeader h;
                h.context_flag = context_flag;
                h.transport_type = transport_type;
                h.destination_type = dest_type;
                h.packet_type = static_cast<PacketType>(pt);
                // There is no separate header type field to set; leaving the id empty is what
                // makes a Header1 packet.
                if (header2) h.transport_id = filled(0xA0);
                h.context = ctx;
                h.hops = hops;
                h.destination_hash = filled(0x5B);
                const Bytes wire = h.pack();
                ASSERT_EQ(wire.size(), header2 ? 35u : 19u);
                EXPECT_EQ(wire[0] & 0x80, 0);
                auto parsed = PacketHeader::unpack(wire);
                ASSERT_TRUE(parsed.has_value());
                EXPECT_EQ(parsed->first, h);
                // The second value is the payload's offset. These packets have no payload, so it
                // equals the whole size.
                EXPECT_EQ(parsed->second, wire.size());
                EXPECT_EQ(parsed->first.header_type(), header2 ? HeaderType::Header2 : HeaderType::Header1);
                ++count;
              }
            }
          }
        }
      }
    }
  }
  // Guards the sweep itself, since a loop that ran no cases would otherwise pass. In loop order
  // the factors are header form, context flag, transport type, destination type, packet type,
  // contexts and hops, 3072 headers in all.
  EXPECT_EQ(count, 2 * 2 * 2 * 4 * 4 * 6 * 4);
}

TEST(HeaderPack, WireLayout) {
  PacketHeader h;
  h.context_flag = true;
  h.transport_type = 1;
  h.destination_type = 3;
  h.packet_type = PacketType::Proof;
  h.transport_id = filled(0x11);
  h.context = PacketContext::Lrproof;
  h.hops = 7;
  h.destination_hash = filled(0x22);
  const Bytes wire = h.pack();
  // 0x40 for the transport id, 0x20 for the context flag, 0x10 for the transport type, 3 << 2 =
  // 0x0C for the destination type and 3 for Proof add up to 0x7F.
  EXPECT_EQ(wire[0], 0x7F);
  EXPECT_EQ(wire[1], 7);
  // The transport id comes before the destination, in bytes 2 to 17, which pushes the destination
  // to 18 to 33 and the context to 34. Without an id the destination starts at 2 and the context
  // is byte 18.
  EXPECT_EQ(Bytes(wire.begin() + 2, wire.begin() + 18), Bytes(16, 0x11));
  EXPECT_EQ(Bytes(wire.begin() + 18, wire.begin() + 34), Bytes(16, 0x22));
  EXPECT_EQ(wire[34], 0xFF);
  EXPECT_GE(wire.capacity(), 35u);
}

// What a link's owners send: the link packet with its link id as destination, the link request to
// a single destination; hops 0, one address, the payload after the header as given.
TEST(HeaderPack, LinkPacketsAndLinkRequests) {
  const Bytes payload{0xAA, 0xBB, 0xCC};
  // The link id travels in the destination hash field, so the parsed header returns it as 16 plain
  // bytes. Destination type 3 is what marks them as a link and not an address.
  const Bytes data = pack_link_packet(LinkId(filled(0x33)), PacketType::Proof, PacketContext::Lrproof, payload);
  auto [h, at] = PacketHeader::unpack(data).value();
  EXPECT_EQ(h.destination_type, 3);
  EXPECT_EQ(h.packet_type, PacketType::Proof);
  EXPECT_EQ(h.context, PacketContext::Lrproof);
  EXPECT_EQ(h.hops, 0);
  EXPECT_FALSE(h.transport_id.has_value());
  EXPECT_EQ(h.destination_hash, filled(0x33));
  // Slicing from the returned offset checks two things at once: that the offset is right and that
  // the payload was appended unchanged.
  EXPECT_EQ(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at), data.end()), payload);

  const Bytes request = pack_link_request(DestHash(filled(0x44)), payload);
  auto [r, r_at] = PacketHeader::unpack(request).value();
  EXPECT_EQ(r.destination_type, 0);
  EXPECT_EQ(r.packet_type, PacketType::LinkRequest);
  EXPECT_EQ(r.context, PacketContext::None);
  EXPECT_EQ(r.hops, 0);
  EXPECT_EQ(r.destination_hash, filled(0x44));
  EXPECT_EQ(Bytes(request.begin() + static_cast<std::ptrdiff_t>(r_at), request.end()), payload);
}

TEST(HeaderUnpack, Bit7IsIgnored) {
  // Runs through every setting of the lower seven bits.
  for (int f = 0; f < 0x80; ++f) {
    // 40 bytes are enough for both forms, so values with bit 6 set, which need 35, parse as well.
    Bytes raw(40, 0x33);
    raw[0] = static_cast<std::uint8_t>(f);
    Bytes with_bit7 = raw;
    with_bit7[0] |= 0x80;
    auto a = PacketHeader::unpack(raw);
    auto b = PacketHeader::unpack(with_bit7);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->first, b->first) << "flags " << f;
    EXPECT_EQ(a->second, b->second);
    // Packing gives back the seven bits that went in even though the parsed input had bit 7 set,
    // so a packet that is parsed and packed again loses that bit.
    EXPECT_EQ(b->first.pack()[0], f);  // packing never sets bit 7
  }
}

TEST(HeaderUnpack, EveryContextByteMapsAsTheTableSays) {
  const std::pair<std::uint8_t, PacketContext> named[] = {
      {0x00, PacketContext::None},         {0x01, PacketContext::Resource},     {0x02, PacketContext::ResourceAdv},
      {0x03, PacketContext::ResourceReq},  {0x04, PacketContext::ResourceHmu},  {0x05, PacketContext::ResourcePrf},
      {0x06, PacketContext::ResourceIcl},  {0x07, PacketContext::ResourceRcl},  {0x08, PacketContext::CacheRequest},
      {0x09, PacketContext::Request},      {0x0A, PacketContext::Response},     {0x0B, PacketContext::PathResponse},
      {0x0C, PacketContext::Command},      {0x0D, PacketContext::CommandStatus}, {0x0E, PacketContext::Channel},
      {0xFA, PacketContext::Keepalive},    {0xFB, PacketContext::LinkIdentify}, {0xFC, PacketContext::LinkClose},
      {0xFD, PacketContext::LinkProof},    {0xFE, PacketContext::Lrrtt},        {0xFF, PacketContext::Lrproof},
  };
  // Runs parallel to the table above, matched by index: the fifteen contexts from 0x00 to 0x0E,
  // then the six from 0xFA to 0xFF. A new row needs its name at the same position.
  const char* names[] = {"None",        "Resource",    "ResourceAdv",  "ResourceReq", "ResourceHmu",
                         "ResourcePrf", "ResourceIcl", "ResourceRcl",  "CacheRequest", "Request",
                         "Response",    "PathResponse", "Command",     "CommandStatus", "Channel",
                         "Keepalive",   "LinkIdentify", "LinkClose",   "LinkProof",   "Lrrtt",
                         "Lrproof"};
  for (int b = 0; b < 256; ++b) {
    Bytes raw(19, 0);
    // With flags of 0 the header is the 19-byte form, whose last byte is the context.
    raw[18] = static_cast<std::uint8_t>(b);
    const PacketHeader h = PacketHeader::unpack(raw).value().first;
    // A byte with no name must survive parsing and packing too, so that a node can pass on
    // contexts it does not know.
    EXPECT_EQ(h.pack()[18], b);
    // Both ends are included, and the text gives the number in decimal: 0x0F reads as Unknown(15).
    const bool unknown = b >= 0x0F && b <= 0xF9;
    EXPECT_EQ(is_unknown(h.context), unknown) << b;
    if (unknown) {
      EXPECT_EQ(to_string(h.context), "Unknown(" + std::to_string(b) + ")");
    }
  }
  for (std::size_t i = 0; i < std::size(named); ++i) {
    Bytes raw(19, 0);
    raw[18] = named[i].first;
    const PacketContext c = PacketHeader::unpack(raw).value().first.context;
    EXPECT_EQ(c, named[i].second);
    EXPECT_EQ(to_string(c), names[i]);
  }
}

TEST(HeaderUnpack, ShortInputsGiveExactTexts) {
  struct Case {
    std::size_t size;
    std::uint8_t flags;
    const char* text;
  };
  // Bit 6 raises the size needed from 19 to 35, which is why 19 and 34 bytes are refused with 0x40
  // set. The text names 19 as the minimum in either form. The row with 0xC0 shows that bit 7
  // changes nothing here.
  const Case cases[] = {
      {0, 0x00, "raw packet too short: 0 bytes (minimum 19)"},
      {18, 0x00, "raw packet too short: 18 bytes (minimum 19)"},
      {18, 0x40, "raw packet too short: 18 bytes (minimum 19)"},
      {19, 0x40, "raw packet too short: 19 bytes (minimum 19)"},
      {34, 0x40, "raw packet too short: 34 bytes (minimum 19)"},
      {34, 0xC0, "raw packet too short: 34 bytes (minimum 19)"},
  };
  for (const auto& c : cases) {
    Bytes raw(c.size, 0);
    // An empty buffer has no flags byte to set, and writing to it would be out of bounds.
    if (!raw.empty()) raw[0] = c.flags;
    auto r = PacketHeader::unpack(raw);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().length(), c.size);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // The same 34 bytes with bit 6 clear are a Header1 packet with a 15-byte payload.
  auto h1 = PacketHeader::unpack(Bytes(34, 0));
  ASSERT_TRUE(h1.has_value());
  EXPECT_EQ(h1->second, 19u);
}

TEST(HeaderUnpack, ExactSizesParseWithEmptyPayload) {
  // The fill values would otherwise end up in the flags, so the first byte is set on its own: 0x00
  // for the short form and 0x40 for the long one.
  Bytes h1(19, 0x01);
  h1[0] = 0x00;
  Bytes h2(35, 0x02);
  h2[0] = 0x40;
  EXPECT_EQ(PacketHeader::unpack(h1).value().second, 19u);
  auto p2 = PacketHeader::unpack(h2).value();
  EXPECT_EQ(p2.second, 35u);
  // Bytes 2 to 17 of the buffer become the transport id, all still 0x02 from the fill.
  EXPECT_EQ(p2.first.transport_id, std::optional(filled(0x02)));
}

TEST(HeaderTypes, TextForms) {
  EXPECT_EQ(to_string(PacketType::Data), "Data");
  EXPECT_EQ(to_string(PacketType::Announce), "Announce");
  EXPECT_EQ(to_string(PacketType::LinkRequest), "LinkRequest");
  EXPECT_EQ(to_string(PacketType::Proof), "Proof");
  EXPECT_EQ(to_string(HeaderType::Header1), "Header1");
  EXPECT_EQ(to_string(HeaderType::Header2), "Header2");
}

TEST(HashTypes, DistinctComparableHashableAndHex) {
  // Both types wrap 16 bytes, so a silent conversion would let a link id be used where an address
  // is wanted. This is checked when the test is compiled.
  static_assert(!std::is_convertible_v<DestHash, LinkId>);
  static_assert(!std::is_convertible_v<LinkId, DestHash>);
  DestHash a(filled(0x01)), b(filled(0x02));
  EXPECT_LT(a, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.to_hex(), "01010101010101010101010101010101");
  // from_hex returns an optional, so comparing it with a fails for a refused text as well as for a
  // wrong value.
  EXPECT_EQ(DestHash::from_hex(a.to_hex()), a);
  // One byte is far from the 16 needed, and 15 in the next line is just one short; both are
  // refused, not padded.
  EXPECT_FALSE(DestHash::from_hex("00").has_value());
  EXPECT_FALSE(LinkId::from_slice(Bytes(15, 0)).has_value());
  // Needs a hash for LinkId, and the lookup uses a second object with the same bytes, so keys
  // match by value.
  std::unordered_map<LinkId, int> m{{LinkId(filled(3)), 1}};
  EXPECT_EQ(m.at(LinkId(filled(3))), 1);
}

}  // namespace
}  // namespace cvn::wire::header_test
