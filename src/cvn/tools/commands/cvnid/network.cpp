// Recall, network requests, retention and announces of the identity tool.
#include "cvn/tools/commands/cvnid/network.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/known_destinations.hpp"
#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/stack/startup.hpp"
#include "cvn/config/directories.hpp"
#include "cvn/tools/commands/cvnid/text.hpp"

namespace cvn::tools::cvnid {

namespace msgpack = platform::msgpack;
using identity::Identity;
using transport::TransportMessage;
using transport::TransportQuery;
using transport::TransportQueryResponse;

namespace {

// The known-destinations file is read whole; the stack itself never writes one larger.
constexpr std::size_t kKnownDestinationsReadLimit = identity::kKnownDestinationsFileLimit;
constexpr std::size_t kKnownDestinationsDepth = 1024;

struct KnownDestinationsContent {
  Bytes bytes;
  mode_t mode = 0600;
};

// Only a regular file is read, and it is opened without blocking: a FIFO or a device under the
// name would otherwise hold the tool on the open or the read for good.
std::optional<KnownDestinationsContent> read_known_destinations_content(const std::string& path, int extra_flags) {
  auto fd = platform::file::open(path, O_RDONLY | O_NONBLOCK | extra_flags);
  if (!fd) return std::nullopt;
  auto status = platform::file::fstat(*fd);
  if (!status || status->type != platform::FileType::Regular) return std::nullopt;
  auto bytes = platform::file::read_all(*fd, kKnownDestinationsReadLimit);
  if (!bytes) return std::nullopt;
  return KnownDestinationsContent{std::move(*bytes), status->mode};
}

std::optional<std::filesystem::path> config_dir_argument(const Args& args) {
  if (!args.config) return std::nullopt;
  return std::filesystem::path(*args.config);
}

// The bytes of a bin item or of a str item that is valid UTF-8.
std::optional<ByteSpan> pull_item_bytes(const msgpack::PullReader::Item& item) {
  if (item.type == msgpack::Value::Type::Bin) return item.bytes;
  if (item.type == msgpack::Value::Type::Str &&
      is_valid_utf8(std::string_view(reinterpret_cast<const char*>(item.bytes.data()), item.bytes.size()))) {
    return item.bytes;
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

asio::awaitable<std::expected<node::CorvaneHandle, node::CorvaneError>> start_stack(
    const Args& args, const platform::ShutdownSignal& shutdown) {
  stack::RuntimeInputs inputs;
  inputs.config_dir = config_dir_argument(args);
  inputs.shutdown = shutdown;
  inputs.transport_active = std::make_shared<std::atomic<bool>>(true);
  co_return co_await stack::init(std::move(inputs));
}

// Triggers the stack's shutdown and gives its drain a bounded time, so a second stack started by
// the same run never meets the remains of the first (a shared instance still listening). False when
// the drain did not finish within that time.
asio::awaitable<bool> stop_stack(const node::CorvaneHandle& handle) {
  platform::ShutdownSignal signal = handle.shutdown;
  signal.trigger();
  auto drained = co_await platform::timeout(kStackDrainLimit, handle.shutdown_and_wait());
  co_return drained.has_value();
}

// A rewrite of the known-destinations file that keeps the file's permission bits: the writer makes
// its temporary file 0600, and the tool has no cause to narrow or widen what the user set.
identity::persistence::FileOps known_destinations_write_ops(mode_t mode) {
  identity::persistence::FileOps ops = identity::persistence::FileOps::system();
  ops.create_new = [mode](const std::string& path, mode_t) -> std::expected<platform::Fd, platform::IoError> {
    auto fd = platform::file::create_new(path, 0600);
    if (!fd) return fd;
    // chmod, unlike the create's mode, is not narrowed by the file-creation mask.
    if (auto changed = platform::file::chmod(path, mode); !changed) {
      // The writer removes nothing when the create fails, so the temporary file goes here.
      (void)platform::file::unlink(path);
      return std::unexpected(changed.error());
    }
    return fd;
  };
  return ops;
}

asio::awaitable<bool> send_to_actor(const node::CorvaneHandle& handle, TransportMessage message) {
  transport::TransportMessageSender sender = handle.transport;
  auto sent = co_await sender.send(std::move(message));
  co_return sent.has_value();
}

}  // namespace

std::filesystem::path known_destinations_path(const Args& args) {
  return config::resolve_config_dir(config_dir_argument(args)) / "storage" / "known_destinations";
}

std::expected<std::optional<Identity>, Failure> recall_identity_from_legacy_known_destinations(const Hash16& wanted,
                                                                                             const Args& args) {
  const auto content = read_known_destinations_content(known_destinations_path(args).string(), 0);
  if (!content) return std::optional<Identity>{};
  const ByteSpan bytes(content->bytes);
  // Entry by entry over the pull reader, never more than one item at a time: a tree of the whole
  // file would take some forty times its size when it is made of one-byte elements.
  const msgpack::Limits limits{bytes.size(), kKnownDestinationsDepth};
  // Checked whole first, so a file that does not decode is not found wherever the damage lies.
  if (!msgpack::PullReader(bytes, limits).skip(0)) return std::optional<Identity>{};
  msgpack::PullReader reader(bytes, limits);
  // The content decodes, so a read fails only where the reader breaks its own promise; such a
  // file is not found rather than half read.
  bool lost = false;
  const auto next = [&](std::size_t depth) {
    auto item = reader.next(depth);
    if (!item) {
      lost = true;
      return msgpack::PullReader::Item{};
    }
    return std::move(*item);
  };
  const auto skip = [&](std::size_t depth, std::uint64_t count) {
    if (!lost && !reader.skip(depth, count)) lost = true;
  };
  // Past what a container item holds, when the item is one.
  const auto skip_inside = [&](const msgpack::PullReader::Item& item, std::size_t depth) {
    if (item.type == msgpack::Value::Type::Array) skip(depth + 1, item.count);
    if (item.type == msgpack::Value::Type::Map) skip(depth + 1, 2 * item.count);
  };
  const auto root = next(0);
  if (lost || root.type != msgpack::Value::Type::Map) return std::optional<Identity>{};
  for (std::uint64_t pair = 0; pair < root.count && !lost; ++pair) {
    const auto key = next(1);
    skip_inside(key, 1);
    const auto key_bytes = pull_item_bytes(key);
    const bool key_matches = key_bytes && hash_equals(*key_bytes, wanted);
    const auto value = next(1);
    if (value.type != msgpack::Value::Type::Array || value.count < 3) {
      skip_inside(value, 1);
      continue;
    }
    skip(2, 2);
    const auto key_item = next(2);
    skip_inside(key_item, 2);
    skip(2, value.count - 3);
    if (lost) break;
    const auto public_key = pull_item_bytes(key_item);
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

asio::awaitable<std::optional<Identity>> query_recent_announces_for_hash(const node::CorvaneHandle& handle,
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
                                                                   Console& console,
                                                                   std::shared_ptr<bool> stack_drained) {
  platform::ShutdownSignal shutdown;
  auto started = co_await start_stack(args, shutdown);
  if (!started) {
    co_return std::unexpected(Failure{1, fmt::format("Failed to initialize Corvane runtime: {}", started.error().message())});
  }
  const node::CorvaneHandle handle = std::move(*started);
  const wire::IdentityHash as_identity(wanted);
  const std::array<wire::DestHash, 2> asked{
      wire::DestHash(wanted), identity::Destination::hash_from_name_and_identity(kDefaultAspects, as_identity)};
  for (const auto& destination : asked) {
    TransportMessage path_request{TransportMessage::RequestPath{destination}};
    if (!co_await send_to_actor(handle, std::move(path_request))) {
      const bool drained = co_await stop_stack(handle);
      if (stack_drained) *stack_drained = drained;
      co_return std::unexpected(Failure{1, "Transport closed while requesting path"});
    }
  }
  const platform::Clock& clock = platform::system_clock();
  const platform::Instant deadline = request_deadline(clock.now(), args.timeout);
  for (;;) {
    auto found = co_await query_recent_announces_for_hash(handle, wanted);
    if (found) {
      const bool drained = co_await stop_stack(handle);
      if (stack_drained) *stack_drained = drained;
      console.out << fmt::format("Received Identity {} for destination {} from the network\n",
                                 pretty_hash(found->hash().bytes), pretty_hash(wanted));
      co_return std::move(*found);
    }
    const platform::Instant now = clock.now();
    if (now >= deadline) break;
    co_await platform::sleep(std::min(platform::saturating_since(deadline, now), kRequestPollStep), clock);
  }
  auto last = co_await query_recent_announces_for_hash(handle, wanted);
  const bool drained = co_await stop_stack(handle);
  if (stack_drained) *stack_drained = drained;
  if (last) co_return std::move(*last);
  co_return std::unexpected(Failure{2, "Identity request timed out"});
}

void retain_identity_in_known_destinations_file(const Args& args, const wire::IdentityHash& identity_hash) {
  const std::string path = known_destinations_path(args).string();
  // Not through a symlink: the rewrite renames a new file over the name, which would put a plain
  // file where the link was.
  const auto content = read_known_destinations_content(path, O_NOFOLLOW);
  if (!content) {
    platform::log::debug("Known destinations not marked: no regular file to read", {{"path", path}});
    return;
  }
  auto table = identity::KnownDestinations::from_bytes(content->bytes);
  if (!table) {
    platform::log::debug("Known destinations not marked: the file does not load",
                         {{"path", path}, {"error", table.error().message()}});
    return;
  }
  if (table->retain_identity(identity_hash) == 0) return;
  // A store this tool does not fully understand is not rewritten: a save would drop what the
  // table does not keep.
  if (!table->holds_whole_content()) {
    platform::log::warn("Known destinations not marked: the file holds content a rewrite would lose",
                        {{"path", path}});
    return;
  }
  const Bytes rewritten = table->to_bytes();
  if (auto written = identity::persistence::atomic_write(path, rewritten, known_destinations_write_ops(content->mode));
      !written) {
    platform::log::warn("Known destinations not marked: the rewrite failed",
                        {{"path", path}, {"error", written.error().message()}});
  }
}

asio::awaitable<void> retain_identity_hash(const Args& args, const wire::IdentityHash& identity_hash,
                                           bool earlier_stack_drained) {
  retain_identity_in_known_destinations_file(args, identity_hash);
  if (!earlier_stack_drained) {
    // A second stack could meet the first one's remains in this process (its shared instance
    // still listening) and hand the retention to a stack on its way out.
    platform::log::debug("Retention not passed to a stack: the request's stack did not wind down in time", {});
    co_return;
  }
  platform::ShutdownSignal shutdown;
  auto started = co_await start_stack(args, shutdown);
  if (!started) co_return;
  const node::CorvaneHandle handle = std::move(*started);
  TransportQuery query{TransportQuery::RetainIdentity{identity_hash}};
  (void)co_await handle.query_transport(std::move(query));
  (void)co_await stop_stack(handle);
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
  const node::CorvaneHandle handle = std::move(*started);
  auto destination = identity::Destination::create(identity.clone(), identity::Direction::Inbound,
                                                   identity::DestinationType::Single, aspects);
  if (!destination) {
    console.err << fmt::format("Could not create destination: {}\n", destination.error().message());
    (void)co_await stop_stack(handle);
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
    (void)co_await stop_stack(handle);
    co_return 1;
  }
  auto packet = destination->announce_packet(identity, std::nullopt, std::nullopt, now_epoch(), false, std::nullopt);
  if (!packet) {
    console.err << fmt::format("An error occurred while attempting to send the announce: {}\n",
                               packet.error().message());
    (void)co_await stop_stack(handle);
    co_return 1;
  }
  TransportMessage outbound{TransportMessage::Outbound{
      transport::OutboundPacket{std::make_shared<const Bytes>(std::move(*packet)), destination->hash()}}};
  if (!co_await send_to_actor(handle, std::move(outbound))) {
    console.err << "An error occurred while attempting to queue the announce\n";
    (void)co_await stop_stack(handle);
    co_return 1;
  }
  co_await platform::sleep(kAnnounceGrace);
  (void)co_await stop_stack(handle);
  co_return 0;
}

IdentityLookup network_identity_lookup(Console& console) {
  IdentityLookup lookup;
  lookup.recall = [](const Hash16& wanted, const Args& args) {
    return recall_identity_from_legacy_known_destinations(wanted, args);
  };
  // Whether the request's stack wound down: the retention starts no second stack beside its remains.
  auto drained = std::make_shared<bool>(true);
  lookup.request = [&console, drained](const Hash16& wanted, const Args& args) {
    return request_identity(wanted, args, console, drained);
  };
  lookup.retain = [drained](const Args& args, const wire::IdentityHash& identity_hash) {
    return retain_identity_hash(args, identity_hash, *drained);
  };
  return lookup;
}

}  // namespace cvn::tools::cvnid
