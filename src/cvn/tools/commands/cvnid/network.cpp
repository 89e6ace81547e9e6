// Recall, network requests, retention and announces of the identity tool.
#include "cvn/tools/commands/cvnid/network.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/known_destinations.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/runtime/corvane/startup.hpp"
#include "cvn/runtime/platform.hpp"
#include "cvn/tools/commands/cvnid/text.hpp"

namespace cvn::tools::cvnid {

namespace corvane = runtime::corvane;
namespace msgpack = platform::msgpack;
using identity::Identity;
using transport::TransportMessage;
using transport::TransportQuery;
using transport::TransportQueryResponse;

namespace {

// The known-destinations file is read whole; the stack itself never writes one larger.
constexpr std::size_t kKnownDestinationsReadLimit = identity::kKnownDestinationsFileLimit;
constexpr std::size_t kKnownDestinationsDepth = 1024;

std::optional<std::filesystem::path> config_dir_argument(const Args& args) {
  if (!args.config) return std::nullopt;
  return std::filesystem::path(*args.config);
}

// The bytes of a bin value or of a str value that is valid UTF-8.
std::optional<ByteSpan> bytes_of(const msgpack::Value& value) {
  if (auto b = value.as_bin()) return *b;
  if (auto s = value.as_str(); s && is_valid_utf8(*s)) {
    return ByteSpan(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
  }
  return std::nullopt;
}

bool hash_equals(ByteSpan bytes, const Hash16& wanted) {
  return bytes.size() == wanted.size() && std::equal(bytes.begin(), bytes.end(), wanted.begin());
}

// The first 16 bytes of SHA-256 of a public key.
bool key_hashes_to(ByteSpan public_key, const Hash16& wanted) {
  const auto digest = crypto::sha256(public_key);
  return std::equal(wanted.begin(), wanted.end(), digest.begin());
}

asio::awaitable<std::expected<corvane::CorvaneHandle, corvane::CorvaneError>> start_stack(
    const Args& args, const platform::ShutdownSignal& shutdown) {
  corvane::RuntimeInputs inputs;
  inputs.config_dir = config_dir_argument(args);
  inputs.shutdown = shutdown;
  inputs.transport_active = std::make_shared<std::atomic<bool>>(true);
  co_return co_await corvane::init(std::move(inputs));
}

// Triggers the stack's shutdown and gives its drain a bounded time, so a second stack started by
// the same run never meets the remains of the first (a shared instance still listening).
asio::awaitable<void> stop_stack(const corvane::CorvaneHandle& handle) {
  platform::ShutdownSignal signal = handle.shutdown;
  signal.trigger();
  (void)co_await platform::timeout(kStackDrainLimit, handle.shutdown_and_wait());
}

asio::awaitable<bool> send_to_actor(const corvane::CorvaneHandle& handle, TransportMessage message) {
  transport::TransportMessageSender sender = handle.transport;
  auto sent = co_await sender.send(std::move(message));
  co_return sent.has_value();
}

}  // namespace

std::filesystem::path known_destinations_path(const Args& args) {
  return runtime::resolve_config_dir(config_dir_argument(args)) / "storage" / "known_destinations";
}

std::expected<std::optional<Identity>, Failure> recall_identity_from_legacy_known_destinations(const Hash16& wanted,
                                                                                             const Args& args) {
  auto content = platform::file::read_file(known_destinations_path(args).string(), kKnownDestinationsReadLimit);
  if (!content) return std::optional<Identity>{};
  auto decoded = msgpack::decode_prefix(*content, msgpack::Limits{content->size(), kKnownDestinationsDepth});
  if (!decoded) return std::optional<Identity>{};
  const msgpack::Value::Map* map = decoded->value.as_map();
  if (map == nullptr) return std::optional<Identity>{};
  for (const auto& [key, value] : *map) {
    const auto key_bytes = bytes_of(key);
    const bool key_matches = key_bytes && hash_equals(*key_bytes, wanted);
    const msgpack::Value::Array* entry = value.as_array();
    if (entry == nullptr || entry->size() < 3) continue;
    const auto public_key = bytes_of((*entry)[2]);
    if (!public_key) continue;
    auto id = Identity::from_public_key(*public_key);
    if (id) {
      if (key_matches || key_hashes_to(*public_key, wanted)) return std::optional<Identity>(std::move(*id));
    } else if (key_matches) {
      return std::unexpected(Failure{8, fmt::format("Invalid hexadecimal hash provided: {}", id.error().message())});
    }
  }
  return std::optional<Identity>{};
}

std::optional<Identity> identity_from_recent_announces(std::span<const transport::AnnounceRpcEntry> rows,
                                                       const Hash16& wanted) {
  for (const auto& row : rows) {
    // A row without a key cannot name an identity; a later row still may.
    if (!row.public_key) continue;
    const ByteSpan key(row.public_key->data(), row.public_key->size());
    if (hash_equals(row.destination.bytes, wanted) || key_hashes_to(key, wanted)) {
      auto id = Identity::from_public_key(key);
      if (!id) return std::nullopt;
      return std::move(*id);
    }
  }
  return std::nullopt;
}

asio::awaitable<std::optional<Identity>> query_recent_announces_for_hash(const corvane::CorvaneHandle& handle,
                                                                         const Hash16& wanted) {
  TransportQuery query{TransportQuery::GetRecentAnnounces{}};
  auto answer = co_await handle.query_transport(std::move(query));
  if (!answer) co_return std::nullopt;
  const auto* list = std::get_if<TransportQueryResponse::AnnounceList>(&answer->value);
  if (list == nullptr) co_return std::nullopt;
  co_return identity_from_recent_announces(list->entries, wanted);
}

platform::Instant request_deadline(platform::Instant now, double timeout) {
  return platform::saturating_add(now, platform::duration_from_secs_f64(timeout));
}

asio::awaitable<std::expected<Identity, Failure>> request_identity(const Hash16& wanted, const Args& args,
                                                                   Console& console) {
  platform::ShutdownSignal shutdown;
  auto started = co_await start_stack(args, shutdown);
  if (!started) {
    co_return std::unexpected(Failure{1, fmt::format("Failed to initialize Corvane runtime: {}", started.error().message())});
  }
  const corvane::CorvaneHandle handle = std::move(*started);
  const wire::IdentityHash as_identity(wanted);
  const std::array<wire::DestHash, 2> asked{
      wire::DestHash(wanted), identity::Destination::hash_from_name_and_identity(kDefaultAspects, as_identity)};
  for (const auto& destination : asked) {
    TransportMessage path_request{TransportMessage::RequestPath{destination}};
    if (!co_await send_to_actor(handle, std::move(path_request))) {
      co_await stop_stack(handle);
      co_return std::unexpected(Failure{1, "Transport closed while requesting path"});
    }
  }
  const platform::Clock& clock = platform::system_clock();
  const platform::Instant deadline = request_deadline(clock.now(), args.timeout);
  for (;;) {
    auto found = co_await query_recent_announces_for_hash(handle, wanted);
    if (found) {
      co_await stop_stack(handle);
      console.out << fmt::format("Received Identity {} for destination {} from the network\n",
                                 pretty_hash(found->hash().bytes), pretty_hash(wanted));
      co_return std::move(*found);
    }
    const platform::Instant now = clock.now();
    if (now >= deadline) break;
    co_await platform::sleep(std::min(platform::saturating_since(deadline, now), kRequestPollStep), clock);
  }
  auto last = co_await query_recent_announces_for_hash(handle, wanted);
  co_await stop_stack(handle);
  if (last) co_return std::move(*last);
  co_return std::unexpected(Failure{2, "Identity request timed out"});
}

void retain_identity_in_known_destinations_file(const Args& args, const wire::IdentityHash& identity_hash) {
  const std::string path = known_destinations_path(args).string();
  auto table = identity::KnownDestinations::load(path);
  if (!table) return;
  if (table->retain_identity(identity_hash) > 0) (void)table->save(path);
}

asio::awaitable<void> retain_identity_hash(const Args& args, const wire::IdentityHash& identity_hash) {
  retain_identity_in_known_destinations_file(args, identity_hash);
  platform::ShutdownSignal shutdown;
  auto started = co_await start_stack(args, shutdown);
  if (!started) co_return;
  const corvane::CorvaneHandle handle = std::move(*started);
  TransportQuery query{TransportQuery::RetainIdentity{identity_hash}};
  (void)co_await handle.query_transport(std::move(query));
  co_await stop_stack(handle);
}

asio::awaitable<std::uint8_t> announce_destination(const Identity& identity, const std::string& aspects,
                                                   const Args& args, Console& console) {
  if (aspects.find('.') == std::string::npos) {
    console.err << "Invalid destination aspects specified\n";
    co_return 9;
  }
  const std::string hash_text =
      pretty_hash(identity::Destination::hash_from_name_and_identity(aspects, identity.hash()).bytes);
  if (!identity.has_private_key()) {
    console.out << fmt::format("The {} destination for this Identity is {}\n", aspects, hash_text);
    console.out << fmt::format("The full destination specifier is {}.{}\n", aspects, identity.hash().to_hex());
    console.out << "Cannot announce this destination, since the private key is not held\n";
    co_return 4;
  }
  platform::ShutdownSignal shutdown;
  auto started = co_await start_stack(args, shutdown);
  if (!started) {
    console.err << fmt::format("Failed to initialize Corvane runtime: {}\n", started.error().message());
    co_return 1;
  }
  const corvane::CorvaneHandle handle = std::move(*started);
  auto destination = identity::Destination::create(identity.clone(), identity::Direction::Inbound,
                                                   identity::DestinationType::Single, aspects);
  if (!destination) {
    console.err << fmt::format("Could not create destination: {}\n", destination.error().message());
    co_await stop_stack(handle);
    co_return 1;
  }
  console.out << fmt::format("Created destination {}\n", aspects);
  console.out << fmt::format("Announcing destination {}\n", pretty_hash(destination->hash().bytes));
  // Messages are built as named values before the co_await: a temporary holding a string inside
  // the awaited expression is not safe with this compiler's coroutines.
  TransportMessage registration{
      TransportMessage::RegisterDestination{destination->name(), destination->hash(), std::nullopt}};
  if (!co_await send_to_actor(handle, std::move(registration))) {
    console.err << "An error occurred while attempting to register the announce destination\n";
    co_await stop_stack(handle);
    co_return 1;
  }
  auto packet = destination->announce_packet(identity, std::nullopt, std::nullopt, now_epoch(), false, std::nullopt);
  if (!packet) {
    console.err << fmt::format("An error occurred while attempting to send the announce: {}\n",
                               packet.error().message());
    co_await stop_stack(handle);
    co_return 1;
  }
  TransportMessage outbound{TransportMessage::Outbound{
      transport::OutboundPacket{std::make_shared<const Bytes>(std::move(*packet)), destination->hash()}}};
  if (!co_await send_to_actor(handle, std::move(outbound))) {
    console.err << "An error occurred while attempting to queue the announce\n";
    co_await stop_stack(handle);
    co_return 1;
  }
  co_await platform::sleep(kAnnounceGrace);
  co_await stop_stack(handle);
  co_return 0;
}

IdentityLookup network_identity_lookup(Console& console) {
  IdentityLookup lookup;
  lookup.recall = [](const Hash16& wanted, const Args& args) {
    return recall_identity_from_legacy_known_destinations(wanted, args);
  };
  lookup.request = [&console](const Hash16& wanted, const Args& args) {
    return request_identity(wanted, args, console);
  };
  lookup.retain = [](const Args& args, const wire::IdentityHash& identity_hash) {
    return retain_identity_hash(args, identity_hash);
  };
  return lookup;
}

}  // namespace cvn::tools::cvnid
