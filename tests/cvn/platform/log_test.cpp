/*
 * Checks the logging front end by sending events to a memory sink, to files and to a custom
 * writer, then comparing the captured text. The sink and the level are process-wide, so a test
 * that replaces them through the init functions saves the level first and afterwards restores it
 * and goes back to stdout. The exact line layout, with its quoting, span suffix and time stamps,
 * is part of what is checked.
 */
#include "cvn/platform/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cvn/test/support.hpp"

namespace log_test {

using namespace cvn::platform;
using log::Field;
using log::Level;

TEST(Log, MemorySinkCapturesTextLevelAndFields) {
  log::MemorySink sink;
  const cvn::Bytes hash{0xab, 0x01, 0xff};
  log::warn("link closed", {{"link_id", "a1b2"}, {"hops", 3}, {"reason", "peer went away"}, Field::hex("hash", hash)});

  // Lookup goes by the bare message, although the record's text also has the fields appended.
  auto r = sink.find("link closed");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->level, Level::Warn);
  EXPECT_EQ(r->text, "link closed link_id=a1b2 hops=3 reason=\"peer went away\" hash=ab01ff");
  EXPECT_EQ(r->field("hops"), "3");
  EXPECT_EQ(r->field("hash"), "ab01ff");
  EXPECT_EQ(r->field("missing"), std::nullopt);
  ASSERT_EQ(r->fields.size(), 4u);
  EXPECT_EQ(r->fields[0].first, "link_id");
  EXPECT_TRUE(r->span.empty());
}

// A wait for a count of lines is woken by the records as other threads log them, and gives up
// at its bound when they never come.
TEST(Log, MemorySinkWaitsForLinesOtherThreadsLog) {
  log::MemorySink sink(Level::Info);
  std::vector<std::thread> loggers;
  for (int i = 0; i < 3; ++i) loggers.emplace_back([] { log::info("line from a thread"); });
  EXPECT_TRUE(sink.wait_for_count("line from a thread", 3, std::chrono::seconds(30)));
  for (auto& t : loggers) t.join();
  EXPECT_EQ(sink.count("line from a thread"), 3u);
  // All loggers are joined and only three lines exist, so this wait can end only by its timeout.
  EXPECT_FALSE(sink.wait_for_count("line from a thread", 4, std::chrono::milliseconds(1)));
}

TEST(Log, FieldValuesRenderAndQuote) {
  struct Case {
    Field field;
    const char* want;
  };
  // Values that are empty or hold spaces, quotes, an equals sign or control characters come out
  // quoted and escaped. The uint8_t case guards against printing 200 as a character.
  const Case cases[] = {
      {{"b", true}, "b=true"},
      {{"i", std::int64_t{-5}}, "i=-5"},
      {{"u", std::uint64_t{18446744073709551615ull}}, "u=18446744073709551615"},
      {{"u8", std::uint8_t{200}}, "u8=200"},
      {{"d", 0.25}, "d=0.25"},
      {{"f", 1.5f}, "f=1.5"},
      {{"s", std::string("x")}, "s=x"},
      {{"sv", std::string_view("y")}, "sv=y"},
      {{"empty", ""}, "empty=\"\""},
      {{"q", "a \"b\""}, "q=\"a \\\"b\\\"\""},
      {{"eq", "k=v"}, "eq=\"k=v\""},
      // A value from a peer can never start a new line or forge a field.
      {{"nl", "x\nfake=1"}, "nl=\"x\\nfake=1\""},
      {{"ctl", std::string("a\x01", 2)}, "ctl=\"a\\x01\""},
  };
  for (const auto& c : cases) EXPECT_EQ(log::format_event("m", {c.field}), std::string("m ") + c.want);
}

TEST(Log, LevelFilteringAndNumericMapping) {
  // The level given to the sink becomes the global threshold, which log::enabled then reports.
  log::MemorySink sink(Level::Info);
  EXPECT_TRUE(log::enabled(Level::Info));
  EXPECT_FALSE(log::enabled(Level::Debug));
  log::debug("hidden");
  log::info("shown");
  log::error("also shown");
  EXPECT_EQ(sink.count("hidden"), 0u);
  // "also shown" contains "shown" but is not counted, so count does not match on substrings.
  EXPECT_EQ(sink.count("shown"), 1u);
  EXPECT_EQ(sink.count("also shown"), 1u);
  log::set_level(Level::Error);
  log::info("shown");
  EXPECT_EQ(sink.count("shown"), 1u);

  // Numbers outside the range are clamped: -3 gives Error and 42 gives Trace. Neighbours can share
  // a level, as 3 and 4 both give Info.
  const std::pair<int, Level> table[] = {
      {-3, Level::Error}, {0, Level::Error}, {1, Level::Error}, {2, Level::Warn},   {3, Level::Info},
      {4, Level::Info},   {5, Level::Debug}, {6, Level::Debug}, {7, Level::Trace}, {42, Level::Trace},
  };
  for (auto [n, level] : table) EXPECT_EQ(log::level_from_loglevel(n), level) << n;
}

TEST(Log, SpanAttachesItsNameAndFields) {
  log::MemorySink sink;
  const log::Span span(Level::Debug, "link", {{"link_id", "00ff"}});
  span.info("established", {{"rtt_ms", 12}});
  span.trace("detail");

  auto r = sink.find("established");
  ASSERT_TRUE(r);
  // The event keeps its own level; the span's Debug does not replace it.
  EXPECT_EQ(r->level, Level::Info);
  EXPECT_EQ(r->span, "link");
  // The event's own fields come first, then the span's name, then the span's fields.
  EXPECT_EQ(r->text, "established rtt_ms=12 span=link link_id=00ff");
  EXPECT_EQ(r->field("link_id"), "00ff");
  EXPECT_EQ(sink.count("detail"), 1u);

  log::set_level(Level::Warn);
  span.info("quiet");
  EXPECT_EQ(sink.count("quiet"), 0u);
}

TEST(Log, FileSinkWritesLinesWithOrWithoutTimestamps) {
  cvn::test::TempDir dir;
  const auto plain = (dir.path() / "plain.log").string();
  const auto stamped = (dir.path() / "stamped.log").string();
  const auto before = log::level();
  log::set_level(Level::Info);

  ASSERT_TRUE(log::init_file(plain, false));
  log::info("started", {{"port", 4242}});
  // The second init_file replaces the first, so "slow" must not appear in plain.log.
  ASSERT_TRUE(log::init_file(stamped, true));
  log::warn("slow", {{"ms", 5}});
  log::init_stdout(false);
  log::set_level(before);

  auto read = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(read(plain), "[info] started port=4242\n");
  const auto text = read(stamped);
  // "[YYYY-MM-DD HH:MM:SS.mmm] [warning] slow ms=5"
  ASSERT_GE(text.size(), 26u) << text;
  EXPECT_EQ(text[0], '[');
  // The stamp has 23 characters, 25 with its brackets, so the rest of the line starts at index 25.
  // The size check above keeps substr from throwing on a short line.
  EXPECT_EQ(text.substr(25), " [warning] slow ms=5\n") << text;

  auto missing = log::init_file((dir.path() / "no" / "such" / "dir.log").string(), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);
  // A failed open must not leave parent directories behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
}

// Events logged from several threads at once reach a writer sink one at a time, each line whole and
// time-stamped (the stamp's formatting state is shared by every event of the sink).
TEST(Log, WriterSinkTakesEventsFromManyThreadsOneAtATime) {
  // Detects overlapping calls itself: fetch_add returns the previous count, so anything but 0
  // means another thread is still inside write_all. The mutex keeps lines intact even then, so an
  // overlap shows up as a failed check and not as a data race in the test.
  struct Writer : log::Writer {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::mutex mu;
    std::vector<std::string> lines;
    std::expected<void, IoError> write_all(cvn::ByteSpan line) override {
      if (inside.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(mu);
        lines.emplace_back(line.begin(), line.end());
      }
      inside.fetch_sub(1);
      return {};
    }
  };
  auto writer = std::make_shared<Writer>();
  const auto before = log::level();
  log::set_level(Level::Info);
  log::init_writer(writer, true, true);
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  {
    // Each jthread joins in its destructor, so all 800 events have been logged when this block
    // ends and lines can be read without the mutex.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) log::info("event", {{"thread", t}, {"i", i}});
      });
    }
  }
  log::init_stdout(false);
  log::set_level(before);

  EXPECT_FALSE(writer->overlapped.load());
  ASSERT_EQ(writer->lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& line : writer->lines) {
    // "YYYY-MM-DDTHH:MM:SS.ffffffZ \x1b[32minfo\x1b[0m event thread=T i=N\n"
    ASSERT_GT(line.size(), 28u) << line;
    EXPECT_EQ(line[10], 'T') << line;
    EXPECT_EQ(line[26], 'Z') << line;
    // The stamp fills indexes 0 to 26. The 20 characters after it are a space, a 5-byte colour
    // code, "info", a 4-byte reset and " event".
    EXPECT_EQ(line.substr(27, 20), " \x1b[32minfo\x1b[0m event") << line;
    EXPECT_EQ(line.back(), '\n');
  }
}

}  // namespace log_test
