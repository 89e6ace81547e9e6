// Blackhole list exchange between nodes: the publisher serves this node's local entries at
// "/list" of its blackhole destination; the subscriber pulls the lists of followed sources and
// hands each to the routing actor, which takes in only what the source says about itself.
#pragma once

#include "cvn/identity/identity.hpp"
#include "cvn/node/handle.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/types.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::stack {

inline constexpr std::string_view kBlackholeDestinationName = "cvntransport.info.blackhole";
inline constexpr std::string_view kBlackholeListPath = "/list";

inline constexpr platform::Duration kSubscriberFirstPass = std::chrono::seconds(20);
inline constexpr platform::Duration kSubscriberPassGap = std::chrono::seconds(60);
inline constexpr platform::Duration kSubscriberPullLimit = std::chrono::seconds(25);
inline constexpr std::uint8_t kSubscriberPullHops = 8;

// A complete announce packet (header and payload) of `name` under `identity`, or the error text.
std::expected<Bytes, std::string> build_announce_packet(const identity::Identity& identity, std::string_view name,
                                                        std::optional<Bytes> app_data);
// Builds and offers the announce without waiting; a full or closed actor channel drops it.
void send_announce_try(transport::TransportMessageSender transport, const identity::Identity& identity,
                       std::string_view name, std::optional<Bytes> app_data);

// The "/list" answer given a way to ask the routing actor: the manifest for any other path hash
// is nothing, and so is every failure.
using BlackholeQuery = std::function<std::optional<transport::TransportQueryResponse>(transport::TransportQuery)>;
std::optional<Bytes> answer_blackhole_list(const BlackholeQuery& query, const wire::IdentityHash& publisher,
                                           const std::array<std::uint8_t, 16>& path_hash);

// Registers the destination, runs its link manager and announces it once; the destination hash,
// or nothing (logged) when the identity cannot sign.
std::optional<wire::DestHash> start_blackhole_publisher(transport::TransportMessageSender transport,
                                                        std::shared_ptr<const identity::Identity> identity,
                                                        const platform::Clock& clock);

// What one subscriber pass does with a source; tests replace the network and the actor.
struct BlackholeSubscriberOps {
  // The source's "/list" answer, or the failure's text.
  std::function<asio::awaitable<std::expected<Bytes, std::string>>(wire::IdentityHash)> pull;
  // The routing actor's answer to ApplyBlackholeManifest; nothing when it gave none in time.
  std::function<asio::awaitable<std::optional<transport::TransportQueryResponse>>(wire::IdentityHash, Bytes)> apply;
  std::function<double()> unix_now;
};

// The subscriber task: the first pass after 20 s, then one pass 60 s after the end of each.
asio::awaitable<void> run_blackhole_subscriber(std::vector<wire::IdentityHash> sources, platform::Duration interval,
                                               BlackholeSubscriberOps ops, platform::ShutdownSignal shutdown,
                                               const platform::Clock& clock);

// Starts the subscriber task at most once per runtime, when sources are followed and the node's
// identity has its private keys.
asio::awaitable<void> start_blackhole_subscriber(const node::CorvaneHandle& handle);

}  // namespace cvn::stack
