// A deterministic runtime with the real routing actor, an interface registry and a control map,
// and fake interfaces whose tasks the tests can watch.
#pragma once

#include <gtest/gtest.h>

#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/node/registration.hpp"
#include "cvn/test/interface.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/transport/actor/actor.hpp"

#include <map>
#include <memory>
#include <optional>

namespace cvn::node::test_support {

namespace log = platform::log;
using transport::TransportMessage;

class RegistrationFixture : public testing::Test {
 public:
  static constexpr std::size_t kChannel = 4;

  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 36}};
  log::MemorySink sink{log::Level::Debug};
  transport::TransportActor::Created created = transport::TransportActor::create_with_capacity(kChannel, 1000, rt.clock());
  transport::TransportActor* actor = created.actor.get();  // valid while the actor task runs
  transport::TransportMessageSender tx = created.sender;
  InterfaceRegistry registry{rt.clock()};
  InterfaceControls controls;
  std::optional<platform::JoinHandle<void>> actor_task;
  std::map<std::uint64_t, std::unique_ptr<cvn::test::FakeInterface>> fakes;
  std::map<std::uint64_t, std::weak_ptr<int>> alive;
  std::shared_ptr<platform::Notify> never = std::make_shared<platform::Notify>();

  void start_actor() { actor_task = rt.spawn(transport::TransportActor::run(std::move(created.actor))); }
  // Fills the actor's channel with ticks; only useful before the actor runs.
  std::size_t fill_channel(std::size_t leave_free = 0) {
    std::size_t n = 0;
    while (tx.capacity() > leave_free && tx.try_send(TransportMessage::Tick{})) ++n;
    return n;
  }
  // Stops the actor: afterwards its channel is closed for every sender.
  void stop_actor() {
    if (!actor_task) start_actor();
    ASSERT_TRUE(tx.try_send(TransportMessage::Shutdown{}));
    rt.run_until_idle();
    ASSERT_TRUE(tx.is_closed());
    actor = nullptr;
  }

  // An interface task that runs until it is aborted.
  static asio::awaitable<void> idle_task(std::shared_ptr<int> token, std::shared_ptr<platform::Notify> never) {
    co_await never->notified();
    (void)token;
  }
  // A driver's task: ends on the driver's stop request, or ignores it.
  static asio::awaitable<void> driver_task(std::shared_ptr<int> token, platform::mpsc::Receiver<std::monostate> stop,
                                           bool cooperative, std::shared_ptr<platform::Notify> never) {
    if (cooperative) (void)co_await stop.recv();
    else co_await never->notified();
    (void)token;
  }

  OwnedInterfaceHandle make_handle(std::uint64_t id, cvn::test::FakeInterface::Options options = {}) {
    auto token = std::make_shared<int>(0);
    alive[id] = token;
    auto fake = std::make_unique<cvn::test::FakeInterface>(id, tx, std::move(options));
    auto h = cvn::test::handle_from_fake(*fake, rt.spawn(idle_task(token, never)));
    fakes[id] = std::move(fake);
    return OwnedInterfaceHandle{std::move(h), std::nullopt};
  }
  OwnedInterfaceHandle make_driver_handle(std::uint64_t id, bool cooperative) {
    auto token = std::make_shared<int>(0);
    alive[id] = token;
    auto [driver, stop] = FerroxDriverHandle::create();
    auto fake = std::make_unique<cvn::test::FakeInterface>(id, tx);
    auto h = cvn::test::handle_from_fake(*fake, rt.spawn(driver_task(token, std::move(stop), cooperative, never)));
    fakes[id] = std::move(fake);
    return OwnedInterfaceHandle{std::move(h), std::move(driver)};
  }

  bool task_running(std::uint64_t id) const { return !alive.at(id).expired(); }
  bool registered_with_actor(std::uint64_t id) const {
    return actor != nullptr && actor->interfaces.contains(id) && fakes.at(id)->owner().is_registered();
  }
  bool ever_registered(std::uint64_t id) const {
    return fakes.at(id)->owner().registration()->registered_generation() != transport::RegistrationState::kNoGeneration;
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }
};

}  // namespace cvn::node::test_support
