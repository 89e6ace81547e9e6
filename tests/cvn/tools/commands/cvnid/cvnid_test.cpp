// The identity tool's log level and what needs a working identity.
#include "cvn/tools/commands/cvnid/cvnid.hpp"

#include <gtest/gtest.h>

namespace cvn::tools::cvnid::cvnid_test {
namespace {

using platform::log::Level;

// Only the difference counts, so {1, 1} cancels to Info. The two sides are not symmetric: +2
// already reaches Trace, while -2 is still Warn and Error starts at -3. The rows with 255 hold the
// ends of the byte range to the same outermost levels.
TEST(CvnidRun, LogLevelFollowsVerboseMinusQuiet) {
  struct Case {
    std::uint8_t verbose, quiet;
    Level level;
  };
  for (const Case& c : std::vector<Case>{{0, 0, Level::Info}, {1, 1, Level::Info}, {1, 0, Level::Debug},
                                         {2, 0, Level::Trace}, {3, 0, Level::Trace}, {255, 0, Level::Trace},
                                         {0, 1, Level::Warn}, {0, 2, Level::Warn}, {0, 3, Level::Error},
                                         {0, 255, Level::Error}}) {
    EXPECT_EQ(cvnid_log_level(c.verbose, c.quiet), c.level) << int{c.verbose} << " " << int{c.quiet};
  }
}

TEST(CvnidRun, OnlyOperationsThatUseKeysNeedAnIdentity) {
  Args none;
  EXPECT_FALSE(identity_needed(none));
  Args validate;
  validate.validate = std::vector<std::string>{"f"};
  validate.hash = "app.x";
  EXPECT_FALSE(identity_needed(validate));
  Args empty_lists;
  empty_lists.sign = std::vector<std::string>{};
  empty_lists.sign_message = std::optional<std::string>("");
  EXPECT_FALSE(identity_needed(empty_lists)) << "an empty list and an empty message are inactive";
  Args message;
  // The outer optional is set and the inner one is empty, unlike the untouched field in `none`. So
  // the option counts as given even without a text, while a given empty text does not.
  message.sign_message = std::optional<std::string>();
  EXPECT_TRUE(identity_needed(message));
  Args write;
  write.write = "out";
  EXPECT_TRUE(identity_needed(write));
}

}  // namespace
}  // namespace cvn::tools::cvnid::cvnid_test
