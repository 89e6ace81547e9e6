// Writes the stored seed inputs of the fuzz targets that read structured records, each made by the
// project's own writers (envelopes, compressed streams, cached announce files, signed tunnel
// requests, signature files, encrypted files, beacons, request data, announces, modem replies), into
// <corpus directory>/<target>/<name>. Run once after a change to a writer or an input layout:
//   write_fuzz_seeds fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cvn/control/probe.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/interface/auto_discovery.hpp"
#include "cvn/interface/ferrox_protocol.hpp"
#include "cvn/interface/kiss.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/protocol/channel.hpp"
#include "cvn/protocol/compression.hpp"
#include "cvn/tools/commands/cvnid/csg.hpp"
#include "cvn/tools/commands/cvnid/identity_files.hpp"
#include "cvn/transport/discovery/app_data.hpp"
#include "cvn/transport/discovery/storage.hpp"
#include "cvn/transport/persistence/cached_announce.hpp"
#include "cvn/transport/tunnel.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/message/peer.hpp"

namespace {

using cvn::Bytes;
using cvn::ByteSpan;

// Set by main before any generator runs and read by put, so the functions below need no path
// argument but write to the wrong place if called before it is set.
std::filesystem::path g_root;

// Creates the target's directory on first use and truncates an existing file, so a rerun replaces
// seeds of the same name. Nothing is deleted: after a rename here, the file under the old name
// stays in the corpus.
void put(std::string_view target, std::string_view name, ByteSpan content) {
  const auto dir = g_root / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  // A failed open also shows up here, because writing to a stream that never opened leaves it in
  // the failed state. The exit ends the whole run, and seeds written before that stay on disk.
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%s\n", std::string(target).c_str(), std::string(name).c_str());
    std::exit(1);
  }
}

void put_text(std::string_view target, std::string_view name, std::string_view text) {
  put(target, name, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The spans only borrow their bytes. Temporaries such as one(0) or u16(n) may be passed because
// they live until the end of the full expression, and by then cat has copied them into out.
Bytes cat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// High byte first: 20000 (0x4E20) becomes 4E 20. Only the low 16 bits are kept, so a length above
// 65535 would no longer match the data that follows it.
Bytes u16(std::size_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
Bytes one(std::uint8_t v) { return {v}; }
// Gives a view, not a copy, so the characters must outlive the use of the span.
ByteSpan text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The same fixed identities the targets use: private-key bytes seed, seed + 1, ...
cvn::identity::Identity fixed_identity(std::uint8_t seed) {
  std::array<std::uint8_t, 64> key{};
  // The cast keeps the low eight bits of the sum. Seed 1 gives bytes 1 to 64, and seed 0x30 gives
  // 0x30 to 0x6F.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  auto id = cvn::identity::Identity::from_private_key(key);
  if (!id) std::exit(1);
  return std::move(*id);
}

// Lets Envelope::pack wrap an arbitrary type number and payload. pack returns the payload as it
// stands, so the seed text appears in the envelope without further encoding.
class Message final : public cvn::protocol::MessageBase {
 public:
  Message(std::uint16_t type, Bytes payload) : type_(type), payload_(std::move(payload)) {}
  std::uint16_t message_type() const override { return type_; }
  Bytes pack() const override { return payload_; }

 private:
  std::uint16_t type_;
  Bytes payload_;
};

// Each record is [flags 0][envelope length u16][envelope]. With flag bit 0 clear, fuzz_channel
// seals the envelope with the link's keys itself, so the seeds hold plain envelopes and need no
// key material.
void channel() {
  auto record = [](std::uint16_t type, std::uint16_t sequence, std::string_view payload) {
    // Both text(payload) calls view the same characters, so begin and end belong to one range
    // although they come from two temporary spans.
    const Bytes envelope = cvn::protocol::Envelope::pack(Message(type, Bytes(text(payload).begin(), text(payload).end())),
                                                         sequence)
                               .packed;
    return cat({one(0), u16(envelope.size()), envelope});
  };
  put("fuzz_channel", "in_order", cat({record(1, 0, "first"), record(2, 1, "second"), record(0x1234, 2, "")}));
  // The sequence numbers run backwards, 2, 1, 0, so the first two envelopes arrive while an
  // earlier one is still missing.
  put("fuzz_channel", "early_then_gap", cat({record(1, 2, "two"), record(1, 1, "one"), record(1, 0, "zero")}));
  // fuzz_channel registers types 1, 2 and 0x1234, so type 7 is one it must not deliver. The record
  // after it reuses sequence 0 with a registered type.
  put("fuzz_channel", "unknown_type", cat({record(7, 0, "x"), record(1, 0, "y")}));
  // fuzz_channel allows 49 held envelopes, the window of 48 and the one that completes it.
  // Sequences 48 and 49 lie around that limit, and both arrive before 0.
  put("fuzz_channel", "window_edge", cat({record(1, 48, "edge"), record(1, 49, "past"), record(1, 0, "start")}));
}

// The first byte is an index into the target's cap table {0, 64, 4096, 1 << 20}, so reordering
// that table changes what these seeds exercise. The 2000 bytes of text_a fit under index 2 but not
// under index 1, which makes the same stream serve both the success and the over-cap case.
void bz2() {
  const std::string text_a(2000, 'a');
  std::string mixed;
  // The 300 lines add up to 5290 bytes: 10 of 16 bytes, 90 of 17 and 200 of 18. That is more than
  // the 4096 cap, so this text is paired with index 3.
  for (int i = 0; i < 300; ++i) mixed += "resource part " + std::to_string(i) + "\n";
  put("fuzz_bz2", "repeated_cap_4k", cat({one(2), cvn::protocol::compression::bz2_compress(text(text_a))}));
  put("fuzz_bz2", "text_cap_1m", cat({one(3), cvn::protocol::compression::bz2_compress(text(mixed))}));
  put("fuzz_bz2", "over_cap_64", cat({one(1), cvn::protocol::compression::bz2_compress(text(text_a))}));
  // Two complete bzip2 streams back to back, so that the decoder meets further data after the end
  // of the first stream.
  const Bytes twice = cat({cvn::protocol::compression::bz2_compress(text("one")),
                           cvn::protocol::compression::bz2_compress(text("two"))});
  put("fuzz_bz2", "two_streams", cat({one(3), twice}));
}

Bytes announce(std::uint8_t seed, std::string_view app_data) {
  auto id = fixed_identity(seed);
  // The destination takes a clone because id itself is still needed for announce_packet below.
  auto dest = cvn::identity::Destination::create(id.clone(), cvn::identity::Direction::Inbound,
                                                 cvn::identity::DestinationType::Single, "fuzz.node");
  auto packet = dest->announce_packet(id, Bytes(text(app_data).begin(), text(app_data).end()), std::nullopt,
                                      1'700'000'000.0, false, std::nullopt);
  if (!packet) std::exit(1);
  return *packet;
}

// The leading byte tells the kinds of content apart: 0 for a cached announce, 1 for a tunnel
// request, 2 for a manifest. The two cache seeds wrap the same announce and differ only in whether
// an interface name is given.
void routing_files() {
  namespace persistence = cvn::transport::persistence;
  const Bytes a = announce(0x10, "a0");
  put("fuzz_routing_files", "cache_named", cat({one(0), persistence::encode_cached_announce(a, "eth0")}));
  put("fuzz_routing_files", "cache_unnamed", cat({one(0), persistence::encode_cached_announce(a, std::nullopt)}));
  // A tunnel synthesis request as a node signs it.
  auto id = fixed_identity(0x30);
  cvn::transport::TunnelSynthesisData data;
  data.public_key = id.get_public_key();
  for (std::size_t i = 0; i < 32; ++i) data.interface_hash[i] = static_cast<std::uint8_t>(0xC0 + i);
  for (std::size_t i = 0; i < 16; ++i) data.random_hash[i] = static_cast<std::uint8_t>(i);
  // The signature covers exactly these bytes in this order: public key, interface hash, random
  // hash. The seed stores the same buffer followed by the signature, so a field changed or moved
  // after signing would make the signature wrong.
  const Bytes signed_part = cat({data.public_key, data.interface_hash, data.random_hash});
  auto signature = id.sign(signed_part);
  if (!signature) std::exit(1);
  put("fuzz_routing_files", "tunnel_signed", cat({one(1), signed_part, *signature}));
  // An empty MessagePack map is the single byte 0x80, so the whole seed is 02 80.
  put("fuzz_routing_files", "manifest_empty", cat({one(2), cvn::platform::msgpack::Writer().map_header(0).take()}));
}

void sam() {
  put_text("fuzz_sam_reply", "hello", "HELLO REPLY RESULT=OK VERSION=3.1");
  put_text("fuzz_sam_reply", "session", "SESSION STATUS RESULT=OK DESTINATION=AAAA~BBBB-cccc");
  // The quoted message contains a space, while fuzz_sam_reply checks that no key or value does.
  // The quoted text therefore cannot come back as one value.
  put_text("fuzz_sam_reply", "refused", "STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"no tunnel\"");
  // Words are parted here by an ideographic space, a tab and a double space instead of one plain
  // space. The last word holds three '=' signs, so it matters at which one the key ends.
  put_text("fuzz_sam_reply", "wide_space", "HELLO\u3000REPLY\tRESULT=I2P_ERROR  MESSAGE==x=");
}

void discovery() {
  // A record is [flags][16-byte source][scope][step][body length][body], which is 20 bytes plus
  // the body. The length has one byte, so a body may be at most 255 bytes long.
  auto record = [](std::uint8_t flags, std::uint8_t last, std::uint8_t scope, std::uint8_t step, ByteSpan body) {
    // The bytes not named are zero, so the source is a link-local IPv6 address: last = 9 gives
    // fe80::9.
    std::array<std::uint8_t, 16> source{0xfe, 0x80};
    source[15] = last;
    return cat({one(flags), source, one(scope), one(step), one(static_cast<std::uint8_t>(body.size())), body});
  };
  const Bytes none;
  // Source 9 appears twice with source 10 in between, so the input holds a repeated sender as well
  // as a new one.
  put("fuzz_discovery", "beacons", cat({record(1, 9, 2, 1, none), record(1, 10, 0, 1, none), record(1, 9, 2, 0, none)}));
  put("fuzz_discovery", "own_and_forged", cat({record(1, 1, 2, 1, none), record(0, 11, 3, 1, text("0123456789abcdef0123456789abcdef"))}));
  put("fuzz_discovery", "expiry", cat({record(1, 12, 3, 1, none), record(0, 12, 3, 250, none), record(4, 12, 3, 1, text("data"))}));
}

// Discovery announce data (first byte 0) and discovered-interface record files (first byte 1).
void discovery_data() {
  namespace discovery = cvn::transport::discovery;
  cvn::transport::DiscoveryInfo bare;
  bare.interface_type = "TCPServerInterface";
  bare.transport_id = cvn::wire::IdentityHash::from_hex("00112233445566778899aabbccddeeff").value();
  bare.name = "Bare";
  // Copied only after the common fields of bare are set. tcp below is copied from bare too, not
  // from radio, so it carries none of the radio settings.
  cvn::transport::DiscoveryInfo radio = bare;
  radio.interface_type = "FerroxInterface";
  radio.transport = true;
  radio.name = "Hill (north)";
  radio.latitude = 52.52;
  radio.longitude = 13.405;
  radio.height = 34.5;
  radio.frequency = 868'000'000;
  radio.bandwidth = 125'000;
  radio.sf = 8;
  radio.cr = 5;
  radio.modulation = "LoRa";
  radio.channel = 3;
  radio.ifac_netname = "mesh";
  radio.ifac_netkey = "passphrase";
  cvn::transport::DiscoveryInfo tcp = bare;
  tcp.reachable_on = "relay.example";
  tcp.port = 4242;
  // The table holds pointers to the three locals above, which stay alive and unchanged through the
  // loop.
  const struct {
    const char* name;
    const cvn::transport::DiscoveryInfo* info;
  } infos[] = {{"bare", &bare}, {"radio", &radio}, {"tcp", &tcp}};
  for (const auto& i : infos) {
    // Each info is written twice, first alone behind byte 0 and then inside a record behind byte
    // 1, which makes six files from three infos.
    put("fuzz_discovery_data", std::string("announce_") + i.name, cat({one(0), discovery::encode_info(*i.info)->bytes}));
    cvn::transport::DiscoveredInterface record;
    record.info = *i.info;
    // The stamp is 32 equal filler bytes, not the result of any computation on the info.
    record.stamp = Bytes(32, 0x3c);
    record.network_id = cvn::wire::IdentityHash::from_hex("ffeeddccbbaa99887766554433221100").value();
    record.discovered = 1'700'000'000;
    record.last_heard = 1'700'000'600;
    record.heard_count = 3;
    record.hops = 2;
    record.value = 14;
    put("fuzz_discovery_data", std::string("record_") + i.name, cat({one(1), *discovery::encode_record(record)}));
  }
}

// The leading byte is 0 for the status requests, 1 for the path requests and 2 for the probe
// packet, whose content is a raw packet instead of MessagePack.
void control() {
  using cvn::platform::msgpack::Writer;
  put("fuzz_control_request", "status_links", cat({one(0), Writer().array_header(1).boolean(true).take()}));
  put("fuzz_control_request", "status_plain", cat({one(0), Writer().nil().take()}));
  // Only the first byte is 0xAB; the other fifteen are zero.
  std::array<std::uint8_t, 16> dest{0xAB};
  put("fuzz_control_request", "path_table",
      cat({one(1), Writer().array_header(3).str("table").bin(dest).uint64(4).take()}));
  put("fuzz_control_request", "path_rates", cat({one(1), Writer().array_header(1).str("rates").take()}));
  // A data packet to the probe destination of the targets' fixed identity (private bytes 1..64).
  auto id = fixed_identity(1);
  auto probe = cvn::identity::Destination::create(id.clone(), cvn::identity::Direction::Inbound,
                                                  cvn::identity::DestinationType::Single,
                                                  std::string(cvn::control::probe::kAppName));
  cvn::wire::PacketHeader h;
  h.destination_hash = probe->hash().bytes;
  Bytes packet = h.pack();
  // Appends 16 filler bytes behind the packed header as the packet's data. They are not encrypted
  // for the probe identity.
  packet.resize(packet.size() + 16, 0x5A);
  put("fuzz_control_request", "probe_data", cat({one(2), packet}));
}

void cvnid() {
  namespace cvnid = cvn::tools::cvnid;
  auto id = fixed_identity(1);
  const std::string content = "signed content\n";
  // The content is stored in front of the signature file in both rounds, even when it is embedded
  // as well. Its length goes first, 15 bytes as 00 0F, to mark where the content ends and the
  // signature file begins.
  for (const bool embed : {false, true}) {
    auto csg = cvnid::create_csg(id, cvnid::ContentSource(text(content)), embed,
                                 cvnid::MetaEntries{{"note", cvn::platform::msgpack::Value(std::string("seed"))}});
    if (!csg) std::exit(1);
    put("fuzz_cvnid", embed ? "csg_embedded" : "csg_detached", cat({one(0), u16(content.size()), text(content), *csg}));
  }
  auto sealed = id.encrypt(text("secret file content"));
  if (!sealed) std::exit(1);
  put("fuzz_cvnid", "encrypted", cat({one(1), *sealed}));
  auto part1 = id.encrypt(text("first"));
  auto part2 = id.encrypt(text("other"));
  // Both plaintexts are five bytes long, so the encrypted parts should have equal size. The seed
  // stores one size for the two, and unequal parts would put the chunk boundary in the wrong
  // place.
  if (!part1 || !part2 || part1->size() != part2->size()) std::exit(1);
  // The size field holds the part size less one, so a stored 0 stands for one-byte parts.
  put("fuzz_cvnid", "chunks", cat({one(2), u16(part1->size() - 1), *part1, *part2}));
  put("fuzz_cvnid", "armour", cat({one(3), text("\x00\x01\xfe\xff signature bytes")}));
  put("fuzz_cvnid", "base32", cat({one(4), text(cvnid::encode_base32(text("identity key bytes")))}));
  put("fuzz_cvnid", "hash", cat({one(4), text(cvn::platform::hex::encode(id.hash().bytes))}));
}

void config_spans() {
  // The count goes in as given, while the length comes from bytes and must fit one byte. record(2,
  // 3000, "k") is the five bytes 02 0B B8 01 6B.
  auto record = [](std::uint8_t kind, std::size_t count, std::string_view bytes) {
    return cat({one(kind), u16(count), one(static_cast<std::uint8_t>(bytes.size())), text(bytes)});
  };
  put("fuzz_config_spans", "long_section_many_keys",
      cat({record(0, 20000, "interfaces"), record(1, 4000, "node"), record(2, 3000, "k")}));
  put("fuzz_config_spans", "deep_nesting",
      cat({record(0, 10, "interfaces"), record(1, 3000, "a"), record(1, 3000, "b"), record(1, 3000, "c"),
           record(2, 2000, "key")}));
  put("fuzz_config_spans", "ifac_keys",
      cat({record(0, 10, "interfaces"), record(1, 12, "radio"), record(3, 0, "ifac_size = 64"), record(2, 50, "x")}));
}

void routing_actor() {
  // Steps as the target reads them: [op][interface] then the op's fields.
  const Bytes announce_on_1 = {4, 0, 0, 1};       // announce 0 on interface 1, one hop
  // The interface byte counts from zero: 1 here is interface 2, and 2 in forward_back is interface
  // 3.
  const Bytes local_announce_on_2 = {4, 1, 3, 2};  // announce 3 (a local destination) on interface 2
  const Bytes forward_back = {5, 2, 0};            // the first remembered packet, on interface 3
  const Bytes tick_long = {0x42, 0, 0x10, 0x00};   // a 4096 s step, then a maintenance pass
  const Bytes deregister_2 = {3, 1};
  const Bytes reregister_2 = {0x83, 1, 0x05};
  // A link request from interface 2 to remote destination 0, which has a path on interface 1.
  Bytes link_request = {1, 1, 0x02, 0, 0, 1};
  {
    // The 64 bytes match one of the two link request sizes that LinkRequestData accepts, 64 and
    // 67. The {0, 64} inserted before them is their length as a big-endian u16 and has to change
    // with the size.
    const Bytes keys(64, 0x33);
    link_request.insert(link_request.end(), {0, 64});
    link_request.insert(link_request.end(), keys.begin(), keys.end());
  }
  // A data packet for remote destination 1 arriving with this node's transport id.
  Bytes transit = {1, 0, 0xC0, 0, 1, 6, 0, 20};
  // The last two bytes of the list above, 0 and 20, announce this payload length, so both have to
  // change together.
  transit.resize(transit.size() + 20, 0x11);
  const Bytes path_request = {6, 0, 0x81};
  const Bytes local_send = {6, 0, 0x00, 4, 'd', 'a', 't', 'a'};
  // Steps are joined without separators, so a wrong length inside one step shifts the reading of
  // those after it. forward_back comes after the announce because it needs a packet that was
  // remembered earlier.
  put("fuzz_routing_actor", "announce_and_echo", cat({announce_on_1, forward_back, tick_long}));
  put("fuzz_routing_actor", "link_transit", cat({announce_on_1, link_request, forward_back, tick_long}));
  // The same transit packet is sent before interface 2 is removed and again after it is registered
  // anew.
  put("fuzz_routing_actor", "forward_then_drop_interface", cat({transit, deregister_2, reregister_2, transit, tick_long}));
  put("fuzz_routing_actor", "local_traffic", cat({local_announce_on_2, path_request, local_send, forward_back}));
}

void peer_file() {
  const cvn::platform::ManualClock clock;
  epistra::message::DestinationHash hash{};
  hash.fill(0x5e);
  epistra::message::EpmPeer fresh(hash, clock);
  put("fuzz_peer_file", "fresh", fresh.to_bytes_with_handled());
  epistra::message::PeerAnnounceTerms terms;
  terms.timebase = 1'700'000'000.0;
  terms.transfer_limit = 512.0;
  terms.stamp_cost = 16;
  terms.stamp_cost_flexibility = 2;
  terms.peering_cost = 20;
  terms.metadata = epistra::message::PeerMetadata{{1, Bytes{'n', 'o', 'd', 'e'}}, {200, Bytes(40, 7)}};
  auto announced = epistra::message::EpmPeer::from_announce_with_metadata(hash, terms, clock);
  // The ids are filled with 0, 90 and 180, three distinct values that still fit in a byte.
  for (std::uint8_t i = 0; i < 3; ++i) {
    epistra::message::TransientId id{};
    id.fill(static_cast<std::uint8_t>(i * 90));
    announced.add_handled_message(id);
  }
  // The key's value of 21 lies just above the peering cost of 20 set in the terms. The stamp
  // starts empty and is filled with 0x33 on the next line, not computed.
  announced.peering_key = epistra::message::PeeringKey{{}, 21};
  announced.peering_key->stamp.fill(0x33);
  // Called before the peer is serialized, so whatever it changes in the stored state is part of
  // the seed.
  announced.sync_failed(clock);
  put("fuzz_peer_file", "announced", announced.to_bytes_with_handled());
}

void offer_response() {
  namespace mp = cvn::platform::msgpack;
  put("fuzz_offer_response", "all", mp::Writer().boolean(true).take());
  put("fuzz_offer_response", "none", mp::Writer().boolean(false).take());
  // 0xf3 is above 127, the largest value MessagePack fits into a single-byte positive integer, so
  // a separate type byte precedes it.
  put("fuzz_offer_response", "invalid_key", mp::Writer().uint64(0xf3).take());
  mp::Writer ids;
  ids.array_header(2).bin(Bytes(32, 1)).bin(Bytes(32, 2));
  put("fuzz_offer_response", "ids", ids.bytes());
}

void offer_decode() {
  namespace mp = cvn::platform::msgpack;
  // As an offering relay writes them: [key as bin (0 or 32 bytes), [ids as bin, ...]].
  auto body = [](std::size_t key_len, std::size_t ids) {
    mp::Writer w;
    w.array_header(2).bin(Bytes(key_len, 0x5a)).array_header(static_cast<std::uint32_t>(ids));
    // Each id is 32 copies of its index, so the ids within one body differ and the first is all
    // zero.
    for (std::size_t i = 0; i < ids; ++i) w.bin(Bytes(32, static_cast<std::uint8_t>(i)));
    return w.take();
  };
  put("fuzz_offer_decode", "empty", body(0, 0));
  put("fuzz_offer_decode", "no_key_two_ids", body(0, 2));
  put("fuzz_offer_decode", "key_three_ids", body(32, 3));
  // MessagePack's one-byte array header ends at 15 elements, so sixteen ids need the longer header
  // form, which the smaller seeds do not reach.
  put("fuzz_offer_decode", "no_key_sixteen_ids", body(0, 16));
}

void get_request() {
  namespace mp = cvn::platform::msgpack;
  // As a downloading client writes them: [wanted ids or nil, had ids or nil, optional limit].
  auto ids = [](mp::Writer& w, std::size_t n, std::uint8_t seed) {
    // The list writes its own header, so in the caller's outer array it counts as one element
    // however many ids it holds.
    w.array_header(static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) w.bin(Bytes(32, static_cast<std::uint8_t>(seed + i)));
  };
  put("fuzz_get_request", "list", mp::Writer().array_header(2).nil().nil().take());
  // The limit is an integer here and a floating-point number in get_limit, so both numeric forms
  // are in the corpus.
  put("fuzz_get_request", "list_limit", mp::Writer().array_header(3).nil().nil().uint64(10).take());
  mp::Writer get;
  // Three elements: the wanted ids, the had ids and the limit. The seeds 1 and 9 give id bytes 1
  // to 3 and 9 to 10, so the two lists do not overlap.
  get.array_header(3);
  ids(get, 3, 1);
  ids(get, 2, 9);
  get.f64(1.5);
  put("fuzz_get_request", "get_limit", get.take());
  mp::Writer had;
  had.array_header(2).nil();
  // Sixteen ids again, one more than the short array header can count.
  ids(had, 16, 40);
  put("fuzz_get_request", "had_only", had.take());
}

// A modem's answers as KISS frames, and the host's own command sequences.
void ferrox_protocol() {
  using cvn::interface::FerroxConfig;
  namespace ferrox = cvn::interface::ferrox;
  // Payloads are given as hex and framed one after another into the same buffer, so a seed is one
  // continuous byte stream as read from a serial line.
  auto frames = [](std::initializer_list<std::pair<std::uint8_t, std::string_view>> list) {
    Bytes out;
    for (const auto& [command, payload] : list) {
      const Bytes p = *cvn::platform::hex::decode(payload);
      cvn::interface::kiss::frame_with_command_into(command, p, out);
    }
    return out;
  };
  // The last payload contains C0 and DB, the KISS frame delimiter and escape byte. 01 02 C0 DB
  // travels as 01 02 DB DC DB DD, so this seed also goes through unescaping.
  put("fuzz_ferrox_protocol", "ready",
      frames({{0x08, "46"}, {0x50, "0134"}, {0x01, "33bca100"}, {0x02, "0001e848"}, {0x04, "07"}, {0x05, "05"},
              {0x06, "01"}, {0x03, "0e"}, {0x0F, "01"}, {0x23, "64"}, {0x24, "f6"}, {0x00, "0102c0db"}}));
  put("fuzz_ferrox_protocol", "reset_and_error",
      frames({{0x08, "46"}, {0x90, "01"}, {0x55, "f8"}, {0x08, "46"}, {0x50, "0133"}, {0x06, "00"}, {0x55, "00"}}));
  // The last two frames have a command but no payload. fuzz_kiss checks that the raw deframer
  // gives out no frame with an empty payload.
  put("fuzz_ferrox_protocol", "reports",
      frames({{0x07, "01"}, {0x0B, "04e2"}, {0x0C, "2710"}, {0x27, "0250"}, {0x29, "78"}, {0x48, "00"},
              {0x49, "00"}, {0x10, "01"}, {0x0F, ""}, {0x00, ""}}));
  FerroxConfig limited("modem", "/dev/null");
  limited.airtime_limit_short = 12.5F;
  put("fuzz_ferrox_protocol", "host_sequences",
      cat({ferrox::build_detect_sequence(), ferrox::build_init_sequence(limited), ferrox::build_detach_sequence()}));
}

// A modem's answers during the capability preflight: a model row and settings, then reads.
void ferrox_preflight() {
  // Most significant byte first: 868'000'000 becomes 33 BC A1 00.
  auto be32 = [](std::uint32_t v) {
    return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  };
  // Row: model 0x22, 863..870 MHz, 22 dBm, kind 1; configured 868 MHz, 14 dBm.
  const Bytes head = cat({one(0x22), be32(863'000'000), be32(870'000'000), one(22), one(1), be32(868'000'000), one(14)});
  // The length of a read is split over two bytes, size / 8 and size % 8, so 20 is stored as 2 and
  // 4. This reaches at most 2047 bytes per read; a larger chunk would lose high bits in the cast.
  auto read = [](const Bytes& chunk) {
    return cat({one(static_cast<std::uint8_t>(chunk.size() >> 3)), one(static_cast<std::uint8_t>(chunk.size() & 7)),
                chunk});
  };
  Bytes image{0x10, 0x22, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The digest covers only the eleven bytes present at this point, so it has to be taken before
  // anything is appended. Changing one of them without recomputing it would break the match.
  const auto digest = cvn::crypto::md5(image);
  image.insert(image.end(), digest.begin(), digest.end());
  image.resize(155, 0x00);
  // Lands at index 155 because the image was just padded to 155 bytes, which makes 156 in total.
  // The digest does not cover this byte, so clearing it for the unlocked seed leaves the digest
  // valid.
  image.push_back(0x73);
  namespace kiss = cvn::interface::kiss;
  const Bytes detect = kiss::frame_with_command(0x08, one(0x46));
  const Bytes firmware = kiss::frame_with_command(0x50, Bytes{0x01, 0x34});
  // Framed while byte 155 is still 0x73. The unlocked seed clears that byte later and frames the
  // image again instead of reusing this buffer.
  const Bytes answer = kiss::frame_with_command(0x51, image);
  put("fuzz_ferrox_preflight", "admitted", cat({head, read(detect), read(firmware), read(answer)}));
  // The detect frame is the four bytes C0 08 46 C0 and is cut after the second, so it completes
  // only if state is kept between reads. The third read then brings several frames at once, with
  // the same image answer twice.
  put("fuzz_ferrox_preflight", "split_detect",
      cat({head, read(Bytes(detect.begin(), detect.begin() + 2)), read(Bytes(detect.begin() + 2, detect.end())),
           read(cat({firmware, answer, answer}))}));
  image[155] = 0x00;
  put("fuzz_ferrox_preflight", "unlocked",
      cat({head, read(kiss::frame_with_command(0x51, image)), read(cat({firmware, detect}))}));
  put("fuzz_ferrox_preflight", "old_firmware", cat({head, read(kiss::frame_with_command(0x50, Bytes{0x01, 0x33}))}));
}

}  // namespace

// Returns 2 for wrong usage, while a failed seed exits with 1 from inside its generator. The
// generators share nothing but g_root and write to different target directories, so their order is
// free.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  channel();
  bz2();
  routing_files();
  sam();
  discovery();
  discovery_data();
  control();
  cvnid();
  config_spans();
  routing_actor();
  peer_file();
  offer_response();
  offer_decode();
  get_request();
  ferrox_protocol();
  ferrox_preflight();
  return 0;
}
