// The blackhole list as other nodes and old files give it: a manifest, the native
// `blackhole_table.msgpack` and one file of the `blackhole/` directory, each decoded from every
// input. What a decoder accepts is taken into a table, written again and must read back alike.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "../input.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/transport/blackhole.hpp"
#include "cvn/transport/blackhole_manifest.hpp"
#include "cvn/transport/persistence/blackhole.hpp"

namespace {

using cvn::fuzz::check;
namespace persistence = cvn::transport::persistence;
namespace manifest = cvn::transport::blackhole_manifest;
using cvn::transport::BlackholeEntry;
using cvn::transport::BlackholeTable;

// One instant serves as the tables' clock, the time a manifest is applied and the creation time of
// legacy entries, so a run depends on its input bytes alone.
constexpr double kFuzzNow = 1'700'000'000.0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const cvn::ByteSpan input(data, size);
  static const cvn::platform::ManualClock clock(kFuzzNow);

  if (auto decoded = manifest::decode_manifest(input)) {
    // Strictly ascending identities also rule out duplicates, which the count and the
    // position-by-position comparison below rely on.
    for (std::size_t i = 1; i < decoded->size(); ++i) check((*decoded)[i - 1].first < (*decoded)[i].first);
    if (!decoded->empty()) {
      const auto publisher = decoded->front().second.source;
      BlackholeTable table(clock);
      const std::size_t applied = manifest::apply_manifest(table, *decoded, publisher, kFuzzNow);
      // The table starts empty, so the number applied can equal its size only if each applied
      // entry added an identity of its own.
      check(applied == table.entries().size());
      for (const auto& [identity, entry] : table.entries()) {
        check(entry.source == publisher);
        // NaN needs its own case because NaN >= 0.0 is false; an absent ttl and exactly 0.0 pass
        // too.
        check(!entry.ttl || std::isnan(*entry.ttl) || *entry.ttl >= 0.0);
      }
      // Published again as local entries, the same identities come back.
      BlackholeTable local(clock);
      for (const auto& [identity, entry] : *decoded) {
        local.insert(identity, BlackholeEntry{std::nullopt, entry.reason, kFuzzNow, std::nullopt,
                                              cvn::transport::parse_blackhole_reason(entry.reason)});
      }
      auto built = manifest::build_local_manifest(local, publisher, nullptr);
      check(built.has_value());
      auto again = manifest::decode_manifest(*built);
      check(again.has_value() && again->size() == decoded->size());
      // Pairs are compared by index, so the rebuilt manifest must keep the order as well as the
      // identities and reasons.
      for (std::size_t i = 0; i < again->size(); ++i) {
        check((*again)[i].first == (*decoded)[i].first && (*again)[i].second.reason == (*decoded)[i].second.reason);
      }
    }
  } else {
    (void)decoded.error().message();
  }

  if (auto entries = persistence::decode_blackhole_table(input)) {
    BlackholeTable table(clock);
    for (const auto& e : *entries) {
      // A record whose hash does not convert is skipped, and records may share an identity, so the
      // count below is taken from the table and not from the decoded list.
      auto identity = cvn::wire::IdentityHash::from_slice(e.identity_hash);
      if (identity) table.insert(*identity, BlackholeEntry{e.ttl, e.reason_label, e.created, std::nullopt, e.reason});
    }
    auto again = persistence::decode_blackhole_table(persistence::encode_blackhole_table(table));
    check(again.has_value() && again->size() == table.entries().size());
  } else {
    (void)entries.error().message();
  }

  const cvn::wire::IdentityHash source{};
  // This decoder hands back a plain list with no error to inspect; input that yields no entries
  // just skips the loop.
  for (const auto& e : persistence::decode_legacy_blackhole_file(input, source, kFuzzNow)) {
    check(e.source == source && e.created == kFuzzNow);
    // Stricter than the manifest check above: here a ttl of 0.0 or NaN fails.
    check(!e.ttl || *e.ttl > 0.0);
  }
  return 0;
}
