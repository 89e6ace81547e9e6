/*
 * Checks that registering an interface either completes in the registry, the control map and the
 * routing actor, or leaves no trace in them and stops the interface's task. The tests build a spec
 * around a fake interface, run the registration worker on a deterministic runtime and then compare
 * those three places. Whether the actor runs, is stopped or has a full channel decides how far a
 * registration gets, so each test sets that up before the worker starts. Running until idle
 * afterwards lets the actor and aborted tasks finish before anything is inspected.
 */
#include "registration_fixture.hpp"

#include "cvn/identity/ifac.hpp"

#include <functional>
#include <string>

namespace cvn::node::registration_test {
namespace {

using test_support::RegistrationFixture;
using transport::TransportMessage;
namespace log = platform::log;

// The key is held through a shared pointer, so comparing two of them tells whether they are the
// same object, not whether their bytes match.
SharedIfacKey key_for(const char* network_name) {
  return std::make_shared<const identity::ifac::IfacKey>(identity::ifac::derive_ifac_key(network_name, std::nullopt));
}

// Builds a spec with the settings of a configured interface. The key may be null, which stands for
// no access code; the trailing permit stays empty unless the test fills it in.
SingleRegistrationSpec post_init_spec(OwnedInterfaceHandle handle, InterfacePostInit post_init, SharedIfacKey key,
                                      InterfaceKind kind = InterfaceKind::Standard) {
  return SingleRegistrationSpec{
      SingleRegistrationSpec::WithPostInit{std::move(handle), std::move(post_init), std::move(key), kind},
      std::nullopt};
}

SingleRegistrationSpec role_spec(OwnedInterfaceHandle handle, RoleRegistrationParts parts = {}) {
  return SingleRegistrationSpec{SingleRegistrationSpec::WithRole{std::move(handle), std::move(parts)}, std::nullopt};
}

using SingleRegistration = RegistrationFixture;

TEST_F(SingleRegistration, ConfiguredInterfaceIsCommittedDescribedAndKnownToTheActor) {
  start_actor();
  InterfacePostInit post;
  post.network_name = "mesh";
  // Only the default size is set, so the 16 expected in the metadata and in the actor's access
  // code shows that the default applies when no explicit size is given.
  post.default_ifac_size = 16;
  post.announce_cap = 0.05;
  post.bitrate = 9600;
  post.ingress_overrides.ic_burst_freq = 2.0;
  auto permit = registry.acquire_spawn_permit();
  ASSERT_TRUE(permit);
  auto spec = post_init_spec(make_handle(7), post, key_for("mesh"));
  // The permit moves into the spec, so the worker owns it; the count of zero further down shows it
  // was given back once the registration was through.
  spec.permit.emplace(std::move(*permit));

  auto out = run(run_single_registration_worker(tx, controls, registry, std::move(spec)));
  rt.run_until_idle();

  ASSERT_TRUE(out) << out.error().message();
  auto record = registry.record(7);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, InterfaceRecordState::Online);
  EXPECT_TRUE(record->has_task);
  // A token pairs the id with the generation of its registry record, and the control map has to
  // carry the same generation.
  EXPECT_EQ(*out, (std::vector<CommittedInterfaceToken>{{7, record->generation}}));
  EXPECT_EQ(registry.spawn_permit_count(), 0u);

  auto meta = controls.get(7);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->generation, record->generation);
  EXPECT_EQ(meta->network_name, "mesh");
  EXPECT_EQ(meta->ifac_size, 16u);
  EXPECT_EQ(meta->role, transport::InterfaceRole::normal);
  EXPECT_EQ(meta->owner.owner_id(), fakes.at(7)->owner().owner_id());

  ASSERT_TRUE(registered_with_actor(7));
  const auto& entry = actor->interfaces.at(7);
  ASSERT_TRUE(entry.access_code);
  // The values below are read from the actor's own entry, so they show that the settings travelled
  // with the message and were not merely kept in the control map.
  EXPECT_EQ(entry.access_code->size, 16u);
  EXPECT_EQ(entry.announce_cap, 0.05);
  EXPECT_EQ(entry.bitrate, 9600u);
  EXPECT_EQ(entry.ingress.settings().ic_burst_freq, 2.0);
  EXPECT_TRUE(task_running(7));
}

// Refusals at or before the reservation leave nothing behind but the interface stopped.
TEST_F(SingleRegistration, RefusalsStopTheInterfaceAndLeaveNothingBehind) {
  // Each row supplies a function that builds the spec and may first prepare the registry, for
  // instance by taking the id or starting the drain.
  struct Case {
    const char* name;
    std::uint64_t id;
    std::string message;
    std::function<SingleRegistrationSpec(RegistrationFixture&, InterfaceRegistry&, OwnedInterfaceHandle)> spec;
  };
  std::optional<InterfaceRegistration> held;  // the earlier owner of the duplicate id
  const Case cases[] = {
      {"access code of 0 bytes", 11, "invalid interface capacity: active IFAC size must be 1..=64",
       [](auto&, auto&, OwnedInterfaceHandle h) {
         InterfacePostInit post;
         // The key matters here: the size is checked for an active access code, and 0 and 65 lie
         // just outside the range 1 to 64.
         post.ifac_size = 0;
         return post_init_spec(std::move(h), post, key_for("x"));
       }},
      {"access code of 65 bytes", 12, "invalid interface capacity: active IFAC size must be 1..=64",
       [](auto&, auto&, OwnedInterfaceHandle h) {
         InterfacePostInit post;
         post.ifac_size = 65;
         return post_init_spec(std::move(h), post, key_for("x"));
       }},
      {"negative burst frequency", 13, "invalid ingress override ic_burst_freq",
       [](auto&, auto&, OwnedInterfaceHandle h) {
         InterfacePostInit post;
         post.ingress_overrides.ic_burst_freq = -1.0;
         return post_init_spec(std::move(h), post, nullptr);
       }},
      {"invalid override on a trusted role", 14, "invalid ingress override ic_new_time",
       [](auto&, auto&, OwnedInterfaceHandle h) {
         RoleRegistrationParts parts;
         parts.role = transport::InterfaceRole::local_client;
         // The local_client role gives no exemption: overrides are checked here as they are for a
         // configured interface.
         parts.ingress_overrides.ic_new_time = -5.0;
         return role_spec(std::move(h), std::move(parts));
       }},
      {"radio-modem kind without a driver", 15, "interface 15 has inconsistent exact-driver ownership",
       [](auto&, auto&, OwnedInterfaceHandle h) {
         RoleRegistrationParts parts;
         // make_handle leaves the driver empty, so this kind contradicts the handle it comes with.
         parts.kind = InterfaceKind::Ferrox;
         return role_spec(std::move(h), std::move(parts));
       }},
      {"duplicate id", 16, "duplicate interface ID 16",
       [&held](RegistrationFixture& f, InterfaceRegistry& reg, OwnedInterfaceHandle h) {
         // The earlier owner's task gets a null token and is not entered in `alive`, so
         // task_running(16) speaks only for the interface that is refused.
         auto earlier = reg.reserve_with_online(16, InterfaceKind::Standard,
                                                f.rt.spawn(idle_task(nullptr, f.never)), std::nullopt, nullptr);
         held.emplace(std::move(*earlier));
         return role_spec(std::move(h));
       }},
      {"draining registry", 17, "runtime is draining; interface 17 was not admitted",
       [](auto&, InterfaceRegistry& reg, OwnedInterfaceHandle h) {
         (void)reg.begin_drain();
         return role_spec(std::move(h));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A registry and control map for each case keep the counts at zero to begin with and stop the
    // drain of one case from refusing the others.
    InterfaceRegistry reg{rt.clock()};
    InterfaceControls ctl;
    auto handle = make_handle(c.id);
    // The handle is about to be moved away, so the pointer to its online flag is copied first; the
    // flag must read false once the interface has been stopped.
    auto online = handle.handle.online;
    auto spec = c.spec(*this, reg, std::move(handle));
    auto out = run(run_single_registration_worker(tx, ctl, reg, std::move(spec)));
    rt.run_until_idle();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
    EXPECT_FALSE(task_running(c.id));
    EXPECT_FALSE(online->load());
    EXPECT_EQ(ctl.size(), 0u);
    // Only the duplicate case leaves a record: the one made by the earlier owner, still pending
    // and with its generation unchanged.
    if (held && held->id() == c.id) {
      auto record = reg.record(c.id);  // the earlier owner is untouched
      ASSERT_TRUE(record);
      EXPECT_EQ(record->generation, held->generation());
      EXPECT_EQ(record->state, InterfaceRecordState::Pending);
      EXPECT_EQ(reg.record_count(), 1u);
      // `held` outlives the loop pass but `reg` does not, so the earlier registration has to be
      // given up before this pass ends.
      std::move(*held).release();
      held.reset();
    } else {
      EXPECT_EQ(reg.record_count(), 0u);
    }
  }
  // The actor is not started in this test, so no one could have emptied the channel and a length
  // of zero is conclusive.
  EXPECT_EQ(tx.len(), 0u);  // nothing was ever put on the actor's channel
}

// Each roll-back undoes exactly what its step made; the actor's channel is held full where the
// case needs the send to wait.
enum class Rollback { Unreserved, Prepared, Published };

class RollbackTest : public RegistrationFixture, public testing::WithParamInterface<Rollback> {};

// Each case stops the registration at a later point, and all of them meet in the same checks at
// the end. Only the published case lets the actor see the interface at all.
TEST_P(RollbackTest, LeavesRegistryControlsAndActorEmpty) {
  constexpr std::uint64_t id = 21;
  auto handle = make_handle(id);
  auto online = handle.handle.online;
  switch (GetParam()) {
    case Rollback::Unreserved: {
      InterfacePostInit post;
      // The negative value is refused during validation, before an id has been reserved.
      post.ingress_overrides.ic_burst_hold = -1.0;
      auto out = run(run_single_registration_worker(tx, controls, registry, post_init_spec(std::move(handle), post, nullptr)));
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), "invalid ingress override ic_burst_hold");
      break;
    }
    case Rollback::Prepared: {
      // With no actor reading, four ticks fill the channel and the worker is suspended in its
      // send, after reserving the id and writing the control entry but before publishing.
      ASSERT_EQ(fill_channel(), kChannel);
      auto requester = rt.spawn(run_single_registration_worker(tx, controls, registry, role_spec(std::move(handle))));
      rt.run_until_idle();
      ASSERT_EQ(registry.record(id)->state, InterfaceRecordState::Pending);  // the worker waits for room
      ASSERT_TRUE(controls.contains(id));
      // Aborting destroys the suspended worker, so the clean-up has to come from the objects it
      // owned and not from code after the send.
      requester.abort();  // the requester goes away
      rt.run_until_idle();
      EXPECT_FALSE(task_running(id));
      EXPECT_EQ(registry.record_count(), 0u);
      EXPECT_EQ(controls.size(), 0u);
      EXPECT_EQ(tx.len(), kChannel);  // still only the ticks
      break;
    }
    case Rollback::Published: {
      // The steps are done by hand here, which leaves the test holding the prepared registration
      // after the actor has accepted the entry.
      auto prepared = run(prepare_interface_with_role(std::move(handle), {}, controls, registry));
      ASSERT_TRUE(prepared);
      ASSERT_TRUE(tx.try_send(TransportMessage::RegisterInterface{std::move(*prepared->entry)}));
      // Moving out of the entry leaves its holder non-empty; the reset records that the actor now
      // owns it.
      prepared->entry.reset();
      start_actor();
      rt.run_until_idle();
      ASSERT_TRUE(registered_with_actor(id));
      std::vector<PreparedInterfaceRegistration> published;
      published.push_back(std::move(*prepared));
      // The actor has to be running by now, as the rollback is given its channel to work through.
      run(rollback_published_interfaces(std::move(published), tx, controls, rt.clock()));
      break;
    }
  }
  // The first two cases have no actor yet. Starting it lets it work off the queued ticks, so a
  // registration that had slipped into the channel would show up below.
  if (!actor_task) start_actor();
  rt.run_until_idle();
  EXPECT_FALSE(task_running(id));
  EXPECT_FALSE(online->load());
  EXPECT_EQ(registry.record_count(), 0u);
  EXPECT_EQ(controls.size(), 0u);
  EXPECT_FALSE(actor->interfaces.contains(id));
  // The generation number survives a removal, so this tells an interface that was registered and
  // withdrawn from one the actor did not see.
  EXPECT_EQ(ever_registered(id), GetParam() == Rollback::Published);
}

// The names make a case selectable by itself, as in
// EachStep/RollbackTest.LeavesRegistryControlsAndActorEmpty/Prepared.
INSTANTIATE_TEST_SUITE_P(EachStep, RollbackTest,
                         testing::Values(Rollback::Unreserved, Rollback::Prepared, Rollback::Published),
                         [](const auto& info) {
                           switch (info.param) {
                             case Rollback::Unreserved: return std::string("Unreserved");
                             case Rollback::Prepared: return std::string("Prepared");
                             // Leaves the switch for the return below it, so the function returns
                             // a value on each path without a default label.
                             case Rollback::Published: break;
                           }
                           return std::string("Published");
                         });

// A successful outcome is provisional: the worker replies and then holds the registration until
// the requester acknowledges it. Dropping the acknowledgement undoes the registry record, the
// control entry and the actor's entry.
TEST_F(SingleRegistration, SuccessThatIsNeverAcknowledgedIsTornDown) {
  start_actor();
  // The sending half stays alive in `cancel` to the end of the test, so the teardown below stems
  // from the dropped acknowledgement and not from a cancellation.
  auto cancel = platform::oneshot::channel<std::monostate>();
  auto reply = platform::oneshot::channel<RegistrationWorkerReply>();
  auto worker = rt.spawn(single_registration_worker(role_spec(make_handle(7)),
                                                    RegistrationCancellation(std::move(cancel.second), registry),
                                                    std::move(reply.first), tx, controls, registry));
  rt.run_until_idle();
  auto got = reply.second.try_recv();
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->outcome);
  ASSERT_TRUE(registered_with_actor(7));
  EXPECT_FALSE(worker.is_finished());  // waits for the acknowledgement

  got->ack.reset();  // the requester went away before acknowledging
  rt.run_until_idle();
  EXPECT_TRUE(worker.is_finished());
  EXPECT_FALSE(task_running(7));
  EXPECT_EQ(registry.record_count(), 0u);
  EXPECT_EQ(controls.size(), 0u);
  EXPECT_FALSE(actor->interfaces.contains(7));
  EXPECT_EQ(sink.count("interface deregistered"), 1u);
}

TEST_F(SingleRegistration, ActorGoneIsTransportClosedAndLogged) {
  // Shuts the actor down before the worker starts, so the send finds a closed channel instead of
  // waiting for room.
  stop_actor();
  auto handle = make_handle(7);
  handle.handle.name = "uplink";
  auto out = run(run_single_registration_worker(tx, controls, registry, role_spec(std::move(handle))));
  rt.run_until_idle();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "transport closed while registering interface 7");
  auto line = sink.find("RegisterInterface failed — transport actor gone");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log::Level::Error);
  EXPECT_EQ(line->field("name"), "uplink");
  EXPECT_EQ(line->field("id"), "7");
  EXPECT_EQ(registry.record_count(), 0u);  // never published, so the reservation is simply released
  EXPECT_EQ(controls.size(), 0u);
  EXPECT_FALSE(task_running(7));
}

// Parents exist only as entries in the control map here, since inheritance is worked out from that
// metadata alone. A shared_server parent yields a local_client child, while the other parent
// yields a normal one.
TEST_F(SingleRegistration, ChildInheritsFromItsParentsMetadata) {
  InterfaceControlMetadata server;
  server.role = transport::InterfaceRole::shared_server;
  server.ifac_key = key_for("lan");
  server.ifac_size = 8;
  server.network_name = "lan";
  server.ingress_overrides.ic_burst_freq = 3.0;
  controls.insert(1, server);
  InterfaceControlMetadata listener;
  listener.ingress_overrides.egress_control = false;
  controls.insert(2, listener);

  auto local = child_registration_from_parent(controls, 1);
  EXPECT_EQ(local.role, transport::InterfaceRole::local_client);
  // Equal pointers: parent and child share one key object.
  EXPECT_EQ(local.ifac_key, server.ifac_key);
  EXPECT_EQ(local.ifac_size, 8u);
  EXPECT_EQ(local.network_name, "lan");
  EXPECT_EQ(local.ingress_overrides.ic_burst_freq, 3.0);
  EXPECT_EQ(local.kind, InterfaceKind::Standard);

  auto normal = child_registration_from_parent(controls, 2);
  EXPECT_EQ(normal.role, transport::InterfaceRole::normal);
  // An override set to false is inherited like any other and not mistaken for one left unset.
  EXPECT_EQ(normal.ingress_overrides.egress_control, false);

  // No parent at all and a parent id without an entry in the map give the same plain defaults.
  for (auto parent : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{99}}) {
    auto orphan = child_registration_from_parent(controls, parent);
    EXPECT_EQ(orphan.role, transport::InterfaceRole::normal);
    EXPECT_EQ(orphan.ifac_key, nullptr);
    EXPECT_EQ(orphan.ifac_size, 0u);
    EXPECT_EQ(orphan.ingress_overrides, transport::IngressOverrides{});
  }

  // Registered, such a child gets the default ingress control and no access code.
  start_actor();
  auto handle = make_handle(30);
  handle.handle.parent_interface_id = 99;
  // Only the inner handle is passed on; nothing is lost, as make_handle creates no driver beside
  // it.
  auto out = run(register_interface_handle_with_role_and_overrides(
      std::move(handle.handle), child_registration_from_parent(controls, 99), tx, controls, registry));
  rt.run_until_idle();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(registered_with_actor(30));
  EXPECT_FALSE(actor->interfaces.at(30).access_code);
  EXPECT_EQ(actor->interfaces.at(30).ingress.settings(), transport::IngressSettings{});
  EXPECT_TRUE(actor->interfaces.at(30).ingress.is_enabled());
}

}  // namespace
}  // namespace cvn::node::registration_test
