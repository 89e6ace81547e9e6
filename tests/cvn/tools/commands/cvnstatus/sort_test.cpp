/*
 * Checks how a sort word becomes a key, which number each key compares, and how rows are ordered
 * by it. Rows reach sort_by_key with a function that extracts their SortFields, so the test can
 * sort its own small row type. The order is stable in both directions, compares as double, and
 * must hold for the numbers even when some values are NaN.
 */
#include "cvn/tools/commands/cvnstatus/sort.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace cvn::tools::cvnstatus::sort_test {
namespace {

TEST(ParseSortKey, AcceptsTheListedWordsInAnyAsciiCase) {
  const std::vector<std::pair<std::string, SortKey>> cases = {
      {"rate", SortKey::Rate},       {"RATE", SortKey::Rate},         {"BitRate", SortKey::Rate},
      {"rx", SortKey::Rx},           {"TX", SortKey::Tx},             {"rxs", SortKey::Rxs},
      {"txs", SortKey::Txs},         {"Traffic", SortKey::Traffic},   {"announces", SortKey::Announces},
      {"ANNOUNCE", SortKey::Announces}, {"arx", SortKey::Arx},        {"atx", SortKey::Atx},
      {"prx", SortKey::Prx},         {"ptx", SortKey::Ptx},           {"Held", SortKey::Held},
  };
  for (const auto& [text, key] : cases) {
    auto parsed = parse_sort_key(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, key) << text;
  }
  auto none = parse_sort_key(std::nullopt);
  // There are two levels: the parse succeeds, and the optional inside it is empty because no key
  // was asked for.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(ParseSortKey, RefusesEverythingElseNamingTheTextAsWritten) {
  const std::string prefix =
      "--sort must be one of rate, traffic, rx, tx, rxs, txs, announces, arx, atx, prx, ptx or held; got ";
  // Words are neither trimmed nor completed, so " rate" and "r" are refused. The empty text is
  // refused too, and its message ends right after "got ".
  for (std::string text : {" rate", "rates", "r", "", "BOGUS", "rate ", "\xc3\x89t"}) {
    auto parsed = parse_sort_key(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), prefix + text);
  }
}

// A minimal row: the name tells rows apart after sorting, and f holds the values to compare.
struct Row {
  std::string name;
  SortFields f;
};

// The rows are taken by value, so the caller can sort the same list again in the other direction.
std::vector<std::string> sorted_names(std::vector<Row> rows, SortKey key, bool reverse) {
  sort_by_key(rows, key, reverse, [](const Row& r) { return r.f; });
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  return names;
}

Row rate_row(std::string name, std::uint64_t bitrate) {
  Row r{std::move(name), {}};
  r.f.bitrate = bitrate;
  return r;
}

TEST(SortByKey, LargestFirstReverseSmallestFirstTiesKeepReceivedOrder) {
  std::vector<Row> rows = {rate_row("a", 10), rate_row("b", 30), rate_row("c", 20)};
  EXPECT_EQ(sorted_names(rows, SortKey::Rate, false), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(sorted_names(rows, SortKey::Rate, true), (std::vector<std::string>{"a", "c", "b"}));

  std::vector<Row> ties = {rate_row("A", 5), rate_row("B", 5), rate_row("C", 1)};
  EXPECT_EQ(sorted_names(ties, SortKey::Rate, false), (std::vector<std::string>{"A", "B", "C"}));
  // Reverse flips the comparison, not the finished list; turning the list round would give C, B,
  // A.
  EXPECT_EQ(sorted_names(ties, SortKey::Rate, true), (std::vector<std::string>{"C", "A", "B"}));

  // Counters that differ only below a double's precision compare equal.
  std::vector<Row> wide = {rate_row("x", (1ULL << 60)), rate_row("y", (1ULL << 60) + 1)};
  // A double holds 53 significant bits, so 2^60 + 1 rounds to 2^60 and the received order stays.
  // An integer comparison would put y first.
  EXPECT_EQ(sorted_names(wide, SortKey::Rate, false), (std::vector<std::string>{"x", "y"}));
}

TEST(CompareValue, EachKeyComparesItsMeasure) {
  // The fields are filled by position. Traffic is the sum of rx and tx, 2 + 3 = 5, and Announces
  // is 0.5 + 0.25 = 0.75.
  SortFields f{1, 2, 3, 4, 5, 0.5, 0.25, 7.5, 8.5, 9};
  EXPECT_EQ(compared_value(SortKey::Rate, f), 1);
  EXPECT_EQ(compared_value(SortKey::Rx, f), 2);
  EXPECT_EQ(compared_value(SortKey::Tx, f), 3);
  EXPECT_EQ(compared_value(SortKey::Rxs, f), 4);
  EXPECT_EQ(compared_value(SortKey::Txs, f), 5);
  EXPECT_EQ(compared_value(SortKey::Traffic, f), 5);
  EXPECT_EQ(compared_value(SortKey::Announces, f), 0.75);
  EXPECT_EQ(compared_value(SortKey::Arx, f), 0.5);
  EXPECT_EQ(compared_value(SortKey::Atx, f), 0.25);
  EXPECT_EQ(compared_value(SortKey::Prx, f), 7.5);
  EXPECT_EQ(compared_value(SortKey::Ptx, f), 8.5);
  EXPECT_EQ(compared_value(SortKey::Held, f), 9);
  // Traffic saturates instead of wrapping.
  SortFields big{};
  big.rx_bytes = UINT64_MAX - 1;
  big.tx_bytes = 10;
  // A wrapping sum would come out as 8 and sort the busiest interface near the bottom.
  EXPECT_EQ(compared_value(SortKey::Traffic, big), static_cast<double>(UINT64_MAX));
}

TEST(SortByKey, NotANumberNeverBreaksTheOrderOfNumbers) {
  std::vector<Row> rows;
  for (int i = 0; i < 40; ++i) {
    Row r{std::to_string(i), {}};
    // Every third row from 0 on is NaN, 14 of the 40, which leaves 26 numbers. The rest run
    // through 0 to 10 out of order and with repeats.
    r.f.incoming_announce_frequency = (i % 3 == 0) ? std::nan("") : static_cast<double>((i * 7) % 11);
    rows.push_back(r);
  }
  for (bool reverse : {false, true}) {
    auto copy = rows;
    sort_by_key(copy, SortKey::Arx, reverse, [](const Row& r) { return r.f; });
    std::vector<double> numbers;
    for (const auto& r : copy) {
      // Where the NaN rows end up is left open; only the order of the remaining numbers is
      // checked.
      if (!std::isnan(r.f.incoming_announce_frequency)) numbers.push_back(r.f.incoming_announce_frequency);
    }
    ASSERT_EQ(numbers.size(), 26u);
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      EXPECT_TRUE(reverse ? numbers[i - 1] <= numbers[i] : numbers[i - 1] >= numbers[i]);
    }
  }
}

}  // namespace
}  // namespace cvn::tools::cvnstatus::sort_test
