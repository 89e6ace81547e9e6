// Receipts conclude once: a valid proof delivers, a timeout fails, a cull drops silently, and each
// callback runs at most once with the receipt in its final state.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/wire/receipt.hpp"

namespace cvn::wire::receipt_test {
namespace {

using namespace std::chrono_literals;
using Status = PacketReceipt::Status;

// Follows a packet receipt from sending to its end by a valid proof, a failure or a cull. A
// receipt does not act on time by itself: its owner asks whether it has timed out and then calls
// fail(), while the manual clock lets the tests place both to the nanosecond. The helpers build
// proofs in both accepted forms and the key they are checked against, and a set of counters
// records which callbacks ran and the status each of them saw.
PacketHash hash_of(std::string_view text) {
  return crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The short form is the first 16 of the hash's 32 bytes.
TruncatedHash truncated(const PacketHash& h) {
  std::array<std::uint8_t, 16> t{};
  std::copy_n(h.begin(), 16, t.begin());
  return TruncatedHash(t);
}

// The key has 64 bytes in two halves, and proofs are checked against the Ed25519 key in bytes 32
// to 63.
PacketReceipt::PublicKey public_key_of(const crypto::Ed25519PrivateKey& key) {
  PacketReceipt::PublicKey k{};
  std::fill_n(k.begin(), 32, std::uint8_t{0x42});  // the encryption half plays no part in proofs
  const auto ed = key.public_key().to_bytes();
  std::copy(ed.begin(), ed.end(), k.begin() + 32);
  return k;
}

// Just the 64-byte signature. The hash it covers is not sent along, so the receipt has to check it
// against its own.
Bytes implicit_proof(const crypto::Ed25519PrivateKey& key, const PacketHash& h) {
  auto sig = key.sign(ByteSpan(h));
  return Bytes(sig.begin(), sig.end());
}

// 32 bytes of hash followed by the 64-byte signature, 96 in all. The signed hash and the prefix
// are separate arguments so that a test can make them disagree.
Bytes explicit_proof(const crypto::Ed25519PrivateKey& key, const PacketHash& signed_hash, const PacketHash& prefix) {
  Bytes p(prefix.begin(), prefix.end());
  auto sig = key.sign(ByteSpan(signed_hash));
  p.insert(p.end(), sig.begin(), sig.end());
  return p;
}

struct Counts {
  int delivered = 0;
  int failed = 0;
  std::vector<Status> seen;  // status the receipt had when each callback ran
};

// The callbacks keep a reference to c, so it must outlive every call that can conclude the
// receipt. They read the status from the receipt passed to them and not from r, which may have
// been moved since.
void watch(PacketReceipt& r, Counts& c) {
  r.set_delivery_callback([&c](PacketReceipt& rr) {
    ++c.delivered;
    c.seen.push_back(rr.status());
  });
  r.set_timeout_callback([&c](PacketReceipt& rr) {
    ++c.failed;
    c.seen.push_back(rr.status());
  });
}

class ReceiptTest : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::from_bytes(std::array<std::uint8_t, 32>{7});
  PacketHash hash = hash_of("sent packet");

  // Sets the destination key that proofs are checked against; without it a valid proof is refused
  // too. Passing nullopt gives a receipt that never times out.
  PacketReceipt make(std::optional<platform::Duration> timeout = 10s) {
    PacketReceipt r(hash, truncated(hash), timeout, clock);
    r.destination_public_key = public_key_of(key);
    return r;
  }
};

TEST_F(ReceiptTest, NewReceiptWaitsWithNothingConcluded) {
  auto r = make();
  EXPECT_EQ(r.status(), Status::Sent);
  EXPECT_EQ(r.sent_at(), clock.now());
  EXPECT_FALSE(r.concluded_at());
  EXPECT_FALSE(r.get_rtt());
  EXPECT_EQ(r.truncated_hash(), truncated(hash));
}

TEST_F(ReceiptTest, TimesOutOnlyStrictlyAfterItsTimeout) {
  auto without = make(std::nullopt);
  auto two = make(2s);
  clock.advance(2s);
  EXPECT_FALSE(two.is_timed_out());
  // At exactly 2s the receipt is still waiting; one nanosecond later it has timed out.
  clock.advance(1ns);
  EXPECT_TRUE(two.is_timed_out());
  clock.advance(std::chrono::hours(24 * 365));
  EXPECT_FALSE(without.is_timed_out());
}

TEST_F(ReceiptTest, ProofTable) {
  auto other = crypto::Ed25519PrivateKey::from_bytes(std::array<std::uint8_t, 32>{9});
  PacketHash wrong = hash_of("another packet");
  Bytes good64 = implicit_proof(key, hash);
  Bytes long65 = good64;
  long65.push_back(0);

  // with_key is applied first and key_override after it, so a row can remove the key or replace it
  // with a bad one.
  struct Case {
    std::string name;
    Bytes proof;
    bool with_key = true;
    std::optional<PacketReceipt::PublicKey> key_override;
    bool accepted;
  };
  PacketReceipt::PublicKey zero_point{};  // Ed25519 half all zero: a small-order point
  PacketReceipt::PublicKey noncanonical{};
  // All ones in the Ed25519 half stand for a coordinate that is not below the field prime 2^255 -
  // 19, so this is not a canonical encoding of a point.
  std::fill(noncanonical.begin() + 32, noncanonical.end(), std::uint8_t{0xFF});

  // In the explicit form the prefix and the signature are checked separately: one row has only the
  // prefix wrong, the next only the signed hash.
  std::vector<Case> cases = {
      {"implicit 64-byte proof", good64, true, {}, true},
      {"explicit 96-byte proof", explicit_proof(key, hash, hash), true, {}, true},
      {"no destination key", good64, false, {}, false},
      {"65 bytes", long65, true, {}, false},
      {"63 bytes", Bytes(good64.begin(), good64.end() - 1), true, {}, false},
      {"empty", Bytes{}, true, {}, false},
      {"explicit proof with a foreign hash prefix", explicit_proof(key, hash, wrong), true, {}, false},
      {"explicit proof signing the other hash", explicit_proof(key, wrong, hash), true, {}, false},
      {"signature by another key", implicit_proof(other, hash), true, {}, false},
      {"signature over another hash", implicit_proof(key, wrong), true, {}, false},
      {"flipped signature bit", [&] { Bytes b = good64; b[10] ^= 1; return b; }(), true, {}, false},
      {"key that is a small-order point", good64, true, zero_point, false},
      {"key that is not canonical", good64, true, noncanonical, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own receipt, sent at the clock's current time. The clock keeps running
    // from row to row, yet the round trip is 250ms each time.
    auto r = make();
    if (!c.with_key) r.destination_public_key.reset();
    if (c.key_override) r.destination_public_key = c.key_override;
    Counts counts;
    watch(r, counts);
    clock.advance(250ms);
    EXPECT_EQ(r.validate_proof_from_destination(c.proof), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(r.status(), Status::Delivered);
      EXPECT_EQ(counts.delivered, 1);
      EXPECT_EQ(counts.seen, std::vector<Status>{Status::Delivered});
      EXPECT_EQ(r.get_rtt(), platform::Duration(250ms));
    } else {
      // A refused proof leaves the receipt waiting and without an end time, so a forged or damaged
      // one cannot stop a good one from arriving later.
      EXPECT_EQ(r.status(), Status::Sent);
      EXPECT_EQ(counts.delivered, 0);
      EXPECT_FALSE(r.concluded_at());
    }
    EXPECT_EQ(counts.failed, 0);
  }
}

TEST_F(ReceiptTest, DeliveryCallbackRunsOnceEvenForARepeatedProof) {
  auto r = make();
  Counts counts;
  watch(r, counts);
  clock.advance(1500ms);
  ASSERT_TRUE(r.validate_proof_from_destination(implicit_proof(key, hash)));
  auto concluded = r.concluded_at();
  clock.advance(1s);
  // The owner normally removes the receipt first; if a second proof gets through anyway it
  // must not deliver twice.
  EXPECT_TRUE(r.validate_proof_from_destination(explicit_proof(key, hash, hash)));
  // The repeated proof still verifies and the call returns true; only the callback has been used
  // up by the first.
  EXPECT_EQ(counts.delivered, 1);
  // The two callbacks are spent separately. Delivery used only its own, so fail() still finds the
  // timeout callback and runs it, and the next fail() finds none.
  r.fail();
  EXPECT_EQ(counts.failed, 1);
  r.fail();
  EXPECT_EQ(counts.failed, 1);
  EXPECT_EQ(counts.delivered, 1);
  ASSERT_TRUE(concluded);
}

TEST_F(ReceiptTest, FailRunsTheTimeoutCallbackOnceAndCullRunsNone) {
  auto timed = make(2s);
  auto culled = make(2s);
  Counts t, c;
  watch(timed, t);
  watch(culled, c);
  clock.advance(3s);
  ASSERT_TRUE(timed.is_timed_out());
  // is_timed_out() only reports. The status changes, and the callback runs, when the owner calls
  // fail().
  timed.fail();
  timed.fail();
  EXPECT_EQ(timed.status(), Status::Failed);
  EXPECT_EQ(t.failed, 1);
  EXPECT_EQ(t.delivered, 0);
  EXPECT_EQ(t.seen, std::vector<Status>{Status::Failed});
  // The time runs up to the moment the receipt was concluded, 3s after sending, and not to the 2s
  // at which it was due.
  EXPECT_EQ(timed.get_rtt(), platform::Duration(3s));

  // A cull ends the receipt and records the time just as a failure does, but tells nobody.
  culled.cull();
  EXPECT_EQ(culled.status(), Status::Culled);
  EXPECT_EQ(c.failed + c.delivered, 0);
  EXPECT_EQ(culled.get_rtt(), platform::Duration(3s));
  // A culled receipt still has its timeout callback; a later fail by a careless owner runs it
  // once, never more.
  culled.fail();
  culled.fail();
  EXPECT_EQ(c.failed, 1);
}

TEST_F(ReceiptTest, ACallbackMayReplaceItselfWithoutRunningTwice) {
  auto r = make();
  int first = 0, second = 0;
  // The callback stores a new one in the slot it was itself called from. The receipt therefore has
  // to take a callback out before running it; clearing the slot afterwards would lose the
  // replacement.
  r.set_timeout_callback([&](PacketReceipt& rr) {
    ++first;
    rr.set_timeout_callback([&](PacketReceipt&) { ++second; });
  });
  r.fail();
  EXPECT_EQ(first, 1);
  // The replacement waits for the next fail() and is not run within the one that installed it.
  EXPECT_EQ(second, 0);
  r.fail();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST_F(ReceiptTest, MovedReceiptKeepsItsCallbacksAndClock) {
  auto r = make(1s);
  Counts counts;
  watch(r, counts);
  std::vector<PacketReceipt> table;
  // The receipt now lives at another address, as it does in an owner's table. The callbacks and
  // the clock must come along, and callbacks must be given the moved receipt.
  table.push_back(std::move(r));
  clock.advance(2s);
  ASSERT_TRUE(table.front().is_timed_out());
  table.front().fail();
  EXPECT_EQ(counts.failed, 1);
}

}  // namespace
}  // namespace cvn::wire::receipt_test
