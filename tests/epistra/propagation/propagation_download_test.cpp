// Downloads end to end: the propagation client against a node that serves "/get" from a real relay
// store behind a responder link and the stack's resource transfers, every downloaded message
// committed on a blocking pool into a real download admission store, its admission reported back
// and the node retiring what was reported; and a large response over a path that loses packets.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client_access.hpp"
#include "client_node.hpp"
#include "cvn/crypto/random.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/runtime.hpp"
#include "epistra/message/message.hpp"
#include "epistra/relay/admission_store/store.hpp"
#include "relay_fixture.hpp"

namespace epistra::propagation::propagation_download_test {
namespace {

using namespace propagation_client;
using namespace std::chrono_literals;
namespace admission = relay::admission;
namespace fs = std::filesystem;
using cvn::Bytes;
using State = PropagationTransferState;
using Access = ClientTestAccess;

// Whatever the client sends the node answers from its relay store, as the delivery destination
// `requester` (the one the link identified) sees it.
constexpr std::uint64_t kReplyBound = 134'217'727;

std::size_t files_with(const fs::path& dir, const std::string& ext) {
  std::size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.path().extension() == ext ? 1 : 0;
  return n;
}

// A message's wire image (destination, source, signature, then [time, title, content, fields])
// with `content` bytes of content; the relay holds it with a stamp after it.
Bytes message_wire(const message::DestinationHash& to, std::size_t content, std::uint32_t n) {
  Bytes head(96);
  cvn::crypto::fill_random(head);
  std::copy(to.begin(), to.end(), head.begin());
  Bytes body(content);
  cvn::crypto::fill_random(body);
  const std::string title = "title " + std::to_string(n);
  cvn::platform::msgpack::Writer w(std::move(head));
  w.array_header(4).f64(1'700'000'000.0 + n).bin(cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(title.data()), title.size()));
  w.bin(body).map_header(0);
  return w.take();
}

relay_fixture::Stored publish_message(const relay_fixture::RelayDir& dir, const message::DestinationHash& to,
                                      Bytes wire, double stored_at) {
  namespace store = relay::propagation_store_v2;
  Bytes bytes = std::move(wire);
  Bytes stamp(32);
  cvn::crypto::fill_random(stamp);
  bytes.insert(bytes.end(), stamp.begin(), stamp.end());
  store::EntryManifest m;
  cvn::crypto::fill_random(m.admission_id);
  m.transient_id = cvn::crypto::sha256(cvn::ByteSpan(bytes).first(bytes.size() - 32));
  m.content_hash = cvn::crypto::sha256(bytes);
  m.destination = to;
  m.size = bytes.size();
  m.stamp_value = 20;
  m.stored_at = stored_at;
  m.stamped = true;
  auto published = store::publish_object(dir.objects() + "/" + m.filename(), m, bytes);
  EXPECT_TRUE(published.has_value()) << published.error().message();
  return {m.transient_id, published ? published->object : std::string(), std::move(bytes)};
}

struct Download {
  cvn::platform::ManualClock clock{1'800'000'000.0};
  relay_fixture::RelayDir relay_dir;
  relay_fixture::RelayDir admission_dir;
  message::DestinationHash requester = relay_fixture::destination(0xB0);
  std::vector<relay_fixture::Stored> stored;
  std::optional<PropagationNode> relay;
  ClientNode node{clock, 64};
  PropagationClient client{node.actor.first, message::PublicKey64{7}, std::nullopt, clock};
  std::optional<relay::admission_store::FileAdmissionStore> store;
  cvn::platform::Runtime rt{cvn::platform::Runtime::Options{.worker_threads = 1, .blocking_threads = 2}};
  std::uint64_t served = 0;

  explicit Download(const std::vector<std::size_t>& sizes) {
    EXPECT_TRUE(relay_fixture::open_relay(relay_dir, clock).has_value());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      stored.push_back(publish_message(relay_dir, requester, message_wire(requester, sizes[i], static_cast<std::uint32_t>(i)),
                                       clock.now_f64() - 60));
    }
    auto opened = relay_fixture::open_relay(relay_dir, clock);
    EXPECT_TRUE(opened.has_value());
    relay.emplace(std::move(*opened));
    auto s = relay::admission_store::FileAdmissionStore::open((admission_dir.path / "epistra").string(),
                                                              (admission_dir.path / "messages").string());
    EXPECT_TRUE(s.has_value());
    store.emplace(std::move(*s));
    client.outbound_node = node.responder.destination().bytes;
    client.transfer_limit = 10'000.0;
    node.answer = [this](const NodeRequest& r) -> std::optional<Bytes> {
      auto action = relay->handle_get_request_bounded(r.body, requester, kReplyBound);
      auto [reply, count] = std::move(action).into_response_with_served_count_bounded(kReplyBound);
      served += count;
      return reply;
    };
  }

  // One pass of the runner: the node answers, the client drains and ticks, and every message
  // handed over is committed on the blocking pool, its token resolved there.
  void pass() {
    node.pump();
    client.drain_events(node.known);
    client.tick();
    node.pump();
    std::vector<cvn::platform::JoinHandle<void>> jobs;
    for (auto& m : client.take_downloaded()) {
      jobs.push_back(rt.spawn_blocking([this, m = std::move(m)]() mutable {
        admission::AdmissionRecord record;
        record.scope = m.token.scope();
        auto decoded = message::EpMessage::unpack(m.body.bytes());
        ASSERT_TRUE(decoded.has_value());
        std::copy(decoded->message_id().begin(), decoded->message_id().end(), record.message_id.begin());
        record.disposition = message::admission::DurableDisposition::Committed;
        record.committed_at = 1'800'000'000;
        const auto& view = m.body.bytes();
        auto wire = cvn::make_shared_bytes(Bytes(view.begin(), view.end()));
        m.body = {};
        auto receipt = store->prepare(record, std::move(wire), false).commit();
        ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
        ASSERT_TRUE(admission::DownloadAdmissionToken::resolve(std::move(m.token),
                                                                admission::AdmissionOutcome::admitted(receipt->record)));
      }));
    }
    for (auto& j : jobs) ASSERT_TRUE(std::move(j).join_blocking());
  }
  // Passes until the download finished, `step` of virtual time before each.
  void run(std::size_t rounds, cvn::platform::Duration step = {}) {
    for (std::size_t i = 0; i < rounds && !is_finished(client.state()); ++i) {
      if (step > cvn::platform::Duration::zero()) {
        clock.advance(step);
        node.timers();
      }
      pass();
    }
  }
  std::size_t held_by_relay() const {
    std::size_t n = 0;
    for (const auto& s : stored) n += relay->contains(s.transient_id) ? 1 : 0;
    return n;
  }
};

TEST(PropagationDownload, TenMessagesAreAdmittedOnceReportedAndRetiredAndASecondDownloadAsksForNothing) {
  Download d(std::vector<std::size_t>(10, 600));
  ASSERT_TRUE(d.client.start_download());
  d.run(400);
  ASSERT_EQ(d.client.state(), State::Complete);
  EXPECT_EQ(d.client.status().messages_admitted, 10u);
  EXPECT_EQ(d.client.status().committed, 10u);
  EXPECT_EQ(d.served, 10u);
  EXPECT_EQ(files_with(d.admission_dir.path / "messages", ".epm"), 10u);
  EXPECT_EQ(files_with(d.admission_dir.path / "epistra", ".commit"), 10u);
  // List, want, the admitted report: the node retired the ten once they were reported.
  ASSERT_EQ(d.node.requests.size(), 3u);
  EXPECT_EQ(d.held_by_relay(), 0u);
  for (const auto& s : d.stored) {
    auto scope = admission::AdmissionScope{};
    scope.identity = Access::identity_hash(d.client);
    scope.node = *d.client.outbound_node;
    scope.transient_id = s.transient_id;
    EXPECT_TRUE(d.store->admission(scope).has_value());
  }

  ASSERT_TRUE(d.client.acknowledge_transfer());
  ASSERT_TRUE(d.client.start_download());
  d.run(400);
  EXPECT_EQ(d.client.state(), State::Complete);
  EXPECT_EQ(d.client.status().messages_admitted, 0u);
  ASSERT_EQ(d.node.requests.size(), 4u);
  EXPECT_EQ(d.node.requests.back().body, get_responses::list_body());
  EXPECT_EQ(d.served, 10u);
}

TEST(PropagationDownload, FortyMessagesOfThreeMibArriveInSegmentsOverAPathThatLosesPackets) {
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 40; ++i) sizes.push_back(3 * 1024 * 1024 / 40);
  Download d(sizes);
  std::mt19937 rng(108);
  std::bernoulli_distribution lose(0.05);
  std::size_t dropped = 0;
  d.node.drop = [&](cvn::wire::PacketContext) {
    const bool gone = lose(rng);
    dropped += gone ? 1 : 0;
    return gone;
  };
  ASSERT_TRUE(d.client.start_download());
  d.run(20'000, 5ms);
  ASSERT_EQ(d.client.state(), State::Complete);
  EXPECT_EQ(d.client.status().messages_admitted, 40u);
  EXPECT_EQ(d.served, 40u);
  EXPECT_GT(d.node.sent_adverts.size(), 1u);  // the response came in segments
  EXPECT_GE(d.client.status().response_size.value_or(0), 3u * 1024 * 1024);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(files_with(d.admission_dir.path / "messages", ".epm"), 40u);
  EXPECT_EQ(d.held_by_relay(), 0u);
}

}  // namespace
}  // namespace epistra::propagation::propagation_download_test
