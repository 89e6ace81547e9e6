/*
 * Tests the path of a downloaded payload from sealed bytes to a stored admission, first the
 * decoding alone and then the staged pipeline. Queueing starts decode jobs as far as worker leases
 * allow, a poll takes their reports and starts commit jobs, and a later poll handles those and
 * starts what still waits. A deterministic runtime lets the tests stop between these steps and
 * look at the queue and the jobs. Outcomes come back through a resolution channel, tagged with the
 * scope and generation of their token. Worker leases come from one pool for the whole process, so
 * a test has to give back what it took.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/downloads.hpp"
#include "epistra/daemon/downloads_jobs.hpp"
#include "epistra/message/draft.hpp"

namespace epistra::daemon::downloads_test {
namespace {

namespace fs = std::filesystem;
namespace msg = epistra::message;
namespace admission = epistra::relay::admission;
namespace mpsc = cvn::platform::mpsc;
using admission::AdmissionOutcome;
using admission::AdmissionResolution;
using cvn::identity::Identity;

// Used for both ends: as the address of the daemon and as the source hash of a sender, which is
// also the key under which the sender's public key is filed in the known identities.
cvn::wire::DestHash delivery_of(const Identity& identity) {
  return cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", identity.hash());
}

// A message from `sender` (signed by `signer`, the sender's own key unless given) to `to`.
msg::EpMessage make_message(const Identity& sender, const cvn::wire::DestHash& to, const msg::RecipientStamp& stamp,
                            const cvn::platform::Clock& clock, std::size_t content = 8,
                            const Identity* signer = nullptr) {
  // Two calls with equal arguments at the same instant give the same message id. Tests that need
  // different ids pass different content lengths.
  auto draft = msg::EpMessageDraft::create_with_limits(to.bytes, delivery_of(sender).bytes, cvn::Bytes{'t'},
                                                       cvn::Bytes(content, 'c'), msg::kMethodPropagated,
                                                       msg::kDefaultMaxBytes, msg::kDefaultMaxFields, clock);
  EXPECT_TRUE(draft.has_value());
  // A foreign signer changes the key and nothing else: the source hash still names the sender,
  // which gives a message whose signature does not match its source.
  auto signed_message = msg::sign(std::move(*draft), *(signer ? signer : &sender)->get_signing_key());
  EXPECT_TRUE(signed_message.has_value());
  // The stamp is attached after signing, so a stamped message keeps the id of the bare one.
  auto finished = msg::SignedEpMessage::finalize(std::move(*signed_message), stamp);
  EXPECT_TRUE(finished.has_value());
  return std::move(*finished);
}

cvn::Bytes payload_for(const Identity& recipient, const cvn::wire::DestHash& delivery, const msg::EpMessage& m,
                       const std::optional<cvn::crypto::X25519PublicKey>& ratchet = std::nullopt) {
  // Without a ratchet the payload is sealed to the recipient's identity key. The first 16 wire
  // bytes are left out, because the destination hash goes in clear before the ciphertext and the
  // decoder puts it back.
  auto sealed = recipient.encrypt(m.wire().subspan(16), ratchet);
  EXPECT_TRUE(sealed.has_value());
  cvn::Bytes out(delivery.bytes.begin(), delivery.bytes.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

// Proof-of-work stamps over `id` at `cost` from the Python model of the stamp rules.
std::map<std::string, std::array<std::uint8_t, 32>> python_stamps(const msg::MessageId& id, int cost) {
  auto py = cvn::test::run_python("download_stamp_crosscheck.py",
                                  "stamps " + cvn::platform::hex::encode(id) + " " + std::to_string(cost));
  EXPECT_EQ(py.exit_code, 0) << py.output;
  std::map<std::string, std::array<std::uint8_t, 32>> out;
  std::istringstream lines(py.output);
  std::string name;
  std::string hex;
  // Each line is a name and a stamp in hex. Callers look the stamps up by name, "good" reaching
  // the cost and "bad" missing it.
  while (lines >> name >> hex) {
    auto bytes = cvn::platform::hex::decode(hex);
    EXPECT_TRUE(bytes && bytes->size() == 32);
    std::copy_n(bytes->begin(), 32, out[name].begin());
  }
  return out;
}

// --- decode_download_payload ---

TEST(DownloadPayload, DecodeTable) {
  cvn::platform::ManualClock clock;
  const Identity daemon = Identity::generate();
  const Identity sender = Identity::generate();
  const auto delivery = delivery_of(daemon);
  const auto ratchet = cvn::crypto::X25519PrivateKey::generate();
  std::vector<cvn::crypto::X25519PrivateKey> ratchets;
  // The list gets a clone, so the original stays here to give the public key that by_ratchet is
  // sealed to.
  ratchets.push_back(ratchet.clone());
  const auto good = make_message(sender, delivery, msg::RecipientStamp::none(), clock);
  const cvn::Bytes plain = payload_for(daemon, delivery, good);
  const cvn::Bytes by_ratchet = payload_for(daemon, delivery, good, ratchet.public_key());
  cvn::Bytes other_destination = plain;
  // One flipped bit in the clear hash. The ciphertext is untouched, so the address alone has to
  // cause the refusal.
  other_destination[0] ^= 1;
  cvn::Bytes tampered = plain;
  // Changes the end of the sealed part, which decryption has to notice instead of returning
  // altered plaintext.
  tampered.back() ^= 1;
  cvn::Bytes not_a_message(delivery.bytes.begin(), delivery.bytes.end());
  {
    // Properly sealed, so decryption succeeds and the failure can come from the plaintext alone:
    // Malformed, not DecryptionFailed.
    auto sealed = daemon.encrypt(cvn::Bytes{0x93, 0x01, 0x02, 0x03});
    not_a_message.insert(not_a_message.end(), sealed->begin(), sealed->end());
  }
  const cvn::Bytes only_hash(delivery.bytes.begin(), delivery.bytes.end());

  struct Row {
    const char* name;
    cvn::Bytes payload;
    bool with_ratchets;
    std::size_t size_limit;
    std::optional<SuppressionReason> expected;  // none: decoded
  };
  // The rows mark the edges. A payload of just the 16-byte hash is refused although the hash is
  // right, as no ciphertext follows it. The size limit is compared with the full wire form of the
  // message and is inclusive: a limit equal to the wire size passes, one byte less gives
  // Malformed.
  const std::vector<Row> rows = {
      {"decoded", plain, false, 100'000, std::nullopt},
      {"decoded by its ratchet", by_ratchet, true, 100'000, std::nullopt},
      {"identity key tried after the ratchets", plain, true, 100'000, std::nullopt},
      {"ratchet key not held", by_ratchet, false, 100'000, SuppressionReason::DecryptionFailed},
      {"exactly the 16-byte destination", only_hash, false, 100'000, SuppressionReason::WrongDestination},
      {"15 bytes of the destination", cvn::Bytes(only_hash.begin(), only_hash.begin() + 15), false, 100'000,
       SuppressionReason::WrongDestination},
      {"empty", {}, false, 100'000, SuppressionReason::WrongDestination},
      {"another destination", other_destination, false, 100'000, SuppressionReason::WrongDestination},
      {"ciphertext changed", tampered, false, 100'000, SuppressionReason::DecryptionFailed},
      {"plaintext no message", not_a_message, false, 100'000, SuppressionReason::Malformed},
      {"message past the size limit", plain, false, good.wire().size() - 1, SuppressionReason::Malformed},
      {"message at the size limit", plain, false, good.wire().size(), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both arms are spelled out as spans so that the conditional has one type; the empty span
    // stands for a daemon that holds no ratchet keys.
    const std::span<const cvn::crypto::X25519PrivateKey> keys =
        row.with_ratchets ? std::span<const cvn::crypto::X25519PrivateKey>(ratchets)
                          : std::span<const cvn::crypto::X25519PrivateKey>();
    auto decoded = decode_download_payload(row.payload, daemon, delivery, keys,
                                           row.size_limit, kDownloadFieldLimit);
    if (row.expected) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), *row.expected);
    } else {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->message_id(), good.message_id());
      // Equal wire bytes also show that the 16 bytes left out of the ciphertext were restored.
      EXPECT_TRUE(std::ranges::equal(decoded->wire(), good.wire()));
    }
  }
}

// The limit is kilobytes times 1000 with the fraction dropped: 0.0015 gives 1.5 and so 1. Negative
// values and NaN become 0. A product too large for size_t gives its maximum, while 1e15 times 1000
// is 1e18 and still fits in 64 bits.
TEST(DownloadPayload, SizeLimitFromKilobytes) {
  struct Row {
    double kilobytes;
    std::size_t bytes;
  };
  for (const auto& row : std::vector<Row>{{1.0, 1000},
                                          {0.0015, 1},
                                          {-3.0, 0},
                                          {std::nan(""), 0},
                                          {1e300, std::numeric_limits<std::size_t>::max()},
                                          {1e15, 1'000'000'000'000'000'000ull}}) {
    EXPECT_EQ(download_size_limit(row.kilobytes), row.bytes) << row.kilobytes;
  }
}

// --- the stages on the deterministic runtime ---

struct Rig {
  // Later members refer to earlier ones, the clock to the runtime and the router to the clock, so
  // the order of declaration matters. stages comes last and is therefore destroyed first, while
  // the runtime and the channels are still there.
  cvn::test::TempDir tmp;
  cvn::platform::Runtime rt{cvn::platform::Runtime::Deterministic{}};
  const cvn::platform::Clock& clock = rt.clock();
  Identity daemon = Identity::generate();
  Identity sender = Identity::generate();
  cvn::wire::DestHash delivery = delivery_of(daemon);
  std::shared_ptr<const Identity> shared_daemon = std::make_shared<const Identity>(daemon.clone());
  DaemonConfig config;
  msg::EpmRouter router{msg::RouterConfig{}, clock};
  KnownIdentities known;
  std::set<cvn::wire::IdentityHash> blackholed;
  std::pair<mpsc::UnboundedSender<DownloadDecoded>, mpsc::UnboundedReceiver<DownloadDecoded>> decoded =
      mpsc::unbounded_channel<DownloadDecoded>();
  std::pair<mpsc::UnboundedSender<DownloadCommitResult>, mpsc::UnboundedReceiver<DownloadCommitResult>> commits =
      mpsc::unbounded_channel<DownloadCommitResult>();
  // Tokens are issued with this same handle, so a test makes them stale by adding one. Starting at
  // 7 rather than 0 lets a test tell a copied generation from a default value.
  admission::GenerationHandle generation = std::make_shared<std::atomic<std::uint64_t>>(7);
  std::pair<admission::ResolutionSender, admission::ResolutionReceiver> resolutions =
      mpsc::unbounded_channel<AdmissionResolution>();
  DownloadStages stages;

  Rig() {
    config.delivery_transfer_max_accepted_size = 100.0;
    // Both directories are made before the store is opened on them.
    fs::create_directories(tmp.path() / "epistra");
    fs::create_directories(tmp.path() / "messages");
    auto store = relay::admission_store::FileAdmissionStore::open((tmp.path() / "epistra").string(),
                                                                 (tmp.path() / "messages").string());
    EXPECT_TRUE(store.has_value());
    stages.store = std::move(*store);
  }

  DownloadEnv env() {
    // Built anew for each call from the rig's members, so what a test changes in them counts from
    // the next stage call on. No ratchet keys are given, so payloads here must be sealed to the
    // identity key.
    return DownloadEnv{.runtime = rt,
                       .clock = clock,
                       .identity = shared_daemon,
                       .delivery_hash = delivery,
                       .ratchet_keys = {},
                       .config = config,
                       .router = router,
                       .known_identities = known,
                       .blackholed_identities = blackholed,
                       .decoded_sender = decoded.first,
                       .commit_sender = commits.first,
                       .decoded = decoded.second,
                       .commits = commits.second};
  }

  admission::AdmissionScope scope(std::uint32_t n) const {
    admission::AdmissionScope s;
    std::copy_n(daemon.hash().bytes.begin(), 16, s.identity.begin());
    s.node.fill(0xAB);
    // Writes n with its low byte first, so each n has a scope of its own: 5 gives 5, 0, 0, 0 and
    // 4096 gives 0, 16, 0, 0. Tests that read back transient_id[0] alone must stay below 256.
    for (int i = 0; i < 4; ++i) s.transient_id[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return s;
  }

  admission::DownloadedPropagationMessage downloaded(std::uint32_t n, cvn::Bytes payload) {
    // The token takes its generation at this call, before the payload is queued.
    return {msg::SharedSlice(cvn::make_shared_bytes(std::move(payload))),
            admission::DownloadAdmissionToken::issue(generation, scope(n), resolutions.first)};
  }

  msg::EpMessage message(const msg::RecipientStamp& stamp = msg::RecipientStamp::none(), std::size_t content = 8) {
    return make_message(sender, delivery, stamp, clock, content);
  }
  cvn::Bytes payload(const msg::EpMessage& m) { return payload_for(daemon, delivery, m); }

  void queue(std::vector<admission::DownloadedPropagationMessage> list) {
    auto e = env();
    stages.queue_downloaded(e, std::move(list));
  }
  void queue_one(std::uint32_t n, cvn::Bytes payload) {
    std::vector<admission::DownloadedPropagationMessage> list;
    list.push_back(downloaded(n, std::move(payload)));
    queue(std::move(list));
  }
  // Jobs run, then their reports are taken, until nothing moves.
  void settle() {
    // A message needs two rounds, one for its decode job and one for its commit job; six messages
    // over four workers need four, so eight leave room. The jobs must run before the poll, which
    // can take just the reports already sent.
    for (int i = 0; i < 8; ++i) {
      rt.run_until_idle();
      auto e = env();
      stages.poll(e);
    }
  }
  // Empties the channel, so a second call returns just what was resolved since the first.
  std::vector<AdmissionResolution> taken() {
    std::vector<AdmissionResolution> out;
    while (auto r = resolutions.second.try_recv()) out.push_back(std::move(*r));
    return out;
  }
  std::optional<SuppressionReason> failure_of(const AdmissionResolution& r) const {
    // std::nullopt stands for an outcome that is not a failure; the tests use it as the expected
    // value for an admission.
    if (const auto* f = std::get_if<AdmissionOutcome::Failed>(&r.outcome.value)) return f->reason;
    return std::nullopt;
  }
};

// The pool is shared by the whole process, so a lease kept by one test would leave the next with
// fewer workers. Checking for the full count at the end of a test catches a lease that was not
// returned.
std::size_t free_workers() { return admission::ProcessingLease::workers().available_permits(); }

TEST(DownloadStages, AdmitsOnceIntoTheStoreAndTheRouter) {
  Rig rig;
  const auto m = rig.message();
  // Files the sender's key under its delivery hash, the form in which a message names its source.
  rig.known[delivery_of(rig.sender).to_hex()] = rig.sender.get_public_key();
  std::vector<msg::MessageId> delivered;
  rig.router.inbound_delivery_callback = [&](const msg::EpMessage& got) { delivered.push_back(got.message_id()); };
  rig.queue_one(1, rig.payload(m));
  rig.settle();
  const auto resolved = rig.taken();
  ASSERT_EQ(resolved.size(), 1u);
  const auto* admitted = std::get_if<AdmissionOutcome::Admitted>(&resolved[0].outcome.value);
  ASSERT_NE(admitted, nullptr);
  EXPECT_EQ(admitted->record.message_id, m.message_id());
  EXPECT_EQ(admitted->record.disposition, relay::admission::DurableDisposition::Committed);
  // The resolution carries the generation its token was issued under, here the rig's starting 7.
  EXPECT_EQ(resolved[0].generation, 7u);
  EXPECT_TRUE(fs::exists(rig.tmp.path() / "messages" / (cvn::platform::hex::encode(m.message_id()) + ".epm")));
  EXPECT_EQ(rig.stages.store->admission_count(), 1u);
  EXPECT_EQ(delivered, std::vector<msg::MessageId>{m.message_id()});
  EXPECT_EQ(free_workers(), admission::ProcessingLease::WORKERS);
  // The same message in flight twice: the second finds the id reserved.
  rig.queue_one(2, rig.payload(rig.message({}, 9)));
  // Nine bytes of content instead of eight give an id that differs from the message already
  // admitted. Scopes 2 and 3 carry the same message, so the clash is over the message id and not
  // over the scope.
  rig.queue_one(3, rig.payload(rig.message({}, 9)));
  rig.settle();
  // A multiset, because it does not matter which of the two wins: one is admitted and the other
  // reports WorkerUnavailable.
  std::multiset<std::optional<SuppressionReason>> reasons;
  for (const auto& r : rig.taken()) reasons.insert(rig.failure_of(r));
  EXPECT_EQ(reasons, (std::multiset<std::optional<SuppressionReason>>{std::nullopt, SuppressionReason::WorkerUnavailable}));
}

// Each row sends one message through the whole pipeline under its own stamp setting. With
// enforcement on, either a ticket issued to the sender or enough work lets it in; the signature is
// checked even when stamps are not enforced.
TEST(DownloadStages, PolicyTable) {
  constexpr std::uint8_t kCost = 8;
  struct Row {
    const char* name;
    bool enforce;
    enum { None, Ticket, ForeignTicket, GoodWork, WeakWork, BadSignature, UnknownSender } stamp;
    std::optional<SuppressionReason> expected;
  };
  const std::vector<Row> rows = {
      {"stamps not enforced, no stamp", false, Row::None, std::nullopt},
      {"stamps not enforced, bad signature", false, Row::BadSignature, SuppressionReason::InvalidSignature},
      {"cost 8, no stamp", true, Row::None, SuppressionReason::InvalidStamp},
      {"cost 8, the sender's ticket", true, Row::Ticket, std::nullopt},
      {"cost 8, a ticket issued to someone else", true, Row::ForeignTicket, SuppressionReason::InvalidStamp},
      {"cost 8, work reaching 8", true, Row::GoodWork, std::nullopt},
      {"cost 8, work below 8", true, Row::WeakWork, SuppressionReason::InvalidStamp},
      {"cost 8, a sender never announced", true, Row::UnknownSender, SuppressionReason::InvalidStamp},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.config.enforce_stamps = row.enforce;
    rig.config.stamp_cost = kCost;
    const auto source = delivery_of(rig.sender);
    // For UnknownSender the key is left out; the message is the same bare one as in the None rows.
    if (row.stamp != Row::UnknownSender) rig.known[source.to_hex()] = rig.sender.get_public_key();
    const double now = rig.clock.now_f64();
    // Both tickets come from the daemon's own router, so the foreign one is a real ticket and
    // fails because it was issued to another source.
    const auto ticket = rig.router.ticket_store.issue_for(source.bytes, 1'000'000, now);
    std::array<std::uint8_t, 16> elsewhere{};
    elsewhere.fill(0x42);
    const auto foreign = rig.router.ticket_store.issue_for(elsewhere, 1'000'000, now);
    ASSERT_TRUE(ticket && foreign);
    // The unstamped message comes first because a stamp is computed over its id; the message is
    // then built again with the stamp.
    const auto bare = rig.message();
    const auto id = bare.message_id();
    const auto ticket_stamp = [&](const msg::TicketToken& token) {
      // A ticket stamp is the 16-byte truncated hash of the token followed by the message id, so
      // it shows knowledge of the token without sending it and fits this one message.
      cvn::Bytes material(token.begin(), token.end());
      material.insert(material.end(), id.begin(), id.end());
      const auto digest = cvn::crypto::truncated_hash(material);
      return msg::RecipientStamp::ticket(std::span<const std::uint8_t, 16>(digest));
    };
    std::optional<msg::EpMessage> m;
    switch (row.stamp) {
      case Row::None:
      case Row::UnknownSender: m = bare; break;
      case Row::Ticket: m = rig.message(ticket_stamp(ticket->token)); break;
      case Row::ForeignTicket: m = rig.message(ticket_stamp(foreign->token)); break;
      case Row::GoodWork:
      case Row::WeakWork: {
        // The stamps come from a separate Python model, so the C++ check is not measured against
        // stamps made by its own code.
        const auto stamps = python_stamps(id, kCost);
        const auto& s = stamps.at(row.stamp == Row::GoodWork ? "good" : "bad");
        m = rig.message(msg::RecipientStamp::proof_of_work(std::span<const std::uint8_t, 32>(s)));
        break;
      }
      case Row::BadSignature: {
        const Identity forger = Identity::generate();
        // Names the rig's sender as the source but is signed with the forger's key. The sender's
        // real key is known, so the mismatch can be found.
        m = make_message(rig.sender, rig.delivery, msg::RecipientStamp::none(), rig.clock, 8, &forger);
        break;
      }
    }
    // Same draft at the same virtual instant: the stamp leaves the id as it was.
    ASSERT_EQ(m->message_id(), id);
    rig.queue_one(1, rig.payload(*m));
    rig.settle();
    const auto resolved = rig.taken();
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(rig.failure_of(resolved[0]), row.expected);
    EXPECT_EQ(rig.stages.store->admission_count(), row.expected ? 0u : 1u);
    EXPECT_EQ(free_workers(), admission::ProcessingLease::WORKERS);
  }
}

TEST(DownloadStages, BlackholedSenderIsCommittedAsPolicyDiscard) {
  Rig rig;
  const auto source = delivery_of(rig.sender);
  rig.known[source.to_hex()] = rig.sender.get_public_key();
  // The known identities have to be filled first, since the identity hash is recalled from the key
  // filed under the source.
  rig.blackholed.insert(*recall_identity_hash(rig.known, source));
  int delivered = 0;
  rig.router.inbound_delivery_callback = [&](const msg::EpMessage&) { ++delivered; };
  const auto m = rig.message();
  rig.queue_one(1, rig.payload(m));
  rig.settle();
  const auto resolved = rig.taken();
  ASSERT_EQ(resolved.size(), 1u);
  const auto* admitted = std::get_if<AdmissionOutcome::Admitted>(&resolved[0].outcome.value);
  ASSERT_NE(admitted, nullptr);
  // A blackholed sender is no failure: the message is recorded durably with its own disposition,
  // so the consumer hears Admitted, but the router's delivery callback is not called.
  EXPECT_EQ(admitted->record.disposition, relay::admission::DurableDisposition::PolicyDiscard);
  // Reads the record back by scope, to show that the discard is in the store and not just in the
  // reply.
  auto held = rig.stages.store->admission(rig.scope(1));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->intent.record.disposition, relay::admission::DurableDisposition::PolicyDiscard);
  EXPECT_EQ(delivered, 0);
}

TEST(DownloadStages, RejectionsReachTheConsumerWithTheirReason) {
  Rig rig;
  const auto m = rig.message();
  cvn::Bytes sixteen(rig.delivery.bytes.begin(), rig.delivery.bytes.end());
  cvn::Bytes garbage = rig.payload(m);
  // Index 40 lies past the 16-byte hash, at byte 24 of the sealed part, so the address still
  // matches and decryption is what fails.
  garbage[40] ^= 0xFF;
  rig.queue_one(1, sixteen);
  rig.queue_one(2, garbage);
  rig.settle();
  // Keyed by the low byte of the scope number, so the check does not rest on the order in which
  // the jobs finish.
  std::map<std::uint8_t, std::optional<SuppressionReason>> by_scope;
  for (const auto& r : rig.taken()) by_scope[r.scope.transient_id[0]] = rig.failure_of(r);
  EXPECT_EQ(by_scope[1], SuppressionReason::WrongDestination);
  EXPECT_EQ(by_scope[2], SuppressionReason::DecryptionFailed);
  // Without a store nothing is decoded: queued payloads are refused as storage unavailable.
  rig.stages.store.reset();
  rig.queue_one(3, rig.payload(m));
  // Taken without running the runtime: with no store the refusal is sent from within the queueing
  // call.
  const auto resolved = rig.taken();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(rig.failure_of(resolved[0]), SuppressionReason::StorageUnavailable);
  EXPECT_TRUE(rig.stages.decode_jobs.empty());
}

TEST(DownloadStages, QueueHolds4096AndRefusesTheNextWithQuota) {
  Rig rig;
  // Every worker slot taken elsewhere: nothing leaves the queue.
  std::vector<admission::ProcessingLease> held;
  for (std::uint64_t i = 0; i < admission::ProcessingLease::WORKERS; ++i) {
    held.push_back(std::move(*admission::ProcessingLease::try_acquire(1)));
  }
  const auto bytes = rig.payload(rig.message());
  std::vector<admission::DownloadedPropagationMessage> flood;
  // One more than the limit, numbered from 0. Repeating one payload does no harm, because nothing
  // is decoded while the workers are taken.
  for (std::uint32_t n = 0; n < kDownloadQueueLimit + 1; ++n) flood.push_back(rig.downloaded(n, bytes));
  rig.queue(std::move(flood));
  const auto resolved = rig.taken();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(rig.failure_of(resolved[0]), SuppressionReason::Quota);
  // The last one in is refused and the earlier ones keep their places; a newcomer does not push
  // out the oldest.
  EXPECT_EQ(resolved[0].scope, rig.scope(kDownloadQueueLimit));
  ASSERT_EQ(rig.stages.queue.size(), kDownloadQueueLimit);
  EXPECT_EQ(rig.stages.queue.front().token.scope(), rig.scope(0));
  EXPECT_EQ(rig.stages.queue.back().token.scope(), rig.scope(kDownloadQueueLimit - 1));
  EXPECT_TRUE(rig.stages.decode_jobs.empty());
  // The leases go back to the shared pool for the tests that follow, and the queue is emptied by
  // hand, as these payloads are not meant to be decoded.
  held.clear();
  rig.stages.queue.clear();
  (void)rig.taken();
}

TEST(DownloadStages, BusyWorkersKeepPayloadsQueuedInOrder) {
  Rig rig;
  std::vector<admission::DownloadedPropagationMessage> six;
  // Contents of 1 to 6 bytes give six different ids, so no message is refused over another's
  // reservation.
  for (std::uint32_t n = 1; n <= 6; ++n) six.push_back(rig.downloaded(n, rig.payload(rig.message({}, n))));
  rig.queue(std::move(six));
  // The four jobs exist as soon as queue returns, although the runtime has not run them yet.
  EXPECT_EQ(rig.stages.decode_jobs.size(), 4u);
  ASSERT_EQ(rig.stages.queue.size(), 2u);
  EXPECT_EQ(free_workers(), 0u);
  // Decoded and handed to commit jobs: the leases go with them, so the queue still waits.
  rig.rt.run_until_idle();
  {
    auto e = rig.env();
    rig.stages.poll(e);
  }
  EXPECT_EQ(rig.stages.commit_jobs.size(), 4u);
  ASSERT_EQ(rig.stages.queue.size(), 2u);
  EXPECT_EQ(rig.stages.queue.front().token.scope(), rig.scope(5));
  // Once the commits are handled, 5 and then 6 start.
  rig.rt.run_until_idle();
  {
    auto e = rig.env();
    rig.stages.poll(e);
  }
  EXPECT_TRUE(rig.stages.queue.empty());
  // One poll did both: it handled the commit reports, which freed the leases, and then started
  // decode jobs for the two that waited.
  EXPECT_EQ(rig.stages.decode_jobs.size(), 2u);
  std::vector<std::uint8_t> order;
  for (const auto& r : rig.taken()) order.push_back(r.scope.transient_id[0]);
  // Sorted because the test leaves open in which order the first four finish.
  std::ranges::sort(order);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  rig.settle();
  order.clear();
  for (const auto& r : rig.taken()) order.push_back(r.scope.transient_id[0]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{5, 6}));
  EXPECT_EQ(free_workers(), admission::ProcessingLease::WORKERS);
}

// Moves the generation on at four points in a payload's life. At each the work must be dropped
// without a record in the store, and what it held, the worker lease and the router's reservation,
// must come back.
TEST(DownloadStages, AMovedGenerationReachesNoConsumer) {
  enum class When { QueuedBeforeDecode, DuringDecode, AfterDecode, DuringCommit };
  for (const When when : {When::QueuedBeforeDecode, When::DuringDecode, When::AfterDecode, When::DuringCommit}) {
    SCOPED_TRACE(static_cast<int>(when));
    Rig rig;
    const auto m = rig.message();
    std::vector<admission::ProcessingLease> held;
    // With all workers taken the payload stays in the queue; in the other cases queue_one starts
    // the decode job at once.
    if (when == When::QueuedBeforeDecode) {
      for (std::uint64_t i = 0; i < admission::ProcessingLease::WORKERS; ++i) {
        held.push_back(std::move(*admission::ProcessingLease::try_acquire(1)));
      }
    }
    rig.queue_one(1, rig.payload(m));
    const auto bump = [&] { rig.generation->fetch_add(1); };
    if (when == When::QueuedBeforeDecode) {
      bump();
      // The bump comes before the leases return, so the payload is already stale when a worker
      // becomes free for it.
      held.clear();
    }
    // The job has been started but the runtime has not run it, so the generation changes while
    // decoding is pending.
    if (when == When::DuringDecode) bump();
    rig.rt.run_until_idle();
    // The job has run and its report waits in the channel; the poll below has to notice the new
    // generation.
    if (when == When::AfterDecode) bump();
    {
      auto e = rig.env();
      rig.stages.poll(e);
    }
    // The poll has started the commit job, which does not run until settle.
    if (when == When::DuringCommit) bump();
    rig.settle();
    // A resolution may still be sent, but it must carry the old 7 and not the current 8, which
    // marks it as stale. Sending none passes as well.
    for (const auto& r : rig.taken()) EXPECT_NE(r.generation, rig.generation->load()) << "reached the consumer";
    EXPECT_EQ(rig.stages.store->admission_count(), 0u);
    // Tries to reserve the same message again, which succeeds only if the dropped work gave its id
    // back.
    EXPECT_TRUE(rig.router.reserve_inbound(m).has_value()) << "the reservation was released";
    EXPECT_TRUE(rig.stages.queue.empty());
    EXPECT_EQ(free_workers(), admission::ProcessingLease::WORKERS);
  }
}

}  // namespace
}  // namespace epistra::daemon::downloads_test
