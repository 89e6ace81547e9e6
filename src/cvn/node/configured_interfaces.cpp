// Configured interface set-up and the batch registration of one configured interface's handles.
#include "cvn/node/configured_interfaces.hpp"

#include "cvn/identity/ifac.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <cstdlib>

namespace cvn::node {

// Turns the sections under "interfaces" into interface configurations with their options, and
// registers the handles of one configured interface as a batch that is committed whole or undone.
// Options come from the interface's own section, and finalize_post_init then fills the unset ones
// from the node-wide settings. The batch prepares the handles, sends the routing actor a register
// message for each, and commits their records to the registry together; a failure or a noticed
// cancellation on the way rolls back the earlier steps. A spawned worker runs the batch, while its
// starter holds the cancel guard and waits for the reply.
CorvaneError::CorvaneError(Variant v) : v_(std::move(v)) {}
CorvaneError::CorvaneError(const CorvaneError&) = default;
CorvaneError& CorvaneError::operator=(const CorvaneError&) = default;
// The noexcept follows the variant, so containers and callers see a throwing move as such; an
// unconditional noexcept would turn an exception from an alternative's move into std::terminate.
CorvaneError::CorvaneError(CorvaneError&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
CorvaneError& CorvaneError::operator=(CorvaneError&&) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default;
CorvaneError::~CorvaneError() = default;

namespace log = platform::log;
using transport::TransportMessage;

// Visits the held alternative and picks the text at compile time. The last branch takes whatever
// is not named above it, so a new alternative with a text member would be reported as an interface
// error until it gets its own branch.
std::string CorvaneError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Config>) return fmt::format("config error: {}", v.error.message());
        else if constexpr (std::is_same_v<T, Io>) return fmt::format("I/O error: {}", v.error.message());
        else if constexpr (std::is_same_v<T, AlreadyInitialized>) return "already initialized";
        else if constexpr (std::is_same_v<T, RequiredSharedInstanceUnavailable>)
          return "no existing shared instance is available";
        else if constexpr (std::is_same_v<T, Transport>) return fmt::format("transport error: {}", v.text);
        else return fmt::format("interface error: {}", v.text);
      },
      v_);
}

// Same dispatch as message(), but the result names the alternative and puts its text in quotes; Io
// also shows the error kind. The closing else again stands for every alternative not named before
// it.
std::string CorvaneError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Config>) return fmt::format("Config(\"{}\")", v.error.message());
        else if constexpr (std::is_same_v<T, Io>)
          return fmt::format("Io({}: \"{}\")", platform::to_string(v.error.kind()), v.error.message());
        else if constexpr (std::is_same_v<T, AlreadyInitialized>) return "AlreadyInitialized";
        else if constexpr (std::is_same_v<T, RequiredSharedInstanceUnavailable>)
          return "RequiredSharedInstanceUnavailable";
        else if constexpr (std::is_same_v<T, Transport>) return fmt::format("Transport(\"{}\")", v.text);
        else return fmt::format("Interface(\"{}\")", v.text);
      },
      v_);
}

// --- configurations and their common options --------------------------------------------------

std::expected<std::vector<InterfaceConfig>, CorvaneError> synthesize_interfaces(const config::Config& config,
                                                                               bool panic_on_interface_error) {
  std::vector<InterfaceConfig> out;
  for (const auto& [name, section] : config.subsections("interfaces")) {
    auto made = synthesize_interface(name, *section);
    if (made) {
      log::info(fmt::format("configured interface: {}", name));
      out.push_back(std::move(*made));
      continue;
    }
    // Tested before the failure path, so a disabled section is skipped even when
    // panic_on_interface_error is set.
    if (made.error().is<InterfaceFactoryError::Disabled>()) {
      log::debug(fmt::format("interface {} is disabled", name));
      continue;
    }
    std::string text = fmt::format("failed to synthesize interface {}: {}", name, made.error().message());
    // The flag ends the whole synthesis with an error value, and the configurations already
    // collected in out are dropped. Without it only the failing section is left out and the loop
    // goes on.
    if (panic_on_interface_error) return std::unexpected(CorvaneError(CorvaneError::Interface{std::move(text)}));
    log::warn(text);
  }
  return out;
}

std::size_t default_ifac_size_for(const InterfaceConfig& config) {
  // The IP media take the long code; local sockets, pipes and the slow serial and radio media the
  // short one.
  const bool ip = config.get<InterfaceConfig::TcpClient>() != nullptr ||
                  config.get<InterfaceConfig::TcpServer>() != nullptr || config.get<InterfaceConfig::Udp>() != nullptr ||
                  config.get<InterfaceConfig::Auto>() != nullptr || config.get<InterfaceConfig::I2P>() != nullptr ||
                  config.get<InterfaceConfig::Backbone>() != nullptr;
  // A TcpClient gets 16 and a Ferrox gets 8. A kind missing from the list above falls to 8, so a
  // new IP medium has to be added there.
  return ip ? 16 : 8;
}

// The two Ferrox kinds are kept apart because pending_configured_ferrox_runtime accepts Ferrox but
// not FerroxMulti; other kinds count as Standard.
InterfaceKind interface_kind(const InterfaceConfig& config) {
  if (config.get<InterfaceConfig::Ferrox>() != nullptr) return InterfaceKind::Ferrox;
  if (config.get<InterfaceConfig::FerroxMulti>() != nullptr) return InterfaceKind::FerroxMulti;
  return InterfaceKind::Standard;
}

std::expected<InterfacePostInit, InterfaceFactoryError> get_post_init_for_config(const config::Config& config,
                                                                                 const InterfaceConfig& iface) {
  const config::ConfigSection* section = config.subsection("interfaces", iface.name());
  // Stands in for a missing section, so the defaults come from the same parser as configured
  // values. It must outlive the call below, which may be given a reference to it.
  const config::ConfigSection empty{};
  auto post_init = InterfacePostInit::try_from_section(section != nullptr ? *section : empty);
  if (!post_init) return post_init;
  if (section != nullptr) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // This check only logs and leaves post_init as parsed. 4294967295 passes silently, 4294967296
    // gives the warning.
    if (const auto grace = section->get_uint("announce_rate_grace"); grace && *grace > kMax) {
      log::warn("interface setting too large, using the largest value",
                {{"interface", std::string(iface.name())}, {"key", "announce_rate_grace"}, {"value", *grace}, {"used", kMax}});
    }
  }
  // Set after parsing, from the kind of interface and not from the section.
  post_init->default_ifac_size = default_ifac_size_for(iface);
  return post_init;
}

void finalize_post_init(InterfacePostInit& post_init, const config::CorvaneConfig& settings) {
  // With transport disabled, unset announce rates stay unset. With it enabled the interface's own
  // value wins, then the node-wide default, then the constant: a target of 600 stays 600 under a
  // default of 1800, an unset one becomes 1800, and 3600 applies when neither is given.
  if (settings.enable_transport) {
    if (!post_init.announce_rate_target) post_init.announce_rate_target = settings.default_ar_target.value_or(3600);
    if (!post_init.announce_rate_penalty) post_init.announce_rate_penalty = settings.default_ar_penalty.value_or(0);
    if (!post_init.announce_rate_grace) post_init.announce_rate_grace = settings.default_ar_grace.value_or(5);
  }
  transport::IngressOverrides& o = post_init.ingress_overrides;
  const transport::IngressOverrides& stack = settings.ingress_overrides;
  // Fills a field only while the interface has none of its own, whether or not transport is
  // enabled. The fields are listed one by one, so a new override is not inherited until it gets a
  // line here.
  auto inherit = [](auto& mine, const auto& theirs) {
    if (!mine) mine = theirs;
  };
  inherit(o.ic_burst_freq_new, stack.ic_burst_freq_new);
  inherit(o.ic_burst_freq, stack.ic_burst_freq);
  inherit(o.ic_pr_burst_freq_new, stack.ic_pr_burst_freq_new);
  inherit(o.ic_pr_burst_freq, stack.ic_pr_burst_freq);
  inherit(o.ic_new_time, stack.ic_new_time);
  inherit(o.ic_burst_hold, stack.ic_burst_hold);
  inherit(o.ic_burst_penalty, stack.ic_burst_penalty);
  inherit(o.ic_max_held_announces, stack.ic_max_held_announces);
  inherit(o.ic_held_release_interval, stack.ic_held_release_interval);
  inherit(o.ec_pr_freq, stack.ec_pr_freq);
  inherit(o.ingress_control, stack.ingress_control);
  inherit(o.egress_control, stack.egress_control);
}

SharedIfacKey derive_ifac_key_from_post_init(const InterfacePostInit& post_init) {
  // Null means that no key is configured. Either value alone is enough for a key, and one that is
  // present but empty still counts as given.
  if (!post_init.network_name && !post_init.passphrase) return nullptr;
  // These views point into post_init and are used only for the derivation below; leaving one as
  // nullopt tells the derivation that the value is absent, not empty.
  std::optional<std::string_view> name;
  std::optional<std::string_view> passphrase;
  if (post_init.network_name) name = *post_init.network_name;
  if (post_init.passphrase) passphrase = *post_init.passphrase;
  return std::make_shared<const identity::ifac::IfacKey>(identity::ifac::derive_ifac_key(name, passphrase));
}

bool interface_bootstrap_only(const config::Config& config, const InterfaceConfig& iface) {
  const config::ConfigSection* section = config.subsection("interfaces", iface.name());
  // A missing section and a section without the key both give false.
  return section != nullptr && section->get_bool("bootstrap_only").value_or(false);
}

// --- radio modems spawned at start-up ---------------------------------------------------------

std::optional<StartupFerroxRuntime> PendingConfiguredFerroxRuntime::commit(
    std::span<const std::uint64_t> committed_ids) && {
  // Only an interface whose registration was committed gets a runtime: id 7 with committed ids {5,
  // 7} yields one, with {5} nothing. The call consumes the pending object, as the name and the
  // driver are moved out on success.
  if (std::find(committed_ids.begin(), committed_ids.end(), interface_id) == committed_ids.end()) {
    return std::nullopt;
  }
  return StartupFerroxRuntime{std::move(name), std::move(driver), interface_id};
}

std::optional<PendingConfiguredFerroxRuntime> pending_configured_ferrox_runtime(const std::string& name,
                                                                                InterfaceKind kind,
                                                                                const OwnedInterfaceHandle& handle) {
  // The driver is copied out of the handle, which stays complete for its registration. This must
  // happen before the handle is moved into a batch.
  if (kind != InterfaceKind::Ferrox || !handle.driver) return std::nullopt;
  return PendingConfiguredFerroxRuntime{name, *handle.driver, handle.handle.interface_id};
}

std::optional<PendingConfiguredFerroxRuntime> pending_configured_ferrox_runtime(const InterfaceConfig& config,
                                                                                const OwnedInterfaceHandle& handle) {
  return pending_configured_ferrox_runtime(config.name(), interface_kind(config), handle);
}

// --- batch registration -----------------------------------------------------------------------

asio::awaitable<RegistrationOutcome> register_interfaces_with_post_init_batch_transaction(
    std::vector<OwnedInterfaceHandle> handles, const InterfacePostInit& post_init, SharedIfacKey ifac_key,
    InterfaceKind kind, RegistrationCancellation& cancel, transport::TransportMessageSender tx,
    InterfaceControls controls, InterfaceRegistry registry) {
  // post_init and cancel are references, so the caller must keep both alive until this coroutine
  // ends; the worker does so by holding them in its request.
  const platform::Clock& clock = registry.clock();
  std::vector<PreparedInterfaceRegistration> prepared;
  prepared.reserve(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    auto made = co_await prepare_interface_with_post_init(std::move(handles[i]), post_init, ifac_key, kind, controls,
                                                          registry);
    if (made) {
      prepared.push_back(std::move(*made));
      continue;
    }
    // The failing handle rolled itself back; undo the ones before it, then stop the ones after.
    InterfaceRegistrationError error = std::move(made.error());
    // With four handles and a failure at i = 2, prepared holds handles 0 and 1, and the loop below
    // covers handle 3 alone.
    for (auto& p : prepared) co_await rollback_prepared_interface(std::move(p), controls, clock);
    for (std::size_t j = i + 1; j < handles.size(); ++j) {
      co_await rollback_unreserved_interface(std::move(handles[j]), clock);
    }
    co_return std::unexpected(std::move(error));
  }
  handles.clear();

  // No register message has gone out yet, so undoing the preparations is enough. The 0 in the
  // error stands for no particular interface.
  if (cancel.is_cancelled()) {
    for (auto& p : prepared) co_await rollback_prepared_interface(std::move(p), controls, clock);
    co_return std::unexpected(InterfaceRegistrationError::ReservationLost{0});
  }

  // The id and generation pairs are handed to cancel before the first send, because the sends
  // below go through it and can be refused as cancelled.
  std::vector<InterfaceGeneration> reservations;
  for (const auto& p : prepared) reservations.emplace_back(p.id, p.generation);
  cancel.set_reservations(std::move(reservations));
  // Ids whose register message was sent. The rollback needs them apart from prepared, which also
  // holds interfaces the routing actor has not been told about.
  std::vector<std::uint64_t> published;
  for (auto& p : prepared) {
    TransportMessage message = p.take_register_message();
    // Copied out because prepared, and p with it, is moved into the rollback before the error
    // names this id.
    const std::uint64_t id = p.id;
    const SendRegisterOutcome sent = co_await cancel.send_register(tx, std::move(message));
    if (sent == SendRegisterOutcome::Sent) {
      published.push_back(id);
      continue;
    }
    // Rolls back the whole batch, including entries not sent yet: if the second of three sends
    // fails, prepared has three entries and published one. Moving prepared inside its own loop
    // works only because both paths below return.
    co_await rollback_batch_interfaces(std::move(prepared), std::move(published), tx, controls, clock);
    if (sent == SendRegisterOutcome::Cancelled) co_return std::unexpected(InterfaceRegistrationError::ReservationLost{id});
    co_return std::unexpected(InterfaceRegistrationError::TransportClosed{id});
  }

  // Catches a cancellation that came after the last send. No suspension point lies between this
  // check and commit_batch, so keep co_await out of the steps in between.
  if (cancel.is_cancelled()) {
    const std::uint64_t first = published.empty() ? 0 : published.front();
    co_await rollback_batch_interfaces(std::move(prepared), std::move(published), tx, controls, clock);
    co_return std::unexpected(InterfaceRegistrationError::ReservationLost{first});
  }

  std::vector<InterfaceRegistration> batch;
  batch.reserve(prepared.size());
  for (auto& p : prepared) {
    batch.push_back(p.take_registration());
  }
  auto committed = registry.commit_batch(std::move(batch));
  if (!committed) {
    auto& back = committed.error();
    // A refused commit gives the registrations back, and index i must match the order in which
    // batch was filled. They return to their prepared entries first, because the rollback works on
    // those entries.
    for (std::size_t i = 0; i < prepared.size(); ++i) prepared[i].registration.emplace(std::move(back[i]));
    const std::uint64_t first = prepared.empty() ? 0 : prepared.front().id;
    co_await rollback_batch_interfaces(std::move(prepared), std::move(published), tx, controls, clock);
    co_return std::unexpected(InterfaceRegistrationError::ReservationLost{first});
  }
  // Built from the id and generation still held in prepared, since the registrations themselves
  // have moved into the registry.
  std::vector<CommittedInterfaceToken> tokens;
  tokens.reserve(prepared.size());
  for (const auto& p : prepared) tokens.push_back({p.id, p.generation});
  co_return tokens;
}

// Owns the request for the whole transaction, which borrows post_init and cancel from it. The
// sender, controls and registry are copied into the transaction because finishing needs them again
// afterwards.
asio::awaitable<void> batch_registration_worker(BatchRegistrationRequest request) {
  RegistrationOutcome outcome = co_await register_interfaces_with_post_init_batch_transaction(
      std::move(request.handles), request.post_init, request.ifac_key, request.kind, request.cancel, request.tx,
      request.controls, request.registry);
  // Released as soon as the outcome is known and before the reply goes out, so whoever receives
  // the reply no longer finds the permit held by this worker.
  request.permit.reset();
  co_await finish_registration_worker(std::move(outcome), std::move(request.reply), std::move(request.cancel),
                                      std::move(request.tx), std::move(request.controls), std::move(request.registry));
}

asio::awaitable<RegistrationOutcome> run_batch_registration_worker(std::vector<OwnedInterfaceHandle> handles,
                                                                   InterfacePostInit post_init,
                                                                   SharedIfacKey ifac_key, InterfaceKind kind,
                                                                   std::optional<InterfaceSpawnPermit> permit,
                                                                   transport::TransportMessageSender tx,
                                                                   InterfaceControls controls,
                                                                   InterfaceRegistry registry) {
  // Read before handles is moved into the request; an empty batch uses 0.
  const std::uint64_t id = handles.empty() ? 0 : handles.front().handle.interface_id;
  auto cancel_channel = platform::oneshot::channel<std::monostate>();
  // The guard keeps the sending end of the cancel channel on the waiting side, while the worker's
  // request gets the receiving end.
  RegistrationCancelGuard guard(std::move(cancel_channel.first));
  auto reply_channel = platform::oneshot::channel<RegistrationWorkerReply>();
  // registry is copied here, not moved, because the cancel member, initialised after it, is built
  // from the same registry.
  BatchRegistrationRequest request{
      .handles = std::move(handles),
      .post_init = std::move(post_init),
      .ifac_key = std::move(ifac_key),
      .kind = kind,
      .permit = std::move(permit),
      .tx = std::move(tx),
      .controls = std::move(controls),
      .registry = registry,
      .cancel = RegistrationCancellation(std::move(cancel_channel.second), registry),
      .reply = std::move(reply_channel.first),
  };
  (void)platform::spawn(batch_registration_worker(std::move(request)));
  // The guard moves into the wait and so lives on while the reply is outstanding; dropping it
  // earlier would give up the sending end of the cancel channel while the worker may still be
  // registering.
  co_return co_await await_registration_reply(id, std::move(guard), std::move(reply_channel.second));
}

}  // namespace cvn::node
