// The serial-port facility on pseudo-terminals: the test holds the far end of each line. Reads
// and writes wait at most the port's time-out, so these tests take a few tenths of a second.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cvn/platform/file.hpp"
#include "cvn/platform/serial.hpp"

namespace cvn::platform::serial_test {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the test's end (`far`) and the device path an interface opens.
struct Line {
  Fd far;
  Fd keep;  // a descriptor of the device, so the far end never reads as closed before the port opens
  std::string path;

  // A constructor cannot use ASSERT_*, which returns from the function, so a failed openpty is
  // recorded as a test failure and the object is still built.
  Line() {
    int master = -1;
    int slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty failed";
    far = Fd(master);
    keep = Fd(slave);
    path = name;
  }

  // The assertion leaves only this function; the calling test goes on after a short write.
  void send(const std::string& bytes) const { ASSERT_EQ(::write(far.get(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Makes a single blocking read, so call it once something has been written to the port: with
  // nothing pending it waits. An error and end of file both come back as an empty string.
  std::string take() const {
    char buf[4096];
    const ssize_t n = ::read(far.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
};

SerialSettings short_timeout() {
  SerialSettings s;
  s.baud = 115200;
  s.timeout = 20ms;
  return s;
}

// One read of up to 1024 bytes. A time-out and a failed read both give an empty string, but the
// failed one also marks the test as failed, so comparing with "" really means a time-out.
std::string read_text(SerialPort& port) {
  std::vector<std::uint8_t> buf(1024);
  auto n = port.read(buf);
  EXPECT_TRUE(n.has_value()) << n.error().description();
  return n ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) : std::string();
}

TEST(SerialPort, ReadsWhatArrivesAndNothingAfterTheTimeOut) {
  Line line;
  auto port = SerialPort::open(line.path, short_timeout());
  ASSERT_TRUE(port.has_value()) << port.error().description();
  EXPECT_EQ(port->name(), line.path);
  EXPECT_EQ(read_text(*port), "");  // time-out: no bytes, no error
  // Raw mode: a line feed and control characters pass untouched, nothing is echoed back.
  line.send(std::string("a\n\x03\x7f\r", 5));
  // With a terminal's usual line handling the 0x03 would raise an interrupt, the 0x7f would erase
  // a character and the carriage return would arrive as a line feed. All five bytes coming back
  // unchanged shows none of that is active.
  EXPECT_EQ(read_text(*port), std::string("a\n\x03\x7f\r", 5));

  auto clone = port->try_clone();
  ASSERT_TRUE(clone.has_value());
  const std::string out = "\x7e\x01\x7d\x5e\x02\x7e";
  // Written through the clone, not the port that was opened, so the bytes reaching the far end
  // prove that both handles serve one line.
  ASSERT_EQ(clone->write(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size())), out.size());
  ASSERT_TRUE(clone->drain().has_value());
  EXPECT_EQ(line.take(), out);
}

TEST(SerialPort, CharacterSettingsBecomeTheLineFlags) {
  const struct {
    std::uint8_t data_bits;
    SerialParity parity;
    std::uint8_t stop_bits;
    tcflag_t want;  // of CSIZE, PARENB, PARODD, CSTOPB, CRTSCTS, CLOCAL, CREAD
  } cases[] = {
      {8, SerialParity::None, 1, CS8 | CLOCAL | CREAD},
      {7, SerialParity::Even, 2, CS7 | PARENB | CSTOPB | CLOCAL | CREAD},
      {6, SerialParity::Odd, 1, CS6 | PARENB | PARODD | CLOCAL | CREAD},
      {5, SerialParity::Odd, 2, CS5 | PARENB | PARODD | CSTOPB | CLOCAL | CREAD},
  };
  for (const auto& c : cases) {
    SerialSettings s;
    s.data_bits = c.data_bits;
    s.parity = c.parity;
    s.stop_bits = c.stop_bits;
    // Computed from the settings alone, so no device is opened and every size can be checked.
    const tcflag_t flags = serial_control_flags(s);
    // The mask takes in the whole CSIZE field, since the sizes are values of that field and not
    // single bits. CRTSCTS is in the mask but in no expected value, so hardware flow control has
    // to be off by default. The cast prints the size as a number, not as a character.
    EXPECT_EQ(flags & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CLOCAL | CREAD), c.want) << int(c.data_bits);
  }
}

TEST(SerialPort, OneOpenerAtATimeWhoeverAsksAndClonesShareTheLock) {
  Line line;
  auto first = SerialPort::open(line.path, short_timeout());
  ASSERT_TRUE(first.has_value());
  auto clone = first->try_clone();
  ASSERT_TRUE(clone.has_value());
  const auto locked = SerialError(SerialError::Kind::Other, "Unable to acquire exclusive lock on serial port");
  // Asked for by the same process that holds the line, and still refused.
  auto second = SerialPort::open(line.path, short_timeout());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), locked);

  { SerialPort gone = std::move(*first); }
  // The port moved into the block was destroyed at its closing brace, so only the clone is left to
  // hold the lock.
  second = SerialPort::open(line.path, short_timeout());
  ASSERT_FALSE(second.has_value()) << "the clone still holds the line";
  EXPECT_EQ(second.error(), locked);

  { SerialPort gone = std::move(*clone); }
  // With the clone gone too, the line opens again. The descriptor that Line keeps on the device
  // took no lock and so does not stand in the way.
  EXPECT_TRUE(SerialPort::open(line.path, short_timeout()).has_value());
}

TEST(SerialPort, OpenFailuresCarryTheirClass) {
  const struct {
    const char* path;
    SerialError::Kind kind;
    const char* description;
  } cases[] = {
      {"/nonexistent/ttyCVN0", SerialError::Kind::NotFound, "No such file or directory"},
      {"/dev/null", SerialError::Kind::Other, "Inappropriate ioctl for device"},  // not a terminal
  };
  for (const auto& c : cases) {
    auto r = SerialPort::open(c.path, short_timeout());
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().kind(), c.kind) << c.path;
    EXPECT_EQ(r.error().description(), c.description) << c.path;
  }
  // The mapping is checked from the error number directly, since a missing device is hard to bring
  // about here. ENXIO and ENODEV fall into one class.
  EXPECT_EQ(SerialError::from_errno(ENXIO).kind(), SerialError::Kind::NoDevice);
  EXPECT_EQ(SerialError::from_errno(ENODEV).kind(), SerialError::Kind::NoDevice);
  EXPECT_EQ(SerialError::from_errno(EACCES).kind(), SerialError::Kind::PermissionDenied);
  EXPECT_EQ(SerialError::from_errno(ENOENT).to_io_error().kind(), IoError::Kind::NotFound);
}

TEST(SerialPort, ClosedFarEndIsAnErrorOnEveryReadNotAnEmptyRead) {
  Line line;
  auto port = SerialPort::open(line.path, short_timeout());
  ASSERT_TRUE(port.has_value());
  // Assigning an empty Fd closes the far end and hangs up the line. The `keep` descriptor is on
  // the device's side and does not prevent that.
  line.far = Fd();  // unplugged
  std::vector<std::uint8_t> buf(16);
  // Read twice because the error must last: if the second read gave zero bytes, a caller would
  // take a lost device for a quiet one.
  for (int i = 0; i < 2; ++i) {
    auto r = port->read(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), SerialError::Kind::NoDevice);
    EXPECT_EQ(r.error().description(), "device hung up");
  }
  const std::uint8_t one = 1;
  EXPECT_FALSE(port->write(std::span(&one, 1)).has_value());
}

TEST(SerialPort, WriteToADeviceThatTakesNothingTimesOut) {
  Line line;  // the far end never reads, so the line's buffer fills
  auto port = SerialPort::open(line.path, short_timeout());
  ASSERT_TRUE(port.has_value());
  const std::vector<std::uint8_t> chunk(4096, 0x55);
  std::size_t taken = 0;
  std::optional<SerialError> failed;
  // The bound is 16 MiB, or 4096 full chunks, so a port that never reports a time-out ends the
  // loop and fails below instead of running forever.
  while (!failed && taken < (std::size_t{16} << 20)) {
    auto n = port->write(chunk);
    // A write may take part of the chunk, so what it reports is added, not the chunk's size.
    if (n) taken += *n; else failed = n.error();
  }
  ASSERT_TRUE(failed.has_value()) << "the line took " << taken << " bytes";
  EXPECT_EQ(failed->description(), "Operation timed out");
  // The first writes must succeed while the buffer has room; a port that timed out at once would
  // also pass the check above.
  EXPECT_GT(taken, 0u);
  EXPECT_TRUE(port->purge_output().has_value());
}

}  // namespace
}  // namespace cvn::platform::serial_test
