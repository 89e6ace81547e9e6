// Single packets to the daemon's delivery destination per second through the main task's share of
// `handle_inbound_packet`: header, decryption under the delivery ratchet, unpacking, the signature
// check of a known sender, the proof and its staging. The message is already stored, so no file is
// written (a copy the sender repeats). Beside it, in the same binary and on the same data: the raw
// token decryption, the Ed25519 verification and signature, and the three together.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/random.hpp"
#include "cvn/crypto/token.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/daemon/inbound.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"
#include "epistra/daemon/storage_namespace.hpp"
#include "epistra/message/draft.hpp"

namespace {

namespace fs = std::filesystem;
namespace msg = epistra::message;
using cvn::transport::TransportMessage;
using epistra::daemon::EpistradRunner;

struct InboundBenchDir {
  fs::path path;
  InboundBenchDir() {
    std::string tmpl = (fs::current_path() / "bench-inbound-packet-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~InboundBenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A sender's signed message of `content` bytes for `to`.
msg::EpMessage inbound_bench_message(const cvn::identity::Identity& sender, const cvn::wire::DestHash& to,
                                     std::size_t content) {
  const auto from = cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", sender.hash());
  auto draft = msg::EpMessageDraft::create_with_limits(to.bytes, from.bytes, cvn::Bytes{'t', 'i', 't', 'l', 'e'},
                                                       cvn::Bytes(content, 'c'), msg::kMethodOpportunistic,
                                                       msg::kDefaultMaxBytes, msg::kDefaultMaxFields);
  auto signed_message = msg::sign(std::move(*draft), *sender.get_signing_key());
  return std::move(*msg::SignedEpMessage::finalize(std::move(*signed_message), msg::RecipientStamp::none()));
}

constexpr std::size_t kContent = 200;

void BM_InboundPacketMainTask(benchmark::State& state) {
  cvn::platform::log::set_level(cvn::platform::log::Level::Warn);
  InboundBenchDir dir;
  const fs::path root = dir.path / "epistrad";
  if (!epistra::daemon::initialize_storage_namespace(root)) std::abort();
  cvn::platform::Runtime rt;
  auto transport = cvn::platform::mpsc::channel<TransportMessage>(4096);
  rt.block_on([](benchmark::State* state, fs::path root, cvn::platform::mpsc::Sender<TransportMessage> tx,
                 cvn::platform::mpsc::Receiver<TransportMessage>* rx) -> asio::awaitable<void> {
    auto made = EpistradRunner::create(epistra::daemon::DaemonConfig{}, root, tx, std::nullopt);
    if (!made) std::abort();
    auto runner = std::move(*made);
    const auto sender = cvn::identity::Identity::generate();
    const auto m = inbound_bench_message(sender, runner->delivery_destination(), kContent);
    runner->known_identities()[cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery",
                                                                                      sender.hash())
                                   .to_hex()] = sender.get_public_key();
    auto daemon = cvn::identity::Identity::from_public_key(cvn::ByteSpan(runner->identity().get_public_key()));
    const auto ratchet = runner->delivery_ratchets().ring().keys().front().public_key();
    auto sealed = daemon->encrypt(m.wire().subspan(16), ratchet);
    cvn::wire::PacketHeader header;
    header.destination_hash = runner->delivery_destination().bytes;
    cvn::Bytes packet = header.pack();
    packet.insert(packet.end(), sealed->begin(), sealed->end());

    // Stored once; every later copy is proved at once, with nothing to write.
    runner->handle_inbound_packet(packet);
    auto report = co_await runner->inbound_state().reports.recv();
    if (!report || !report->result) std::abort();
    runner->apply_inbound_task_report(std::move(*report));
    std::size_t proofs = 0;
    for (auto _ : *state) {
      runner->handle_inbound_packet(packet);
      while (auto sent = rx->try_recv()) proofs += std::holds_alternative<TransportMessage::Outbound>(sent->value);
    }
    if (proofs < static_cast<std::size_t>(state->iterations())) state->SkipWithError("a copy was not proved");
    state->SetItemsProcessed(state->iterations());
  }(&state, root, std::move(transport->first), &transport->second));
}
BENCHMARK(BM_InboundPacketMainTask)->UseRealTime();

// The same work done raw: a token of the same plaintext, the same plaintext sealed for an identity
// under its ratchet (key agreement, derivation and token), the message's signature and the proof's.
struct RawInbound {
  cvn::identity::Identity sender = cvn::identity::Identity::generate();
  cvn::identity::Identity recipient = cvn::identity::Identity::generate();
  cvn::crypto::X25519PrivateKey ratchet = cvn::crypto::X25519PrivateKey::generate();
  cvn::Bytes sealed;
  msg::EpMessage message = inbound_bench_message(sender, cvn::wire::DestHash{}, kContent);
  cvn::Bytes key = cvn::Bytes(64);
  cvn::Bytes token;
  cvn::Bytes signed_data = message.signed_data();
  cvn::crypto::Ed25519Signature signature{};
  cvn::crypto::Ed25519PrivateKey signer = cvn::crypto::Ed25519PrivateKey::generate();
  std::array<std::uint8_t, 32> packet_hash{};
  RawInbound() {
    cvn::crypto::fill_random(key);
    token = *cvn::crypto::token::encrypt(message.wire().subspan(16), key);
    sealed = *cvn::identity::Identity::from_public_key(cvn::ByteSpan(recipient.get_public_key()))
                  ->encrypt(message.wire().subspan(16), ratchet.public_key());
    std::copy_n(message.signature().begin(), 64, signature.begin());
    cvn::crypto::fill_random(packet_hash);
  }
  bool decrypt() const { return cvn::crypto::token::decrypt(token, key).has_value(); }
  bool open() const {
    return recipient.decrypt(sealed, cvn::identity::RatchetSecrets(std::span(&ratchet, 1)), false).has_value();
  }
  bool verify() const { return sender.ed25519_public_key().verify(signed_data, signature).has_value(); }
  cvn::crypto::Ed25519Signature sign() const { return signer.sign(packet_hash); }
};

void BM_RawTokenDecrypt(benchmark::State& state) {
  RawInbound raw;
  for (auto _ : state) benchmark::DoNotOptimize(raw.decrypt());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawTokenDecrypt);

void BM_Ed25519Verify(benchmark::State& state) {
  RawInbound raw;
  for (auto _ : state) benchmark::DoNotOptimize(raw.verify());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

void BM_Ed25519Sign(benchmark::State& state) {
  RawInbound raw;
  for (auto _ : state) benchmark::DoNotOptimize(raw.sign());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign);

void BM_IdentityDecrypt(benchmark::State& state) {
  RawInbound raw;
  for (auto _ : state) benchmark::DoNotOptimize(raw.open());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdentityDecrypt);

// The floors the main task's share is held against: with the token alone, and with the whole
// decryption for an identity.
void BM_RawDecryptVerifySign(benchmark::State& state) {
  RawInbound raw;
  for (auto _ : state) {
    benchmark::DoNotOptimize(raw.decrypt());
    benchmark::DoNotOptimize(raw.verify());
    benchmark::DoNotOptimize(raw.sign());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawDecryptVerifySign);

void BM_IdentityDecryptVerifySign(benchmark::State& state) {
  RawInbound raw;
  for (auto _ : state) {
    benchmark::DoNotOptimize(raw.open());
    benchmark::DoNotOptimize(raw.verify());
    benchmark::DoNotOptimize(raw.sign());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdentityDecryptVerifySign);

}  // namespace
