/*
 * Drives the announcer through its cycle: an interface is registered, `prepare` returns what is
 * due at a given time and counts what it skipped, and `commit` confirms an announce and starts the
 * next interval. A prepared announce stays pending and is offered again unchanged until it is
 * committed or its interface is registered anew. A commit must match the announcer's token, the
 * interface id and the current generation. Time is passed in as plain seconds, so nothing waits.
 * The blocks share one counting stamper, so its call count and its `exhausted` switch carry over
 * from block to block.
 */
#include "cvn/transport/discovery/announcer.hpp"

#include "cvn/test/discovery_stamper.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace cvn::transport::discovery::announcer_test {
namespace {

// Bytes counting up from 0xa0, all different, so a shifted or reordered id would not compare
// equal.
wire::IdentityHash transport_id() {
  wire::IdentityHash id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  return id;
}

// A complete configuration that may be announced. The interval is in seconds (21,600 is six hours)
// and `stamp_value` is the cost the stamp search has to reach.
DiscoveryInterfaceConfig hill(std::uint32_t stamp_value = 8) {
  DiscoveryInterfaceConfig c;
  c.interface_type = "TCPServerInterface";
  c.name = "Hill";
  c.reachable_on = "hill.example";
  c.port = 4242;
  c.announce_interval = 21'600;
  c.stamp_value = stamp_value;
  c.transport = true;
  return c;
}

// The stamp is the last 32 bytes of announce data sent in clear. The result is a view into `a`, so
// `a` must outlive it.
ByteSpan stamp_of(const PreparedAnnounce& a) { return ByteSpan(a.app_data).last(32); }

// The schedule of one interface, the stamp cache, and every way a commit is refused.
TEST(Announcer, SchedulesStampsAndCommitsOnlyItsOwnPendingAnnounce) {
  auto stamper = std::make_shared<test::CountingStamper>();
  const Encoded::Encryptor no_encryptor;
  {
    SCOPED_TRACE("prepared, offered again unchanged, committed, due again after the interval");
    Announcer announcer(stamper);
    announcer.register_(7, transport_id(), hill());
    // A newly registered interface is due at once, without waiting for a first interval.
    auto first = announcer.prepare(no_encryptor, 1000.0);
    ASSERT_EQ(first.announces.size(), 1u);
    EXPECT_EQ(first.skipped, 0u);
    const PreparedAnnounce a = first.announces[0];
    EXPECT_EQ(a.interface_id, 7u);
    EXPECT_EQ(a.token, announcer.token());
    // One leading flag byte and 32 stamp bytes surround the map, so anything up to 33 bytes would
    // have no map, and the subtraction below could wrap around.
    ASSERT_GT(a.app_data.size(), 33u);
    EXPECT_EQ(a.app_data[0], 0) << "in clear";
    auto info = decode_info(ByteSpan(a.app_data).subspan(1, a.app_data.size() - 33));
    ASSERT_TRUE(info) << info.error().debug();
    EXPECT_EQ(info->name, "Hill");
    EXPECT_EQ(info->transport_id, transport_id());
    EXPECT_EQ(info->port, 4242);
    EXPECT_TRUE(info->transport);
    // The stamp is bound to the SHA-256 of the encoded map alone, without flag byte or stamp.
    // Recomputing its value from the announce itself shows that the reported value belongs to
    // these bytes.
    const auto material = crypto::sha256(ByteSpan(a.app_data).subspan(1, a.app_data.size() - 33));
    EXPECT_EQ(a.stamp_value, test::CountingStamper::value_of(material, stamp_of(a)));
    EXPECT_GE(a.stamp_value, 8);
    EXPECT_EQ(stamper->generate_calls.load(), 1);

    auto again = announcer.prepare(no_encryptor, 1001.0);
    ASSERT_EQ(again.announces.size(), 1u);
    EXPECT_EQ(again.announces[0].app_data, a.app_data);
    EXPECT_EQ(again.announces[0].generation, a.generation);
    EXPECT_EQ(stamper->generate_calls.load(), 1) << "a pending announce is not stamped again";

    auto committed = announcer.commit(a, 1002.0);
    ASSERT_TRUE(committed);
    // A commit moves the interface on to a new generation, which is why the same announce is
    // refused the second time.
    EXPECT_NE(*committed, a.generation);
    EXPECT_FALSE(announcer.commit(a, 1002.0)) << "a second commit of the same announce";

    // The interval runs from the commit at 1002, so the next announce is due at 1002 + 21,600 =
    // 22,602. Counted from the preparation at 1000 it would already be due here, at 22,601.
    auto early = announcer.prepare(no_encryptor, 22'601.0);
    EXPECT_TRUE(early.announces.empty());
    EXPECT_EQ(early.skipped, 1u);
    auto due = announcer.prepare(no_encryptor, 22'602.0);
    ASSERT_EQ(due.announces.size(), 1u);
    EXPECT_EQ(due.announces[0].generation, *committed);
    EXPECT_TRUE(std::ranges::equal(stamp_of(due.announces[0]), stamp_of(a))) << "unchanged content keeps its stamp";
    EXPECT_EQ(stamper->generate_calls.load(), 1) << "no second search";
  }
  {
    SCOPED_TRACE("an announce of another announcer with the same id and generation");
    Announcer ours(stamper);
    Announcer theirs(stamper);
    ours.register_(7, transport_id(), hill());
    theirs.register_(7, transport_id(), hill());
    auto mine = ours.prepare(no_encryptor, 1000.0).announces.at(0);
    auto foreign = theirs.prepare(no_encryptor, 1000.0).announces.at(0);
    // Both announcers number their generations alike, so id and generation match and the token is
    // all that tells the two announces apart.
    ASSERT_EQ(foreign.generation, mine.generation);
    EXPECT_FALSE(ours.commit(foreign, 1001.0));
    // The refused commit must not have touched the schedule: the announce is still offered, with
    // the same bytes, and its rightful commit works.
    auto still = ours.prepare(no_encryptor, 1002.0);
    ASSERT_EQ(still.announces.size(), 1u) << "still pending";
    EXPECT_EQ(still.announces[0].app_data, mine.app_data);
    EXPECT_TRUE(ours.commit(mine, 1003.0));
  }
  {
    SCOPED_TRACE("registering again discards the pending announce and its stamp");
    Announcer announcer(stamper);
    announcer.register_(7, transport_id(), hill());
    auto old = announcer.prepare(no_encryptor, 1000.0).announces.at(0);
    // Taken as a baseline, because the earlier blocks have already added to the shared count.
    const int searches = stamper->generate_calls.load();
    // The configuration is identical, yet registering again still starts from a clean state with a
    // new generation.
    announcer.register_(7, transport_id(), hill());
    EXPECT_FALSE(announcer.commit(old, 1001.0));
    auto fresh = announcer.prepare(no_encryptor, 1001.0);
    ASSERT_EQ(fresh.announces.size(), 1u);
    EXPECT_NE(fresh.announces[0].generation, old.generation);
    EXPECT_EQ(stamper->generate_calls.load(), searches + 1) << "the cached stamp went with the old state";
    EXPECT_TRUE(announcer.commit(fresh.announces[0], 1002.0));
  }
  {
    SCOPED_TRACE("encryption asked for: skipped without an encryptor, flagged and sealed with one");
    Announcer announcer(stamper);
    DiscoveryInterfaceConfig sealed = hill();
    sealed.encrypt = true;
    announcer.register_(9, transport_id(), sealed);
    // Tried twice to show that a skipped interface stays due and is not put off to the next
    // interval.
    for (double now : {1000.0, 1001.0}) {
      auto none = announcer.prepare(no_encryptor, now);
      EXPECT_TRUE(none.announces.empty());
      EXPECT_EQ(none.skipped, 1u);
    }
    int sealed_calls = 0;
    const Encoded::Encryptor failing = [&](ByteSpan) -> std::optional<Bytes> {
      ++sealed_calls;
      return std::nullopt;
    };
    // An encryptor that returns nothing also leaves no announce, and the next call a second later
    // tries again, so `sealed_calls` reaches 2.
    EXPECT_TRUE(announcer.prepare(failing, 1002.0).announces.empty());
    const Encoded::Encryptor reverse = [&](ByteSpan plain) -> std::optional<Bytes> {
      ++sealed_calls;
      return Bytes(plain.rbegin(), plain.rend());
    };
    auto out = announcer.prepare(reverse, 1003.0);
    ASSERT_EQ(out.announces.size(), 1u);
    EXPECT_EQ(sealed_calls, 2);
    // The leading byte is 2 for sealed data, where the clear announce above had 0.
    EXPECT_EQ(out.announces[0].app_data[0], 2);
  }
  {
    SCOPED_TRACE("an exhausted search leaves nothing pending and is tried again");
    Announcer announcer(stamper);
    announcer.register_(3, transport_id(), hill());
    stamper->exhausted = true;
    auto none = announcer.prepare(no_encryptor, 1000.0);
    EXPECT_TRUE(none.announces.empty());
    EXPECT_EQ(none.skipped, 1u);
    // The stamper is shared, so the switch has to be turned back before another search can
    // succeed.
    stamper->exhausted = false;
    EXPECT_EQ(announcer.prepare(no_encryptor, 1001.0).announces.size(), 1u);
  }
  {
    SCOPED_TRACE("cost 0, an interface type nobody may announce, and a commit for an unknown id");
    Announcer announcer(stamper);
    announcer.register_(1, transport_id(), hill(0));
    DiscoveryInterfaceConfig udp = hill();
    udp.interface_type = "UDPInterface";
    announcer.register_(2, transport_id(), udp);
    auto out = announcer.prepare(no_encryptor, 1000.0);
    ASSERT_EQ(out.announces.size(), 1u);
    // The skipped one is the UDP interface; being registered does not make it announceable.
    EXPECT_EQ(out.skipped, 1u);
    // Cost 0 asks for no work, and the stamp field is still present as 32 zero bytes.
    EXPECT_TRUE(std::ranges::all_of(stamp_of(out.announces[0]), [](std::uint8_t b) { return b == 0; }));
    PreparedAnnounce stray = out.announces[0];
    // Token and generation remain those of a real pending announce, so the unknown id alone causes
    // the refusal.
    stray.interface_id = 99;
    EXPECT_FALSE(announcer.commit(stray, 1001.0));
  }
}

}  // namespace
}  // namespace cvn::transport::discovery::announcer_test
