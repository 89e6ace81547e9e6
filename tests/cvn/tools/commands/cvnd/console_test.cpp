// The console's answers, and whole sessions over real streams.
#include "cvn/tools/commands/cvnd/console.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace cvn::tools::cvnd::console_test {
namespace {

using node::InstanceMode;

ConsoleFacts facts(InstanceMode mode = InstanceMode::Shared) {
  return ConsoleFacts{mode, "/srv/cvn \"home\"", "relay\t1", true};
}

struct Case {
  std::string input;
  std::optional<std::string> answer;  // none: nothing is written
};

TEST(Console, AnswersByName) {
  const std::vector<Case> cases{
      {"", std::nullopt},
      {"help", "Available names: __version__, corvane, mode, instance_mode, config, config_dir, exit()"},
      {"help()", "Available names: __version__, corvane, mode, instance_mode, config, config_dir, exit()"},
      {"mode", "Shared"},
      {"instance_mode", "Shared"},
      {"Mode", "NameError: name 'Mode' is not defined"},
      {"config", "/srv/cvn \"home\""},
      {"config_dir", "/srv/cvn \"home\""},
      {"__version__", "\"1.4.2\""},
      {"corvane.rpc_type", "\"AF_UNIX\""},
      {"corvane.configdir", "\"/srv/cvn \\\"home\\\"\""},
      {"corvane.local_socket_path", "\"relay\\t1\""},
      {"corvane.is_shared_instance", "True"},
      {"corvane.is_standalone_instance", "False"},
      {"corvane.is_connected_to_shared_instance", "False"},
      {"corvane", "NameError: name 'corvane' is not defined"},
      {"it's", "NameError: name 'it\\'s' is not defined"},
      {"print()", ""},
      {"print( 'a b' )", "a b"},
      {"print('')", ""},
      {"print(\"a')", "\"a'"},
      {"print(')", "'"},
      {"print(mode)", "mode"},
      {"print(__version__)", "1.4.2"},
      {"print(corvane.is_shared_instance)", "True"},
      {"print(", "NameError: name 'print(' is not defined"},
  };
  for (const auto& c : cases) {
    const auto a = console_answer(facts(), c.input);
    EXPECT_FALSE(a.end) << c.input;
    EXPECT_EQ(a.text, c.answer) << c.input;
  }
  for (const char* leave : {"exit", "quit", "exit()", "quit()"}) EXPECT_TRUE(console_answer(facts(), leave).end) << leave;
}

TEST(Console, ModeWordsAndCarrier) {
  ConsoleFacts client = facts(InstanceMode::Client);
  client.unix_sockets = false;
  EXPECT_EQ(console_answer(client, "mode").text, "Client");
  EXPECT_EQ(console_answer(client, "corvane.rpc_type").text, "\"AF_INET\"");
  EXPECT_EQ(console_answer(client, "corvane.is_connected_to_shared_instance").text, "True");
  EXPECT_EQ(console_answer(facts(InstanceMode::Standalone), "corvane.is_standalone_instance").text, "True");
  ConsoleFacts odd = facts();
  odd.instance_name = std::string("a\x01" "b\x7f", 4);
  EXPECT_EQ(console_answer(odd, "corvane.local_socket_path").text, "\"a\\u{1}b\\u{7f}\"");
  // A directory name that is not UTF-8: a broken sequence cannot swallow the quote or line feed
  // after it.
  odd.config_dir = std::string("a\xE2\x80\"b\xC3\n\xFF", 8);
  EXPECT_EQ(console_answer(odd, "corvane.configdir").text,
            "\"a\xEF\xBF\xBD\xEF\xBF\xBD\\\"b\xEF\xBF\xBD\\n\xEF\xBF\xBD\"");
}

// Runs a whole session over a file holding `input`; what the console wrote.
std::string session(const std::string& input) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  EXPECT_NE(in, nullptr);
  EXPECT_NE(out, nullptr);
  if (in == nullptr || out == nullptr) return {};
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  run_console(facts(), in, out);
  std::rewind(out);
  std::string text;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  std::fclose(in);
  std::fclose(out);
  return text;
}

constexpr const char* kBanner = "cvnd 1.4.0 interactive console\nCorvane instance mode: Shared\n"
                                "Type exit() or press Ctrl-D to return.\n";

TEST(Console, Sessions) {
  // Input already at its end: banner, one prompt and a line feed.
  EXPECT_EQ(session(""), std::string(kBanner) + ">>> \n");
  // Blanks around a name; a last line without its line feed still counts; the end of input leaves.
  EXPECT_EQ(session("  mode  \n\nprint('x')"), std::string(kBanner) + ">>> Shared\n>>> >>> x\n>>> \n");
  // exit() ends the session; what follows is never read.
  EXPECT_EQ(session("exit()\nmode\n"), std::string(kBanner) + ">>> ");
  // Input that is not UTF-8 is a read failure.
  EXPECT_EQ(session("mode\n\xff\xfe\nmode\n"),
            std::string(kBanner) + ">>> Shared\n>>> I/O error: stream did not contain valid UTF-8\n");
}

}  // namespace
}  // namespace cvn::tools::cvnd::console_test
