/*
 * Spawns interfaces from their configs and checks what comes back: a one-line error text on
 * failure, or a list with one handle on success. Both tests go through the fixture's spawn, which
 * runs the spawning coroutine as a task and passes it the shared id counter, the sending end of
 * the accepted channel and a temporary directory. The caller picks the interface id, so the
 * counter must stay untouched. Captured log records show which address a listener was bound to
 * when the handle is not asked for it.
 */
#include "cvn/runtime/corvane/spawner.hpp"

#include "cvn/interface/traits.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/test/interface.hpp"
#include "cvn/test/support.hpp"

#include <gtest/gtest.h>

namespace cvn::runtime::corvane {
namespace {

namespace log = platform::log;

class Spawner : public testing::Test {
 public:
  // Declared first, so it is built before the other members and destroyed after them.
  log::MemorySink sink{log::Level::Debug};
  cvn::test::InterfaceFixture f;
  interface::SharedCounter ids = interface::make_interface_id_counter();
  // The fixture keeps the receiving end too, so it lives as long as the senders handed to spawned
  // interfaces within a test.
  std::pair<interface::AcceptedSender, interface::AcceptedReceiver> accepted = interface::make_accepted_channel();
  cvn::test::TempDir dir;

  SpawnResult spawn(InterfaceConfig config, std::uint64_t id) {
    return f.in_task(spawn_interface_with_ferrox_startup_options(std::move(config), id, f.main, ids, accepted.first,
                                                                 nullptr, dir.path(), {}, f.rt.clock()));
  }
};

TEST_F(Spawner, FailuresComeBackAsOneLineNamingTheKind) {
  // With only a name set there is neither a connectable flag nor a peer, so the config is refused,
  // and the text quotes the name.
  InterfaceConfig::I2P lonely;
  lonely.name = "garlic";
  auto i2p = spawn(InterfaceConfig{lonely}, 4);
  ASSERT_FALSE(i2p);
  EXPECT_EQ(i2p.error(), "I2PInterface 'garlic': requires 'connectable' or 'peers'");

  // A port already taken by the test.
  auto taken = f.in_task(platform::TcpListener::bind("127.0.0.1:0"));
  // Port 0 let the system pick a free port. taken stays in scope, so the port is still held when
  // the server below tries to bind the same address.
  ASSERT_TRUE(taken);
  const std::uint16_t port = taken->local_addr().value().port();
  auto server = spawn(InterfaceConfig{InterfaceConfig::TcpServer{interface::TcpServerConfig("gw", "127.0.0.1", port)}}, 5);
  ASSERT_FALSE(server);
  // Only the prefix is compared, because the rest is the system's own error text.
  EXPECT_TRUE(server.error().starts_with("TCP server: I/O error: ")) << server.error();

  InterfaceConfig::Local home;
  home.name = "Home";
  home.port = 1;
  EXPECT_EQ(local_socket_path(dir.path(), "Home"), (dir.path() / "corvanix_Home.sock").string());
  auto local = spawn(InterfaceConfig{home}, 6);
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().starts_with("Local: I/O error: ")) << local.error();
}

TEST_F(Spawner, EachKindGivesOneHandleWithoutDriverCarryingTheGivenId) {
  // Connectable and with two peers at once, yet one handle is expected below: roles and peers do
  // not get a handle each.
  InterfaceConfig::I2P both;
  both.name = "garlic";
  both.connectable = true;
  both.peers = {"peer-a", "peer-b"};
  both.i2p_sam_port = 1;
  InterfaceConfig::Backbone listener;
  listener.name = "bb";
  // Port 0 lets the system choose, so the case cannot collide with a port in use.
  listener.port = 0;
  const std::vector<std::pair<const char*, InterfaceConfig>> cases{
      {"tcp server", InterfaceConfig{InterfaceConfig::TcpServer{interface::TcpServerConfig("gw", "127.0.0.1", 0)}}},
      {"i2p server", InterfaceConfig{both}},
      {"backbone server", InterfaceConfig{listener}},
  };
  // The cases get ids 40, 41 and 42, so a handle carrying a fixed or stale id would be caught.
  std::uint64_t id = 40;
  for (const auto& [what, config] : cases) {
    SCOPED_TRACE(what);
    auto r = spawn(config, id);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].handle.interface_id, id);
    EXPECT_FALSE((*r)[0].driver);
    (*r)[0].handle.task.abort();
    ++id;
  }
  // The backbone server without a listen address takes every IPv4 address.
  bool any = false;
  for (const auto& rec : sink.records()) {
    for (const auto& [k, v] : rec.fields) {
      if (v.starts_with("0.0.0.0:")) any = true;
    }
  }
  EXPECT_TRUE(any);
  EXPECT_EQ(*ids, 1u);  // the spawner itself draws no ids
}

}  // namespace
}  // namespace cvn::runtime::corvane
