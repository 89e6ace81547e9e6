/*
 * Drives start-up from a config directory to a running node handle, and checks both what it leaves
 * behind on success and what it tears down on failure. The tests call init or its variants with
 * options or a policy, then compare the returned handle with log lines, files on disk and the Unix
 * socket names the kernel lists. A copy of the shutdown signal, taken before the inputs are moved
 * in, shows whether a failed start stopped what it had begun. Most cases run on a deterministic
 * runtime with a virtual clock; the last one starts real processes in a separate network
 * namespace. Successful starts are shut down explicitly before the test ends.
 */
#include "cvn/stack/startup.hpp"

#include "cvn/identity/destination.hpp"
#include "cvn/node/discovery_runtime.hpp"
#include "cvn/stack/blackhole.hpp"
#include "cvn/stack/instance_mode.hpp"
#include "cvn/test/interface.hpp"

#include "cvn/interface/ferrox.hpp"
#include "cvn/interface/local.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/node/bootstrap.hpp"
#include "cvn/test/netns.hpp"
#include "cvn/test/support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace cvn::stack::startup_test {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using namespace std::chrono_literals;
using platform::Runtime;

// The stream is a temporary that closes at the end of its statement, so the text is in the file
// before start-up opens it.
void write_config(const fs::path& dir, const std::string& text) {
  fs::create_directories(dir);
  std::ofstream(dir / "config", std::ios::binary) << text;
}

// An instance name no other test or process on the host uses.
std::string unique_instance(std::string_view what) { return fmt::format("t49-{}-{}", ::getpid(), what); }

// The clock is borrowed from the runtime, which must therefore outlive whatever is started with
// these inputs. Only the paths are stored, so the config file may be written after this call as
// long as it is there before init runs.
RuntimeInputs inputs_for(Runtime& rt, const fs::path& config_dir, const fs::path& socket_dir) {
  RuntimeInputs in;
  in.config_dir = config_dir;
  in.socket_dir = socket_dir;
  in.clock = &rt.clock();
  return in;
}

// The listening abstract names of this network namespace, as `ss` shows them ("@" for the NUL).
std::string listening_unix_names() { return cvn::test::run_command("ss -xlH").output; }
using cvn::test::listens;

// The directory does not exist yet, so start-up has to create it, write a default config and wait.
// Stepping the clock by 1499 ms and then 1 ms pins the pause to exactly 1500 ms.
TEST(Startup, FirstRunWritesTheConfigAndGoesOnExactlyOneAndAHalfSecondsLater) {
  Runtime rt{Runtime::Deterministic{.seed = 49}};
  log::MemorySink sink(log::Level::Debug);
  cvn::test::TempDir tmp;
  const fs::path dir = tmp.path() / "fresh";
  const platform::Instant t0 = rt.clock().now();
  // The default config would share the instance, as the process test at the end of the file shows
  // with mode=Shared. The policy overrides that, so this run opens no host-wide socket name.
  auto task = rt.spawn(init_with_policy(inputs_for(rt, dir, tmp.path()), SharingOptions{}, interface::FerroxStartupOptions{},
                                        InstancePolicy{InstancePolicy::DisableSharing{}}));
  rt.run_until_idle();
  auto created = sink.find("created default Corvane config; continuing after first-run grace period");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->level, log::Level::Info);
  EXPECT_EQ(created->field("path"), (dir / "config").string());
  EXPECT_TRUE(fs::is_directory(dir / "storage"));

  // The transport identity is the first thing after the pause that leaves a trace on disk.
  const fs::path identity_file = dir / "storage" / "transport_identity";
  EXPECT_FALSE(fs::exists(identity_file));
  rt.advance(1499ms);
  EXPECT_FALSE(fs::exists(identity_file));
  EXPECT_FALSE(task.is_finished());
  rt.advance(1ms);
  EXPECT_TRUE(fs::exists(identity_file));

  auto started = rt.block_on(task.join());
  // Two results are nested: the outer one says whether the task could be joined, the inner one
  // whether start-up succeeded.
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(started->has_value()) << startup_error_message(started->error());
  node::CorvaneHandle handle = std::move(**started);
  // The clock is 1.5 s past t0 by now, so equality means that the start time is taken before the
  // pause and not when the node is ready.
  EXPECT_EQ(handle.started_at, t0);
  EXPECT_EQ(handle.instance_mode, node::InstanceMode::Standalone);
  EXPECT_FALSE(handle.config.share_instance);
  // The default file's one interface is kept in the handle whatever became of it.
  ASSERT_EQ(handle.interface_configs.size(), 1u);
  EXPECT_EQ(handle.interface_configs[0].name(), "Default Interface");
  EXPECT_EQ(sink.count("synthesized 1 interfaces from config"), 1u);
  // The RPC key was derived from the transport identity and stored in the settings.
  EXPECT_TRUE(handle.config.rpc_key.has_value());
  rt.block_on(handle.shutdown_and_wait());
  EXPECT_TRUE(handle.shutdown.is_triggered());
  EXPECT_EQ(sink.count("transport actor stopped"), 1u);
}

// A stop asked for during the first-run pause ends start-up at that instant, before anything
// else has started or been written.
TEST(Startup, AStopDuringTheFirstRunPauseEndsStartUpThere) {
  Runtime rt{Runtime::Deterministic{.seed = 48}};
  log::MemorySink sink(log::Level::Debug);
  cvn::test::TempDir tmp;
  const fs::path dir = tmp.path() / "fresh";
  RuntimeInputs in = inputs_for(rt, dir, tmp.path());
  // Copied out before the inputs are moved away. Copies share one state, so triggering this one
  // reaches the signal that start-up is waiting on.
  platform::ShutdownSignal shutdown = in.shutdown;
  auto task = rt.spawn(init_with_policy(std::move(in), SharingOptions{}, interface::FerroxStartupOptions{},
                                        InstancePolicy{InstancePolicy::DisableSharing{}}));
  rt.run_until_idle();
  ASSERT_TRUE(sink.find("created default Corvane config; continuing after first-run grace period"));
  // Well inside the 1500 ms pause. The clock is not advanced again after the trigger, so the task
  // can only finish because the signal woke it.
  rt.advance(500ms);
  EXPECT_FALSE(task.is_finished());
  shutdown.trigger();
  rt.run_until_idle();
  ASSERT_TRUE(task.is_finished());
  auto started = rt.block_on(task.join());
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(started->has_value());
  EXPECT_EQ(startup_error_message(started->error()), "interface error: runtime shutdown during start-up");
  EXPECT_FALSE(fs::exists(dir / "storage" / "transport_identity"));
  // The pause comes before the routing actor is started, so there is no actor to stop.
  EXPECT_EQ(sink.count("transport actor stopped"), 0u);
}

// A configuration the caller has read already is the one start-up uses: the file is not read a
// second time (here it would not even parse).
TEST(Startup, AConfigurationReadByTheCallerIsNotReadAgain) {
  Runtime rt{Runtime::Deterministic{.seed = 47}};
  cvn::test::TempDir tmp;
  const fs::path dir = tmp.path() / "cfg";
  // The same broken section header makes start-up fail with a config error in the table test
  // below, so success here means that the file was left alone.
  write_config(dir, "[corvane\n");
  RuntimeInputs in = inputs_for(rt, dir, tmp.path());
  auto given = config::Config::parse("[corvane]\nshare_instance = No\ninstance_name = given\n");
  ASSERT_TRUE(given);
  in.config = std::move(*given);
  auto started = rt.block_on(init(std::move(in)));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->config.instance_name, "given");
  EXPECT_FALSE(started->config.share_instance);
  rt.block_on(started->shutdown_and_wait());
}

// The first node has to be shut down fully before the second starts on the same directory. One
// leftover of the first run is wanted: the stored transport identity.
TEST(Startup, StartsTwiceInOneProcessAfterAShutdown) {
  Runtime rt{Runtime::Deterministic{.seed = 50}};
  log::MemorySink sink(log::Level::Debug);
  cvn::test::TempDir tmp;
  const fs::path dir = tmp.path() / "cfg";
  // With a config file already in place neither round counts as a first run, so the grace-period
  // line must stay absent.
  write_config(dir, "[corvane]\nshare_instance = No\n");
  std::string first_key;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto started = rt.block_on(init(inputs_for(rt, dir, tmp.path())));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_EQ(started->instance_mode, node::InstanceMode::Standalone);
    EXPECT_TRUE(started->interface_configs.empty());
    // Both runs read the one transport identity, so both derive the same control key.
    const std::string key = platform::hex::encode(started->config.rpc_key->span());
    if (round == 0) first_key = key;
    EXPECT_EQ(key, first_key);
    rt.block_on(started->shutdown_and_wait());
  }
  EXPECT_EQ(sink.count("created default Corvane config; continuing after first-run grace period"), 0u);
  // One stop for each round; the sink spans both.
  EXPECT_EQ(sink.count("transport actor stopped"), 2u);
}

TEST(Startup, ConfigurationErrorsEndStartUpAndTearDownWhatRan) {
  // Each row is one way to fail, together with how far start-up gets before it does.
  struct Case {
    const char* what;
    std::string config;      // written as the file `config`; empty: a file stands where the directory should be
    bool reaches_runtime;    // the failure comes after the routing actor and the drain exist
    std::string prefix;      // of the error's display text
  };
  cvn::test::TempDir tmp;
  // A directory stands where an identity file is expected, so the path exists but cannot be
  // loaded. That setting is only used once the runtime part is up, which makes this the one row
  // with something to tear down.
  const fs::path identity_dir = tmp.path() / "identity-is-a-directory";
  fs::create_directories(identity_dir);
  const std::vector<Case> cases{
      {"unparsable file", "[corvane\n", false, "config error: "},
      {"invalid setting", "[corvane]\nenable_transport = sometimes\n", false, "config error: "},
      {"configuration directory cannot be made", "", false, "I/O error: "},
      {"network identity that does not load",
       "[corvane]\nshare_instance = No\nnetwork_identity = " + identity_dir.string() + "\n", true,
       "config error: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Runtime and sink are made anew for each row, so the log counts start from zero.
    Runtime rt{Runtime::Deterministic{.seed = 51}};
    log::MemorySink sink(log::Level::Debug);
    fs::path dir = tmp.path() / fmt::format("case{}", n++);
    // An empty text selects the I/O row. The config directory is placed below a regular file,
    // where no directory can be created, and the case directory chosen above is not used.
    if (c.config.empty()) {
      std::ofstream(tmp.path() / "plain-file") << "x";
      dir = tmp.path() / "plain-file" / "cfg";
    } else {
      write_config(dir, c.config);
    }
    RuntimeInputs in = inputs_for(rt, dir, tmp.path());
    const platform::ShutdownSignal shutdown = in.shutdown;
    auto started = rt.block_on(init(std::move(in)));
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().message().starts_with(c.prefix)) << started.error().message();
    // Ties the error's variant to its text: only the row with the I/O prefix may hold the Io
    // alternative.
    EXPECT_EQ(started.error().is<node::CorvaneError::Io>(), c.prefix == "I/O error: ");
    // Lets the drain run to its end, since the stop of the actor is counted just below.
    rt.run_until_idle();
    // Before the actor exists nothing runs and the caller's signal stays untouched; after it, the
    // dropped guard triggers the signal and the drain stops the actor.
    EXPECT_EQ(shutdown.is_triggered(), c.reaches_runtime);
    EXPECT_EQ(sink.count("transport actor stopped"), c.reaches_runtime ? 1u : 0u);
  }
}

// The same failing bind is tried with both values of panic_on_interface_error. With No the node
// starts and reports the failure in its handle; with Yes start-up itself fails and cleans up.
TEST(Startup, AnInterfaceThatCannotStartIsCollectedOrFatal) {
  // 203.0.113.1 (a documentation address) is on no interface of this host, so the bind fails.
  const std::string interfaces =
      "[interfaces]\n[[Bad Server]]\ntype = TCPServerInterface\nenabled = Yes\nlisten_ip = 203.0.113.1\n"
      "listen_port = 4242\n";
  for (const bool panic : {false, true}) {
    SCOPED_TRACE(panic);
    Runtime rt{Runtime::Deterministic{.seed = 55}};
    log::MemorySink sink(log::Level::Debug);
    cvn::test::TempDir tmp;
    write_config(tmp.path() / "cfg", fmt::format("[corvane]\nshare_instance = No\npanic_on_interface_error = {}\n{}",
                                                 panic ? "Yes" : "No", interfaces));
    RuntimeInputs in = inputs_for(rt, tmp.path() / "cfg", tmp.path());
    const platform::ShutdownSignal shutdown = in.shutdown;
    auto started = rt.block_on(init(std::move(in)));
    if (panic) {
      ASSERT_FALSE(started.has_value());
      EXPECT_TRUE(started.error().is<node::CorvaneError::Interface>());
      EXPECT_TRUE(started.error().message().starts_with("interface error: TCP server")) << started.error().message();
      // A fatal spawn failure drains before start-up returns.
      EXPECT_TRUE(shutdown.is_triggered());
      EXPECT_EQ(sink.count("transport actor stopped"), 1u);
      continue;
    }
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // Each entry pairs the interface's name with the error text. The same text ends the warning in
    // the log, so the expected line is built from it.
    ASSERT_EQ(started->interface_failures.size(), 1u);
    EXPECT_EQ(started->interface_failures[0].first, "Bad Server");
    auto warning = sink.find("failed to spawn interface: " + started->interface_failures[0].second);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, log::Level::Warn);
    // A collected failure leaves the node running, so its signal must not have fired.
    EXPECT_FALSE(shutdown.is_triggered());
    rt.block_on(started->shutdown_and_wait());
  }
}

// Start-up's discovery and blackhole steps: modes corrected before anything is built, the store
// opened, each registered discoverable interface listed with its id and online flag (one that
// failed to build is not), and bootstrap-only ids collected.
TEST(Startup, DiscoverableInterfacesAreListedAfterRegistration) {
  Runtime rt{Runtime::Deterministic{.seed = 103}};
  log::MemorySink sink(log::Level::Debug);
  cvn::test::TempDir tmp;
  // Hill and Boot need ports that can really be bound, as only interfaces that come up are
  // registered. Bad Server fails on its address, whatever its port.
  const std::uint16_t hill_port = rt.block_on(cvn::test::free_tcp_port());
  const std::uint16_t boot_port = rt.block_on(cvn::test::free_tcp_port());
  write_config(tmp.path() / "cfg",
               fmt::format("[corvane]\nshare_instance = No\n"
                           "[interfaces]\n"
                           "[[Hill]]\ntype = TCPServerInterface\nenabled = Yes\nlisten_ip = 127.0.0.1\nlisten_port = {}\n"
                           "discoverable = Yes\nreachable_on = hill.example\n"
                           "[[Bad Server]]\ntype = TCPServerInterface\nenabled = Yes\nlisten_ip = 203.0.113.1\n"
                           "listen_port = 4242\ndiscoverable = Yes\n"
                           "[[Boot]]\ntype = TCPServerInterface\nenabled = Yes\nlisten_ip = 127.0.0.1\nlisten_port = {}\n"
                           "bootstrap_only = Yes\nmode = roaming\n",
                           hill_port, boot_port));
  auto started = rt.block_on(init(inputs_for(rt, tmp.path() / "cfg", tmp.path())));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  node::CorvaneHandle& handle = *started;
  // The handle keeps all three configs in file order, including the one that fails to build, so
  // index 0 is Hill and index 2 is Boot.
  ASSERT_EQ(handle.interface_configs.size(), 3u);
  EXPECT_EQ(handle.interface_configs[0].mode(), interface::InterfaceMode::Gateway);
  EXPECT_EQ(handle.interface_configs[2].mode(), interface::InterfaceMode::Roaming) << "not discoverable";
  // Hill and Bad Server are discoverable and name no mode, so each is corrected once. Bad Server
  // counts although its bind fails later, because the correction comes before any interface is
  // built. Boot is not discoverable and keeps its roaming mode.
  EXPECT_EQ(sink.count("discovery enabled without gateway or AP mode — auto-configured; set ignore_config_warnings to "
                       "keep the configured mode"),
            2u);
  ASSERT_NE(handle.discovery, nullptr);
  node::DiscoveryRuntime& discovery = *handle.discovery;
  {
    // The first test is for the lock, the second for the store pointer inside it. The block scopes
    // here release the locks before shutdown runs.
    auto store = discovery.store.try_lock();
    ASSERT_TRUE(store && **store);
    EXPECT_TRUE(fs::is_directory(tmp.path() / "cfg" / "storage" / "discovery" / "interfaces"));
  }
  {
    auto locals = discovery.local_interfaces.try_lock();
    ASSERT_TRUE(locals);
    // Of the three sections only Hill is left: Bad Server never registered and Boot is not
    // discoverable.
    ASSERT_EQ((*locals)->size(), 1u);
    const node::LocalDiscoveryInterface& hill = (*locals)->front();
    EXPECT_EQ(hill.config.name, "Hill");
    EXPECT_EQ(hill.config.reachable_on, "hill.example");
    // The port to be announced is the configured listen_port.
    EXPECT_EQ(hill.config.port, hill_port);
    ASSERT_NE(hill.online, nullptr);
    EXPECT_TRUE(hill.online->load());
    auto boot = discovery.bootstrap_interfaces.try_lock();
    ASSERT_TRUE(boot);
    ASSERT_EQ((*boot)->size(), 1u);
    // The bootstrap list holds ids rather than names, so Boot is recognised by not having Hill's
    // id.
    EXPECT_NE((*boot)->front(), hill.interface_id);
  }
  rt.block_on(handle.shutdown_and_wait());
}

// Both blackhole settings on: the publisher's destination is announced under the node's identity,
// the subscriber's start-once flag is set, and a second start does nothing.
TEST(Startup, StartsTheBlackholePublisherAndSubscriber) {
  Runtime rt{Runtime::Deterministic{.seed = 104}};
  log::MemorySink sink(log::Level::Debug);
  cvn::test::TempDir tmp;
  // The source is a single hash written as 32 hex digits, which is 16 bytes.
  write_config(tmp.path() / "cfg",
               "[corvane]\nshare_instance = No\npublish_blackhole = Yes\n"
               "blackhole_sources = 0102030405060708090a0b0c0d0e0f10\n");
  auto started = rt.block_on(init(inputs_for(rt, tmp.path() / "cfg", tmp.path())));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  node::CorvaneHandle& handle = *started;
  auto published = sink.find("blackhole publisher started");
  ASSERT_TRUE(published);
  // The expected destination is worked out here from the name and the node's own identity, so the
  // logged value cannot match if another identity was used.
  EXPECT_EQ(published->field("dest"),
            identity::Destination::hash_from_name_and_identity("cvntransport.info.blackhole", handle.identity->hash()).to_hex());
  {
    // The lock on the start-once flag is held only inside this block, so it is free again when the
    // subscriber is started a second time below.
    auto subscriber = handle.discovery->blackhole_subscriber_started.try_lock();
    ASSERT_TRUE(subscriber);
    EXPECT_TRUE(**subscriber);
  }
  rt.block_on(start_blackhole_subscriber(handle));
  // Neither message may appear at any point of the test, since the sink is never cleared: not from
  // start-up and not from the second start.
  EXPECT_EQ(sink.count("blackhole subscriber requires a local identity with private keys"), 0u);
  EXPECT_EQ(sink.count("blackhole publishing and subscription are not available in this build; publish_blackhole and "
                       "blackhole_sources are ignored"),
            0u);
  rt.block_on(handle.shutdown_and_wait());
}

// The instance name is unique to this process, so no running instance can be found under it.
// Requiring one must then fail instead of falling back to serving.
TEST(Startup, RequiredSharedInstanceWithNothingRunningDrainsThenFails) {
  Runtime rt{Runtime::Deterministic{.seed = 52}};
  log::MemorySink sink(log::Level::Debug);
  cvn::test::TempDir tmp;
  const std::string name = unique_instance("required");
  write_config(tmp.path() / "cfg", "[corvane]\nshare_instance = Yes\ninstance_name = " + name + "\n");
  RuntimeInputs in = inputs_for(rt, tmp.path() / "cfg", tmp.path());
  const platform::ShutdownSignal shutdown = in.shutdown;
  auto task = rt.spawn(init_with_options(std::move(in), SharingOptions{.require_shared_instance = true, .shared_instance_unix = std::nullopt}));
  auto started = rt.block_on(task.join());
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(started->has_value());
  EXPECT_TRUE(started->error().is<node::CorvaneError::RequiredSharedInstanceUnavailable>());
  EXPECT_EQ(started->error().message(), "no existing shared instance is available");
  EXPECT_EQ(started->error().debug(), "RequiredSharedInstanceUnavailable");
  EXPECT_TRUE(shutdown.is_triggered());
  // The drain had finished before start-up returned.
  EXPECT_EQ(sink.count("transport actor stopped"), 1u);
  // Failing must not open the listener even for a moment, or another process could attach to a
  // node that is about to go away. The log covers the whole run, while the socket listing below
  // only shows the end state.
  EXPECT_EQ(sink.count("local server listening"), 0u);
  EXPECT_FALSE(listens(listening_unix_names(), "cvn/" + name));
}

// Both nodes live in this process and on one runtime, but the socket names are real ones in the
// kernel. That is why the instance name has to be unique and why the names can be checked with ss.
TEST(Startup, SharedInstanceListensOnBothNamesAndASecondRuntimeAttaches) {
  Runtime rt{Runtime::Deterministic{.seed = 53}};
  log::MemorySink sink(log::Level::Debug);
  cvn::test::TempDir tmp;
  const std::string name = unique_instance("shared");
  const fs::path dir = tmp.path() / "cfg";
  write_config(dir, "[corvane]\nshare_instance = Yes\nenable_transport = Yes\nrespond_to_probes = Yes\n"
                    "instance_name = " + name + "\n");
  auto server = rt.block_on(init(inputs_for(rt, dir, tmp.path())));
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_EQ(server->instance_mode, node::InstanceMode::Shared);
  rt.run_until_idle();
  const std::string table = listening_unix_names();
  // The plain name carries packets and the one ending in /rpc carries control requests.
  EXPECT_TRUE(listens(table, "cvn/" + name)) << table;
  EXPECT_TRUE(listens(table, "cvn/" + name + "/rpc")) << table;
  EXPECT_EQ(sink.count("transport node mode enabled"), 1u);
  EXPECT_EQ(sink.count("probe responder started"), 1u);

  // A second runtime on the same settings finds it and attaches instead of serving.
  sink.clear();
  // Same directory and same settings as the server; the only difference is that the name is
  // already being served.
  auto client = rt.block_on(init(inputs_for(rt, dir, tmp.path())));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ(client->instance_mode, node::InstanceMode::Client);
  EXPECT_EQ(sink.count(fmt::format("existing shared instance detected on \\0cvn/{}", name)), 1u);
  EXPECT_EQ(sink.count("shared-instance client mode suppresses local transport, management and discovery features"),
            1u);
  // The file says Yes to both settings. They are switched off in the client's own copy of the
  // config, so code that reads the handle sees what is really in force.
  EXPECT_FALSE(client->config.enable_transport);
  EXPECT_FALSE(client->config.respond_to_probes);
  EXPECT_EQ(sink.count("transport node mode enabled"), 0u);
  EXPECT_EQ(sink.count("probe responder started"), 0u);
  // A client that found the instance by itself carries no connection state, unlike one started
  // with the attach policy in the next test.
  EXPECT_FALSE(client->shared_instance_state.has_value());

  // The serving side registered the attached client under its listener: a local client, not a
  // plain interface.
  rt.run_until_idle();
  // The handle is passed by value and so copied into the coroutine's frame, which keeps the query
  // independent of the lambda and of the server variable.
  auto listing = rt.block_on([](node::CorvaneHandle h) -> asio::awaitable<std::optional<transport::TransportQueryResponse>> {
    co_return co_await h.query_transport(transport::TransportQuery::GetInterfaceStats{});
  }(*server));
  ASSERT_TRUE(listing.has_value());
  // The answer is a variant, and get_if gives null if a different kind of response came back.
  const auto* rows = std::get_if<transport::TransportQueryResponse::InterfaceStatList>(&listing->value);
  ASSERT_NE(rows, nullptr);
  std::vector<std::string> client_roles;
  // Picks the rows of attached clients by their name and collects the roles. Comparing with a list
  // of one checks the number of clients and the role together.
  for (const auto& row : rows->entries) {
    if (row.name.find("/client_") != std::string::npos) client_roles.push_back(row.role);
  }
  EXPECT_EQ(client_roles, std::vector<std::string>{"local_client"});

  // The client leaves first, while the server it depends on is still running.
  rt.block_on(client->shutdown_and_wait());
  rt.block_on(server->shutdown_and_wait());
  rt.run_until_idle();
  // The names are listed afresh, since the earlier table is only a snapshot. Both must be gone, or
  // a later start under this name would find an instance that no longer answers.
  const std::string after = listening_unix_names();
  EXPECT_FALSE(listens(after, "cvn/" + name)) << after;
  EXPECT_FALSE(listens(after, "cvn/" + name + "/rpc")) << after;
}

// Goes through four starts under one instance name: hosting while the control name is taken,
// hosting with it free, attaching with a wrong key, and attaching with the right one. The second
// start stays up to serve the last two.
TEST(Startup, HostingAndAttachingPolicies) {
  Runtime rt{Runtime::Deterministic{.seed = 54}};
  log::MemorySink sink(log::Level::Debug);
  cvn::test::TempDir tmp;
  const std::string name = unique_instance("hosting");
  const fs::path dir = tmp.path() / "cfg";
  // Sharing off in the file: the hosting policy turns it on.
  write_config(dir, "[corvane]\nshare_instance = No\ninstance_name = " + name + "\n");
  const InstancePolicy host{InstancePolicy::HostShared{}};

  {
    // Another process holds the control name: the packet name is never opened.
    auto squatter = rt.block_on(interface::local::bind_unix_listener(node::shared_unix_rpc_socket_path(name)));
    ASSERT_TRUE(squatter.has_value());
    RuntimeInputs in = inputs_for(rt, dir, tmp.path());
    const platform::ShutdownSignal shutdown = in.shutdown;
    auto refused = rt.block_on(init_with_policy(std::move(in), SharingOptions{}, interface::FerroxStartupOptions{}, host));
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(std::holds_alternative<control::SharedInstanceError>(refused.error()));
    EXPECT_EQ(std::get<control::SharedInstanceError>(refused.error()), control::SharedInstanceError::ControlEndpointOccupied);
    EXPECT_EQ(startup_error_message(refused.error()),
              "the shared control endpoint is already occupied or cannot be bound");
    EXPECT_TRUE(shutdown.is_triggered());
    // The actor was already running when the name turned out to be taken, so the refusal has to
    // stop it. No listener line in the log shows that the control name is claimed before the
    // packet name.
    EXPECT_EQ(sink.count("transport actor stopped"), 1u);
    EXPECT_EQ(sink.count("local server listening"), 0u);
  }
  rt.run_until_idle();
  sink.clear();

  // Same directory, policy and name as the refused attempt; only the occupied control name has
  // changed.
  auto hosted = rt.block_on(init_with_policy(inputs_for(rt, dir, tmp.path()), SharingOptions{}, interface::FerroxStartupOptions{},
                                             host));
  ASSERT_TRUE(hosted.has_value()) << startup_error_message(hosted.error());
  EXPECT_EQ(hosted->instance_mode, node::InstanceMode::Shared);
  EXPECT_TRUE(hosted->config.share_instance);
  rt.run_until_idle();
  const std::string table = listening_unix_names();
  EXPECT_TRUE(listens(table, "cvn/" + name)) << table;
  EXPECT_TRUE(listens(table, "cvn/" + name + "/rpc")) << table;

  const control::SharedInstanceEndpoint endpoint{control::SharedInstanceEndpoint::Unix{name}};
  {
    // A wrong key: the attaching steps fail with the daemon's refusal, after the drain.
    const std::vector<std::uint8_t> wrong(32, 0x5a);
    // Creating credentials succeeds with the wrong key, since nothing is compared with the host at
    // this point. The mismatch only shows when start-up attaches.
    auto credentials = control::SharedInstanceCredentials::create(ByteSpan(wrong), endpoint);
    ASSERT_TRUE(credentials.has_value());
    RuntimeInputs in = inputs_for(rt, tmp.path() / "other", tmp.path());
    // Written after the inputs were made but before init reads it. The file only has an empty
    // section, so the endpoint comes from the policy and not from an instance_name setting.
    write_config(tmp.path() / "other", "[corvane]\n");
    const platform::ShutdownSignal shutdown = in.shutdown;
    const InstancePolicy attach{InstancePolicy::AttachShared{*credentials}};
    auto refused = rt.block_on(init_with_policy(std::move(in), SharingOptions{}, interface::FerroxStartupOptions{}, attach));
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(std::holds_alternative<control::SharedInstanceError>(refused.error()));
    EXPECT_EQ(std::get<control::SharedInstanceError>(refused.error()), control::SharedInstanceError::RpcKeyRejected);
    EXPECT_TRUE(shutdown.is_triggered());
  }

  // The client uses a config directory of its own, and the control key is derived from the
  // transport identity stored in such a directory. The matching key is therefore taken from the
  // host's handle.
  auto credentials = control::SharedInstanceCredentials::create(hosted->config.rpc_key->span(), endpoint);
  ASSERT_TRUE(credentials.has_value());
  const InstancePolicy attach{InstancePolicy::AttachShared{*credentials}};
  write_config(tmp.path() / "client", "[corvane]\n");
  auto attached = rt.block_on(
      init_with_policy(inputs_for(rt, tmp.path() / "client", tmp.path()), SharingOptions{}, interface::FerroxStartupOptions{}, attach));
  ASSERT_TRUE(attached.has_value()) << startup_error_message(attached.error());
  EXPECT_EQ(attached->instance_mode, node::InstanceMode::Client);
  // The attach policy gives the handle a state that can be watched, and it must already read
  // Connected when start-up returns.
  ASSERT_TRUE(attached->shared_instance_state.has_value());
  EXPECT_EQ(attached->shared_instance_state->borrow(), node::SharedInstanceState::Connected);

  // Again the client goes before the host, so that it is not cut off by the host's shutdown.
  rt.block_on(attached->shutdown_and_wait());
  rt.block_on(hosted->shutdown_and_wait());
  rt.run_until_idle();
  const std::string after = listening_unix_names();
  EXPECT_FALSE(listens(after, "cvn/" + name)) << after;
  EXPECT_FALSE(listens(after, "cvn/" + name + "/rpc")) << after;
}

// --- separate processes in a network namespace of their own ---------------------------------------

TEST(StartupProcesses, SharedThenClientThenTheSharedInstanceIsKilled) {
  // Abstract socket names belong to a network namespace, so the default instance name can be used
  // here without meeting an instance on the host.
  cvn::test::NetNamespace ns("startup");
  if (!ns.made()) GTEST_SKIP() << "cannot make a network namespace here (ip netns add failed)";
  cvn::test::TempDir tmp;
  const std::string dir = (tmp.path() / "cfg").string();
  // Uses real threads and real time, because the child processes know nothing of a virtual clock.
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  // The ASSERT macros contain a plain return, which a coroutine does not allow. Failures are
  // therefore recorded with EXPECT, followed by co_return where going on makes no sense.
  rt.block_on([](const cvn::test::NetNamespace& ns, std::string config_dir) -> asio::awaitable<void> {
    const std::vector<std::string> argv = ns.exec({CVN_SIGNAL_RUNNER, "--config", config_dir});
    std::optional<platform::ChildProcess> a_child;
    std::optional<platform::ChildProcess> b_child;
    // Each guard points at the optional that will hold a child. Being declared after the
    // optionals, the guards are destroyed first, so an early co_return still finds the child
    // objects alive.
    cvn::test::KillOnExit kill_a{&a_child};
    cvn::test::KillOnExit kill_b{&b_child};
    auto a_spawned = co_await platform::ChildProcess::spawn(argv);
    EXPECT_TRUE(a_spawned.has_value());
    if (!a_spawned) co_return;
    a_child.emplace(std::move(*a_spawned));
    auto& a = a_child;
    // This end of the pipe must stay alive although it is never written to: closing a runner's
    // stdin is how it is told to stop, as is done with the second one below.
    auto a_in = a->take_stdin();
    auto a_out = a->take_stdout();
    std::string a_text;
    EXPECT_TRUE(co_await cvn::test::read_until_within(*a_out, a_text, "runner started mode=Shared")) << a_text;
    EXPECT_NE(a_text.find("created default Corvane config"), std::string::npos) << a_text;
    const std::vector<std::string> names{"cvn/default", "cvn/default/rpc"};
    // Both names are waited for before the second process starts, since it can only become a
    // client if the first is already listening.
    const auto table = co_await cvn::test::unix_names_once_listening(ns, names);
    EXPECT_TRUE(listens(table, "cvn/default")) << table;
    EXPECT_TRUE(listens(table, "cvn/default/rpc")) << table;

    auto b_spawned = co_await platform::ChildProcess::spawn(argv);
    EXPECT_TRUE(b_spawned.has_value());
    if (!b_spawned) co_return;
    b_child.emplace(std::move(*b_spawned));
    auto& b = b_child;
    auto b_in = b->take_stdin();
    auto b_out = b->take_stdout();
    std::string b_text;
    EXPECT_TRUE(co_await cvn::test::read_until_within(*b_out, b_text, "runner started mode=Client")) << b_text;
    EXPECT_NE(b_text.find("existing shared instance detected on \\0cvn/default"), std::string::npos) << b_text;

    // SIGKILL cannot be caught, so the first process has no chance to close its connections in an
    // orderly way. The second has to learn of the loss from the broken connection.
    EXPECT_TRUE(a->kill(SIGKILL).has_value());
    // Waiting collects the killed child, so it does not stay behind as a zombie.
    auto a_status = co_await a->wait();
    EXPECT_TRUE(a_status.has_value());
    // The text read so far is kept in b_text, so a failed check prints the output gathered since
    // the process started.
    EXPECT_TRUE(co_await cvn::test::read_until_within(*b_out, b_text, "shared instance connection lost")) << b_text;

    // Drops the write end of the pipe; the end of input asks the runner to stop.
    b_in.reset();
    EXPECT_TRUE(co_await cvn::test::read_until_within(*b_out, b_text, "runner stopped")) << b_text;
    // The limit keeps a runner that hangs from blocking the whole test run. The outer result tells
    // whether the time was enough, the inner one whether waiting itself worked.
    auto b_status = co_await platform::timeout(60s, b->wait());
    EXPECT_TRUE(b_status.has_value()) << "runner B did not end: " << b_text;
    if (!b_status) co_return;
    EXPECT_TRUE(b_status->has_value());
    if (b_status->has_value()) {
      // Losing the shared instance is not an error for the client process: it must still exit with
      // status 0.
      EXPECT_EQ(**b_status, (platform::ExitStatus{0, std::nullopt})) << b_text;
    }
  }(ns, dir));
}

}  // namespace
}  // namespace cvn::stack::startup_test
