/*
 * Pins the exact text of the JSON output. Strings and reals are checked alone first; then one
 * object mixes them with integers, absent values and arrays and goes through write_json. Whole
 * texts are compared, so a changed digit, an added space or a different key order fails.
 */
#include "cvn/tools/commands/cvnstatus/report_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace cvn::tools::cvnstatus::report_json_test {
namespace {

TEST(JsonStr, EscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(json_str("plain"), "\"plain\"");
  EXPECT_EQ(json_str("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  EXPECT_EQ(json_str("\t\r"), "\"\\t\\r\"");
  EXPECT_EQ(json_str("\f\b"), "\"\\u000c\\u0008\"");
  // The explicit length keeps the leading zero byte, which would otherwise end the literal at
  // once.
  EXPECT_EQ(json_str(std::string("\0\x1f", 2)), "\"\\u0000\\u001f\"");
  EXPECT_EQ(json_str("\x7f\xc3\xa9\xe2\x80\xa6"), "\"\x7f\xc3\xa9\xe2\x80\xa6\"");
  EXPECT_EQ(json_str("/"), "\"/\"");
}

TEST(RealText, ShortestDigitsInPositionalNotation) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {5.0, "5"},
      {2.0, "2"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1700000000.5, "1700000000.5"},
      {1e-7, "0.0000001"},
      {-12.75, "-12.75"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(real_text(x), text) << x;
  // The largest finite value round-trips without an exponent.
  std::string big = real_text(std::numeric_limits<double>::max());
  // The largest double is about 1.8e308, so its integer part alone has 309 digits.
  EXPECT_EQ(big.size(), 309u);
  EXPECT_EQ(std::stod(big), std::numeric_limits<double>::max());
}

TEST(WriteJson, KeepsInsertionOrderAndTheFixedForms) {
  Json o = Json::object();
  // "zeta" goes in before "alpha", so an object that sorts its keys would fail here.
  o["zeta"] = 1;
  o["alpha"] = opt_u64_json(std::nullopt);
  // A detour through double would round this to 18446744073709551616.
  o["mid"] = opt_u64_json(UINT64_MAX);
  o["neg"] = std::int64_t{-3};
  o["real"] = real_json(2.0);
  o["nan"] = real_json(std::nan(""));
  o["grace"] = opt_u32_json(7u);
  o["pen"] = opt_f64_json(0.5);
  o["sig"] = opt_hex_json(Bytes{0xab, 0x01});
  o["nosig"] = opt_hex_json(std::nullopt);
  o["net"] = opt_str_json(std::string("n\"1"));
  o["list"] = Json::array({true, false});
  o["empty"] = Json::array();
  EXPECT_EQ(write_json(o),
            "{\"zeta\":1,\"alpha\":null,\"mid\":18446744073709551615,\"neg\":-3,\"real\":2,\"nan\":null,"
            "\"grace\":7,\"pen\":0.5,\"sig\":\"ab01\",\"nosig\":null,\"net\":\"n\\\"1\",\"list\":[true,false],"
            "\"empty\":[]}");
}

}  // namespace
}  // namespace cvn::tools::cvnstatus::report_json_test
