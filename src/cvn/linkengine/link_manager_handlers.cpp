// How an owner configures a manager before its task starts: output channels, decision callbacks,
// request handlers, channel message types, the resource strategy and persistent ratchets. Every
// setter replaces what was there; a replaced sender that was the last of its channel closes it.
#include "cvn/linkengine/link_manager.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/log.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace cvn::linkengine {

namespace log = platform::log;

namespace {

// The proof strategy under which the application decides every packet's proof.
constexpr std::uint8_t kApplicationDecidesProofs = 0x22;
// Deferred answers may be as large as this, and no larger.
constexpr std::uint64_t kLargestDeferredAnswer = 64ULL * 1024 * 1024;

// The key is the truncated hash of the path's bytes, so the same path gives the same key. That is
// what makes a second registration of a path replace the first in request_handlers.
link::PathHash handler_key(const std::string& path) {
  return crypto::truncated_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
}

// The view borrows the string's bytes and owns nothing, so it must not be kept beyond the life of
// path. An empty path gives an empty view.
ByteSpan path_bytes(const std::string& path) {
  return {reinterpret_cast<const std::uint8_t*>(path.data()), path.size()};
}

}  // namespace

void LinkManager::set_link_established_channel(platform::mpsc::Sender<wire::LinkId> tx) {
  link_established_tx = std::move(tx);
}

void LinkManager::set_link_closed_channel(platform::mpsc::Sender<wire::LinkId> tx) { link_closed_tx = std::move(tx); }

void LinkManager::set_link_identified_channel(platform::mpsc::Sender<std::pair<wire::LinkId, wire::IdentityHash>> tx) {
  link_identified_tx = std::move(tx);
}

// The check uses the strategy in force at the moment of the call: an override if there is one,
// otherwise the destination's. On refusal the output already installed stays as it was, and the
// refused sender ends with the argument.
std::expected<void, LinkPacketConfigurationError> LinkManager::set_link_packet_channel(
    platform::mpsc::Sender<std::pair<Bytes, wire::LinkId>> tx) {
  // The pair output has no way back for the application's proof verdicts.
  if (effective_proof_strategy() == kApplicationDecidesProofs) {
    return std::unexpected(LinkPacketConfigurationError(LinkPacketConfigurationError::LegacyChannel));
  }
  link_packet_tx = std::move(tx);
  return {};
}

// A refusal leaves both outputs untouched. When this output is set, handle_ordinary_link_packet
// uses it in preference to the pair output, and it carries the packet hash and the link's role
// along with the plaintext.
std::expected<void, LinkPacketConfigurationError> LinkManager::set_inbound_link_packet_channel(
    platform::mpsc::Sender<InboundLinkPacket> tx) {
  // The two link data outputs exclude each other; the first installed wins.
  if (link_packet_tx) return std::unexpected(LinkPacketConfigurationError(LinkPacketConfigurationError::LegacyChannel));
  inbound_link_packet_tx = std::move(tx);
  return {};
}

void LinkManager::set_link_packet_proof_channel(platform::mpsc::Sender<LinkPacketProof> tx) {
  link_packet_proof_tx = std::move(tx);
}

void LinkManager::set_outbound_resource_proof_channel(platform::mpsc::Sender<LinkResourceProof> tx) {
  resource_proof_tx = std::move(tx);
}

void LinkManager::set_resource_completion_channel(platform::mpsc::Sender<ResourceCompletion> tx) {
  resource_completion_tx = std::move(tx);
}

void LinkManager::set_resource_event_channel(platform::mpsc::Sender<LinkResourceEvent> tx) {
  resource_event_tx = std::move(tx);
}

void LinkManager::set_channel_message_channel(platform::mpsc::Sender<LinkChannelMessage> tx) {
  channel_message_tx = std::move(tx);
}

void LinkManager::set_destination_delivery_proof_channel(platform::mpsc::Sender<DestinationDeliveryProof> tx) {
  delivery_proof_tx = std::move(tx);
}

void LinkManager::set_accounting_event_channel(platform::mpsc::Sender<LinkManagerAccountingEvent> tx) {
  accounting_tx = std::move(tx);
  // A new receiver hears every resource window afresh.
  reported_resource_windows.clear();
}

void LinkManager::set_inbound_raw_channel(platform::mpsc::Sender<Bytes> tx) { inbound_raw_tx = std::move(tx); }

// This has to be set before register_deferred_request_handler is called, because that method
// refuses every registration while the handle is empty.
void LinkManager::set_link_endpoint_dispatch_handle(transport::LinkEndpointDispatchHandle handle) {
  dispatch_handle = std::move(handle);
}

void LinkManager::set_request_handler(
    std::function<std::optional<Bytes>(const wire::LinkId&, const link::PathHash&, Bytes)> handler) {
  request_handler = std::move(handler);
}

void LinkManager::set_announce_handler(std::function<void()> handler) { announce_handler = std::move(handler); }

void LinkManager::set_resource_accept_handler(
    std::function<bool(const wire::LinkId&, const protocol::ResourceAdvertisement&)> handler) {
  resource_accept_handler = std::move(handler);
}

// handle_link_identification asks the gate once a peer's identification has been verified for the
// first time on a link. A false answer or an exception closes the link. With no gate set, every
// verified identity is accepted.
void LinkManager::set_link_identity_gate(std::function<bool(const wire::LinkId&, const wire::IdentityHash&)> gate) {
  link_identity_gate = std::move(gate);
}

// Registers a handler that answers at once. The path is announced to the destination, if there is
// one, and then stored here under its hash; an empty path is refused before either is touched.
bool LinkManager::register_request_handler_boxed(const std::string& path, std::uint8_t policy,
                                                 std::vector<wire::IdentityHash> allowed, std::uint8_t compression,
                                                 RegisteredRequestHandler::Immediate handler) {
  if (path.empty()) return false;
  // The destination must get its allowed list before the list is moved into the record below, or
  // it would be handed an empty one. Its result is dropped, so the manager's own record is made
  // either way.
  if (destination) (void)destination->register_request_handler(path_bytes(path), policy, allowed, compression);
  RegisteredRequestHandler registered;
  registered.path = path;
  // Each registration takes a fresh number, also when it replaces a handler for the same path, so
  // the old and the new record can be told apart although they share a key.
  registered.registration = next_handler_registration++;
  registered.policy = policy;
  registered.allowed = std::move(allowed);
  registered.compression = compression;
  registered.handler = std::move(handler);
  request_handlers.insert_or_assign(handler_key(path), std::move(registered));
  return true;
}

// Registers a handler that answers later through a responder. It differs from the immediate form
// in having a size limit for the answer, in needing the dispatch handle, and in an allowed list
// that may be absent.
bool LinkManager::register_deferred_request_handler(
    const std::string& path, std::uint8_t policy, std::optional<std::vector<wire::IdentityHash>> allowed,
    std::uint8_t compression, std::uint64_t max_response_size,
    std::function<void(DestinationRequest, DeferredRequestResponder)> handler) {
  // Deferred answers leave through the dispatch handle, so a manager without one cannot give any.
  if (max_response_size < 1 || max_response_size > kLargestDeferredAnswer || path.empty() || !dispatch_handle) {
    // The accepted sizes run from 1 to 67108864 bytes inclusive; 0 and 67108865 are both refused.
    // Nothing has been changed at this point, so a handler registered earlier for the path stays
    // in force.
    return false;
  }
  if (destination) {
    (void)destination->register_request_handler(path_bytes(path), policy,
                                                allowed ? *allowed : std::vector<wire::IdentityHash>{}, compression);
  }
  RegisteredRequestHandler registered;
  registered.path = path;
  registered.registration = next_handler_registration++;
  registered.policy = policy;
  // The destination above was given an empty list when none was passed, but this record keeps the
  // absent list as absent, so the two cases remain distinct here.
  registered.allowed = std::move(allowed);
  registered.compression = compression;
  registered.handler =
      RegisteredRequestHandler::Deferred{.handler = std::move(handler), .max_response_size = max_response_size};
  request_handlers.insert_or_assign(handler_key(path), std::move(registered));
  return true;
}

// Adds the type to the manager's list and to every channel that is already open. Once the list is
// non-empty, handle_channel_packet may open a channel itself when channel data arrives on a link
// that has none.
std::expected<void, protocol::ChannelError> LinkManager::register_channel_message_type(std::uint16_t message_type) {
  constexpr std::uint16_t kFirstSystemMessageType = 0xF000;
  // The last type an application can register is 0xEFFF. 0xF000 and above are refused before the
  // list or any channel is changed.
  if (message_type >= kFirstSystemMessageType) {
    return std::unexpected(protocol::ChannelError(protocol::ChannelError::InvalidMessageType{message_type}));
  }
  // A repeated type is stored once, but the loop below still offers it to the open channels again.
  if (std::ranges::find(channel_message_types, message_type) == channel_message_types.end()) {
    channel_message_types.push_back(message_type);
  }
  // This starts out as success and turns into the first failure met. The loop goes on after a
  // failure, so one channel's refusal does not keep the type from the others, and the type stays
  // in the list even when an error is returned.
  std::expected<void, protocol::ChannelError> first_error;
  for (auto& [link_id, active] : active_links) {
    if (!active.channel) continue;
    auto registered = active.channel->register_message_type(message_type);
    if (!registered && first_error) first_error = std::unexpected(registered.error());
  }
  return first_error;
}

// The new strategy applies to the links already open as well, because each link holds its own
// copy.
void LinkManager::set_resource_strategy(std::uint8_t strategy) {
  resource_strategy = strategy;
  for (auto& [link_id, active] : active_links) active.resource_strategy = strategy;
}

// Loads or creates the ring, makes sure it has a current ratchet, and only then switches the
// destination over. Any failure before that returns early and leaves the destination and
// persistent_ratchets as they were.
std::expected<crypto::X25519PublicKey, DestinationControlError> LinkManager::enable_persistent_ratchets(
    const std::string& path, bool enforce) {
  if (!identity) return std::unexpected(DestinationControlError(DestinationControlError::NoSigningIdentity{}));
  if (!destination) return std::unexpected(DestinationControlError(DestinationControlError::NoDestination{}));
  const auto persistence_error = [](platform::IoError error) {
    return std::unexpected(DestinationControlError(DestinationControlError::RatchetPersistence{std::move(error)}));
  };
  std::error_code ec;
  std::optional<identity::RatchetRing> ring;
  if (std::filesystem::is_regular_file(path, ec)) {
    // A file that exists but fails to load or verify ends the call. Falling back to a fresh ring
    // here would write over the ratchets stored in it.
    auto loaded = identity::RatchetRing::load_verified(path, *identity);
    if (!loaded) return persistence_error(loaded.error());
    ring.emplace(std::move(loaded->ring));
  } else {
    identity::RatchetRing fresh;
    // The empty ring is saved straight away, so a path that cannot be written is reported before
    // ratchets are enabled.
    if (auto saved = fresh.save_verified(path, *identity); !saved) return persistence_error(saved.error());
    ring.emplace(std::move(fresh));
  }
  // The ring is moved in together with its path and the manager's clock, so the local optional
  // must not be read after this line.
  identity::PersistentRatchetRing persistent(std::move(*ring), path, *clock_);
  auto current = persistent.ensure_current(*identity);
  if (!current) return persistence_error(current.error());
  // From here on nothing returns an error, so the three destination fields and the stored ring
  // change together. Keep fallible steps above this point.
  destination->ratchets_enabled = true;
  destination->enforce_ratchets = enforce;
  destination->current_ratchet = *current;
  persistent_ratchets.emplace(std::move(persistent));
  log::debug("persistent ratchets enabled", {{"app_name", app_name}, {"enforce", enforce}});
  return *current;
}

}  // namespace cvn::linkengine
