/*
 * Checks the pieces the text report is put together from: which interfaces are shown, how access,
 * burst and frequency parts are worded, and how received text is made printable. Interface names
 * pass a default prefix rule, a substring filter and a burst filter, each tested alone. The line
 * printers write to a stream, and their output is compared in full, arrows and trailing spaces
 * included.
 */
#include "cvn/tools/commands/cvnstatus/report_text.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace cvn::tools::cvnstatus::report_text_test {
namespace {

TEST(VisibleByDefault, HidesPeerAndInternalPrefixesOnly) {
  // A prefix alone is enough to hide a name, as "AutoInterfacePeer[" shows.
  for (const char* hidden : {"LocalInterface[shared]", "TCPInterface[Client on x]", "BackboneInterface[Client on y]",
                             "AutoInterfacePeer[", "BrinmarInterfacePeer[z]", "I2PInterfacePeer[Connected peer q]"}) {
    EXPECT_FALSE(visible_by_default(hidden)) << hidden;
  }
  // The match is case-sensitive and needs the full prefix: "localinterface[" and an I2P peer
  // without "Connected peer" stay visible, and so do names shorter than any prefix.
  for (const char* shown : {"TCPInterface[Server]", "localinterface[", "AutoInterface[lan]", "I2PInterfacePeer[x]",
                            "short", "", "BackboneInterface[Client]"}) {
    EXPECT_TRUE(visible_by_default(shown)) << shown;
  }
}

TEST(InterfaceFilter, AsciiCaseInsensitiveSubstring) {
  EXPECT_TRUE(interface_matches_filter("anything", std::nullopt));
  EXPECT_TRUE(interface_matches_filter("anything", std::string("")));
  EXPECT_TRUE(interface_matches_filter("TCPInterface[Client on a]", std::string("tcp")));
  EXPECT_FALSE(interface_matches_filter("udp", std::string("tcp")));
  // No folding beyond ASCII: É matches only É.
  EXPECT_FALSE(interface_matches_filter("\xc3\xa9th", std::string("\xc3\x89")));
  EXPECT_TRUE(interface_matches_filter("x\xc3\x89th", std::string("\xc3\x89TH")));
}

TEST(InterfaceFilter, BurstFilterShowsBurstsPlusFilterMatches) {
  Args plain;
  EXPECT_TRUE(interface_matches_burst_filter("a", false, false, plain));
  Args burst;
  burst.burst = true;
  EXPECT_FALSE(interface_matches_burst_filter("a", false, false, burst));
  EXPECT_TRUE(interface_matches_burst_filter("a", true, false, burst));
  // Either flag is enough to show the interface.
  EXPECT_TRUE(interface_matches_burst_filter("a", false, true, burst));
  burst.filter = "eth";
  // With both options set the filter adds to the bursts and does not narrow them: "ETH0" is shown
  // without a burst, and "wlan" below is shown with one.
  EXPECT_TRUE(interface_matches_burst_filter("ETH0", false, false, burst));
  EXPECT_FALSE(interface_matches_burst_filter("wlan", false, false, burst));
  EXPECT_TRUE(interface_matches_burst_filter("wlan", true, false, burst));
}

TEST(AccessText, BitsAndTheLastFiveSignatureBytes) {
  // The size is in bytes, so 16 gives 128 bits; of the seven signature bytes the first two are
  // left out.
  EXPECT_EQ(ifac_access_text(Bytes{1, 2, 3, 4, 5, 6, 0xab}, 16), "128-bit IFAC by <\u2026030405" "06ab>");
  EXPECT_EQ(ifac_access_text(Bytes{0xff}, 1), "8-bit IFAC by <\u2026ff>");
  EXPECT_EQ(ifac_access_text(Bytes{}, 0), "0-bit IFAC by <\u2026>");
  // The multiplication by 8 saturates; wrapped, it would print 18446744073709551608.
  EXPECT_EQ(ifac_access_text(Bytes{1}, UINT64_MAX), "18446744073709551615-bit IFAC by <\u202601>");
  EXPECT_EQ(ifac_access_text(std::nullopt, 16), std::nullopt);
  EXPECT_EQ(ifac_access_text(Bytes{1}, std::nullopt), std::nullopt);
}

TEST(BurstText, ElapsedSinceActivationNeverNegative) {
  // 303.7 seconds have passed; the fraction is dropped, which leaves 5m 3s.
  EXPECT_EQ(burst_status_text(true, 1000, 1303.7), " burst for 5m 3s");
  EXPECT_EQ(burst_status_text(true, 2000, 1000), " burst for 0s");
  EXPECT_EQ(burst_status_text(false, 1000, 2000), "");
  // An activation time of zero or less counts as no activation, even with the flag set.
  EXPECT_EQ(burst_status_text(true, 0, 2000), "");
  EXPECT_EQ(burst_status_text(true, -5, 2000), "");
}

// Collects the printed lines as one string, so that spaces and line ends can be compared too.
std::string announce_lines(const AnnounceFrequencies& f) {
  std::ostringstream out;
  print_announce_frequency(out, f);
  return out.str();
}

// The same f is changed from step to step, so each expected text also carries the parts set before
// it.
TEST(AnnounceLines, PerClientRateLimitAndBurstParts) {
  AnnounceFrequencies f;
  f.outgoing = 2;
  f.incoming = 0.5;
  // The space after the down arrow stays even when no rate-limit part follows it.
  EXPECT_EQ(announce_lines(f), "    Announces: 2.0 Hz\u2191\n               0.5 Hz\u2193 \n");
  f.clients = 4;
  f.rate_target = 3600;
  // Only the outgoing rate is shared out: 2.0 Hz over 4 clients is 0.5 Hz/c. The target of 3600
  // seconds reads 1h 0m.
  EXPECT_EQ(announce_lines(f), "    Announces: 2.0 Hz\u2191 0.5 Hz/c\n               0.5 Hz\u2193 (t:1h 0m)\n");
  f.rate_penalty = 60;
  EXPECT_EQ(announce_lines(f),
            "    Announces: 2.0 Hz\u2191 0.5 Hz/c\n               0.5 Hz\u2193 (t:1h 0m/p:1m 0s)\n");
  f.rate_grace = 3;
  f.burst_text = " burst for 4s";
  EXPECT_EQ(announce_lines(f),
            "    Announces: 2.0 Hz\u2191 0.5 Hz/c\n               0.5 Hz\u2193 (t:1h 0m/p:1m 0s/g:3) burst for 4s\n");
  // Grace without a penalty is not shown; a target of 0 shows no rate-limit part; no clients, no /c.
  f.rate_penalty.reset();
  EXPECT_EQ(announce_lines(f), "    Announces: 2.0 Hz\u2191 0.5 Hz/c\n               0.5 Hz\u2193 (t:1h 0m) burst for 4s\n");
  f.rate_target = 0;
  f.clients = 0;
  // Two spaces appear here: the one that is always printed and the one the burst text starts with.
  EXPECT_EQ(announce_lines(f), "    Announces: 2.0 Hz\u2191\n               0.5 Hz\u2193  burst for 4s\n");
}

TEST(PathRequestLines, AlwaysTwoLines) {
  std::ostringstream out;
  print_path_request_frequency(out, 0, 0, std::nullopt, "");
  EXPECT_EQ(out.str(), "    Path Rqs.: 0.0 Hz\u2191\n               0.0 Hz\u2193 \n");
  std::ostringstream out2;
  // 3000 over 2 clients is 1500, and both values switch to KHz with three decimals, while the
  // incoming 1 stays in Hz.
  print_path_request_frequency(out2, 3000, 1, 2, " burst for 1s");
  EXPECT_EQ(out2.str(), "    Path Rqs.: 3.000 KHz\u2191 1.500 KHz/c\n               1.0 Hz\u2193  burst for 1s\n");
}

TEST(DisplayText, ControlCharactersBecomeHexEscapes) {
  EXPECT_EQ(display_text("eth0"), "eth0");
  EXPECT_EQ(display_text("a\x1b[2Jb"), "a\\x1b[2Jb");
  EXPECT_EQ(display_text(std::string("\0\n\t\x7f", 4)), "\\x00\\x0a\\x09\\x7f");
  // C1 controls arrive as two UTF-8 bytes; other non-ASCII text stays as it is.
  EXPECT_EQ(display_text("x\xc2\x9b" "31m"), "x\\xc2\\x9b31m");
  // The no-break space, C2 A0, is the first character after the C1 range of 80 to 9F, so it must
  // pass unchanged.
  EXPECT_EQ(display_text("caf\xc3\xa9 \xc2\xa0\xe2\x80\xa6\xf0\x9f\x98\x80"),
            "caf\xc3\xa9 \xc2\xa0\xe2\x80\xa6\xf0\x9f\x98\x80");
  // Bytes that are not well-formed UTF-8 (a raw 8-bit CSI, an overlong ESC, a cut sequence).
  EXPECT_EQ(display_text("a\x9b" "1m"), "a\\x9b1m");
  EXPECT_EQ(display_text("\xc0\x9b"), "\\xc0\\x9b");
  // With the third byte missing, each byte of the cut sequence is escaped on its own.
  EXPECT_EQ(display_text("x\xe2\x80"), "x\\xe2\\x80");
  // A text whose lines are its content (a signed message) keeps line feeds and tabs, nothing else.
  EXPECT_EQ(display_text("a\nb\tc\r\x0b\x1b[1m", true), "a\nb\tc\\x0d\\x0b\\x1b[1m");
}

TEST(ValidUtf8, RefusesOverlongSurrogatesAndCutSequences) {
  // F4 8F BF BF is U+10FFFF, the last code point. DEL is accepted because this checks the
  // encoding, not whether a character can be shown.
  for (const char* ok : {"", "ascii", "\xc3\xa9", "\xe2\x80\xa6", "\xf4\x8f\xbf\xbf", "\x7f"}) {
    EXPECT_TRUE(valid_utf8(ok)) << ok;
  }
  // ED A0 80 would be the surrogate U+D800, and F4 90 80 80 would be U+110000, one past the end.
  for (const char* bad : {"\xff", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3",
                          "\x80", "\xf0\x80\x80\x80"}) {
    EXPECT_FALSE(valid_utf8(bad)) << bad;
  }
}

TEST(CountWithNoun, SingularOnlyForOne) {
  EXPECT_EQ(count_with_noun(1, "IP", "s"), "1 IP");
  EXPECT_EQ(count_with_noun(2, "IP", "s"), "2 IPs");
  EXPECT_EQ(count_with_noun(0, "announce", "s"), "0 announces");
  EXPECT_EQ(count_with_noun(1, "announce", "s"), "1 announce");
}

}  // namespace
}  // namespace cvn::tools::cvnstatus::report_text_test
