// Registered destinations: options checked before anything is built, a configured manager, the
// routing actor's registration, the output receivers, and the task that runs the manager and
// deregisters the destination when it ends.
#include "cvn/linkengine/destination_runtime.hpp"

#include "cvn/linkengine/link_manager.hpp"
#include "cvn/platform/runtime.hpp"

#include <utility>

namespace cvn::linkengine {

using transport::TransportMessage;

namespace {

constexpr std::uint8_t kRegisteredAppDecidesProofs = 0x22;

// A bounded output of the registered destination; the capacity was checked to be non-zero.
template <class T>
std::pair<platform::mpsc::Sender<T>, platform::mpsc::Receiver<T>> registered_output(std::size_t capacity) {
  return std::move(platform::mpsc::channel<T>(capacity).value());
}

// The task of a registered destination: the manager until it ends, then the actor forgets the
// destination (a closed actor channel is ignored), then the completion signal.
asio::awaitable<void> run_registered_destination(std::unique_ptr<LinkManager> manager,
                                                 platform::mpsc::Receiver<LinkManagerCommand> commands,
                                                 transport::TransportMessageSender transport, wire::DestHash hash,
                                                 platform::oneshot::Sender<std::monostate> done) {
  co_await LinkManager::run_with_commands(std::move(manager), std::move(commands));
  (void)co_await transport.send(TransportMessage::DeregisterDestination{hash});
  (void)std::move(done).send(std::monostate{});
}

// Sent from a detached task when the command channel had no room for a dropping destination.
asio::awaitable<void> send_registered_shutdown(platform::mpsc::Sender<LinkManagerCommand> commands) {
  (void)co_await commands.send(LinkManagerCommand::Shutdown{});
}

}  // namespace

std::string DestinationRuntimeError::message() const {
  struct Visitor {
    std::string operator()(const LinkPacketConfiguration& e) const { return std::string(e.error.message()); }
    std::string operator()(const Destination& e) const { return e.error.message(); }
    std::string operator()(const Control& e) const { return e.error.message(); }
    std::string operator()(const LinkSend& e) const { return e.error.message(); }
    std::string operator()(const ChannelSend& e) const { return e.error.message(); }
    std::string operator()(const Channel& e) const { return e.error.message(); }
    std::string operator()(const ZeroEventCapacity&) const {
      return "destination event capacity must be greater than zero";
    }
    std::string operator()(const ManagerUnavailable&) const { return "destination manager is no longer available"; }
  };
  return std::visit(Visitor{}, v_);
}

RegisteredDestination::RegisteredDestination(DestinationHandle h, DestinationEvents e,
                                             platform::oneshot::Receiver<std::monostate> done)
    : handle(std::move(h)), events(std::move(e)), completion(std::move(done)) {}

RegisteredDestination::RegisteredDestination(RegisteredDestination&& other) noexcept
    : handle(std::move(other.handle)),
      events(std::move(other.events)),
      completion(std::move(other.completion)),
      owns_manager_(other.owns_manager_) {
  other.owns_manager_ = false;
}

RegisteredDestination::~RegisteredDestination() {
  // A command sender moved out by the application leaves nothing to shut down from here.
  if (!owns_manager_ || handle.commands.channel_identity() == nullptr) return;
  auto offered = handle.commands.try_send(LinkManagerCommand::Shutdown{});
  if (offered || offered.error().is_closed()) return;
  // Full: a task waits for room, when there is a runtime to run it; otherwise the manager ends
  // only when its last command sender is gone.
  (void)platform::spawn_detached_if_current(send_registered_shutdown(handle.commands));
}

asio::awaitable<RegisteredDestination::Registered> RegisteredDestination::register_(
    transport::TransportMessageSender transport, identity::Identity identity, std::string name,
    DestinationRuntimeOptions options, const platform::Clock& clock) {
  co_return co_await register_inner(std::move(transport), std::move(identity), std::move(name), std::move(options),
                                    std::nullopt, clock);
}

asio::awaitable<RegisteredDestination::Registered> RegisteredDestination::register_inner(
    transport::TransportMessageSender transport, identity::Identity identity, std::string name,
    DestinationRuntimeOptions options, std::optional<RatchetFile> ratchet_file, const platform::Clock& clock) {
  using Error = DestinationRuntimeError;
  if (options.event_capacity == 0) co_return std::unexpected(Error(Error::ZeroEventCapacity{}));
  // The manager has no dispatch handle, and its link data goes out on the pair output, which has
  // no way back for the application's verdicts.
  if (options.proof_strategy == kRegisteredAppDecidesProofs) {
    co_return std::unexpected(Error(Error::LinkPacketConfiguration{
        LinkPacketConfigurationError(LinkPacketConfigurationError::ExactDispatchRequired)}));
  }

  // The manager needs a runtime to run on; one awaited outside any has none to offer.
  platform::Runtime* runtime = platform::Runtime::current();
  if (runtime == nullptr) co_return std::unexpected(Error(Error::ManagerUnavailable{}));

  wire::DestHash hash;
  {
    auto built = identity::Destination::create(identity.clone(), identity::Direction::Inbound,
                                               identity::DestinationType::Single, name);
    if (!built) co_return std::unexpected(Error(Error::Destination{built.error()}));
    hash = built->hash();
  }

  auto registration = transport::destination_registration(hash, name, options.event_capacity);
  if (!registration) co_return std::unexpected(Error(Error::ZeroEventCapacity{}));
  std::unique_ptr<LinkManager> manager = LinkManager::with_destination(
      transport, std::move(registration->events), identity, name, identity.get_signing_key(), clock);

  if (ratchet_file) {
    auto enabled = manager->enable_persistent_ratchets(ratchet_file->path, ratchet_file->enforce);
    if (!enabled) co_return std::unexpected(Error(Error::Control{enabled.error()}));
  }
  manager->set_resource_strategy(options.resource_strategy);
  if (options.resource_accept) {
    manager->set_resource_accept_handler(
        [accept = options.resource_accept](const wire::LinkId& link_id, const protocol::ResourceAdvertisement& adv) {
          return (*accept)(link_id, adv);
        });
  }
  if (options.link_identity_gate) {
    manager->set_link_identity_gate(
        [gate = options.link_identity_gate](const wire::LinkId& link_id, const wire::IdentityHash& identity_hash) {
          return (*gate)(link_id, identity_hash);
        });
  }
  for (const std::uint16_t type : options.channel_message_types) {
    auto registered = manager->register_channel_message_type(type);
    if (!registered) co_return std::unexpected(Error(Error::Channel{registered.error()}));
  }
  if (!manager->destination) {
    co_return std::unexpected(Error(Error::Control{DestinationControlError(DestinationControlError::NoDestination{})}));
  }
  manager->destination->proof_strategy = static_cast<identity::ProofStrategy>(options.proof_strategy);
  manager->destination->accepts_link_requests = options.accepts_links;
  if (options.default_app_data) {
    manager->destination->set_default_app_data(identity::DefaultAppData(std::move(*options.default_app_data)));
  }

  // Unlike the manager's own registration, this one waits for room and fails only on a closed
  // channel.
  auto registered = co_await transport.send(std::move(registration->message));
  if (!registered) co_return std::unexpected(Error(Error::ManagerUnavailable{}));

  const std::size_t capacity = options.event_capacity;
  auto packets = registered_output<DestinationPacket>(capacity);
  manager->destination->set_packet_callback(
      [tx = packets.first](ByteSpan plaintext, ByteSpan raw) mutable {
        // A full or closed output loses the packet without a word.
        (void)tx.try_send(DestinationPacket{Bytes(plaintext.begin(), plaintext.end()), Bytes(raw.begin(), raw.end())});
      });
  auto established = registered_output<wire::LinkId>(capacity);
  auto identified = registered_output<std::pair<wire::LinkId, wire::IdentityHash>>(capacity);
  auto packet_proofs = registered_output<LinkPacketProof>(capacity);
  auto completions = registered_output<ResourceCompletion>(capacity);
  auto resource_proofs = registered_output<LinkResourceProof>(capacity);
  auto resource_events = registered_output<LinkResourceEvent>(capacity);
  auto channel_messages = registered_output<LinkChannelMessage>(capacity);
  auto closed = registered_output<wire::LinkId>(capacity);
  auto link_packets = registered_output<std::pair<Bytes, wire::LinkId>>(capacity);
  manager->set_link_established_channel(std::move(established.first));
  manager->set_link_identified_channel(std::move(identified.first));
  if (auto installed = manager->set_link_packet_channel(std::move(link_packets.first)); !installed) {
    co_return std::unexpected(Error(Error::LinkPacketConfiguration{installed.error()}));
  }
  manager->set_link_packet_proof_channel(std::move(packet_proofs.first));
  manager->set_resource_completion_channel(std::move(completions.first));
  manager->set_outbound_resource_proof_channel(std::move(resource_proofs.first));
  manager->set_resource_event_channel(std::move(resource_events.first));
  manager->set_channel_message_channel(std::move(channel_messages.first));
  manager->set_link_closed_channel(std::move(closed.first));

  auto commands = registered_output<LinkManagerCommand>(link_manager_limits::kCommandCapacity);
  auto [done_tx, done_rx] = platform::oneshot::channel<std::monostate>();
  (void)runtime->spawn_on(runtime->make_strand(),
                    run_registered_destination(std::move(manager), std::move(commands.second), transport, hash,
                                               std::move(done_tx)));

  DestinationEvents events{.packets = std::move(packets.second),
                           .link_established = std::move(established.second),
                           .link_identified = std::move(identified.second),
                           .link_packets = std::move(link_packets.second),
                           .packet_proofs = std::move(packet_proofs.second),
                           .resource_completions = std::move(completions.second),
                           .resource_proofs = std::move(resource_proofs.second),
                           .resource_events = std::move(resource_events.second),
                           .channel_messages = std::move(channel_messages.second),
                           .link_closed = std::move(closed.second)};
  co_return RegisteredDestination(DestinationHandle{.name = name, .commands = std::move(commands.first), .hash = hash},
                                  std::move(events), std::move(done_rx));
}

asio::awaitable<void> RegisteredDestination::close(RegisteredDestination destination) {
  // The destination lives on the heap for the wait; the coroutine frame only holds its owner.
  return close_owned(std::make_unique<RegisteredDestination>(std::move(destination)));
}

asio::awaitable<void> RegisteredDestination::close_owned(std::unique_ptr<RegisteredDestination> destination) {
  bool shutdown_sent = false;
  if (destination->owns_manager_ && destination->handle.commands.channel_identity() != nullptr) {
    auto sent = co_await destination->handle.commands.send(LinkManagerCommand::Shutdown{});
    shutdown_sent = sent.has_value();
  }
  // A closed command channel means the manager is gone already.
  if (shutdown_sent && destination->completion) {
    auto done = co_await destination->completion->recv();
    (void)done;
  }
}

}  // namespace cvn::linkengine
