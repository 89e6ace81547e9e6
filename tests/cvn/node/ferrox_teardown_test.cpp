// The teardown of a running radio-modem driver: asked to stop, it detaches the modem and ends by
// itself within the owner's grace, so the teardown never has to abort it. Runs the real driver
// against the stand-in modem on a pseudo-terminal, on a threaded runtime.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include "../interface/fake_modem.hpp"
#include "cvn/interface/ferrox.hpp"
#include "cvn/node/interface_registry.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/interface.hpp"

namespace cvn::node::ferrox_teardown_test {
namespace {

namespace log = platform::log;
using interface::fake_modem::FakeModem;
using interface::fake_modem::kWait;

TEST(FerroxTeardown, StoppedDriverEndsWithoutBeingAborted) {
  log::MemorySink sink(log::Level::Info);
  platform::Runtime rt{platform::Runtime::Options{.worker_threads = 2}};
  auto main_channel = platform::mpsc::channel<transport::TransportMessage>(64).value();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("cvn-ferrox-teardown-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string link = (dir / "modem").string();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeModem::start(false, link);
    if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
    interface::FerroxConfig config("modem", fake->port());
    const interface::FerroxStartupOptions options;
    auto spawned = co_await interface::ferrox::spawn_ferrox_interface_with_driver_and_options(
        std::move(config), main_channel.first, 31, options);
    if (!spawned) { ADD_FAILURE() << spawned.error().message(); co_return; }
    EXPECT_TRUE(co_await fake->until([&] { return fake->count("03 0e") == 2; }));  // the init went out

    std::optional<InterfaceTask> task(std::move(spawned->handle.task));
    std::optional<FerroxDriverHandle> driver(spawned->driver);
    const auto started = std::chrono::steady_clock::now();
    auto stopped = co_await platform::timeout(kWait, stop_owned_task(31, task, driver, platform::system_clock()));
    EXPECT_TRUE(stopped.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(sink.count("exact Ferrox driver did not stop before the bounded join deadline; aborting task"), 0u);
    EXPECT_EQ(spawned->driver.snapshot().state, interface::FerroxDriverState::Stopped);
    EXPECT_EQ(spawned->driver.snapshot().reason, interface::FerroxStopReason::StopRequested);
    EXPECT_TRUE(co_await fake->until([&] { return fake->wire().ends_with("c00600c0c00affc0"); }));
    co_await fake->quit();
  }());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace cvn::node::ferrox_teardown_test
