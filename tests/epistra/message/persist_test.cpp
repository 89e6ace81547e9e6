// Stored records of the router's state files: a node policy written positionally here and written
// as maps by Python's msgpack (str, bin and integer keys, an unknown key, integers for the floats).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "epistra/message/persist.hpp"

namespace epistra::message::persist_test {
namespace {

namespace hex = cvn::platform::hex;
using cvn::Bytes;

TEST(AdvertisedNodePolicyRecord, WrittenArrayAndPythonMapsReadBackEqual) {
  const AdvertisedNodePolicy policy{12, 256.5, 1'700'000'000.25};
  const Bytes written = policy.encode();
  EXPECT_EQ(hex::encode(written), "930ccb4070080000000000cb41d954fc40100000");
  auto back = AdvertisedNodePolicy::decode(written);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, policy);

  auto forms = cvn::test::run_python("propagation_crosscheck.py", "policy-forms 12 256.5 1700000000.25");
  ASSERT_EQ(forms.exit_code, 0) << forms.output;
  std::istringstream lines(forms.output);
  std::string name, form_hex;
  int seen = 0;
  while (lines >> name >> form_hex) {
    SCOPED_TRACE(name);
    ++seen;
    auto bytes = hex::decode(form_hex);
    ASSERT_TRUE(bytes);
    auto read = AdvertisedNodePolicy::decode(*bytes);
    if (name == "missing") {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "missing field `transfer_limit_kb`");
      continue;
    }
    ASSERT_TRUE(read) << read.error().message();
    const AdvertisedNodePolicy expected =
        name == "integers" ? AdvertisedNodePolicy{12, 256.0, 1'700'000'000.0} : policy;
    EXPECT_EQ(*read, expected);
  }
  EXPECT_EQ(seen, 6);

  // Refused: an array of another length, a cost beyond a byte, text for a number, trailing bytes.
  for (const char* bad : {"920ccb4070080000000000", "93cd0100cb4070080000000000cb41d954fc40100000",
                          "930ca178cb41d954fc40100000", "930ccb4070080000000000cb41d954fc4010000000"}) {
    auto refused = AdvertisedNodePolicy::decode(*hex::decode(bad));
    EXPECT_FALSE(refused) << bad;
  }
}

}  // namespace
}  // namespace epistra::message::persist_test
