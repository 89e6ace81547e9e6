/*
 * Tests how the daemon takes in messages, as encrypted packets or as link data: which are refused,
 * and which end as a file, a hook run and, for packets, a delivery proof. A Sender signs and
 * stamps a message, packet_for wraps it for the daemon, and InboundRig holds a runner on a runtime
 * that moves only when a test drives it. Handing a message to the runner only starts the write;
 * settle() runs it, applies its report and lets the proofs out, so files and proofs are checked
 * after that call. The last test uses a runtime with real threads and reads the task reports
 * itself.
 */
#include "epistra/daemon/inbound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runner_rig.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/support.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/daemon/announces.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/shutdown.hpp"
#include "epistra/daemon/storage_namespace.hpp"
#include "epistra/message/draft.hpp"
#include "epistra/message/persist.hpp"

namespace inbound_test {
namespace {

namespace fs = std::filesystem;
namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;
namespace msg = epistra::message;
using cvn::transport::TransportMessage;
using epistra::daemon::DaemonConfig;
using epistra::daemon::EpistradRunner;
using namespace std::chrono_literals;

// How Sender::message stamps a message: not at all, with a made-up ticket, with a ticket the
// daemon issued, or with a stamp generated at cost 2.
enum class Stamp { None, UnknownTicket, ValidTicket, Work };

// Someone who sends the daemon messages: their identity and their delivery destination.
struct Sender {
  cvn::identity::Identity identity = cvn::identity::Identity::generate();
  // Derived from the identity on each call, so it is the same value wherever a test needs it: as
  // the message's source, as the key in known_identities and as the holder of a ticket.
  cvn::wire::DestHash destination() const {
    return cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", identity.hash());
  }

  // Goes through draft, signature, stamp and final message in that order, since the stamp is
  // generated from the signed message and finalize takes both. The EXPECTs do not stop the
  // function, so a failed step is followed by a dereference of an empty result.
  msg::EpMessage message(const cvn::wire::DestHash& to, const cvn::platform::Clock& clock, std::string_view content,
                         Stamp stamp = Stamp::None, std::optional<msg::TicketToken> ticket = std::nullopt) const {
    auto draft = msg::EpMessageDraft::create_with_limits(
        to.bytes, destination().bytes, cvn::Bytes{'h', 'i'}, cvn::Bytes(content.begin(), content.end()),
        msg::kMethodOpportunistic, msg::kDefaultMaxBytes, msg::kDefaultMaxFields, clock);
    EXPECT_TRUE(draft.has_value());
    auto signed_message = msg::sign(std::move(*draft), *identity.get_signing_key());
    EXPECT_TRUE(signed_message.has_value());
    msg::RecipientStamp chosen = msg::RecipientStamp::none();
    if (stamp == Stamp::UnknownTicket) {
      // Sixteen fixed bytes that no ticket store issued. They are put in directly, without
      // generate_recipient_stamp, so the message is well formed and it is left to the daemon to
      // refuse the ticket.
      std::array<std::uint8_t, 16> bytes{};
      bytes.fill(0x5A);
      chosen = msg::RecipientStamp::ticket(bytes);
    } else if (stamp != Stamp::None) {
      // ValidTicket and Work share the generation step; the only difference between them is
      // whether the signed message holds a ticket when the stamp is generated.
      if (stamp == Stamp::ValidTicket) signed_message->outbound_ticket = ticket;
      // Must agree with the stamp_cost of 2 that the packet test sets in the daemon's config. The
      // low cost keeps the work in the tests short.
      signed_message->recipient_stamp_cost = 2;
      auto generated = signed_message->generate_recipient_stamp();
      EXPECT_TRUE(generated.has_value());
      chosen = *generated;
    }
    auto finished = msg::SignedEpMessage::finalize(std::move(*signed_message), chosen);
    EXPECT_TRUE(finished.has_value());
    return std::move(*finished);
  }
};

// The same message with one byte of its signature changed (the id does not cover the signature).
msg::EpMessage with_bad_signature(const msg::EpMessage& m) {
  cvn::Bytes wire(m.wire().begin(), m.wire().end());
  // The first 16 wire bytes are the destination, so index 40 is well past it and inside the
  // signature. XOR with 1 flips one bit, so the byte is sure to differ whatever it held, and
  // unpack must still accept the result for the daemon's own check to be what refuses it.
  wire[40] ^= 0x01;
  auto bad = msg::EpMessage::unpack(cvn::ByteSpan(wire));
  EXPECT_TRUE(bad.has_value());
  return std::move(*bad);
}

// The packet a sender makes: a one-address data header and the message encrypted to the daemon.
cvn::Bytes packet_for(const EpistradRunner& runner, const msg::EpMessage& m, bool with_destination) {
  // Rebuilds an identity from the public key alone, because that is what a real sender has; the
  // runner's private key is not used to make the packet.
  auto daemon = cvn::identity::Identity::from_public_key(cvn::ByteSpan(runner.identity().get_public_key()));
  EXPECT_TRUE(daemon.has_value());
  // Without the destination, the first 16 bytes of the message are cut off before encryption. The
  // daemon then has to put its own destination back, which is why the stored file can be compared
  // with the full wire form.
  auto sealed = daemon->encrypt(with_destination ? m.wire() : m.wire().subspan(16));
  EXPECT_TRUE(sealed.has_value());
  cvn::wire::PacketHeader header;
  header.destination_hash = runner.delivery_destination().bytes;
  cvn::Bytes packet = header.pack();
  packet.insert(packet.end(), sealed->begin(), sealed->end());
  return packet;
}

// A shell script that appends its arguments and EPISTRA_EVENT_ID to a file, one line a run.
fs::path recording_hook(const fs::path& dir) {
  // The tests run it as "sh hook.sh -x", so $1 is the flag and $2 is what the daemon adds after
  // it. The line holds the argument count, $2 and the event id; "${EPISTRA_EVENT_ID-unset}" gives
  // "unset" only if the variable does not exist, not if it is empty.
  const fs::path script = dir / "hook.sh";
  std::ofstream(script) << "printf '%s|%s|%s\\n' \"$#\" \"$2\" \"${EPISTRA_EVENT_ID-unset}\" >> '"
                        << (dir / "hook.log").string() << "'\n";
  return script;
}

// A file that is missing or cannot be opened reads as no bytes, so a comparison with a message's
// wire form fails instead of throwing.
cvn::Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return cvn::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A missing file gives no lines. The packet test relies on this: a hook that never ran leaves no
// log, which counts as zero runs.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A runner over the fake link actor on the deterministic runtime: its blocking jobs (the writes and
// the hooks) run when the test drives the runtime.
struct InboundRig {
  // The storage namespace has to exist before a runner is created over it. It is set up here and
  // not in start(), so a restart finds the directory as the last runner left it.
  explicit InboundRig(DaemonConfig config = {}) {
    EXPECT_TRUE(epistra::daemon::initialize_storage_namespace(dir()).has_value());
    start(std::move(config));
  }
  // A runner (again) over the same directory.
  void start(DaemonConfig config) {
    // The old runner goes first and its remaining jobs are run out, so that two runners never work
    // on the same directory at once. If creation fails, runner stays null, which is why the tests
    // assert it before use.
    runner.reset();
    f.rt.run_until_idle();
    auto made = runner_rig::create_runner(f, dir(), std::move(config));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    f.rt.run_until_idle();
    if (made) runner = std::move(*made);
  }

  fs::path dir() const { return tmp.path() / "epistrad"; }
  // Messages are filed under the hex of their id. The id does not depend on the signature, so the
  // path is the same for a message and its with_bad_signature copy.
  fs::path stored_path(const msg::EpMessage& m) const {
    return runner->paths().messages_dir / (cvn::platform::hex::encode(m.message_id()) + ".epm");
  }
  // Registers the sender's public key under its delivery destination, which gives the daemon
  // something to check a signature against. Without this call the sender is unknown and its
  // messages are taken unverified.
  void know(const Sender& s) { runner->known_identities()[s.destination().to_hex()] = s.identity.get_public_key(); }
  // Lets the writes and hooks run, then applies what they reported and lets the proofs reach the actor.
  void settle() {
    // The order matters: the first run carries out the writes, settle_inbound_writes applies their
    // reports and sends the proofs, and the second run lets the actor receive them. Dropping the
    // second run would leave proofs() short.
    f.rt.run_until_idle();
    runner->settle_inbound_writes();
    f.rt.run_until_idle();
  }
  // Picks the proofs out of the actor's outbound packets by their first byte, 0x03. The actor
  // outlives a restart of the runner, so the list may hold proofs from before it; a test that
  // restarts compares with an earlier count.
  std::vector<cvn::Bytes> proofs() const {
    std::vector<cvn::Bytes> out;
    for (const auto* outbound : f.actor.all<TransportMessage::Outbound>()) {
      const auto& raw = *outbound->packet.raw;
      if (!raw.empty() && raw[0] == 0x03) out.emplace_back(raw.begin(), raw.end());
    }
    return out;
  }

  // Members are destroyed in reverse order: the runner first, then the fixture whose runtime it
  // uses, and the directory last. Keep this order when adding members.
  cvn::test::TempDir tmp;
  cvn::test::LinkEngineFixture f{64};
  std::unique_ptr<EpistradRunner> runner;
};

// What the daemon knows of the sender. YesBadSignature and Blackholed also register the key and
// send a damaged signature; Blackholed adds the identity to the blackhole list.
enum class Known { No, Yes, YesBadSignature, Blackholed };

// One row of the table: what is sent, how often, and what must be left behind. The proofs field
// counts over all copies, so a duplicate that is proved again gives 2 with a single stored file.
struct PacketCase {
  const char* name;
  bool with_destination;
  Known known;
  bool enforce_stamps;
  Stamp stamp;
  int copies;
  bool stored;
  std::size_t proofs;
  const char* logged;  // a line the case must log, or nullptr
};

TEST(InboundPacket, ChecksProofsAndStoresByCase) {
  // Most rows change one thing. The blackholed row breaks three rules at once, having a blackholed
  // identity, a bad signature and no stamp where one is enforced, so that its log line shows which
  // check comes first.
  const PacketCase cases[] = {
      {"carries its destination", true, Known::No, false, Stamp::None, 1, true, 1, "message saved to"},
      {"leaves out its destination", false, Known::No, false, Stamp::None, 1, true, 1, nullptr},
      {"unknown sender is not verified", false, Known::No, false, Stamp::None, 1, true, 1, nullptr},
      {"known sender", false, Known::Yes, false, Stamp::None, 1, true, 1, nullptr},
      {"known sender, bad signature", false, Known::YesBadSignature, false, Stamp::None, 1, false, 0,
       "inbound message rejected: invalid EPISTRA signature"},
      {"blackholed identity", false, Known::Blackholed, true, Stamp::None, 1, false, 0,
       "Dropping EPM from blackholed identity"},
      {"enforced stamps, none", false, Known::No, true, Stamp::None, 1, false, 0,
       "inbound message rejected: no stamp (enforce_stamps=true)"},
      {"ticket of no inbound ticket", false, Known::No, true, Stamp::UnknownTicket, 1, false, 0,
       "inbound message rejected: stamp PoW invalid or below required cost"},
      {"valid ticket", false, Known::No, true, Stamp::ValidTicket, 1, true, 1, nullptr},
      {"valid proof of work", false, Known::No, true, Stamp::Work, 1, true, 1, nullptr},
      {"duplicate", true, Known::Yes, false, Stamp::None, 2, true, 2,
       "ignoring already delivered inbound EPISTRA message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink and rig for each case, so log lines, files and proofs of one row cannot satisfy
    // the checks of another.
    log::MemorySink sink;
    InboundRig rig;
    ASSERT_TRUE(rig.runner);
    rig.runner->config().on_inbound = "sh " + recording_hook(rig.tmp.path()).string() + " -x";
    rig.runner->config().enforce_stamps = c.enforce_stamps;
    rig.runner->config().stamp_cost = 2;
    Sender sender;
    if (c.known != Known::No) rig.know(sender);
    // The list holds identity hashes, not delivery destinations, so the daemon has to get from the
    // message's source to the identity behind it. The sender is therefore also made known above.
    if (c.known == Known::Blackholed) rig.runner->blackholed_identities.insert(sender.identity.hash());
    std::optional<msg::TicketToken> ticket;
    if (c.stamp == Stamp::ValidTicket) {
      // The ticket is issued to the sender's own destination by the runner's store, with the rig's
      // clock as the time. The store must hold it before the message arrives, or it would be as
      // unknown as the 0x5A ticket.
      auto issued = rig.runner->router().ticket_store.issue_for(sender.destination().bytes, msg::kTicketExpirySeconds,
                                                                epistra::daemon::runner_wall_now(rig.f.clock()));
      ASSERT_TRUE(issued.has_value());
      ticket = issued->token;
    }
    auto m = sender.message(rig.runner->delivery_destination(), rig.f.clock(), "content", c.stamp, ticket);
    if (c.known == Known::YesBadSignature || c.known == Known::Blackholed) m = with_bad_signature(m);
    for (int i = 0; i < c.copies; ++i) {
      rig.runner->handle_inbound_packet(packet_for(*rig.runner, m, c.with_destination));
      // Settled after each copy, so the second one meets a message already stored, not a write
      // under way; copies during a write are tested further down.
      rig.settle();
    }

    EXPECT_EQ(fs::exists(rig.stored_path(m)), c.stored);
    if (c.stored) {
      auto content = file_bytes(rig.stored_path(m));
      // The file must hold the full wire form, destination included, even in the cases where the
      // packet left it out.
      EXPECT_EQ(content, cvn::Bytes(m.wire().begin(), m.wire().end()));
    }
    EXPECT_EQ(rig.proofs().size(), c.proofs);
    // The hook belongs to the stored message, not to the packet: two copies give two proofs but
    // one line in the log.
    EXPECT_EQ(lines_of(rig.tmp.path() / "hook.log").size(), c.stored ? 1U : 0U);
    if (c.logged != nullptr) {
      bool seen = false;
      for (const auto& r : sink.records()) seen = seen || r.message.starts_with(c.logged);
      EXPECT_TRUE(seen) << c.logged;
    }
    // The absence of these two lines, for a message that would also fail both checks, shows that
    // the blackhole check runs before the signature and stamp checks.
    if (c.known == Known::Blackholed) {
      EXPECT_EQ(sink.count("inbound message rejected: invalid EPISTRA signature"), 0U);
      EXPECT_EQ(sink.count("inbound message rejected: no stamp (enforce_stamps=true)"), 0U);
    }
  }
}

// Checks the packet form and the proof against the Python side in both directions, so that an
// error shared by the C++ sender helpers and the C++ daemon would not go unnoticed.
TEST(InboundPacket, APacketMadeInPythonIsStoredAndItsProofChecksOutInPython) {
  for (const char* with_destination : {"0", "1"}) {
    SCOPED_TRACE(with_destination);
    InboundRig rig;
    ASSERT_TRUE(rig.runner);
    // The script gets the path of this runner's identity file, so its packet is meant for this
    // daemon. It prints two hex words: the packet, and the packed message the daemon should end up
    // storing.
    const auto made = cvn::test::run_python(
        "inbound_packet_model.py", rig.runner->paths().preferred_identity_path().string() + " " + with_destination);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    std::istringstream words(made.output);
    std::string packet_hex, packed_hex;
    words >> packet_hex >> packed_hex;
    auto packet = cvn::platform::hex::decode(packet_hex);
    auto packed = cvn::platform::hex::decode(packed_hex);
    ASSERT_TRUE(packet && packed);
    // Unpacked only for the message id, from which the expected file name is made.
    auto expected = msg::EpMessage::unpack(cvn::ByteSpan(*packed));
    ASSERT_TRUE(expected.has_value());

    rig.runner->handle_inbound_packet(*packet);
    EXPECT_TRUE(rig.proofs().empty());  // not before the file is written
    rig.settle();
    EXPECT_EQ(file_bytes(rig.stored_path(*expected)), *packed);
    const auto proofs = rig.proofs();
    ASSERT_EQ(proofs.size(), 1U);
    const auto key = rig.runner->identity().get_public_key();
    // The script is given the public key without its first 32 bytes, then the packet and the
    // proof, so the proof is checked against the very packet it answers.
    const auto checked =
        cvn::test::run_python("probe_proof_check.py", cvn::platform::hex::encode(cvn::ByteSpan(key).subspan(32)) + " " +
                                                          packet_hex + " " + cvn::platform::hex::encode(proofs[0]));
    EXPECT_EQ(cvn::test::trimmed(checked.output), "ok");
  }
}

TEST(InboundPacket, AFailedWriteSendsNoProofAndTheSendersRetryIsStored) {
  log::MemorySink sink;
  InboundRig rig;
  ASSERT_TRUE(rig.runner);
  Sender sender;
  const auto m = sender.message(rig.runner->delivery_destination(), rig.f.clock(), "squatted");
  // A directory with something in it stands where the message's file should go, so the write fails
  // on the file system itself and no fake error is needed.
  fs::create_directories(rig.stored_path(m) / "inside");

  rig.runner->handle_inbound_packet(packet_for(*rig.runner, m, false));
  // A copy arriving while the write is under way waits for its outcome with the first.
  rig.runner->handle_inbound_packet(packet_for(*rig.runner, m, false));
  rig.settle();
  EXPECT_TRUE(rig.proofs().empty());
  bool logged = false;
  for (const auto& r : sink.records()) {
    logged = logged ||
             (r.level == log::Level::Error &&
              r.message.starts_with("failed to persist/process inbound message " + rig.stored_path(m).string() + ": "));
  }
  EXPECT_TRUE(logged);

  fs::remove_all(rig.stored_path(m));
  rig.runner->handle_inbound_packet(packet_for(*rig.runner, m, true));
  rig.settle();
  EXPECT_TRUE(fs::is_regular_file(rig.stored_path(m)));
  // Exactly one proof over the whole test: the two copies that met the failed write got none, then
  // or later. A failed write must also forget the message, or this retry would pass for a
  // duplicate and leave no file.
  EXPECT_EQ(rig.proofs().size(), 1U);
}

// Link data goes through the same duplicate check and storage as a packet, but no proof packet may
// come out, even for a repeated message.
TEST(InboundLink, DataTakesTheChecksWithoutAProof) {
  struct LinkCase {
    const char* name;
    bool empty;
    bool message;
    int copies;
    bool stored;
    const char* logged;
  };
  const LinkCase cases[] = {
      {"empty data", true, false, 1, false, nullptr},
      {"data that is no message", false, false, 1, false, "link data not an EPISTRA message: "},
      {"a message", false, true, 1, true, "inbound EPISTRA message via link"},
      {"the same message twice", false, true, 2, true, "ignoring already delivered inbound EPISTRA message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::MemorySink sink;
    InboundRig rig;
    ASSERT_TRUE(rig.runner);
    Sender sender;
    const auto m = sender.message(rig.runner->delivery_destination(), rig.f.clock(), "over a link");
    cvn::Bytes data;
    // Link data is given here without the 16 destination bytes, while the flood tests below pass
    // the full wire form; both must be accepted.
    if (c.message) data.assign(m.wire().begin() + 16, m.wire().end());
    if (!c.empty && !c.message) data = {0x01, 0x02, 0x03};
    for (int i = 0; i < c.copies; ++i) {
      // One copy straight in, the other as the link delivery manager's consumer hands it on.
      if (i == 0) {
        rig.runner->handle_link_delivered_data(data);
      } else {
        // Sending only queues the data; drain_link_packets then hands it to the runner. The empty
        // third argument is the rest of the struct, which this test does not need.
        ASSERT_TRUE(rig.runner->inbound_state().link_data_tx.send(epistra::delivery::InboundLinkData{data, {}}));
        rig.runner->drain_link_packets();
      }
      rig.settle();
    }
    EXPECT_EQ(fs::exists(rig.stored_path(m)), c.stored);
    EXPECT_TRUE(rig.proofs().empty());
    if (c.logged != nullptr) {
      bool seen = false;
      for (const auto& r : sink.records()) seen = seen || r.message.starts_with(c.logged);
      EXPECT_TRUE(seen) << c.logged;
    }
  }
}

TEST(InboundPacket, UnreadablePacketsAreWarnedAboutThinly) {
  log::MemorySink sink;
  InboundRig rig;
  ASSERT_TRUE(rig.runner);
  cvn::wire::PacketHeader header;
  header.destination_hash = rig.runner->delivery_destination().bytes;
  cvn::Bytes garbage = header.pack();
  // The header is valid and addressed to the daemon, so the packet gets as far as decryption and
  // fails there, not at parsing.
  garbage.resize(garbage.size() + 80, 0xEE);
  for (int i = 0; i < 100; ++i) rig.runner->handle_inbound_packet(garbage);
  // The first eight, then at 16, 32 and 64.
  EXPECT_EQ(sink.count("failed to decrypt inbound packet"), 11U);
  rig.runner->handle_inbound_packet(header.pack());  // nothing after the header: ignored
  rig.runner->handle_inbound_packet(cvn::Bytes{0x00});
  EXPECT_EQ(sink.count("failed to decrypt inbound packet"), 11U);
  EXPECT_TRUE(rig.proofs().empty());
}

// New messages a sender can make at will: at most 1,024 are written at once, and a message past
// that is neither recorded as delivered nor proved, so it is taken when the sender tries again. Copies
// of one message in flight keep at most eight proofs.
TEST(InboundPacket, WritesInFlightAndTheirWaitingProofsStopAtTheirBounds) {
  log::MemorySink sink(log::Level::Warn);
  InboundRig rig;
  ASSERT_TRUE(rig.runner);
  Sender sender;
  std::vector<msg::EpMessage> flood;
  // The <= makes one message more than the bound, so exactly one is refused.
  for (std::size_t i = 0; i <= epistra::daemon::kMaxInflightInboundWrites; ++i) {
    flood.push_back(sender.message(rig.runner->delivery_destination(), rig.f.clock(), "flood " + std::to_string(i)));
  }
  // The runtime is not driven between the messages, so no write finishes and the in-flight count
  // only grows.
  for (const auto& m : flood) rig.runner->handle_link_delivered_data(cvn::Bytes(m.wire().begin(), m.wire().end()));
  EXPECT_EQ(rig.runner->inbound_state().inflight.size(), epistra::daemon::kMaxInflightInboundWrites);
  EXPECT_EQ(sink.count("inbound message writes at capacity; message dropped unproved"), 1U);
  const auto& last = flood.back();
  // Had the refused message been recorded as delivered, the sender's next try would be taken for a
  // duplicate and proved with no file behind it.
  EXPECT_FALSE(rig.runner->router().relay_index.local_deliveries.contains(last.message_id()));

  // Twelve copies of the refused message as packets: none is taken while the writes run.
  const auto packet = packet_for(*rig.runner, last, false);
  for (int i = 0; i < 12; ++i) rig.runner->handle_inbound_packet(packet);
  rig.settle();
  EXPECT_TRUE(rig.runner->inbound_state().inflight.empty());
  EXPECT_FALSE(fs::exists(rig.stored_path(last)));
  EXPECT_TRUE(rig.proofs().empty());

  for (int i = 0; i < 12; ++i) rig.runner->handle_inbound_packet(packet_for(*rig.runner, last, false));
  rig.settle();
  EXPECT_TRUE(fs::is_regular_file(rig.stored_path(last)));
  // With room again, the first copy starts the write and the other eleven find it in flight.
  // Twelve proofs would be due, but only the bound's eight are kept.
  EXPECT_EQ(rig.proofs().size(), epistra::daemon::kMaxProofsPerInboundWrite);
}

// A write that failed, or is still under way, when the router's state is saved at shutdown: the
// saved record must not hold the message as delivered, or after a restart the sender's retry is
// taken as a duplicate and proved while no file holds it.
TEST(InboundPacket, AWriteFailedOrUnderWayIsNotSavedAsDelivered) {
  // Two moments for the same failing write: false leaves the job unrun, true runs it but leaves
  // its report in the queue, since settle_inbound_writes is not called.
  for (const bool write_ran : {false, true}) {
    SCOPED_TRACE(write_ran ? "failed, its report not yet applied" : "still under way");
    InboundRig rig;
    ASSERT_TRUE(rig.runner);
    Sender sender;
    const auto m = sender.message(rig.runner->delivery_destination(), rig.f.clock(), "saved too early");
    fs::create_directories(rig.stored_path(m) / "inside");
    rig.runner->handle_inbound_packet(packet_for(*rig.runner, m, false));
    if (write_ran) rig.f.rt.run_until_idle();
    ASSERT_EQ(rig.runner->inbound_state().inflight.size(), 1U);
    // The live index already holds the message, so that copies arriving now are recognised, while
    // the snapshot leaves out anything still in flight. Saving the live index directly would break
    // the rule this test guards.
    EXPECT_TRUE(rig.runner->router().relay_index.local_deliveries.contains(m.message_id()));
    EXPECT_FALSE(rig.runner->router_state_snapshot().local_deliveries.contains(m.message_id()));

    std::optional<std::int32_t> status;
    rig.f.rt.block_on(epistra::daemon::run_shutdown_sequence(*rig.runner, status));
    const std::string storage = rig.runner->paths().epistra_storage_dir.string();
    const auto saved = msg::persist::load_local_deliveries(storage);
    ASSERT_TRUE(saved.has_value());
    EXPECT_FALSE(saved->contains(m.message_id()));

    // A restart that reads the saved state back: the sender's retry is stored, then proved.
    rig.start(DaemonConfig{});
    ASSERT_TRUE(rig.runner);
    // The rig's start() is followed by an explicit load, so the new router works from what
    // shutdown saved, and the retry below really tests the saved record.
    ASSERT_TRUE(rig.runner->router().load_state(storage).has_value());
    fs::remove_all(rig.stored_path(m));
    const std::size_t proofs_before = rig.proofs().size();
    rig.runner->handle_inbound_packet(packet_for(*rig.runner, m, true));
    rig.settle();
    EXPECT_TRUE(fs::is_regular_file(rig.stored_path(m)));
    EXPECT_EQ(rig.proofs().size(), proofs_before + 1);
  }
}

// A sender repeating a stored message while the routing actor's channel and the staging queue are
// full: every copy's proof is refused, and the lines saying so are thinned.
TEST(InboundPacket, RefusedProofsOfAFloodAreLoggedThinly) {
  InboundRig rig;
  ASSERT_TRUE(rig.runner);
  Sender sender;
  const auto m = sender.message(rig.runner->delivery_destination(), rig.f.clock(), "repeated");
  // Stored by way of a link, which sends no proof, so the message counts as delivered before the
  // packets start.
  rig.runner->handle_link_delivered_data(cvn::Bytes(m.wire().begin(), m.wire().end()));
  rig.settle();
  ASSERT_TRUE(fs::is_regular_file(rig.stored_path(m)));
  rig.f.actor.hold();
  rig.f.fill();
  log::MemorySink sink;
  const auto packet = packet_for(*rig.runner, m, false);
  // Even if the staging queue starts empty and takes one proof from each of the first copies, the
  // last 100 are refused. A count of 100 lies between 64 and 128, which gives the 11 lines
  // expected below.
  for (std::size_t i = 0; i < epistra::daemon::kTransportStagingLimit + 100; ++i) {
    rig.runner->handle_inbound_packet(packet);
  }
  // The first eight, then at 16, 32 and 64.
  EXPECT_EQ(sink.count("could not stage opportunistic delivery proof"), 11U);
  EXPECT_EQ(sink.count("runtime transport staging queue full"), 11U);
  // The held actor is let go before the rig is torn down.
  rig.f.actor.release();
}

// Stored messages whose hooks wait behind four busy slots: at most 1,024 wait, a message past that
// is dropped unrecorded and unproved as at the write bound, and is taken once the hooks have run.
TEST(InboundHook, HooksWaitingForASlotStopAtTheirBound) {
  DaemonConfig config;
  config.on_inbound = "true";
  log::MemorySink sink(log::Level::Warn);
  InboundRig rig(config);
  ASSERT_TRUE(rig.runner);
  auto& state = rig.runner->inbound_state();
  // Holding all the slots keeps every hook waiting. The permits are declared after the rig, so
  // they are given back before the runner goes, even if an assertion ends the test early.
  std::vector<cvn::platform::Semaphore::OwnedPermit> busy;
  for (std::size_t i = 0; i < epistra::daemon::kInboundHookSlots; ++i) {
    auto permit = cvn::platform::Semaphore::try_acquire_owned(state.hook_slots);
    ASSERT_TRUE(permit.has_value());
    busy.push_back(std::move(*permit));
  }
  Sender sender;
  std::vector<msg::EpMessage> flood;
  for (std::size_t i = 0; i <= epistra::daemon::kMaxPendingInboundHooks; ++i) {
    flood.push_back(sender.message(rig.runner->delivery_destination(), rig.f.clock(), "hooked " + std::to_string(i)));
  }
  // In batches, each written before the next, so the write bound is never what stops them.
  for (std::size_t i = 0; i < flood.size(); ++i) {
    rig.runner->handle_link_delivered_data(cvn::Bytes(flood[i].wire().begin(), flood[i].wire().end()));
    // Settling every 256 messages keeps the writes in flight well below their bound of 1,024.
    if (i % 256 == 255) rig.settle();
  }
  rig.settle();
  // The writes are done although no hook has run: a waiting hook counts in pending_hooks and does
  // not keep its message in flight.
  EXPECT_TRUE(state.inflight.empty());
  EXPECT_EQ(state.pending_hooks, epistra::daemon::kMaxPendingInboundHooks);
  EXPECT_EQ(sink.count("inbound message hooks at capacity; message dropped unproved"), 1U);
  const auto& last = flood.back();
  EXPECT_FALSE(rig.runner->router().relay_index.local_deliveries.contains(last.message_id()));
  EXPECT_FALSE(fs::exists(rig.stored_path(last)));

  busy.clear();
  rig.settle();
  // A hook that finishes during the last run of one settle() has its report applied only by the
  // next, so the count may need a second round to reach zero.
  rig.settle();
  EXPECT_EQ(state.pending_hooks, 0U);
  rig.runner->handle_link_delivered_data(cvn::Bytes(last.wire().begin(), last.wire().end()));
  rig.settle();
  EXPECT_TRUE(fs::is_regular_file(rig.stored_path(last)));
}

// Ten messages whose hook sleeps 2 s, on a runtime with real threads: every hook runs, never more
// than four at once, each with the path last and no event id, and the proofs do not wait for hooks.
TEST(InboundHook, TenSlowHooksRunFourAtATime) {
  cvn::test::TempDir tmp;
  const fs::path dir = tmp.path() / "epistrad";
  ASSERT_TRUE(epistra::daemon::initialize_storage_namespace(dir).has_value());
  const fs::path script = tmp.path() / "slow.sh";
  const fs::path events = tmp.path() / "events.log";
  // Each run logs a start and an end line around the sleep, so the order of lines in the file
  // shows how many scripts overlapped.
  std::ofstream(script) << "echo \"start $# $2 ${EPISTRA_EVENT_ID-unset}\" >> '" << events.string() << "'\n"
                        << "sleep 2\n"
                        << "echo end >> '" << events.string() << "'\n";
  cvn::platform::Runtime rt;
  auto transport = mpsc::channel<TransportMessage>(4096);
  ASSERT_TRUE(transport.has_value());
  std::size_t proofs_before_hooks = 0;
  std::vector<fs::path> stored;
  // The lambda captures nothing and takes everything as parameters: those live in the coroutine's
  // frame, while captures would belong to the lambda object. The pointers refer to locals that
  // outlive block_on.
  rt.block_on([](fs::path dir, fs::path script, mpsc::Sender<TransportMessage> tx, std::size_t* proofs_before_hooks,
                 std::vector<fs::path>* stored, mpsc::Receiver<TransportMessage>* rx) -> asio::awaitable<void> {
    DaemonConfig config;
    config.on_inbound = "sh " + script.string() + " -flag";
    auto made = EpistradRunner::create(config, dir, tx, std::nullopt);
    EXPECT_TRUE(made.has_value());
    // A plain check with co_return, since the ASSERT macros use return, which a coroutine does not
    // allow.
    if (!made) co_return;
    auto runner = std::move(*made);
    Sender sender;
    for (int i = 0; i < 10; ++i) {
      const auto m =
          sender.message(runner->delivery_destination(), cvn::platform::system_clock(), "slow " + std::to_string(i));
      stored->push_back(runner->paths().messages_dir / (cvn::platform::hex::encode(m.message_id()) + ".epm"));
      runner->handle_inbound_packet(packet_for(*runner, m, false));
    }
    std::size_t written = 0, hooked = 0;
    while (hooked < 10) {
      // No settle() here: the test plays the daemon's loop, waiting for each report and applying
      // it. Write and hook reports come through the same channel in any order, so they are counted
      // apart, and the loop ends with the tenth hook.
      auto report = co_await runner->inbound_state().reports.recv();
      EXPECT_TRUE(report.has_value());
      if (!report) break;
      const bool hook = report->kind == epistra::daemon::InboundTaskReport::Kind::HookFinished;
      EXPECT_TRUE(report->result.has_value());
      runner->apply_inbound_task_report(std::move(*report));
      if (hook) {
        ++hooked;
      } else if (++written == 10) {
        // Once the tenth write is applied, whatever is in the transport channel is counted without
        // waiting. Finding ten outbound packets at this point shows that the proofs follow the
        // writes and not the two-second hooks.
        while (auto sent = rx->try_recv()) {
          if (std::get_if<TransportMessage::Outbound>(&sent->value) != nullptr) ++*proofs_before_hooks;
        }
      }
    }
  }(dir, script, std::move(transport->first), &proofs_before_hooks, &stored, &transport->second));

  EXPECT_EQ(proofs_before_hooks, 10U);
  for (const auto& path : stored) EXPECT_TRUE(fs::is_regular_file(path)) << path;
  int running = 0, most = 0, starts = 0;
  for (const auto& line : lines_of(events)) {
    if (line.starts_with("start ")) {
      ++starts;
      // Replays the log: a start raises the running count, an end lowers it, and the highest value
      // is kept. For start, start, end, start the count goes 1, 2, 1, 2 and the most is 2.
      most = std::max(most, ++running);
      EXPECT_TRUE(line.ends_with(" unset")) << line;
      // Two arguments: the flag from the config, then the path of the stored message.
      EXPECT_TRUE(line.starts_with("start 2 " + stored.front().parent_path().string() + "/")) << line;
    } else {
      --running;
    }
  }
  EXPECT_EQ(starts, 10);
  // Equality checks both sides: never more than four at once, and the four slots really are used
  // together.
  EXPECT_EQ(most, 4);
}

}  // namespace
}  // namespace inbound_test
