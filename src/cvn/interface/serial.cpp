// Serial line parameters and the serial interface: its spawn, writer task and reader task.
#include "cvn/interface/serial.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cvn/interface/background_announce.hpp"
#include "cvn/interface/frame_stream.hpp"
#include "cvn/interface/hdlc.hpp"
#include "cvn/interface/serial_io.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"

namespace cvn::interface::serial {

namespace log = platform::log;

namespace {

// Only `a` is folded to lower case, so `b` has to be passed in lower case already: "EVEN" against
// "even" matches, "even" against "EVEN" does not. Folding covers A to Z alone and does not depend
// on the locale.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

SerialParams serial_params_from(std::uint8_t data_bits, std::string_view parity, std::uint8_t stop_bits) {
  SerialParams out;
  switch (data_bits) {
    case 5: out.data_bits = DataBits::Five; break;
    case 6: out.data_bits = DataBits::Six; break;
    case 7: out.data_bits = DataBits::Seven; break;
    default: out.data_bits = DataBits::Eight; break;
  }
  // No final branch is needed: `out` starts with Parity::None from its member default, so "n" or
  // an empty text leaves it there.
  if (equals_ascii_nocase(parity, "e") || equals_ascii_nocase(parity, "even")) {
    out.parity = Parity::Even;
  } else if (equals_ascii_nocase(parity, "o") || equals_ascii_nocase(parity, "odd")) {
    out.parity = Parity::Odd;
  }
  out.stop_bits = stop_bits == 2 ? StopBits::Two : StopBits::One;
  return out;
}

platform::SerialSettings port_settings(std::uint32_t speed, SerialParams params) {
  platform::SerialSettings s;
  s.baud = speed;
  // The enumerators of DataBits and StopBits carry the real counts (Seven is 7), so a cast is
  // enough here and for the stop bits. Parity is mapped by name, so the two parity enums need not
  // agree on their numbers.
  s.data_bits = static_cast<std::uint8_t>(params.data_bits);
  s.parity = params.parity == Parity::Even ? platform::SerialParity::Even
             : params.parity == Parity::Odd ? platform::SerialParity::Odd
                                            : platform::SerialParity::None;
  s.stop_bits = static_cast<std::uint8_t>(params.stop_bits);
  s.timeout = kLineTimeout;
  return s;
}

namespace {

// Sends what the queue holds, or an offered background announce when it holds nothing, one
// HDLC frame per packet; stops when the interface goes offline or the queue closes.
asio::awaitable<void> serial_writer(platform::SerialPort port, SharedFlag online, SharedCounter tx_bytes,
                                    OutboundReceiver queue, transport::BackgroundAnnounceReceiver background,
                                    const platform::Clock& clock) {
  // One packet per turn. The online flag is looked at only here, so a flag cleared by the reader
  // is noticed after at most one queue wait, or once the write under way has ended.
  for (;;) {
    if (!online->load()) co_return;
    SharedBytes packet;
    std::optional<transport::BackgroundPacket> announce;  // holds the slot until its write ends
    // Queued packets go first: an announce is started only when try_recv finds the queue empty but
    // still open, so steady traffic holds announces back.
    if (auto queued = queue.try_recv()) {
      packet = std::move(*queued);
    } else if (queued.error() == platform::TryRecvError::Closed) {
      co_return;
    } else if ((announce = background.try_start(clock.now_f64()))) {
      packet = announce->packet();
    } else {
      // Two layers come back: an empty `next` means the wait ran out, an empty `*next` that the
      // queue closed. The wait is bounded so that an announce offered or a flag cleared meanwhile
      // is seen within about 100 ms.
      auto next = co_await platform::timeout(kLineTimeout, queue.recv(), clock);
      if (!next) continue;
      if (!*next) co_return;
      packet = std::move(**next);
    }
    // Counts the packet without its HDLC framing, and before the write, so a packet whose write
    // fails is counted too. The reader counts differently: there it is the raw bytes from the
    // line, framing included.
    tx_bytes->fetch_add(packet->size());
    auto written = co_await serial_io::blocking_write_all(std::move(port), make_shared_bytes(hdlc::frame(*packet)));
    if (!written) {
      log::warn("serial write error", {{"error", written.error().message()}});
      // The port went into the failed job and does not come back, so this task cannot go on.
      // Clearing the shared flag makes the reader stop at its next turn as well.
      online->store(false);
      co_return;
    }
    port = std::move(*written);
  }
}

// Reads the line and hands every complete, non-empty frame to the routing actor in order.
asio::awaitable<void> serial_reader(platform::SerialPort port, SharedFlag online, SharedCounter rx_bytes,
                                    std::uint64_t interface_id, transport::InterfaceTransportSender sender) {
  // Lives outside the loop because a frame may be spread over several reads; a new one per read
  // would lose the part already received.
  FrameStream frames(StreamFraming::Hdlc);
  Bytes buffer(serial_io::kReadBufferSize);
  for (;;) {
    if (!online->load()) co_return;
    // Port and buffer are both moved away by this call and must be put back from the outcome
    // before the next turn uses them.
    auto got = co_await serial_io::poll_read(std::move(port), std::move(buffer));
    if (!got) {
      log::warn("serial read error", {{"error", got.error().message()}});
      online->store(false);
      co_return;
    }
    port = std::move(got->port);
    buffer = std::move(got->buffer);
    // A quiet line is no error: the read timed out, and the loop goes round to look at the online
    // flag again.
    if (got->count == 0) continue;
    rx_bytes->fetch_add(got->count);
    // The buffer keeps its full size between reads, so only the first `count` bytes are new; what
    // follows them is left over from earlier reads.
    if (!co_await deframe_and_deliver(frames, ByteSpan(buffer).first(got->count), sender)) {
      log::warn("transport channel closed", {{"id", std::to_string(interface_id)}});
      online->store(false);
      co_return;
    }
  }
}

}  // namespace

// Everything that can fail comes before the first spawn, so an error return leaves no task behind.
// The writer keeps the reference to `clock`, which therefore has to outlive that task and not just
// this call.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_serial_interface(
    SerialConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id,
    const platform::Clock& clock) {
  transport::InterfaceTransportSender sender(interface_id, std::move(transport));
  const SerialParams params{config.data_bits, config.parity, config.stop_bits};
  auto port = platform::SerialPort::open(config.port, port_settings(config.speed, params));
  if (!port) co_return std::unexpected(InterfaceError(InterfaceError::SendFailed{"serial open: " + port.error().description()}));
  log::info("serial interface opened",
            {{"name", config.name}, {"port", config.port}, {"baud", std::to_string(config.speed)}});

  auto online = std::make_shared<std::atomic<bool>>(true);
  auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [queue_tx, queue_rx] = std::move(*platform::mpsc::channel<SharedBytes>(kOutboundQueue));
  auto background = background_announce::register_queue(queue_tx);
  if (!background) co_return std::unexpected(InterfaceError(InterfaceError::SendFailed{background.error()}));
  // Reader and writer each move their port into blocking jobs, so each needs a handle of its own
  // on the same device.
  auto writer_port = port->try_clone();
  if (!writer_port) {
    co_return std::unexpected(InterfaceError(InterfaceError::SendFailed{"serial clone: " + writer_port.error().description()}));
  }

  platform::Runtime& rt = *platform::Runtime::current();
  // Detached because the writer ends by itself, through the online flag or the closing of its
  // queue.
  rt.spawn(serial_writer(std::move(*writer_port), online, tx, std::move(queue_rx), std::move(*background), clock))
      .detach();
  auto task = rt.spawn(serial_reader(std::move(*port), online, rx, interface_id, sender));
  co_return InterfaceHandle{
      .parent_interface_id = std::nullopt,
      .name = std::move(config.name),
      .owner = sender.owner(),
      .online = std::move(online),
      .outbound_queue = std::move(queue_tx),
      .task = std::move(task),
      .interface_id = interface_id,
      .bitrate = config.speed,
      .rx_bytes = std::move(rx),
      .tx_bytes = std::move(tx),
      .inspection = {},
      .accepts_inbound = true,
      .allows_outbound = true,
      .packet_capacity = transport::InterfacePacketCapacity{kPacketMtu, kHardwareMtu, false},
      .mtu = kHardwareMtu,
      .mode = config.mode,
  };
}

}  // namespace cvn::interface::serial
