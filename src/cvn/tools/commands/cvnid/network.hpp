// The identity tool's look-ups behind a hash and its announces: recall from the known-destinations
// file, a request on the network through a stack started in this process, retention of what was
// found, and the announce of one of the identity's destinations.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/tools/commands/cvnid/args.hpp"
#include "cvn/tools/commands/cvnid/console.hpp"
#include "cvn/tools/commands/cvnid/identity_files.hpp"

// Only network.cpp starts a stack and reads the routing actor's answers; the tool's other parts
// and its tests see these by reference.
namespace cvn::node {
struct CorvaneHandle;
}  // namespace cvn::node
namespace cvn::transport {
struct AnnounceRpcEntry;
}  // namespace cvn::transport

namespace cvn::tools::cvnid {

// The aspects `-a` announces when given without a value, and under which `-R` also asks for a path.
inline constexpr std::string_view kDefaultAspects = "cvn.id";
// The longest pause between two looks at the recent announces while a request waits.
inline constexpr platform::Duration kRequestPollStep = std::chrono::milliseconds(100);
// The hand-over to the started stack between queueing an announce and stopping the stack.
inline constexpr platform::Duration kAnnounceGrace = std::chrono::milliseconds(250);
// How long a stopped stack may take to wind down before the tool goes on without it.
inline constexpr platform::Duration kStackDrainLimit = std::chrono::seconds(5);

// `<configdir>/storage/known_destinations` for the `--config` directory (or the standard search).
std::filesystem::path known_destinations_path(const Args& args);

// The identity behind `wanted` in the known-destinations file: an entry keyed by it, or any entry
// whose public key hashes to it, first in file order. A missing, unreadable or undecodable file,
// or one that is not a regular file, is "not found"; an entry keyed by `wanted` whose key bytes make no identity is status 8.
std::expected<std::optional<identity::Identity>, Failure> recall_identity_from_legacy_known_destinations(
    const Hash16& wanted, const Args& args);

// The first recent-announce row naming `wanted` as its destination or its identity hash. Rows that
// carry no public key are passed over.
std::optional<identity::Identity> identity_from_recent_announces(std::span<const transport::AnnounceRpcEntry> rows,
                                                                 const Hash16& wanted);
asio::awaitable<std::optional<identity::Identity>> query_recent_announces_for_hash(
    const node::CorvaneHandle& handle, const Hash16& wanted);

// The moment a request started at `now` gives up: `timeout` seconds later, none for a negative or
// not-a-number timeout, the latest representable instant for one too large to hold.
platform::Instant request_deadline(platform::Instant now, double timeout);

// Starts the stack, asks for paths to `wanted` and to its "cvn.id" destination, and watches the
// recent announces until the -t deadline. Statuses 1 (start-up, closed channel) and 2 (timed out).
// `stack_drained`, when given, is set to whether the stack wound down within kStackDrainLimit.
asio::awaitable<std::expected<identity::Identity, Failure>> request_identity(const Hash16& wanted, const Args& args,
                                                                             Console& console,
                                                                             std::shared_ptr<bool> stack_drained = {});

// Marks the identity's entries in the known-destinations file, then tells a started stack to keep
// it. Never fails and reports nothing on the console. The file is rewritten only when it is a
// regular file (not a symlink) that loads whole, keeping its permission bits; else it is left as
// it is, with a log line. No stack is started when `earlier_stack_drained` is false (a stack
// started earlier by this run did not wind down).
void retain_identity_in_known_destinations_file(const Args& args, const wire::IdentityHash& identity_hash);
asio::awaitable<void> retain_identity_hash(const Args& args, const wire::IdentityHash& identity_hash,
                                           bool earlier_stack_drained = true);

// `-a`: 0, 1, 4 or 9.
asio::awaitable<std::uint8_t> announce_destination(const identity::Identity& identity, const std::string& aspects,
                                                   const Args& args, Console& console);

// The recall, request and retention above, as the working identity's look-up.
IdentityLookup network_identity_lookup(Console& console);

}  // namespace cvn::tools::cvnid
