// Opportunistic actions carried out per second by the runner's executor (the encryption for the
// recipient's key, the packet and its hash, both transport slots reserved and written, the pending
// record), beside `Identity::encrypt` of the same payloads alone. The transport channel is drained
// after every action, so the executor never finds it full.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/transport/messages.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/storage_namespace.hpp"
#include "epistra/message/draft.hpp"

namespace {

namespace fs = std::filesystem;
namespace msg = epistra::message;
using cvn::transport::TransportMessage;
using epistra::daemon::EpistradRunner;

struct SendBenchDir {
  fs::path path;
  SendBenchDir() {
    std::string tmpl = (fs::current_path() / "bench-opportunistic-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~SendBenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A runner whose transport channel the benchmark holds, and one recipient whose key it knows.
struct SendBench {
  SendBench() {
    cvn::platform::log::set_level(cvn::platform::log::Level::Warn);
    auto channel = cvn::platform::mpsc::channel<TransportMessage>(64);
    if (!channel) std::abort();
    transport.emplace(std::move(channel->second));
    if (!epistra::daemon::initialize_storage_namespace(dir.path / "epistrad")) std::abort();
    auto made = rt.block_on(
        [](cvn::transport::TransportMessageSender tx, fs::path d)
            -> asio::awaitable<std::expected<std::unique_ptr<EpistradRunner>, epistra::daemon::RunnerError>> {
          co_return EpistradRunner::create(epistra::daemon::DaemonConfig{}, std::move(d), std::move(tx), std::nullopt);
        }(std::move(channel->first), dir.path / "epistrad"));
    if (!made) std::abort();
    runner = std::move(*made);
    rt.run_until_idle();
    // What the runner registers with the routing actor at its start is not part of a send.
    while (transport->try_recv()) {
    }
    to.bytes.fill(0x5a);
    runner->known_identities()[to.to_hex()] = recipient.get_public_key();
    auto draft = msg::EpMessageDraft::create_with_limits(to.bytes, runner->delivery_destination().bytes,
                                                         cvn::Bytes{'t'}, cvn::Bytes(200, 'c'),
                                                         msg::kMethodOpportunistic, msg::kDefaultMaxBytes,
                                                         msg::kDefaultMaxFields);
    auto signed_message = msg::sign(std::move(*draft), key);
    auto finished = msg::SignedEpMessage::finalize(std::move(*signed_message), msg::RecipientStamp::none());
    message.emplace(std::move(*finished));
  }
  ~SendBench() {
    runner.reset();
    rt.run_until_idle();
  }

  SendBenchDir dir;
  cvn::platform::Runtime rt{cvn::platform::Runtime::Deterministic{.seed = 7}};
  std::optional<cvn::platform::mpsc::Receiver<TransportMessage>> transport;
  std::unique_ptr<EpistradRunner> runner;
  cvn::identity::Identity recipient = cvn::identity::Identity::generate();
  cvn::crypto::Ed25519PrivateKey key = cvn::crypto::Ed25519PrivateKey::generate();
  cvn::wire::DestHash to;
  std::optional<msg::EpMessage> message;
};

void BM_OpportunisticActionExecuted(benchmark::State& state) {
  SendBench b;
  std::size_t sent = 0;
  for (auto _ : state) {
    std::vector<msg::OutboundAction> actions;
    actions.push_back({msg::OutboundAction::Opportunistic{*b.message, b.to.bytes}});
    b.runner->execute_encrypted_actions(std::move(actions));
    while (auto got = b.transport->try_recv()) {
      benchmark::DoNotOptimize(*got);
      ++sent;
    }
  }
  if (sent != 2 * static_cast<std::size_t>(state.iterations())) state.SkipWithError("an action did not send both");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpportunisticActionExecuted);

void BM_IdentityEncryptSamePayload(benchmark::State& state) {
  SendBench b;
  const auto payload = b.message->wire().subspan(16);
  const auto public_key = b.recipient.get_public_key();
  auto recipient = cvn::identity::Identity::from_public_key(cvn::ByteSpan(public_key));
  for (auto _ : state) {
    auto sealed = recipient->encrypt(payload, std::nullopt);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdentityEncryptSamePayload);

}  // namespace
