/*
 * Runs transfer wrappers stamped by the Python model through the resource job and compares the
 * outcome, the rejected count and the entries kept. The wrappers come from a map built once per
 * process, so the first test that asks for one runs the script. Other tests call the stamp check
 * directly, feed the job bytes that form no wrapper, and check where the kilobyte conversion
 * saturates.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "pn_wrappers.hpp"
#include "epistra/daemon/pn_validation.hpp"

namespace epistra::daemon::pn_validation_test {
namespace {

using pn_wrappers::kCost;

struct Case {
  const char* name;
  const char* wrapper;
  bool expected;
  long limit_delta;  // the largest wrapper size as the wrapper's length plus this
  PnValidationOutcome outcome;
  std::uint64_t rejected;
  // Sizes of the kept entries without their stamps, in order: the 145-byte message gives 113 bytes
  // of data, since its stamp takes the other 32.
  std::vector<std::size_t> entry_sizes;
};

TEST(PnResourceValidation, VerdictsOverPythonStampedWrappers) {
  const std::vector<Case> cases = {
      {"shortest_passing_message", "one_145", true, 0, PnValidationOutcome::Valid, 0, {113}},
      {"unsolicited_single_is_validated", "one_145", false, 0, PnValidationOutcome::Valid, 0, {113}},
      // The wrapper reader already refuses a message too short to carry a stamp.
      {"144_bytes_fail_whatever_the_stamp", "one_144", true, 0, PnValidationOutcome::Failed, 0, {}},
      {"offered_batch", "two_good", true, 0, PnValidationOutcome::Valid, 0, {168, 268}},
      {"unsolicited_batch", "two_good", false, 0, PnValidationOutcome::UnauthorizedMultiple, 2, {}},
      {"one_bad_among_good_keeps_the_good", "good_bad_good", true, 0, PnValidationOutcome::InvalidStamp, 1,
       {128, 148}},
      {"unsolicited_bad_stamp", "one_bad", false, 0, PnValidationOutcome::InvalidStamp, 1, {}},
      {"no_messages", "empty", false, 0, PnValidationOutcome::Valid, 0, {}},
      {"one_byte_over_the_limit", "two_good", true, -1, PnValidationOutcome::Failed, 0, {}},
      {"unsolicited_batch_over_the_limit", "two_good", false, -1, PnValidationOutcome::Failed, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& wrapper = pn_wrappers::python_wrappers().at(c.wrapper);
    // The token and link id are arbitrary marks; the checks below find them again in the result,
    // which shows that the job carries them through whatever the outcome.
    PnValidationJob job{wrapper, 77, {}, c.expected};
    job.link_id.fill(0x5A);
    // A delta of 0 makes the limit equal to the wrapper's length and still passes, so the limit is
    // inclusive; -1 fails the same batch. The sum is signed so that the delta can be negative.
    const auto result =
        validate_pn_resource_job(std::move(job), static_cast<std::uint64_t>(long(wrapper.size()) + c.limit_delta), kCost);
    EXPECT_EQ(result.outcome, c.outcome) << debug_name(result.outcome);
    EXPECT_EQ(result.rejected, c.rejected);
    EXPECT_EQ(result.token, 77U);
    EXPECT_EQ(result.link_id[15], 0x5A);
    ASSERT_EQ(result.entries.size(), c.entry_sizes.size());
    for (std::size_t i = 0; i < c.entry_sizes.size(); ++i) {
      EXPECT_EQ(result.entries[i].data.size(), c.entry_sizes[i]);
      EXPECT_GE(result.entries[i].stamp_value, kCost);
      // The entry is the message as sent: data then stamp, in the wrapper's bytes.
      const auto& data = result.entries[i].data;
      auto at = std::search(wrapper.begin(), wrapper.end(), data.begin(), data.end());
      ASSERT_NE(at, wrapper.end());
      EXPECT_TRUE(std::equal(result.entries[i].stamp.begin(), result.entries[i].stamp.end(), at + long(data.size())));
    }
  }
}

TEST(PnResourceValidation, TheStampCheckNeedsMoreThan144Bytes) {
  // The Python model's messages end the wrapper; their stamps reach the cost.
  const auto& short_one = pn_wrappers::python_wrappers().at("one_144");
  const auto& shortest = pn_wrappers::python_wrappers().at("one_145");
  EXPECT_FALSE(message::validate_pn_stamp(cvn::ByteSpan(short_one).last(144), kCost));
  EXPECT_TRUE(message::validate_pn_stamp(cvn::ByteSpan(shortest).last(145), kCost));
  // The message that passes at the cost of 6 fails at 255, so the cost argument decides too, not
  // the length alone.
  EXPECT_FALSE(message::validate_pn_stamp(cvn::ByteSpan(shortest).last(145), 255));
}

TEST(PnResourceValidation, BytesThatAreNoWrapperFail) {
  for (const cvn::Bytes& data : {cvn::Bytes{}, cvn::Bytes{0x01, 0x02}, cvn::Bytes{0x92, 0xC0, 0x90},
                                 cvn::Bytes{0x92, 0xCB, 0x41}}) {
    // The limit is far above these few bytes, so the failure comes from their form and not their
    // size.
    const auto result = validate_pn_resource_job(PnValidationJob{data, 1, {}, true}, 1'000'000, kCost);
    EXPECT_EQ(result.outcome, PnValidationOutcome::Failed);
    EXPECT_TRUE(result.entries.empty());
    EXPECT_EQ(result.rejected, 0U);
  }
}

TEST(PnResourceValidation, KilobyteLimitsSaturate) {
  EXPECT_EQ(pn_kilobytes_to_bytes(10240), 10'240'000U);
  // The largest input whose product still fits: 18446744073709551 times 1000 is 615 below the
  // maximum. One more would wrap, so the next line expects the maximum itself.
  EXPECT_EQ(pn_kilobytes_to_bytes(std::numeric_limits<std::uint64_t>::max() / 1000), std::numeric_limits<std::uint64_t>::max() / 1000 * 1000);
  EXPECT_EQ(pn_kilobytes_to_bytes(std::numeric_limits<std::uint64_t>::max() / 1000 + 1), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace epistra::daemon::pn_validation_test
