// The delivery ratchet state: files written on first load and read by nacl, strict announce order
// across reloads, untrusted files kept byte for byte, rotation at its interval, and store failures
// provoked with symbolic links, which the durable writer refuses as targets.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/announce.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/message/delivery_ratchet.hpp"

namespace epistra::message::delivery_ratchet_test {
namespace {

namespace fs = std::filesystem;
namespace hex = cvn::platform::hex;
namespace identity = cvn::identity;
namespace log = cvn::platform::log;
using cvn::Bytes;
using cvn::test::get_file;
using cvn::test::trimmed;
using Kind = DeliveryRatchetError::Kind;

constexpr std::uint64_t kT = 1'700'000'000;

struct Announced {
  std::optional<cvn::crypto::X25519PublicKey> ratchet;
  bool context_flag = false;
  bool path_response = false;
};

Announced read_announce(const Bytes& packet) {
  auto header = cvn::wire::PacketHeader::unpack(packet);
  EXPECT_TRUE(header);
  if (!header) return {};
  auto data = identity::AnnounceData::unpack(cvn::ByteSpan(packet).subspan(header->second), header->first.context_flag);
  EXPECT_TRUE(data);
  if (!data) return {};
  return {data->ratchet, header->first.context_flag, header->first.context == cvn::wire::PacketContext::PathResponse};
}

class DeliveryRatchetFixture : public ::testing::Test {
 protected:
  cvn::test::TempDir dir;
  std::string ring_path = (dir.path() / "ratchet_ring").string();
  std::string control_path = (dir.path() / "ratchet_control").string();
  identity::Identity id = identity::Identity::generate();
  cvn::wire::DestHash delivery = identity::Destination::hash_from_name_and_identity("epistra.delivery", id.hash());
  log::MemorySink logs{log::Level::Info};

  DeliveryRatchetState load(std::uint64_t now = kT) {
    auto s = DeliveryRatchetState::load_or_initialize(id, delivery, ring_path, control_path, now);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }

  std::string ed_hex() const { return hex::encode(id.ed25519_public_key().to_bytes()); }
  cvn::test::CommandResult python_ring() const {
    return cvn::test::run_python("ratchet_crosscheck.py", "ring '" + ring_path + "' " + ed_hex());
  }
  std::string python_control() const {
    auto r = cvn::test::run_python("ratchet_crosscheck.py", "control '" + control_path + "' " + ed_hex());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return trimmed(r.output);
  }
  std::string control_text(std::optional<std::uint64_t> rotation, std::optional<std::uint64_t> announce) const {
    auto show = [](std::optional<std::uint64_t> v) { return v ? std::to_string(*v) : std::string("None"); };
    return "version=1 identity_hash=" + id.hash().to_hex() + " destination_hash=" + delivery.to_hex() +
           " last_rotation_wall=" + show(rotation) + " last_announce_wire=" + show(announce);
  }
  static std::string key_hex(const std::optional<cvn::crypto::X25519PublicKey>& key) {
    return key ? hex::encode(*key) : std::string("none");
  }
  static cvn::crypto::Sha256Digest file_hash(const std::string& path) { return cvn::crypto::sha256(get_file(path)); }

  // The next store at `path` fails: the durable writer refuses a symbolic link as its target.
  void link_over(const std::string& path) {
    fs::remove(path);
    fs::create_symlink(dir.path() / "elsewhere", path);
  }

  Announced announce(DeliveryRatchetState& s, std::uint64_t n, std::optional<Bytes> tag = std::nullopt) {
    auto packet = s.create_announce(id, Bytes{0x91, 0x01}, n, static_cast<double>(n) + 0.5, tag);
    EXPECT_TRUE(packet) << (packet ? "" : packet.error().message());
    return packet ? read_announce(*packet) : Announced{};
  }
};

TEST_F(DeliveryRatchetFixture, FirstLoadStoresRingAndControlAndAnnouncesTheRingKey) {
  auto s = load();
  ASSERT_TRUE(s.ring_trusted() && s.control_trusted());
  const auto key = s.ring().current_public_key();
  ASSERT_TRUE(key);
  auto ring = python_ring();
  ASSERT_EQ(ring.exit_code, 0) << ring.output;
  EXPECT_EQ(trimmed(ring.output), "1 " + key_hex(key));
  EXPECT_EQ(python_control(), control_text(kT, std::nullopt));

  const Announced first = announce(s, kT + 5);
  EXPECT_TRUE(first.context_flag);
  EXPECT_EQ(key_hex(first.ratchet), key_hex(key));
  EXPECT_FALSE(first.path_response);
  EXPECT_EQ(python_control(), control_text(kT, kT + 5));

  // A path response is cached for its tag; asked again it comes back as it was, the control state
  // untouched (the same second would otherwise be coalesced).
  const Bytes tag{0xaa, 0xbb};
  const Announced response = announce(s, kT + 6, tag);
  EXPECT_TRUE(response.path_response);
  const auto control_before = file_hash(control_path);
  const auto state_before = s.control();
  auto again = s.create_announce(id, Bytes{}, kT + 6, static_cast<double>(kT) + 6.5, tag);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(read_announce(*again).path_response);
  EXPECT_EQ(s.control(), state_before);
  EXPECT_EQ(file_hash(control_path), control_before);
  EXPECT_EQ(logs.count("could not durably initialise ratchet ring; delivery announces will be unratcheted"), 0U);
}

TEST_F(DeliveryRatchetFixture, FirstRingThatCannotBeStoredLeavesAnnouncesUnratcheted) {
  link_over(ring_path);
  auto s = load();
  EXPECT_TRUE(s.ring_trusted());
  EXPECT_TRUE(s.ring().empty());
  auto failed = logs.find("could not durably initialise ratchet ring; delivery announces will be unratcheted");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, log::Level::Error);
  EXPECT_NE(failed->field("error")->find("target must be a regular file, not a symlink"), std::string::npos);
  EXPECT_EQ(python_control(), control_text(kT, std::nullopt));

  const Announced a = announce(s, kT + 1);
  EXPECT_FALSE(a.ratchet);
  EXPECT_FALSE(a.context_flag);
  EXPECT_EQ(logs.count("ratchet rotation was not persisted; reusing the last durable ratchet"), 1U);
  EXPECT_EQ(python_control(), control_text(kT, kT + 1));
}

TEST_F(DeliveryRatchetFixture, AnnounceOrderIsStrictAcrossReloads) {
  // Stored files whose rotation is long due and whose last announce went out at kT + 10.
  identity::RatchetRing ring;
  ring.rotate_at(static_cast<double>(kT - 5000));
  ASSERT_TRUE(ring.save_verified_durable(ring_path, id));
  identity::RatchetControlState stored(id.hash(), delivery);
  stored.last_rotation_wall = kT - 5000;
  stored.last_announce_wire = kT + 10;
  ASSERT_TRUE(stored.save_verified_durable(control_path, id));
  auto s = load();
  const auto key = s.ring().current_public_key();
  const auto ring_before = file_hash(ring_path);

  // The same whole second is coalesced and rotates nothing.
  auto same = s.create_announce(id, Bytes{}, kT + 10, static_cast<double>(kT) + 10.9, std::nullopt);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().kind(), Kind::Coalesced);
  EXPECT_EQ(same.error().message(), "announce coalesced until wall time advances");
  EXPECT_EQ(key_hex(s.ring().current_public_key()), key_hex(key));
  EXPECT_EQ(s.ring().keys().size(), 1U);
  EXPECT_EQ(file_hash(ring_path), ring_before);
  const Announced next = announce(s, kT + 11);
  EXPECT_NE(key_hex(next.ratchet), key_hex(key));
  EXPECT_EQ(s.ring().keys().size(), 2U);

  // A reloaded state refuses every time already put on the wire.
  auto reloaded = load(kT + 20);
  for (std::uint64_t n : {kT + 10, kT + 11}) {
    auto r = reloaded.create_announce(id, Bytes{}, n, static_cast<double>(n), std::nullopt);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().kind(), Kind::Coalesced) << n;
  }
  EXPECT_EQ(key_hex(announce(reloaded, kT + 12).ratchet), key_hex(next.ratchet));

  // Times the announce cannot carry, and another identity.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::uint64_t n;
    double t;
    Kind kind;
    std::string text;
  } cases[] = {
      {1'099'511'627'776, 1'099'511'627'776.0, Kind::Destination, "invalid announce clock value: "},
      {kT + 30, nan, Kind::Destination, "invalid announce clock value: "},
      {kT + 30, -1.0, Kind::Destination, "invalid announce clock value: "},
  };
  for (const Case& c : cases) {
    auto r = reloaded.create_announce(id, Bytes{}, c.n, c.t, std::nullopt);
    ASSERT_FALSE(r) << c.n;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message().rfind(c.text, 0), 0U) << r.error().message();
    ASSERT_NE(r.error().destination_error(), nullptr);
    EXPECT_TRUE(r.error().destination_error()->is<identity::DestinationError::InvalidAnnounceTime>());
    EXPECT_EQ(r.error().identity_source(), nullptr);
  }
  const auto other = identity::Identity::generate();
  auto mismatch = reloaded.create_announce(other, Bytes{}, kT + 40, static_cast<double>(kT + 40), std::nullopt);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "EPISTRA delivery destination does not match the supplied identity");
  auto wrong_load = DeliveryRatchetState::load_or_initialize(other, delivery, ring_path, control_path, kT);
  ASSERT_FALSE(wrong_load);
  EXPECT_EQ(wrong_load.error().kind(), Kind::DestinationMismatch);
  EXPECT_EQ(python_control(), control_text(kT + 11, kT + 12));
}

TEST_F(DeliveryRatchetFixture, UntrustedRingIsKeptAndNeverSaved) {
  // A ring signed by some other key.
  auto made = cvn::test::run_python("ratchet_crosscheck.py", "make-ring '" + ring_path + "' " +
                                                                 std::string(64, '7') + " 3");
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const auto before = file_hash(ring_path);
  auto s = load();
  EXPECT_FALSE(s.ring_trusted());
  EXPECT_TRUE(s.control_trusted());
  EXPECT_EQ(logs.count("ratchet ring is untrusted; preserving it and announcing without a ratchet"), 1U);
  EXPECT_EQ(logs.find("ratchet ring is untrusted; preserving it and announcing without a ratchet")->level,
            log::Level::Error);

  const Announced a = announce(s, kT + 1);
  EXPECT_FALSE(a.ratchet);
  EXPECT_FALSE(a.context_flag);
  auto saved = s.save_durable(id);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), cvn::platform::IoError::Kind::InvalidData);
  EXPECT_EQ(saved.error().message(), "ratchet checkpoint contains untrusted state");
  EXPECT_EQ(file_hash(ring_path), before);
  EXPECT_EQ(python_ring().output, "bad signature\n");
}

TEST_F(DeliveryRatchetFixture, UntrustedControlRefusesEveryAnnounceAndMakesNoRatchet) {
  identity::RatchetControlState stored(id.hash(), delivery);
  stored.last_rotation_wall = kT - 100;
  ASSERT_TRUE(stored.save_verified_durable(control_path, id));
  Bytes image = get_file(control_path);
  image[image.size() - 1] ^= 0x01;  // the last byte of the signed body
  cvn::test::put_file(control_path, image);
  const auto before = file_hash(control_path);

  auto s = load();
  EXPECT_FALSE(s.control_trusted());
  EXPECT_EQ(logs.count("ratchet control state is untrusted; preserving it and deferring new announces"), 1U);
  EXPECT_TRUE(s.ring().empty());
  EXPECT_FALSE(fs::exists(ring_path));
  for (std::uint64_t n : {kT, kT + 1, kT + 5000}) {
    auto r = s.create_announce(id, Bytes{}, n, static_cast<double>(n), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::UntrustedControl);
    EXPECT_EQ(r.error().message(),
              "ratchet control state at " + control_path + " is untrusted; refusing to overwrite it");
    EXPECT_EQ(r.error().debug(), "UntrustedControl { path: \"" + control_path + "\" }");
    EXPECT_EQ(r.error().io_source(), nullptr);
  }
  EXPECT_FALSE(s.save_durable(id));
  EXPECT_EQ(file_hash(control_path), before);
  EXPECT_FALSE(fs::exists(ring_path));
}

TEST_F(DeliveryRatchetFixture, LoadedControlWithoutRotationTimeGetsTheLoadTime) {
  identity::RatchetRing ring;
  ring.rotate_at(static_cast<double>(kT - 50));
  ASSERT_TRUE(ring.save_verified_durable(ring_path, id));
  identity::RatchetControlState stored(id.hash(), delivery);
  stored.last_announce_wire = kT - 40;
  ASSERT_TRUE(stored.save_verified_durable(control_path, id));

  auto s = load(kT);
  EXPECT_EQ(s.control().last_rotation_wall, kT);
  EXPECT_EQ(python_control(), control_text(kT, kT - 40));
  EXPECT_EQ(key_hex(s.ring().current_public_key()), key_hex(ring.current_public_key()));
  EXPECT_EQ(trimmed(python_ring().output), "1 " + key_hex(ring.current_public_key()));
}

TEST_F(DeliveryRatchetFixture, LegacyRingIsRewrittenCanonically) {
  identity::RatchetRing ring;
  ring.rotate_at(1.0);
  ring.rotate_at(2.0);
  const auto newest = *ring.current_public_key();
  auto packed = identity::pack_ratchet_keys(ring.keys());
  ASSERT_TRUE(packed);
  cvn::platform::msgpack::Writer w;
  w.map_header(3).str("signature").bin(*id.sign(newest)).str("ratchets").bin(packed->span());
  w.str("last_rotation").f64(12345.0);
  cvn::test::put_file(ring_path, w.take());
  ASSERT_NE(python_ring().exit_code, 0);  // the older form: a third key, and only the newest key signed

  auto s = load();
  EXPECT_TRUE(s.ring_trusted());
  EXPECT_EQ(logs.count("legacy ratchet ring migrated to the canonical format"), 1U);
  EXPECT_EQ(trimmed(python_ring().output), "2 " + hex::encode(newest));
}

// A legacy ring reached through a symbolic link reads, but the durable writer refuses the link:
// the ring is still trusted and announced, and the older file stays as it was.
TEST_F(DeliveryRatchetFixture, LegacyRingWhoseRewriteFailsIsStillTrusted) {
  identity::RatchetRing ring;
  ring.rotate_at(1.0);
  const auto key = *ring.current_public_key();
  auto packed = identity::pack_ratchet_keys(ring.keys());
  ASSERT_TRUE(packed);
  cvn::platform::msgpack::Writer w;
  w.map_header(3).str("signature").bin(*id.sign(key)).str("ratchets").bin(packed->span());
  w.str("last_rotation").f64(12345.0);
  const std::string real = (dir.path() / "legacy_ring").string();
  cvn::test::put_file(real, w.take());
  fs::create_symlink(real, ring_path);
  const auto before = file_hash(real);

  auto s = load();
  EXPECT_TRUE(s.ring_trusted());
  EXPECT_EQ(logs.count("legacy ratchet ring migrated to the canonical format"), 0U);
  auto warned = logs.find("legacy ratchet ring is valid but canonical rewrite failed");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->level, log::Level::Warn);
  EXPECT_NE(warned->field("error")->find("target must be a regular file, not a symlink"), std::string::npos);
  EXPECT_EQ(file_hash(real), before);
  EXPECT_EQ(key_hex(announce(s, kT + 1).ratchet), hex::encode(key));
}

TEST_F(DeliveryRatchetFixture, RotationFallsDueAtTheIntervalAndAFailedStoreKeepsTheKey) {
  auto s = load();
  const auto first = s.ring().current_public_key();
  const std::uint64_t interval = s.ring().rotation_interval();
  EXPECT_EQ(key_hex(announce(s, kT + interval - 1).ratchet), key_hex(first));
  const Announced rotated = announce(s, kT + interval);
  EXPECT_NE(key_hex(rotated.ratchet), key_hex(first));
  EXPECT_EQ(key_hex(rotated.ratchet), key_hex(s.ring().current_public_key()));
  EXPECT_EQ(s.ring().keys().size(), 2U);
  EXPECT_EQ(trimmed(python_ring().output), "2 " + key_hex(rotated.ratchet));
  EXPECT_EQ(python_control(), control_text(kT + interval, kT + interval));

  // The ring cannot be stored: the announce still goes out, with the last durable ratchet.
  link_over(ring_path);
  const Announced kept = announce(s, kT + 2 * interval);
  EXPECT_EQ(key_hex(kept.ratchet), key_hex(rotated.ratchet));
  EXPECT_EQ(s.ring().keys().size(), 2U);
  auto logged = logs.find("ratchet rotation was not persisted; reusing the last durable ratchet");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->level, log::Level::Error);
  EXPECT_EQ(logged->field("path"), ring_path);
  EXPECT_EQ(python_control(), control_text(kT + interval, kT + 2 * interval));
}

TEST_F(DeliveryRatchetFixture, ControlStoreFailureFailsTheAnnounceAndDiscardsTheRotation) {
  auto s = load();
  const auto first = s.ring().current_public_key();
  const auto state_before = s.control();
  link_over(control_path);
  const std::uint64_t n = kT + s.ring().rotation_interval();
  auto r = s.create_announce(id, Bytes{}, n, static_cast<double>(n), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::PersistControl);
  ASSERT_NE(r.error().io_source(), nullptr);
  const std::string source = r.error().io_source()->message();
  EXPECT_NE(source.find("target must be a regular file, not a symlink"), std::string::npos) << source;
  EXPECT_EQ(r.error().message(), "failed to persist announce ordering state at " + control_path + ": " + source);
  EXPECT_EQ(r.error().debug().rfind("PersistControl { path: \"" + control_path + "\", source: IoError { kind: ", 0),
            0U)
      << r.error().debug();
  // The rotated ring reached its file, but this process keeps announcing the previous ratchet.
  EXPECT_EQ(key_hex(s.ring().current_public_key()), key_hex(first));
  EXPECT_EQ(s.ring().keys().size(), 1U);
  EXPECT_EQ(s.control(), state_before);
  EXPECT_FALSE(s.save_durable(id));
}

}  // namespace
}  // namespace epistra::message::delivery_ratchet_test
