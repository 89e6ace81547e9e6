// What the routing core reads from stored files and from other nodes' records, one selector byte
// first:
//   0: an announce cache file, as the actor finds it on disk (written to a scratch directory and
//      loaded by its packet hash); one that loads is written again from what was read and must
//      load the same;
//   1: a tunnel synthesis payload: its fields, the signing key and the signature check the actor
//      makes, and the tunnel id;
//   2: a blackhole manifest from another node, decoded and applied to a table.
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../input.hpp"
#include "cvn/crypto/ed25519.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/persistence/cached_announce.hpp"
#include "cvn/transport/blackhole.hpp"
#include "cvn/transport/blackhole_manifest.hpp"
#include "cvn/transport/tunnel.hpp"

namespace {

using cvn::fuzz::check;
namespace persistence = cvn::transport::persistence;

void put(const std::string& path, cvn::ByteSpan content) {
  auto fd = cvn::platform::file::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  check(fd.has_value());
  check(cvn::platform::file::write_all(*fd, content).has_value());
}

const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    // In memory where the system has it: every input is written and read back twice.
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string pattern = (base / "cvn-fuzz-routing-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr);
    static const std::string made = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

void cached_announce(cvn::ByteSpan content) {
  if (content.size() > persistence::kCachedAnnounceFileLimit + 16) return;
  cvn::wire::PacketHash hash{};
  hash[0] = 0xA5;
  const auto path = persistence::cached_announce_path(scratch_dir(), hash).string();
  put(path, content);
  auto loaded = persistence::load_legacy_cached_announce(scratch_dir(), hash);
  if (!loaded) {
    (void)loaded.error().message();
    check(content.size() > persistence::kCachedAnnounceFileLimit || !loaded.error().is<persistence::PersistenceError::Io>());
    return;
  }
  check(loaded->has_value());
  const auto first = std::move(**loaded);
  check(first.raw.size() <= content.size());
  // What the actor would write for it reads back the same.
  const auto again_bytes = persistence::encode_cached_announce(first.raw, first.interface_name);
  put(path, again_bytes);
  auto again = persistence::load_legacy_cached_announce(scratch_dir(), hash);
  check(again && again->has_value());
  check((*again)->raw == first.raw && (*again)->interface_name == first.interface_name);
}

void tunnel_synthesis(cvn::ByteSpan payload) {
  using cvn::transport::TunnelSynthesisData;
  const auto data = TunnelSynthesisData::from_bytes(payload);
  check(data.has_value() == (payload.size() >= TunnelSynthesisData::kSize));
  if (!data) return;
  check(std::equal(data->public_key.begin(), data->public_key.end(), payload.begin()));
  check(std::equal(data->signature.begin(), data->signature.end(), payload.begin() + TunnelSynthesisData::kSignedSize));
  auto key = cvn::crypto::Ed25519PublicKey::from_bytes(cvn::ByteSpan(data->public_key).subspan(32, 32));
  if (key) (void)key->verify(payload.first(TunnelSynthesisData::kSignedSize), data->signature);
  // The id depends on the key and the interface hash only.
  TunnelSynthesisData other = *data;
  other.random_hash.fill(0);
  other.signature.fill(0);
  check(other.tunnel_id() == data->tunnel_id());
}

void manifest(cvn::ByteSpan bytes) {
  namespace bm = cvn::transport::blackhole_manifest;
  auto decoded = bm::decode_manifest(bytes);
  if (!decoded) {
    (void)decoded.error().message();
    return;
  }
  cvn::transport::BlackholeTable table;
  // A publisher the manifest may or may not name: only its own entries are applied.
  cvn::wire::IdentityHash publisher{};
  if (!decoded->empty()) publisher = decoded->front().second.source;
  check(bm::apply_manifest(table, *decoded, publisher, 1'700'000'000.0) <= decoded->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    cvn::platform::log::set_level(cvn::platform::log::Level::Error);
    return true;
  }();
  (void)quiet;
  cvn::fuzz::Input in(data, size);
  const std::uint8_t selector = in.u8();
  const auto rest = in.rest();
  switch (selector % 3) {
    case 0:
      cached_announce(rest);
      break;
    case 1:
      tunnel_synthesis(rest);
      break;
    default:
      manifest(rest);
      break;
  }
  return 0;
}
