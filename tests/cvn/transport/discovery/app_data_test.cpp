// Discovery announce data: the decode rules as one table of maps, name cleaning, the encoding as
// Python's msgpack reads it, and the assembled layout.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"
#include "cvn/transport/discovery/app_data.hpp"

namespace cvn::transport::app_data_test {
namespace {

using platform::msgpack::Writer;
using namespace cvn::transport::discovery;

const Bytes kId16(16, 0xab);

// A map of `entries` (each written by its function) after a map header of their count.
Bytes app_map(const std::vector<std::function<void(Writer&)>>& entries) {
  Writer w;
  // The header promises this many key and value pairs, so each function must write exactly one of
  // each. They are written in the given order and may repeat a key, which the cases on repeated
  // keys need.
  w.map_header(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) e(w);
  return w.take();
}
// Key 0 holds the interface type. The text is captured by copy because the returned function
// outlives the argument.
std::function<void(Writer&)> type_entry(std::string t = "TCPServerInterface") {
  return [t](Writer& w) { w.uint64(0).str(t); };
}
// Key 254 holds the transport id, written as binary; the length is left open so that a wrong one
// can be tried.
std::function<void(Writer&)> id_entry(Bytes id = kId16) {
  return [id](Writer& w) { w.uint64(254).bin(id); };
}
// Joins a key writer and a value writer into one pair, so keys of odd types, such as negative
// numbers or text, can be tested too.
std::function<void(Writer&)> entry(std::function<void(Writer&)> key, std::function<void(Writer&)> value) {
  return [key, value](Writer& w) {
    key(w);
    value(w);
  };
}
std::function<void(Writer&)> ukey(std::uint64_t k) {
  return [k](Writer& w) { w.uint64(k); };
}

// Turns a result into one string, so that success and the exact error can stand in the same table
// column.
std::string app_outcome(const std::expected<DiscoveryInfo, AppDataError>& r) {
  return r ? "ok" : r.error().debug();
}

// Entries are judged in the order they are written and the first bad one ends the decoding, before
// missing keys are looked for: a map with a wrong key 1 and neither type nor id reports key 1.
// When both required keys are absent, the type is the one reported.
TEST(DiscoveryAppData, DecodeRulesAsOneTable) {
  const auto str = [](std::string s) { return [s](Writer& w) { w.str(s); }; };
  const auto u = [](std::uint64_t v) { return [v](Writer& w) { w.uint64(v); }; };
  const auto i = [](std::int64_t v) { return [v](Writer& w) { w.int64(v); }; };
  struct Case {
    std::string name;
    Bytes input;
    std::string outcome;  // "ok" or the error's debug form
    // Runs on a decoded record, so it has no effect in a case that expects an error.
    std::function<void(const DiscoveryInfo&)> check = nullptr;
  };
  // A whole map followed by a stray nil byte: decoding stops at the end of the first value and
  // leaves the rest alone.
  Bytes trailing = app_map({type_entry(), id_entry()});
  trailing.push_back(0xc0);
  // The host name cases sit on both sides of the limits. Labels may have 63 characters and the
  // whole name 253: 63 + 63 + 63 + 61 and three dots make 253 and pass, one more fails.
  // Surrounding blanks are ignored for the check but kept in the stored value, while blanks alone
  // are refused.
  const std::vector<Case> cases{
      {"only type and id", app_map({type_entry(), id_entry()}), "ok",
       [](const DiscoveryInfo& d) {
         EXPECT_FALSE(d.transport);
         EXPECT_EQ(d.name, "");
         // Optional fields that the map leaves out stay unset and do not become zero or empty
         // text.
         EXPECT_FALSE(d.latitude || d.port || d.reachable_on || d.modulation || d.sf);
       }},
      {"transport as 1", app_map({type_entry(), id_entry(), entry(ukey(1), u(1))}),
       "TypeMismatch { key: 1, expected: \"bool\" }"},
      {"latitude 52", app_map({type_entry(), id_entry(), entry(ukey(3), u(52)), entry(ukey(4), i(-7))}), "ok",
       [](const DiscoveryInfo& d) {
         // Whole numbers, signed or unsigned, are taken for a position and converted; text that
         // looks like a number is not.
         EXPECT_EQ(d.latitude, 52.0);
         EXPECT_EQ(d.longitude, -7.0);
       }},
      {"latitude f32 then nil", app_map({type_entry(), id_entry(), entry(ukey(3), [](Writer& w) { w.f32(1.5f); }),
                                         entry(ukey(5), [](Writer& w) { w.f32(2.5f); }),
                                         entry(ukey(3), [](Writer& w) { w.nil(); })}),
       "ok", [](const DiscoveryInfo& d) {
         // Key 3 comes twice, first 1.5 and then nil. The later entry wins, and nil clears the
         // value set before.
         EXPECT_FALSE(d.latitude);
         EXPECT_EQ(d.height, 2.5);
       }},
      {"latitude as text", app_map({type_entry(), id_entry(), entry(ukey(3), str("52"))}),
       "TypeMismatch { key: 3, expected: \"float or nil\" }"},
      {"saturating", app_map({type_entry(), id_entry(), entry(ukey(6), u(70000)), entry(ukey(11), u(300)),
                              entry(ukey(12), u(256)), entry(ukey(14), u(65536)), entry(ukey(9), u(1ULL << 40))}),
       "ok", [](const DiscoveryInfo& d) {
         // Numbers too large for their field stop at its maximum: 70000 becomes 65535, where
         // cutting off the high bits would give 4464. In the same way 256 becomes 255 and not 0. A
         // negative number is a type error and is not raised to 0.
         EXPECT_EQ(d.port, 65535);
         EXPECT_EQ(d.sf, 255);
         EXPECT_EQ(d.cr, 255);
         EXPECT_EQ(d.channel, 65535);
         // The frequency is wider than 32 bits, so 2 to the power of 40 comes through whole.
         EXPECT_EQ(d.frequency, 1ULL << 40);
       }},
      {"port -1", app_map({type_entry(), id_entry(), entry(ukey(6), i(-1))}),
       "TypeMismatch { key: 6, expected: \"uint\" }"},
      {"id of 15", app_map({type_entry(), id_entry(Bytes(15, 1))}), "BadTransportId(15)"},
      {"id as str", app_map({type_entry(), entry(ukey(254), str(std::string(16, 'z')))}), "ok",
       [](const DiscoveryInfo& d) { EXPECT_EQ(d.transport_id.bytes[0], 'z'); }},
      {"id as int", app_map({type_entry(), entry(ukey(254), u(5))}), "TypeMismatch { key: 254, expected: \"bytes\" }"},
      {"neither key", app_map({entry(ukey(255), str("n"))}), "MissingKey(0)"},
      {"no id", app_map({type_entry()}), "MissingKey(254)"},
      {"no type", app_map({id_entry()}), "MissingKey(0)"},
      {"ignored keys, later name wins",
       app_map({entry(ukey(20), u(1)), entry(i(-3), u(1)), entry(str("name"), u(1)), entry(ukey(255), str("First")),
                type_entry(), id_entry(), entry(ukey(255), str("Second")), entry(ukey(300), str("x"))}),
       "ok", [](const DiscoveryInfo& d) { EXPECT_EQ(d.name, "Second"); }},
      {"lower-case type", app_map({type_entry("tcpserverinterface"), id_entry()}),
       "UnsupportedInterfaceType(\"tcpserverinterface\")"},
      {"type as int", app_map({entry(ukey(0), u(1)), id_entry()}), "TypeMismatch { key: 0, expected: \"string\" }"},
      {"text of bad utf-8 and bin", app_map({type_entry(), id_entry(), entry(ukey(13), str("\xff\xfe")),
                                             entry(ukey(7), [](Writer& w) { w.bin(Bytes{'a', 0xff, 'b'}); })}),
       "ok", [](const DiscoveryInfo& d) {
         // Invalid UTF-8 is treated differently by type: a text value becomes empty as a whole,
         // while a binary value keeps its good bytes and has the bad one replaced by U+FFFD.
         EXPECT_EQ(d.modulation, "");
         // The literal is split in two because a hex escape takes in every hex digit that follows,
         // so the final b would otherwise become part of \xbd.
         EXPECT_EQ(d.ifac_netname, "a\xef\xbf\xbd" "b");
       }},
      {"reachable ip with blanks", app_map({type_entry(), id_entry(), entry(ukey(2), str(" 10.0.0.1 "))}), "ok",
       [](const DiscoveryInfo& d) { EXPECT_EQ(d.reachable_on, " 10.0.0.1 "); }},
      {"reachable ipv6", app_map({type_entry(), id_entry(), entry(ukey(2), str("fe80::1"))}), "ok"},
      {"reachable underscore", app_map({type_entry(), id_entry(), entry(ukey(2), str("my_host.example"))}), "ok"},
      {"reachable two dots", app_map({type_entry(), id_entry(), entry(ukey(2), str("a..b"))}),
       "InvalidReachableOn(\"a..b\")"},
      {"reachable leading hyphen", app_map({type_entry(), id_entry(), entry(ukey(2), str("-a.b"))}),
       "InvalidReachableOn(\"-a.b\")"},
      {"reachable trailing hyphen", app_map({type_entry(), id_entry(), entry(ukey(2), str("a-.b"))}),
       "InvalidReachableOn(\"a-.b\")"},
      {"reachable 253", app_map({type_entry(), id_entry(), entry(ukey(2), str(std::string(63, 'a') + "." +
                                 std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd')))}),
       "ok"},
      {"reachable 254", app_map({type_entry(), id_entry(), entry(ukey(2), str(std::string(63, 'a') + "." +
                                 std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd')))}),
       "InvalidReachableOn(\"" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd') + "\")"},
      {"reachable blanks only", app_map({type_entry(), id_entry(), entry(ukey(2), str("   "))}),
       "InvalidReachableOn(\"   \")"},
      {"reachable label 64", app_map({type_entry(), id_entry(), entry(ukey(2), str(std::string(64, 'a')))}),
       "InvalidReachableOn(\"" + std::string(64, 'a') + "\")"},
      {"first bad entry decides", app_map({entry(ukey(1), u(1)), entry(ukey(6), i(-1))}),
       "TypeMismatch { key: 1, expected: \"bool\" }"},
      {"second value ignored", trailing, "ok"},
      {"not a map", Bytes{0x90}, "NotAMap"},
      {"empty input", Bytes{}, ""},  // the reader's own text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode_info(c.input);
    // An empty outcome marks the case whose message comes from the msgpack reader. Its wording is
    // not fixed here; the error kind and the start of the debug form are.
    if (c.outcome.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), AppDataError::Kind::Msgpack);
      EXPECT_TRUE(r.error().debug().starts_with("Msgpack(\"")) << r.error().debug();
      continue;
    }
    EXPECT_EQ(app_outcome(r), c.outcome);
    if (r && c.check) c.check(*r);
  }
}

// Characters that are not allowed are removed, not replaced by a blank, so a tab or line break
// joins the words around it. Runs of blanks shrink to one, and blanks and punctuation such as ".-"
// are cut from the end, though a closing bracket stays. Both bytes of the accented letter go. A
// name may end up empty.
TEST(DiscoveryAppData, SanitizeNameCases) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Two   words!!", "Two words"},
      {"Two\twords", "Twowords"},
      {"Caf\xc3\xa9 North", "Caf North"},
      {"****", ""},
      {"Relay (north)", "Relay (north)"},
      {"  padded  ", "padded"},
      {"line\nbreak", "linebreak"},
      {"a.-", "a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
}

TEST(DiscoveryAppData, EncodingAsPythonReadsItAndTheAssembledLayout) {
  DiscoveryInfo bare;
  bare.interface_type = "BackboneInterface";
  bare.transport = true;
  bare.transport_id = wire::IdentityHash::from_slice(kId16).value();
  bare.name = "Bare";
  // Copied from `bare`, so id, name and the transport flag agree and the two records differ in the
  // type and the optional fields.
  DiscoveryInfo full = bare;
  full.interface_type = "FerroxInterface";
  full.latitude = 52.52;
  full.longitude = 13.405;
  full.height = 34.0;
  full.reachable_on = "relay.example";
  full.port = 4242;
  full.ifac_netname = "net";
  full.ifac_netkey = "key";
  full.frequency = 868'000'000;
  full.bandwidth = 125'000;
  full.sf = 8;
  full.cr = 5;
  full.modulation = "LoRa";
  full.channel = 3;
  const struct {
    const DiscoveryInfo* info;
    // The keys in the order they are written, which is not ascending: the four fixed ones, then
    // the three positions, then the optional fields that are set. The positions appear even when
    // unset; the other optional fields are left out.
    std::string keys;
  } cases[] = {{&bare, "0 1 254 255 3 4 5"}, {&full, "0 1 254 255 3 4 5 2 6 7 8 9 10 11 12 13 14"}};
  for (const auto& c : cases) {
    auto e = encode_info(*c.info);
    ASSERT_TRUE(e);
    // The hash covers exactly the encoded map and is what a stamp is computed against, so the
    // bytes must not change after stamping.
    EXPECT_EQ(e->hash, crypto::sha256(e->bytes));
    // A separate msgpack implementation reads the bytes, so an error shared by our own writer and
    // reader would still show up.
    auto py = test::run_python("discovery_crosscheck.py", "keys " + platform::hex::encode(e->bytes));
    EXPECT_EQ(py.exit_code, 0) << py.output;
    EXPECT_EQ(test::trimmed(py.output), c.keys);
    auto back = decode_info(e->bytes);
    ASSERT_TRUE(back) << back.error().debug();
    // The way back must also restore what is unset: positions written as nil return as empty, not
    // as 0.
    EXPECT_EQ(*back, *c.info);
  }
  // The bare record's three positions are written as nil.
  const Bytes bare_bytes = encode_info(bare)->bytes;
  // With no optional fields after them, the positions are the last six bytes: keys 3, 4 and 5,
  // each followed by 0xc0 for nil.
  EXPECT_EQ(Bytes(bare_bytes.end() - 6, bare_bytes.end()), (Bytes{0x03, 0xc0, 0x04, 0xc0, 0x05, 0xc0}));

  const Bytes stamp(32, 0x5a);
  auto e = encode_info(bare).value();
  const Bytes map = e.bytes;
  // Each call gets its own copy of `e`, so no attempt can affect the next. The three refusals are
  // a stamp of 31 bytes, encryption without an encryptor, and an encryptor that returns nothing.
  EXPECT_FALSE(Encoded(e).assemble(Bytes(31, 0), false, 0));
  EXPECT_FALSE(Encoded(e).assemble(stamp, true, 0));
  EXPECT_FALSE(Encoded(e).assemble(stamp, true, 0, [](ByteSpan) { return std::optional<Bytes>(); }));
  auto plain = Encoded(e).assemble(stamp, false, 0);
  ASSERT_TRUE(plain);
  // The clear layout is a zero flag byte, the map and the 32-byte stamp, with no length fields
  // between them; a reader finds the stamp by counting from the end.
  Bytes want{0x00};
  want.insert(want.end(), map.begin(), map.end());
  want.insert(want.end(), stamp.begin(), stamp.end());
  EXPECT_EQ(*plain, want);
  // Reversing stands in for encryption, because its result is easy to predict and shows exactly
  // which bytes were handed over.
  auto sealed = Encoded(e).assemble(stamp, true, 0, [](ByteSpan body) { return std::optional<Bytes>(Bytes(body.rbegin(), body.rend())); });
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->front(), 0x02);
  // Equal here because reversing adds no bytes.
  EXPECT_EQ(sealed->size(), want.size());
  // In reverse order the flag byte of `want` comes last, and `rend() - 1` drops it. What is left
  // is stamp and map reversed together, so the stamp is sealed along with the map and the flag
  // byte stays outside.
  EXPECT_EQ(Bytes(sealed->begin() + 1, sealed->end()), Bytes(want.rbegin(), want.rend() - 1));
}

}  // namespace
}  // namespace cvn::transport::app_data_test
