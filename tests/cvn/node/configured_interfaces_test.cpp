/*
 * Follows configured interfaces from the text of a configuration to their registration with the
 * routing actor. The first tests turn sections into interface configurations, then read and
 * complete the options that all kinds share, without an actor. The batch tests hand started
 * interfaces to the registration worker, which shares a channel, a registry and a table of
 * controls with the checks. When the actor is started, or whether it is at all, decides if the
 * worker's messages are answered, wait for room or stay countable in the channel. A batch either
 * commits whole or leaves none of its interfaces registered.
 */
#include "registration_fixture.hpp"

#include "cvn/node/configured_interfaces.hpp"

#include <algorithm>

namespace cvn::node::configured_interfaces_test {
namespace {

using test_support::RegistrationFixture;
using transport::TransportMessage;
namespace log = platform::log;

// For texts that are meant to be well-formed; one that is not fails the test with the parser's own
// message.
config::Config parse(const std::string& text) {
  auto cfg = config::Config::parse(text);
  EXPECT_TRUE(cfg) << cfg.error().message();
  return std::move(*cfg);
}

// --- configurations and their options ---------------------------------------------------------

TEST(ConfiguredInterfaces, SynthesisSkipsDisabledAndRejectedSectionsOrStopsOnRequest) {
  const config::Config cfg = parse(
      "[interfaces]\n"
      "  [[Uplink]]\n    enabled = yes\n    type = UDPInterface\n"
      "  [[Broken]]\n    enabled = yes\n    type = Nonsense\n"
      "  [[Spare]]\n    enabled = no\n    type = UDPInterface\n"
      "  [[Pipe]]\n    enabled = yes\n    type = PipeInterface\n    command = cat\n");
  {
    log::MemorySink sink(log::Level::Debug);
    // With false, a section that cannot be turned into an interface is logged and skipped; with
    // true, as further down, it ends the whole call with an error.
    auto all = synthesize_interfaces(cfg, false);
    ASSERT_TRUE(all);
    // Four sections give two interfaces, because one is of unknown type and one is disabled. The
    // others keep the order of the file.
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].name(), "Uplink");
    EXPECT_EQ((*all)[1].name(), "Pipe");
    EXPECT_TRUE(sink.find("configured interface: Uplink"));
    EXPECT_TRUE(sink.find("interface Spare is disabled"));
    auto warn = sink.find("failed to synthesize interface Broken: unknown interface type: Nonsense");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->level, log::Level::Warn);
  }
  // Being disabled is no error even here; only the unknown type stops the call. Its text is the
  // one logged above with a prefix.
  auto strict = synthesize_interfaces(cfg, true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(),
            "interface error: failed to synthesize interface Broken: unknown interface type: Nonsense");
  // A configuration with no interfaces section at all is a success with an empty list, also in the
  // strict form.
  EXPECT_TRUE(synthesize_interfaces(parse("[corvane]\n"), true)->empty());
}

// A start reads each interface section more than once (with its kind, then for registration); a
// grace too large for its field is still reported once per interface, naming it.
TEST(ConfiguredInterfaces, ASaturatedGraceIsReportedOncePerInterface) {
  // 4294967296 is one more than a 32-bit field can hold, and the second value is the largest of 64
  // bits. Both end as 4294967295. The third interface, with 7, must not be reported.
  const config::Config cfg = parse(
      "[interfaces]\n"
      "  [[Client]]\n    enabled = yes\n    type = TCPClientInterface\n    target_host = 127.0.0.1\n"
      "    target_port = 4242\n    announce_rate_grace = 4294967296\n"
      "  [[Pipe]]\n    enabled = yes\n    type = PipeInterface\n    command = cat\n"
      "    announce_rate_grace = 18446744073709551615\n"
      "  [[Fine]]\n    enabled = yes\n    type = PipeInterface\n    command = cat\n    announce_rate_grace = 7\n");
  log::MemorySink sink(log::Level::Trace);
  auto ifaces = synthesize_interfaces(cfg, false);
  ASSERT_TRUE(ifaces);
  ASSERT_EQ(ifaces->size(), 3u);
  for (const auto& iface : *ifaces) {
    // This reads every section a second time. If each reading gave its own warning, the count
    // below would be 4 and not 2.
    auto post = get_post_init_for_config(cfg, iface);
    ASSERT_TRUE(post) << iface.name();
  }
  const std::string warning = "interface setting too large, using the largest value";
  EXPECT_EQ(sink.count(warning), 2u);
  std::vector<std::string> named;
  for (const auto& r : sink.records()) {
    // The sink takes everything from trace level up, so unrelated records are passed over.
    if (r.message != warning) continue;
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.field("key"), "announce_rate_grace");
    EXPECT_EQ(r.field("used"), "4294967295");
    named.push_back(r.field("interface").value_or(""));
  }
  EXPECT_EQ(named, (std::vector<std::string>{"Client", "Pipe"}));
}

TEST(ConfiguredInterfaces, CommonOptionsTakeTheirKindsAndTheStacksDefaults) {
  const config::Config cfg = parse(
      "[interfaces]\n"
      "  [[Udp]]\n    enabled = yes\n    type = UDPInterface\n    network_name = mesh\n    bootstrap_only = yes\n"
      "  [[Pipe]]\n    enabled = yes\n    type = PipeInterface\n    command = cat\n    passphrase = secret\n"
      "    ic_burst_freq = 7\n"
      "  [[Plain]]\n    enabled = yes\n    type = UDPInterface\n");
  auto ifaces = synthesize_interfaces(cfg, false);
  ASSERT_TRUE(ifaces);
  ASSERT_EQ(ifaces->size(), 3u);
  const auto& udp = (*ifaces)[0];
  const auto& pipe = (*ifaces)[1];
  const auto& plain = (*ifaces)[2];

  config::CorvaneConfig off;
  // Set before the copies are made, so all three settings carry the same ingress values and differ
  // only in transport and announce rates.
  off.ingress_overrides.ic_burst_freq = 2.5;
  off.ingress_overrides.ec_pr_freq = 0.5;
  config::CorvaneConfig on = off;
  on.enable_transport = true;
  config::CorvaneConfig tuned = on;
  tuned.default_ar_target = 600;
  tuned.default_ar_penalty = 30;
  tuned.default_ar_grace = 2;

  // Reads the section first and then fills what it left open from the settings, the order that
  // lets an interface's own value win. Each call starts from a fresh reading, so one set of
  // settings cannot leak into the next result.
  auto post = [&](const InterfaceConfig& iface, const config::CorvaneConfig& settings) {
    auto p = get_post_init_for_config(cfg, iface);
    EXPECT_TRUE(p);
    finalize_post_init(*p, settings);
    return *p;
  };

  // Access codes: each kind's default size, and a key from either text alone.
  auto u = post(udp, off);
  auto p = post(pipe, off);
  auto n = post(plain, off);
  // None of the sections gives a size, so the default of the kind stands: 16 for UDP and 8 for the
  // pipe.
  EXPECT_EQ(u.ifac_size.value_or(u.default_ifac_size), 16u);
  EXPECT_EQ(p.ifac_size.value_or(p.default_ifac_size), 8u);
  ASSERT_TRUE(derive_ifac_key_from_post_init(u));
  ASSERT_TRUE(derive_ifac_key_from_post_init(p));
  EXPECT_FALSE(derive_ifac_key_from_post_init(n));
  // The UDP section has a network name and no passphrase, so its key must match, byte for byte,
  // one derived from the name alone.
  const auto expected_key = identity::ifac::derive_ifac_key("mesh", std::nullopt);
  EXPECT_TRUE(std::ranges::equal(derive_ifac_key_from_post_init(u)->span(), expected_key.span()));

  // Announce rates only with transport on.
  EXPECT_FALSE(u.announce_rate_target);
  EXPECT_FALSE(u.announce_rate_penalty);
  EXPECT_FALSE(u.announce_rate_grace);
  auto defaults = post(udp, on);
  // Neither the section nor these settings name a rate, so the built-in values appear once
  // transport is on. The tuned settings below replace all three with 600, 30 and 2.
  EXPECT_EQ(defaults.announce_rate_target, 3600u);
  EXPECT_EQ(defaults.announce_rate_penalty, 0u);
  EXPECT_EQ(defaults.announce_rate_grace, 5u);
  auto stack = post(udp, tuned);
  EXPECT_EQ(stack.announce_rate_target, 600u);
  EXPECT_EQ(stack.announce_rate_penalty, 30u);
  EXPECT_EQ(stack.announce_rate_grace, 2u);

  // Ingress overrides: the interface's own value wins, an unset one inherits.
  EXPECT_EQ(p.ingress_overrides.ic_burst_freq, 7.0);
  EXPECT_EQ(u.ingress_overrides.ic_burst_freq, 2.5);
  EXPECT_EQ(p.ingress_overrides.ec_pr_freq, 0.5);

  EXPECT_TRUE(interface_bootstrap_only(cfg, udp));
  // The pipe section does not mention the option, and absent means no.
  EXPECT_FALSE(interface_bootstrap_only(cfg, pipe));
}

TEST(ConfiguredInterfaces, SerialAndRadioKindsTakeTheShortCodeAndTheirRegistryKinds) {
  auto cfg = config::Config::parse(
      "[interfaces]\n[[Line]]\nenabled = yes\ntype = SerialInterface\nport = /dev/ttyS0\nnetwork_name = mesh\n"
      "[[Modem]]\nenabled = yes\ntype = FerroxInterface\nport = /dev/ttyACM0\nfrequency = 868000000\n"
      "bandwidth = 125000\nspreadingfactor = 7\ncodingrate = 5\ntxpower = 14\n"
      "[[Multi]]\nenabled = yes\ntype = FerroxMultiInterface\nport = /dev/ttyACM1\n"
      "[[[Low]]]\nvport = 0\nfrequency = 433000000\nbandwidth = 125000\nspreadingfactor = 7\ncodingrate = 5\n"
      "txpower = 2\n"
      "[[Air]]\nenabled = yes\ntype = UDPInterface\nnetwork_name = mesh\n");
  ASSERT_TRUE(cfg);
  auto ifaces = synthesize_interfaces(*cfg, false);
  ASSERT_TRUE(ifaces);
  // The nested section belongs to the interface around it and is not counted as one of its own, so
  // the result is four and not five.
  ASSERT_EQ(ifaces->size(), 4u);
  const InterfaceKind kinds[] = {InterfaceKind::Standard, InterfaceKind::Ferrox, InterfaceKind::FerroxMulti,
                                 InterfaceKind::Standard};
  // Code size and registry kind are separate matters: the serial line is a standard kind like UDP
  // and still takes the short code of 8.
  const std::size_t sizes[] = {8, 8, 8, 16};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(interface_kind((*ifaces)[i]), kinds[i]);
    EXPECT_EQ(default_ifac_size_for((*ifaces)[i]), sizes[i]);
  }
}

TEST(ConfiguredInterfaces, RadioModemRecordIsKeptOnlyForACommittedInterface) {
  auto [driver, stop] = FerroxDriverHandle::create();
  auto queue_main = platform::mpsc::channel<TransportMessage>(1).value();
  // Builds a handle for interface 4, with or without a radio driver, and asks for its pending
  // record. The result is empty when there is nothing to keep.
  auto make = [&](InterfaceKind kind, bool with_driver) {
    auto h = OwnedInterfaceHandle{
        cvn::test::handle_from_fake(cvn::test::FakeInterface(4, queue_main.first), platform::JoinHandle<void>{}),
        std::nullopt};
    if (with_driver) h.driver = driver;
    return pending_configured_ferrox_runtime("Radio", kind, h);
  };
  // Both conditions are needed: a driver on a standard interface gives no record, and neither does
  // a radio kind without a driver.
  EXPECT_FALSE(make(InterfaceKind::Standard, true));
  EXPECT_FALSE(make(InterfaceKind::Ferrox, false));
  const std::uint64_t committed[] = {3, 4};
  // The record becomes final only if its interface is among the committed ids. 4 is in {3, 4}, so
  // it is kept; with {3} alone, below, it is dropped.
  auto kept = make(InterfaceKind::Ferrox, true).value().commit(committed);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "Radio");
  EXPECT_EQ(kept->interface_id, 4u);
  // The record refers to the very driver the interface was started with, not to another one.
  EXPECT_TRUE(kept->driver.same_driver(driver));
  const std::uint64_t others[] = {3};
  EXPECT_FALSE(make(InterfaceKind::Ferrox, true).value().commit(others));
  EXPECT_FALSE(driver.shutdown_requested());  // letting a record go never stops the driver
}

// --- batch registration -----------------------------------------------------------------------

using BatchRegistration = RegistrationFixture;

TEST_F(BatchRegistration, AllHandlesOfOneInterfaceCommitTogether) {
  // Started before the worker runs, so that each registration it sends can be answered.
  start_actor();
  std::vector<OwnedInterfaceHandle> handles;
  for (std::uint64_t id : {1, 2, 3}) handles.push_back(make_handle(id));
  InterfacePostInit post;
  // A name is enough for a key. No explicit size is given, so the default of 16 set here is the
  // one the actor must hold for each interface.
  post.network_name = "mesh";
  post.default_ifac_size = 16;
  auto key = derive_ifac_key_from_post_init(post);
  auto out = run(run_batch_registration_worker(std::move(handles), post, key, InterfaceKind::Standard, std::nullopt,
                                               tx, controls, registry));
  rt.run_until_idle();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t id = i + 1;
    EXPECT_EQ((*out)[i].id, id);
    // The generation handed back has to be that of the registry's present record for the id.
    EXPECT_EQ((*out)[i].generation, registry.record(id)->generation);
    EXPECT_EQ(registry.record(id)->state, InterfaceRecordState::Online);
    EXPECT_EQ(controls.get(id)->network_name, "mesh");
    ASSERT_TRUE(registered_with_actor(id));
    EXPECT_EQ(actor->interfaces.at(id).access_code->size, 16u);
  }
  // Nothing to register is a success with nothing in it.
  auto empty = run(run_batch_registration_worker({}, post, key, InterfaceKind::Standard, std::nullopt, tx, controls,
                                                 registry));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(BatchRegistration, DuplicateThirdIdSendsNothingAndStopsAll) {
  // Id 3 is taken beforehand, so the batch gets through ids 1 and 2 and collides only at its last
  // one. No actor is started, so a message sent too early would stay in the channel and be
  // counted.
  auto earlier = registry.reserve_with_online(3, InterfaceKind::Standard, rt.spawn(idle_task(nullptr, never)),
                                              std::nullopt, nullptr);
  ASSERT_TRUE(earlier);
  std::vector<OwnedInterfaceHandle> handles;
  std::vector<OnlineFlag> online;
  for (std::uint64_t id : {1, 2, 3}) {
    handles.push_back(make_handle(id));
    // The flags are taken now because the handles are moved into the worker, and the checks at the
    // end still need to read them.
    online.push_back(handles.back().handle.online);
  }
  auto permit = registry.acquire_spawn_permit();
  ASSERT_TRUE(permit);
  auto out = run(run_batch_registration_worker(std::move(handles), InterfacePostInit{}, nullptr,
                                               InterfaceKind::Standard, std::move(*permit), tx, controls, registry));
  rt.run_until_idle();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "duplicate interface ID 3");
  // All ids are reserved before the first message goes out, so a collision at the third leaves
  // nothing to withdraw from the actor.
  EXPECT_EQ(tx.len(), 0u);  // no RegisterInterface was sent
  EXPECT_EQ(registry.record_count(), 1u);
  // The one record left is the earlier one with its generation unchanged; the reservations of 1
  // and 2 were undone.
  EXPECT_EQ(registry.record(3)->generation, earlier->generation());
  EXPECT_EQ(controls.size(), 0u);
  // The permit was moved into the worker and must be given back on failure too, or it would count
  // as a start still under way.
  EXPECT_EQ(registry.spawn_permit_count(), 0u);
  for (std::uint64_t id : {1, 2, 3}) {
    EXPECT_FALSE(task_running(id)) << id;
    EXPECT_FALSE(online[id - 1]->load()) << id;
  }
}

TEST_F(BatchRegistration, CancelWhileTheSecondSendWaitsWithdrawsTheFirstAndReleasesAll) {
  ASSERT_EQ(fill_channel(1), kChannel - 1);  // room for the first registration only
  std::vector<OwnedInterfaceHandle> handles;
  for (std::uint64_t id : {1, 2, 3}) handles.push_back(make_handle(id));
  auto cancel = platform::oneshot::channel<std::monostate>();
  auto reply = platform::oneshot::channel<RegistrationWorkerReply>();
  // The worker gets the receiving end of the cancellation and the sending end of the reply; the
  // test keeps the opposite two.
  BatchRegistrationRequest request{
      .handles = std::move(handles),
      .post_init = InterfacePostInit{},
      .ifac_key = nullptr,
      .kind = InterfaceKind::Standard,
      .permit = std::nullopt,
      .tx = tx,
      .controls = controls,
      .registry = registry,
      .cancel = RegistrationCancellation(std::move(cancel.second), registry),
      .reply = std::move(reply.first),
  };
  auto worker = rt.spawn(batch_registration_worker(std::move(request)));
  rt.run_until_idle();
  // The filler and the first registration now fill the channel. All three ids are reserved, and
  // the worker is held up at the second send.
  EXPECT_EQ(tx.len(), kChannel);
  EXPECT_EQ(registry.record_count(), 3u);
  EXPECT_FALSE(worker.is_finished());

  // Cancels at exactly that point: one interface is already announced to the actor, one is waiting
  // to be sent and one has not been tried.
  ASSERT_TRUE(std::move(cancel.first).send(std::monostate{}));
  rt.run_until_idle();
  for (std::uint64_t id : {1, 2, 3}) EXPECT_FALSE(task_running(id)) << id;
  EXPECT_EQ(controls.size(), 0u);
  EXPECT_FALSE(worker.is_finished());  // the withdrawal of the first waits for room

  // The actor empties the channel in order, so it handles the first registration before the
  // withdrawal that was waiting behind it.
  start_actor();
  rt.run_until_idle();
  EXPECT_TRUE(worker.is_finished());
  auto got = reply.second.try_recv();
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->outcome);
  // The cancellation is reported against interface 2, the one whose send was waiting, and not
  // against the first, which had been sent.
  EXPECT_EQ(got->outcome.error().message(), "interface 2 lost its runtime reservation");
  EXPECT_FALSE(got->ack);
  EXPECT_EQ(registry.record_count(), 0u);
  EXPECT_TRUE(ever_registered(1));  // it reached the actor, and was withdrawn
  EXPECT_FALSE(ever_registered(2));
  EXPECT_FALSE(ever_registered(3));
  EXPECT_TRUE(actor->interfaces.empty());
}

}  // namespace
}  // namespace cvn::node::configured_interfaces_test
