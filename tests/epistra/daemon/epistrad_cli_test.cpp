/*
 * Checks the daemon's input handling without starting a daemon: the command line, the log level,
 * destination hashes, the ignore list and the JSON that carries message fields. Most tests walk a
 * table of inputs, run each through one parser and compare the value or the exact error text, so a
 * reworded message fails here too. The parsers return either a result or an error, and a test
 * settles which one it holds before reading it. Files are needed just for the hash list, and those
 * go into a temporary directory.
 */
#include "epistra/daemon/epistrad_cli.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/epistrad.hpp"

namespace epistrad_cli_test {
namespace {

using epistra::daemon::Args;
using epistra::daemon::SendMethod;
using Level = cvn::platform::log::Level;

// Gives the text form that the tests below compare. The expected strings are lower case even where
// the input was upper case, so they rely on to_hex writing lower case.
std::string hex_of(const cvn::wire::DestHash& h) { return h.to_hex(); }

// Command lines the parser refuses (status 2, the rejection naming the fault) or accepts; an
// accepted one is checked field by field and for the log level it gives.
TEST(EpistradArgs, CommandLinesAsATable) {
  struct Case {
    // Holds the arguments alone, without a program name, because it goes to try_parse as it
    // stands. An empty list is therefore a valid command line that yields the defaults.
    std::vector<std::string> argv;
    int status;            // -1: parsed
    std::string mentions;  // in the rejection text
    // Must be set in each row with status -1, since the loop calls it without a test and an empty
    // std::function throws. Refused rows leave it null.
    std::function<void(const Args&)> check;
  };
  // The first rows cover options that need each other: migration and the stopped-writers flag are
  // refused one without the other, and the recovery manifest needs both its digest and the
  // migration. The timeout rows sit on the edge of 64 bits: 18446744073709551615 parses, while one
  // more is refused rather than wrapped to 0. A plain flag such as --status may not be repeated,
  // unlike the -v and -q counters.
  const std::vector<Case> cases = {
      {{"--migrate-propagation-store"}, 2, "--relay-writers-stopped", nullptr},
      {{"--relay-writers-stopped"}, 2, "--migrate-propagation-store", nullptr},
      {{"--recover-propagation-manifest", "m", "--migrate-propagation-store", "--relay-writers-stopped"},
       2, "--recovery-manifest-sha256", nullptr},
      {{"--recover-propagation-manifest", "m", "--recovery-manifest-sha256", "00"}, 2, "--migrate-propagation-store",
       nullptr},
      {{"--recovery-manifest-sha256", "00"}, 2, "--recover-propagation-manifest", nullptr},
      {{"--send-method", "teleport"}, 2, "{opportunistic,direct,propagated}", nullptr},
      {{"--send", "a", "b", "c"}, 2, "c", nullptr},
      {{"--send-timeout-secs", "-1"}, 2, "--send-timeout-secs", nullptr},
      {{"--send-timeout-secs", "0x10"}, 2, "--send-timeout-secs", nullptr},
      {{"--send-timeout-secs", "18446744073709551616"}, 2, "--send-timeout-secs", nullptr},
      {{"--send-timeout-secs", "18446744073709551615"}, -1, "",
       [](const Args& a) { EXPECT_EQ(a.send_timeout_secs, 18446744073709551615u); }},
      {{"--status", "--status"}, 2, "--status", nullptr},
      {{"--migrate-propagation-store", "--relay-writers-stopped", "--recover-propagation-manifest", "m",
        "--recovery-manifest-sha256", "ab"},
       -1, "",
       [](const Args& a) {
         EXPECT_TRUE(a.migrate_propagation_store && a.relay_writers_stopped);
         EXPECT_EQ(a.recover_propagation_manifest, std::filesystem::path("m"));
         EXPECT_EQ(a.recovery_manifest_sha256, "ab");
       }},
      {{}, -1, "",
       [](const Args& a) {
         // With no arguments at all, these are the defaults a user gets.
         EXPECT_EQ(a.send_method, SendMethod::Opportunistic);
         EXPECT_EQ(a.send_timeout_secs, 90u);
         // These members are optionals, so the test asks whether a value was given, not what it
         // is.
         EXPECT_FALSE(a.send || a.timeout || a.config || a.on_inbound);
         EXPECT_EQ(epistra::daemon::epistrad::log_level(a.verbose, a.quiet, a.service), Level::Info);
       }},
      {{"--send", "abc"}, -1, "", [](const Args& a) { EXPECT_EQ(a.send, std::vector<std::string>{"abc"}); }},
      {{"--send", "abc", "hello world", "--send-method", "propagated", "--send-timeout-secs", "7"}, -1, "",
       [](const Args& a) {
         // The extra parentheses keep the comma between the braces from being read by the
         // preprocessor as the start of another macro argument.
         EXPECT_EQ(a.send, (std::vector<std::string>{"abc", "hello world"}));
         EXPECT_EQ(a.send_method, SendMethod::Propagated);
         EXPECT_EQ(a.send_timeout_secs, 7u);
       }},
      {{"-c", "d", "--cvnconfig", "s", "-p", "-i", "hook --x", "-b", "ab", "--sync", "cd", "--timeout", "2.5", "-r",
        "ef", "--identity", "id", "--send-file", "f", "--send-fields-json", "{}", "--send-method", "direct"},
       -1, "",
       [](const Args& a) {
         EXPECT_EQ(a.config, "d");
         EXPECT_EQ(a.cvnconfig, "s");
         EXPECT_TRUE(a.propagation_node);
         // The hook command stays one string; its blank is not split and its --x is not taken for
         // an option of the daemon.
         EXPECT_EQ(a.on_inbound, "hook --x");
         EXPECT_EQ(a.unpeer, "ab");
         EXPECT_EQ(a.sync, "cd");
         // 2.5 has an exact binary form, so plain equality is sound for this floating-point value.
         EXPECT_EQ(a.timeout, 2.5);
         EXPECT_EQ(a.remote, "ef");
         EXPECT_EQ(a.identity, std::filesystem::path("id"));
         EXPECT_EQ(a.send_file, std::filesystem::path("f"));
         EXPECT_EQ(a.send_fields_json, "{}");
         EXPECT_EQ(a.send_method, SendMethod::Direct);
       }},
  };
  for (const auto& c : cases) {
    std::string line;
    // The joined command line serves just to identify the row in a failure message.
    for (const auto& a : c.argv) line += a + " ";
    auto parsed = Args::try_parse(c.argv);
    if (c.status < 0) {
      // Stops the whole test on failure, because the dereference on the next step would be invalid
      // without a value. Later rows are then not run.
      ASSERT_TRUE(parsed.has_value()) << line << parsed.error().text;
      c.check(*parsed);
    } else {
      ASSERT_FALSE(parsed.has_value()) << line;
      EXPECT_EQ(parsed.error().status, c.status) << line;
      EXPECT_NE(parsed.error().text.find(c.mentions), std::string::npos) << line << parsed.error().text;
    }
  }
}

// The counters, however they are written, and the level each combination gives.
TEST(EpistradArgs, VerbosityCountersGiveTheLogLevel) {
  struct Case {
    std::vector<std::string> argv;
    int verbose, quiet;
    Level level;
  };
  // A nonzero verbose count decides the level whatever the quiet count is: one -v with two quiets
  // is still Info. Without -v, quiet decides, and -s lowers the default from Info to Warn only
  // when both counters are zero. The count itself is not capped, so -vvvv stores 4 while the level
  // stays at Trace.
  const std::vector<Case> cases = {
      {{"-v"}, 1, 0, Level::Info},
      {{"-vv"}, 2, 0, Level::Debug},
      {{"-vvv"}, 3, 0, Level::Trace},
      {{"-v", "-v", "-v"}, 3, 0, Level::Trace},
      {{"-vvvv"}, 4, 0, Level::Trace},
      {{"-v", "-q"}, 1, 1, Level::Info},
      {{"-q"}, 0, 1, Level::Warn},
      {{"-qq"}, 0, 2, Level::Error},
      {{"-q", "-s"}, 0, 1, Level::Warn},
      {{"-qq", "-s"}, 0, 2, Level::Error},
      {{"-s"}, 0, 0, Level::Warn},
      {{"-vv", "-s"}, 2, 0, Level::Debug},
      {{"--verbose", "--quiet", "--quiet"}, 1, 2, Level::Info},
  };
  for (const auto& c : cases) {
    auto a = Args::try_parse(c.argv);
    ASSERT_TRUE(a.has_value()) << c.argv.front();
    // The counters are checked apart from the level because different counts can give the same
    // level, as 3 and 4 both give Trace.
    EXPECT_EQ(a->verbose, c.verbose) << c.argv.front();
    EXPECT_EQ(a->quiet, c.quiet) << c.argv.front();
    EXPECT_EQ(epistra::daemon::epistrad::log_level(a->verbose, a->quiet, a->service), c.level) << c.argv.front();
  }
}

TEST(DestinationHash, NormalisesThenDecodes) {
  // Angle brackets, colons and blanks are dropped, while the tab and the letter case are kept.
  EXPECT_EQ(epistra::daemon::normalize_hash_hex("<aA:bB cc>\t:"), "aAbBcc\t");
  struct Case {
    std::string text;
    std::string result;  // the hash as hex, or the error text
  };
  const std::string h = "00112233445566778899aabbccddeeff";
  // The length is checked after normalising and before decoding, in bytes. The tab survives, so
  // that row has 33 characters and fails on length. The row with an accented letter has 19 + 2 +
  // 11 = 32 bytes, passes the length check and fails on its first non-hex byte, 0xc3, shown as the
  // character U+00C3. Positions count from zero: the g in 00112g is at 5.
  const std::vector<Case> cases = {
      {h, h},
      {"00112233445566778899AABBCCDDEEFF", h},
      {"00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff", h},
      {"<" + h + ">", h},
      {" 0011 2233 4455 6677 8899 aabb ccdd eeff ", h},
      {"0011223344556677\t8899aabbccddeeff", "destination hash must be 32 hex characters"},
      {h.substr(2), "destination hash must be 32 hex characters"},
      {h + "00", "destination hash must be 32 hex characters"},
      {"00112g33445566778899aabbccddeeff", "invalid destination hash: Invalid character 'g' at position 5"},
      {"0011223344556677889\xc3\xa9" "abbccddeeff", "invalid destination hash: Invalid character '\xc3\x83' at position 19"},
  };
  for (const auto& c : cases) {
    auto got = epistra::daemon::parse_destination_hash(c.text);
    // Both outcomes become one string, so a single comparison covers accepted and refused rows.
    EXPECT_EQ(got ? hex_of(*got) : got.error(), c.result) << c.text;
  }
}

// Lines that are hashes (either case, CR LF, a last line without its LF) and lines that are not.
TEST(HashListFile, ReadsOnlyWholeHashLines) {
  cvn::test::TempDir dir;
  const std::string a = "00112233445566778899aabbccddeeff";
  const std::string b = "ffeeddccbbaa99887766554433221100";
  // Unlike a hash on the command line, a line here is not normalised, so a blank makes it invalid.
  // One CR before the LF is removed; with two, one is left and the line has 33 characters.
  const std::string text = a + "\n" +                        // taken
                           a + " \n" +                       // trailing blank: skipped
                           "FFEEDDCCBBAA99887766554433221100\r\n" +  // upper case with CR: taken
                           "\n" +                            // empty
                           a.substr(1) + "\n" +              // short
                           a + "0\n" +                       // long
                           std::string(5000, 'a') + "\n" +   // very long
                           "0011223344556677889g aabbccddeeff\n" +
                           a + "\r\r\n" +                    // two CRs: skipped
                           a + "\n" +                        // duplicate: kept
                           b;                                // last line without LF
  const auto path = dir.path() / "ignored";
  cvn::test::put_file(path, cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::vector<std::string> got;
  for (const auto& hash : epistra::daemon::load_hash_list(path)) got.push_back(hex_of(hash));
  // The four entries come from the first line, the CR LF line, the duplicate and the unterminated
  // last line, in file order.
  EXPECT_EQ(got, (std::vector<std::string>{a, b, a, b}));

  // A list that is missing, unreadable or empty gives no entries instead of an error.
  EXPECT_TRUE(epistra::daemon::load_hash_list(dir.path() / "missing").empty());
  EXPECT_TRUE(epistra::daemon::load_hash_list(dir.path()).empty());  // a directory cannot be read
  cvn::test::put_file(dir.path() / "empty", {});
  EXPECT_TRUE(epistra::daemon::load_hash_list(dir.path() / "empty").empty());
}

// RFC 4648's base64 vectors, field ids by name order, and each refusal's text.
TEST(SendFieldsJson, FieldsAndRefusals) {
  // The ids include both ends of a u8, 0 and 255, and "042" shows that leading zeros are read as
  // decimal 42. The last value holds a slash from the standard alphabet and decodes to 00 01 02 03
  // ff.
  auto fields = epistra::daemon::parse_send_fields_json(
      R"({"0":"","1":"Zg==","2":"Zm8=","3":"Zm9v","4":"Zm9vYg==","5":"Zm9vYmE=","255":"Zm9vYmFy","042":"AAECA/8="})");
  ASSERT_TRUE(fields.has_value()) << fields.error();
  std::map<std::uint8_t, std::string> text;
  for (const auto& [id, bytes] : *fields) text[id] = std::string(bytes.begin(), bytes.end());
  // The explicit length of 5 is needed because a plain C string would end at the leading zero
  // byte.
  EXPECT_EQ(text, (std::map<std::uint8_t, std::string>{{0, ""},
                                                       {1, "f"},
                                                       {2, "fo"},
                                                       {3, "foo"},
                                                       {4, "foob"},
                                                       {5, "fooba"},
                                                       {42, std::string("\x00\x01\x02\x03\xff", 5)},
                                                       {255, "foobar"}}));

  // Both names mean field 1. The text has "1" first, so taking fields in written order would have
  // left the 'a' of "+1" instead.
  auto both = epistra::daemon::parse_send_fields_json(R"({"1":"Yg==","+1":"YQ=="})");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->size(), 1u);
  EXPECT_EQ(both->at(1), cvn::Bytes{'b'});  // "1" sorts after "+1" and wins
  EXPECT_TRUE(epistra::daemon::parse_send_fields_json("{}")->empty());

  struct Case {
    std::string json;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[1]", "--send-fields-json must be a JSON object"},
      {"\"x\"", "--send-fields-json must be a JSON object"},
      {R"({"256":"YQ=="})", "field id \"256\" is not a u8"},
      {R"({"-1":"YQ=="})", "field id \"-1\" is not a u8"},
      {R"({"":"YQ=="})", "field id \"\" is not a u8"},
      {R"({"+":"YQ=="})", "field id \"+\" is not a u8"},
      {R"({" 1":"YQ=="})", "field id \" 1\" is not a u8"},
      {R"({"1\"\n\u001b":"YQ=="})", "field id \"1\\\"\\n\\u{1b}\" is not a u8"},
      {R"({"1":1})", "field 1 value must be a base64 string"},
      {R"({"7":null})", "field 7 value must be a base64 string"},
      {R"({"1":"YQ"})", "field 1 base64 decode failed: invalid canonical base64"},
      {R"({"1":"YR=="})", "field 1 base64 decode failed: invalid canonical base64"},
      {R"({"1":"Y-=="})", "field 1 base64 decode failed: invalid canonical base64"},
      // The first fault in name order ends the parse.
      {R"({"9":1,"10":"x"})", "field 10 base64 decode failed: invalid canonical base64"},
  };
  for (const auto& c : cases) {
    auto got = epistra::daemon::parse_send_fields_json(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error(), c.error) << c.json;
  }
  // The detail after the prefix is not pinned down; the test asks just that some detail follows
  // it.
  auto broken = epistra::daemon::parse_send_fields_json("{\"1\":");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("--send-fields-json is not JSON: ")) << broken.error();
  EXPECT_GT(broken.error().size(), std::string("--send-fields-json is not JSON: ").size());
}

}  // namespace
}  // namespace epistrad_cli_test
