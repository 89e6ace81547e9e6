/*
 * Runs cvnid command lines through parse_args and checks the Args or the ParseExit that comes
 * back. Tests that expect success go through ok(), which falls back to default Args on a failure,
 * while parse() hands over the raw result for command lines that end early. Help also arrives on
 * the error side, told apart from a rejected line by its status, 0 against 2.
 */
#include "cvn/tools/commands/cvnid/args.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace cvnid_args_test {

using namespace cvn::tools::cvnid;

namespace {

std::expected<Args, ParseExit> parse(std::vector<std::string> argv) { return parse_args(argv); }

// Uses EXPECT and not ASSERT because gtest's fatal checks work only in functions that return void.
// After a failed parse the caller goes on with default values, so more failures may follow the
// first one, which holds the parser's text.
Args ok(std::vector<std::string> argv) {
  auto a = parse(argv);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().text);
  return a ? *a : Args{};
}

}  // namespace

TEST(CvnidArgs, DefaultsWhenNothingIsGiven) {
  const Args a = ok({});
  EXPECT_FALSE(a.identity);
  EXPECT_FALSE(a.announce);
  EXPECT_FALSE(a.encrypt);
  EXPECT_FALSE(a.sign_message);
  EXPECT_EQ(a.timeout, 15.0);
  EXPECT_EQ(a.verbose, 0);
  EXPECT_FALSE(a.force);
}

TEST(CvnidArgs, ZeroOrOneValueOptionsTellAbsentFromBareFromEmpty) {
  // An option right after -a is not its value.
  Args a = ok({"-a", "-p"});
  EXPECT_EQ(a.announce, "cvn.id");
  EXPECT_TRUE(a.print_identity);
  EXPECT_EQ(ok({"--announce", "app.x"}).announce, "app.x");

  // The field is an optional inside an optional: the outer one says that -S was given, the inner
  // one whether a value came with it. Bare -S sets only the outer, and -S with an empty word sets
  // both.
  a = ok({"-S"});
  ASSERT_TRUE(a.sign_message);
  EXPECT_FALSE(*a.sign_message);
  a = ok({"-S", ""});
  ASSERT_TRUE(a.sign_message);
  EXPECT_EQ(*a.sign_message, "");
  a = ok({"--sign-message", "hello"});
  EXPECT_EQ(*a.sign_message, "hello");

  a = ok({"--meta-spec"});
  ASSERT_TRUE(a.meta_spec);
  EXPECT_FALSE(*a.meta_spec);
  EXPECT_EQ(*ok({"--meta-spec", "s.spec"}).meta_spec, "s.spec");
}

TEST(CvnidArgs, PathListsAppendAcrossRepeatsAndMayBeEmpty) {
  // A second -e adds to the list instead of replacing it, and -d ends the run of values, so x goes
  // to decrypt alone.
  Args a = ok({"-e", "a", "b", "-e", "c", "-d", "x"});
  ASSERT_TRUE(a.encrypt);
  EXPECT_EQ(*a.encrypt, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*a.decrypt, (std::vector<std::string>{"x"}));
  a = ok({"-e", "-d", "y"});
  ASSERT_TRUE(a.encrypt);
  EXPECT_TRUE(a.encrypt->empty());
  // An empty text is a path like any other (it fails when opened), not an absent one.
  EXPECT_EQ(*ok({"-e", ""}).encrypt, std::vector<std::string>{""});
  a = ok({"--sign", "f", "--validate", "g", "h"});
  EXPECT_EQ(*a.sign, std::vector<std::string>{"f"});
  EXPECT_EQ(*a.validate, (std::vector<std::string>{"g", "h"}));
}

TEST(CvnidArgs, AliasesFillTheSameField) {
  for (const char* name : {"-M", "--import-prv", "--import", "--import-private"}) {
    EXPECT_EQ(ok({name, "abcd"}).import_prv, "abcd") << name;
  }
  for (const char* name : {"-X", "--export-prv", "--export", "--export-private"}) {
    EXPECT_TRUE(ok({name}).export_prv) << name;
  }
  EXPECT_EQ(ok({"-m", "k"}).import_pub, "k");
  EXPECT_TRUE(ok({"-x"}).export_pub);
}

TEST(CvnidArgs, CountsAndNumbers) {
  // -vvv counts three and -v one more, giving 4; the short and long quiet forms share one counter.
  Args a = ok({"-vvv", "-v", "-q", "--quiet"});
  EXPECT_EQ(a.verbose, 4);
  EXPECT_EQ(a.quiet, 2);
  // 2.5 and 10 have exact binary forms, so plain equality on doubles is enough.
  EXPECT_EQ(ok({"-t", "2.5"}).timeout, 2.5);
  EXPECT_EQ(ok({"-t", "1e1"}).timeout, 10.0);
}

TEST(CvnidArgs, FlagsReachTheirFields) {
  const Args a = ok({"-f", "-R", "-N", "-P", "-b", "-B", "-U", "-F", "--meta", "--version", "-I", "-O", "--raw",
                     "-r", "in", "-w", "out", "--config", "cfg", "-H", "app.x", "-E", "m.ini", "-g", "id"});
  EXPECT_TRUE(a.force && a.request && a.no_cache && a.print_private && a.base64 && a.base32 && a.base256 && a.hex &&
              a.meta && a.version && a.stdin_flag && a.stdout_flag && a.raw);
  EXPECT_EQ(a.read, "in");
  EXPECT_EQ(a.write, "out");
  EXPECT_EQ(a.config, "cfg");
  EXPECT_EQ(a.hash, "app.x");
  EXPECT_EQ(a.embed_meta, "m.ini");
  EXPECT_EQ(a.generate, "id");
}

TEST(CvnidArgs, RejectedCommandLinesExitWithStatus2) {
  // In turn: a value that is not a number, a long form that -t does not have, a missing value for
  // -i, an unknown option, a stray positional word and a missing value for -H.
  for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
           {"-t", "abc"}, {"--timeout", "3"}, {"-i"}, {"--no-such-option"}, {"stray"}, {"-H"}}) {
    auto r = parse(argv);
    ASSERT_FALSE(r.has_value()) << argv[0];
    EXPECT_EQ(r.error().status, 2) << argv[0];
    EXPECT_FALSE(r.error().text.empty());
  }
}

TEST(CvnidArgs, HelpListsTheOptionsInTableOrder) {
  for (const char* h : {"-h", "--help"}) {
    auto r = parse({h});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    EXPECT_EQ(r.error().text, help_text());
  }
  const std::string help = help_text();
  EXPECT_NE(help.find("Corvane Identity & Encryption Utility"), std::string::npos);
  EXPECT_NE(help.find("cvnid"), std::string::npos);
  std::size_t last = 0;
  for (const char* opt : {"--config", "--identity", "--generate", "--import-pub", "--import-prv", "--import-private",
                          "--export-pub", "--export-prv", "--export-private", "--verbose", "--quiet", "--announce",
                          "--hash", "--encrypt", "--decrypt", "--sign ", "--validate", "--sign-message",
                          "--embed-meta", "--meta-spec", "--raw", "--read", "--write", "--force", "--request",
                          "--no-cache", "-t ", "--print-identity", "--print-private", "--base64", "--base32",
                          "--base256", "--hex", "--meta ", "--version", "--stdin", "--stdout"}) {
    // The search begins at the previous hit, so an option that appears only before its predecessor
    // is not found. The trailing blank in names such as "--sign " keeps them from matching the
    // longer --sign-message.
    const std::size_t at = help.find(opt, last);
    ASSERT_NE(at, std::string::npos) << opt;
    last = at;
  }
  // The short aliases stay out of the help; the internal no-value marker never shows.
  EXPECT_EQ(help.find("--import "), std::string::npos);
  // The blank matters here too: without it --export-pub would match.
  EXPECT_EQ(help.find("--export "), std::string::npos);
  EXPECT_EQ(help.find('\x01'), std::string::npos);
}

}  // namespace cvnid_args_test
