// The built daemon as a relay node on a real stack: its start-up propagation announce, and an
// "/offer" from a client of its shared instance answered over a real link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cvn/identity/identity.hpp"
#include "cvn/linkengine/link_client.hpp"
#include "cvn/node/handle.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/stack/startup.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"

namespace pn_relay_daemon_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvn::platform::Runtime;
using cvn::test::CvndNode;
using cvn::test::exited;

const std::string kEpistrad = EPISTRAD_BINARY;

std::string relay_instance() { return fmt::format("epd-relay-{}", ::getpid()); }

void put_text(const fs::path& path, std::string_view text) {
  cvn::test::put_file(path, cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(RelayDaemon, AnnouncesAfterTwentySecondsAndAnswersAnOfferOverARealLink) {
  cvn::test::TempDir tmp;
  const fs::path stack = tmp.path() / "stack";
  const fs::path daemon = tmp.path() / "epistrad";
  cvn::test::write_cvnd_config(stack, cvn::test::cvnd_node_config(relay_instance()));
  fs::create_directories(daemon);
  put_text(daemon / "config", "[propagation]\n  enable_node = yes\n  announce_at_start = yes\n");
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](fs::path tmp, fs::path stack, fs::path daemon) -> asio::awaitable<void> {
    CvndNode relay;
    std::vector<std::string> extra;
    extra.push_back("--cvnconfig");
    extra.push_back(stack.string());
    EXPECT_TRUE(co_await relay.start(kEpistrad, daemon, extra));
    EXPECT_TRUE(co_await relay.wait_for("propagation sync server ready for offer/get requests")) << relay.output();
    EXPECT_TRUE(co_await relay.wait_for("Startup propagation announce scheduled in 20s")) << relay.output();
    EXPECT_TRUE(co_await relay.wait_for("Startup propagation announce sent", 45s)) << relay.output();
    const auto identity = cvn::identity::Identity::from_file((daemon / "identity").string());
    EXPECT_TRUE(identity.has_value());
    if (!identity) co_return;

    // A stack of this process on the relay's shared instance, and a link of the link engine.
    cvn::test::write_cvnd_config(tmp / "client", fmt::format("[corvane]\n  share_instance = yes\n"
                                                             "  instance_name = {}\n",
                                                             relay_instance()));
    cvn::stack::RuntimeInputs in;
    in.config_dir = tmp / "client";
    auto client = co_await cvn::stack::init(std::move(in));
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message());
    if (!client) co_return;
    const cvn::linkengine::LinkClient link(client->transport, cvn::identity::Identity::generate(), *client->clock);
    // The link identified itself, so the gate hands the offer to the node, which cannot read it.
    cvn::Bytes undecodable;
    undecodable.push_back(0xC1);
    auto reply = co_await link.query(std::string("epistra.propagation"), identity->hash(), std::string("/offer"),
                                     std::move(undecodable), 25s, 8);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message()) << relay.output();
    if (reply) {
      EXPECT_EQ(*reply, (cvn::Bytes{0xCC, 0xF4}));
    }
    EXPECT_TRUE(co_await relay.wait_for("propagation: handling offer request", 10s)) << relay.output();
    co_await client->shutdown_and_wait();

    EXPECT_EQ(co_await relay.stop(SIGINT), exited(0)) << relay.output();
    EXPECT_NE(relay.output().find("EPISTRA Daemon stopped"), std::string::npos) << relay.output();
  }(tmp.path(), stack, daemon));
}

}  // namespace
}  // namespace pn_relay_daemon_test
