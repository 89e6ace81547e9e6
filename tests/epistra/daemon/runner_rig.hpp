// A runner over the fake link actor on the deterministic runtime, reading its manual clock, with
// helpers to make the messages, recipients and relay nodes the tick and executor tests need.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/announces.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/storage_namespace.hpp"
#include "epistra/message/draft.hpp"

namespace runner_rig {

namespace fs = std::filesystem;
namespace msg = epistra::message;
using cvn::transport::TransportMessage;
using epistra::daemon::EpistradRunner;

using CreatedRunner = std::expected<std::unique_ptr<EpistradRunner>, epistra::daemon::RunnerError>;

// `EpistradRunner::create` on the fixture's runtime, over its fake link actor (or `transport`) and
// reading its manual clock, as the daemon's start-up makes it.
inline CreatedRunner create_runner(cvn::test::LinkEngineFixture& f, fs::path dir,
                                   epistra::daemon::DaemonConfig config = epistra::daemon::DaemonConfig{},
                                   std::optional<cvn::transport::LinkEndpointDispatchHandle> dispatch = std::nullopt,
                                   std::optional<cvn::transport::TransportMessageSender> transport = std::nullopt) {
  // The lambda captures nothing and takes all it needs as parameters, because a coroutine's
  // by-value parameters live in its own frame while captures would stay in the lambda object. The
  // clock travels as a pointer, so no copy is made and the runner sees the fixture's later time
  // changes.
  return f.rt.block_on([](cvn::transport::TransportMessageSender tx, epistra::daemon::DaemonConfig cfg, fs::path d,
                          std::optional<cvn::transport::LinkEndpointDispatchHandle> disp,
                          const cvn::platform::Clock* clock) -> asio::awaitable<CreatedRunner> {
    co_return EpistradRunner::create(std::move(cfg), std::move(d), std::move(tx), std::move(disp), *clock);
  }(transport.value_or(f.main), std::move(config), std::move(dir), std::move(dispatch), &f.clock()));
}

// Members are destroyed in reverse order, so the runner goes before the fixture whose runtime and
// clock it uses, and the temporary directory goes last. Keep that order when adding fields.
struct RunnerRig {
  // The storage namespace has to exist before the runner is created in it. A failed creation is
  // recorded as a test failure and leaves `runner` null.
  explicit RunnerRig(std::size_t capacity = 64) : f(capacity) {
    EXPECT_TRUE(epistra::daemon::initialize_storage_namespace(dir()).has_value());
    auto made = create_runner(f, dir());
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    // Lets whatever creation queued run now, so that a test can take the actor's message count as
    // its starting point.
    f.rt.run_until_idle();
    if (made) runner = std::move(*made);
  }

  fs::path dir() const { return tmp.path() / "epistrad"; }
  double now() { return epistra::daemon::runner_wall_now(f.clock()); }

  // All sixteen bytes get the same value, so dest(0x44) prints as "44" sixteen times and is easy
  // to spot in logs and map keys.
  static cvn::wire::DestHash dest(std::uint8_t fill) {
    cvn::wire::DestHash d;
    d.bytes.fill(fill);
    return d;
  }

  // A recipient whose key the runner knows, with a hop count when `hops` is not 0.
  cvn::identity::Identity know(const cvn::wire::DestHash& d, std::uint8_t hops = 0) {
    // The destination is not derived from the new identity; only the map entry ties the two
    // together. Calling this again for the same destination replaces the key.
    auto identity = cvn::identity::Identity::generate();
    runner->known_identities()[d.to_hex()] = identity.get_public_key();
    if (hops != 0) runner->hop_counts()[d] = hops;
    return identity;
  }

  msg::EpMessage message(std::uint8_t method, const cvn::wire::DestHash& to, std::size_t content_len = 4) {
    // The source is the runner's delivery destination, but the signature comes from the rig's own
    // key. A message passes through draft, signed and finalized in that order, each step consuming
    // the one before.
    auto draft = msg::EpMessageDraft::create_with_limits(to.bytes, runner->delivery_destination().bytes,
                                                         cvn::Bytes{'t'}, cvn::Bytes(content_len, 'c'), method,
                                                         msg::kDefaultMaxBytes, msg::kDefaultMaxFields, f.clock());
    EXPECT_TRUE(draft.has_value());
    auto signed_message = msg::sign(std::move(*draft), key);
    EXPECT_TRUE(signed_message.has_value());
    auto finished = msg::SignedEpMessage::finalize(std::move(*signed_message), msg::RecipientStamp::none());
    EXPECT_TRUE(finished.has_value());
    msg::EpMessage out = std::move(*finished);
    // Written straight into the metadata after finalizing, so the message looks like one already
    // tried once without passing through the router.
    out.metadata().method = method;
    out.metadata().state = msg::kStateOutbound;
    out.metadata().delivery_attempts = 1;
    return out;
  }

  // The result points into the router's queue, so don't hold it across a change to that queue.
  // Null means no queued message has this id.
  const msg::EpMessage* queued(const msg::MessageId& id) const {
    for (const auto& m : runner->router().outbound_queue()) {
      if (m.message_id() == id) return &m;
    }
    return nullptr;
  }

  // What reached the actor since `from`, once the runtime has run.
  template <class T>
  std::size_t sent_since(std::size_t from) {
    f.rt.run_until_idle();
    std::size_t n = 0;
    // Each match adds 1. With `from` 2 and five recorded messages, indexes 2, 3 and 4 are
    // examined; a `from` at or past the end gives 0.
    for (std::size_t i = from; i < f.actor.messages.size(); ++i) n += std::holds_alternative<T>(f.actor.messages[i].value);
    return n;
  }

  cvn::test::TempDir tmp;
  cvn::test::LinkEngineFixture f;
  std::unique_ptr<EpistradRunner> runner;
  cvn::crypto::Ed25519PrivateKey key = cvn::crypto::Ed25519PrivateKey::generate();
};

// Matches the whole message text, not a part of it, and keeps the order in which the sink returns
// its records.
inline std::vector<cvn::platform::log::Record> records_of(const cvn::platform::log::MemorySink& sink,
                                                          std::string_view message) {
  std::vector<cvn::platform::log::Record> out;
  for (auto& r : sink.records()) {
    if (r.message == message) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace runner_rig
