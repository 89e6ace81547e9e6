// The routing actor's own state files, as they may be found on disk after a crash, a downgrade or
// a hand edit: every input goes through each decoder (path table, tunnel table, the announce cache
// in its current and older layout, the older hash list forms and the raw hash list). What a table decoder accepts is written again by the writer and
// must decode to the same bytes once more.
#include <cstddef>
#include <cstdint>

#include "../input.hpp"
#include "cvn/transport/persistence/announce_cache.hpp"
#include "cvn/transport/persistence/hashlist.hpp"
#include "cvn/transport/persistence/path_table.hpp"
#include "cvn/transport/persistence/tunnel_table.hpp"

namespace {

using cvn::fuzz::check;
namespace persistence = cvn::transport::persistence;

template <class Table, class Decode>
void round_trip(const Table& first, Decode decode) {
  const cvn::Bytes bytes = encode(first);
  auto again = decode(bytes);
  check(again.has_value());
  Table second;
  second.entries = std::move(*again);
  check(encode(second) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const cvn::ByteSpan input(data, size);

  if (auto paths = persistence::decode_path_table(input)) {
    persistence::PersistedPathTable table;
    table.entries = std::move(*paths);
    round_trip(table, persistence::decode_path_table);
  } else {
    (void)paths.error().message();
  }

  if (auto tunnels = persistence::decode_tunnel_table(input)) {
    persistence::PersistedTunnelTable table;
    table.entries = std::move(*tunnels);
    round_trip(table, persistence::decode_tunnel_table);
  } else {
    (void)tunnels.error().message();
  }

  if (auto announces = persistence::decode_announce_cache(input)) {
    persistence::PersistedAnnounceCache cache;
    cache.entries = std::move(*announces);
    round_trip(cache, persistence::decode_announce_cache);
  } else {
    (void)announces.error().message();
  }

  if (auto older = persistence::decode_announce_cache_legacy_v5(input)) {
    check(older->size() <= size);
  } else {
    check(!older.error().is<persistence::PersistenceError::Io>());
  }

  if (auto hashes = persistence::decode_hashlist_legacy(input)) {
    check(hashes->size() <= size / 32);
  } else {
    check(hashes.error().is<persistence::PersistenceError::Deserialization>());
  }

  const auto raw = persistence::decode_hashlist_raw(input);
  check(raw.hashes.size() + raw.duplicates == size / 32 && raw.ignored_bytes == size % 32);
  return 0;
}
