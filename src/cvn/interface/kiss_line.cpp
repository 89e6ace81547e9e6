// The KISS controller media's set-up, writer and reader tasks.
#include "cvn/interface/kiss_line.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "cvn/interface/ax25kiss.hpp"
#include "cvn/interface/background_announce.hpp"
#include "cvn/interface/kiss.hpp"
#include "cvn/interface/serial.hpp"
#include "cvn/interface/serial_io.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"

namespace cvn::interface::kiss_line {

namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t kCmdFlowControl = 0x0F;
// Pause between two looks at the ready flag while a packet waits for the controller.
constexpr auto kReadyRetry = 10ms;
constexpr auto kBeaconQueueWait = 1s;  // with a beacon, how often an idle writer looks whether it is due

struct FlavourTexts {
  std::string_view prefix;       // of the spawn failures
  std::string_view write_error;
  std::string_view read_error;
};

FlavourTexts texts_of(Flavour f) {
  if (f == Flavour::Ax25) return {"ax25kiss", "AX.25 KISS write error", "AX.25 KISS read error"};
  return {"kiss", "KISS write error", "KISS read error"};
}

// One ready report lets exactly one transmission through.
bool take_ready(std::atomic<bool>& ready) {
  // Test and clear are one atomic step, so a true flag is used up by the call that sees it.
  // Reports do not add up: two that arrive before a transmission still let only one through.
  bool expected = true;
  return ready.compare_exchange_strong(expected, false);
}

// Writes the set-up on the spawning task; the controller may be absent or busy, so nothing here
// fails the spawn.
void write_setup(platform::SerialPort setup_port, const Bytes& init) {
  ByteSpan rest(init);
  // A write may take only part of the bytes, so the rest is offered again. An error or a write of
  // zero bytes abandons what is left, which also keeps a stuck line from looping here.
  while (!rest.empty()) {
    auto n = setup_port.write(rest);
    if (!n || *n == 0) return;
    rest = rest.subspan(*n);
  }
  (void)setup_port.drain();
}

// What the writer shares with the reader and the handle. Both tasks clear the online flag when
// they fail, which is how one learns that the other has ended; the ready flag is set by the reader
// and used up by the writer.
struct WriterState {
  std::shared_ptr<const LineSetup> setup;
  SharedFlag online;
  SharedFlag ready;
  SharedCounter tx_bytes;
};

Bytes wire_frame(const LineSetup& setup, ByteSpan packet) {
  if (setup.flavour == Flavour::Kiss) return kiss::frame(packet);
  const Ax25Addresses& a = setup.addresses;
  return ax25kiss::frame_ax25_kiss(packet, a.dst_callsign, a.dst_ssid, a.src_callsign, a.src_ssid);
}

// Sends queued packets, offered background announces and the station-ID beacon, one KISS data
// frame each. The KISS writer keeps sending queued packets after the online flag falls (it ends
// on a closed queue); the AX.25 writer ends with the flag.
asio::awaitable<void> line_writer(platform::SerialPort port, WriterState st, OutboundReceiver queue,
                                  transport::BackgroundAnnounceReceiver background, const platform::Clock& clock) {
  const LineSetup& setup = *st.setup;
  const FlavourTexts texts = texts_of(setup.flavour);
  // This wait bounds how late an idle writer notices a due beacon. Without a beacon there is
  // nothing to look for between packets, so the line timeout serves.
  const auto queue_wait = setup.beacon ? std::chrono::duration_cast<platform::Duration>(kBeaconQueueWait)
                                       : std::chrono::duration_cast<platform::Duration>(serial::kLineTimeout);
  std::optional<platform::Instant> first_transmission;  // since the last beacon
  // Starting an announce already uses up the ready report. That is why the flow-control wait
  // further down leaves announces out: it would ask for a second report for the same packet.
  const std::function<bool()> may_start = [&] { return !setup.flow_control || take_ready(*st.ready); };
  for (;;) {
    const bool online = st.online->load();
    if (!online && setup.flavour == Flavour::Ax25) co_return;
    SharedBytes packet;
    std::optional<transport::BackgroundPacket> announce;  // holds the slot until its write ends
    // Queued packets come first; a background announce gets its chance only when the queue is
    // empty at this moment, and the beacon only after a whole wait without a packet.
    if (auto queued = queue.try_recv()) {
      packet = std::move(*queued);
    } else if (queued.error() == platform::TryRecvError::Closed) {
      co_return;
    } else if (online && (announce = background.try_start_when(clock.now_f64(), may_start))) {
      packet = announce->packet();
    } else {
      // Two layers of result: an empty outer value means the wait ran out, an empty inner one
      // means the queue is closed.
      auto next = co_await platform::timeout(queue_wait, queue.recv(), clock);
      if (next && !*next) co_return;
      if (next) {
        // A beacon is due only if something was sent since the last one. With an interval of 600
        // seconds and a first packet at 0, it goes out at the first idle look from 600 on; after
        // that a silent station sends no more beacons until it transmits again.
        packet = std::move(**next);
      } else if (setup.beacon && first_transmission && clock.now() - *first_transmission >= setup.beacon->interval) {
        log::debug("KISS transmitting station-ID beacon");
        packet = setup.beacon->payload;
      } else {
        continue;
      }
    }
    if (setup.beacon) {
      // The beacon is recognised by its bytes, not by where it came from, so a queued packet with
      // the same content also restarts the interval. Other packets start the timing only if it is
      // not running yet, which keeps it tied to the first transmission.
      if (*packet == *setup.beacon->payload) {
        first_transmission.reset();
      } else if (!first_transmission) {
        first_transmission = clock.now();
      }
    }
    st.tx_bytes->fetch_add(packet->size());
    if (setup.flow_control && !announce) {
      // The reader is what sets the ready flag, and it stops once the line is offline. The check
      // inside the loop therefore ends the KISS writer here too, instead of leaving it waiting for
      // a report that cannot come.
      while (!take_ready(*st.ready)) {
        co_await platform::sleep(kReadyRetry, clock);
        if (!st.online->load()) co_return;
      }
    }
    // The port is moved into the write and comes back only with a successful result, so after an
    // error there is no port left to go on with and the task has to end.
    auto written = co_await serial_io::blocking_write_all(std::move(port), make_shared_bytes(wire_frame(setup, *packet)));
    if (!written) {
      log::warn(texts.write_error, {{"error", written.error().message()}});
      st.online->store(false);
      co_return;
    }
    port = std::move(*written);
  }
}

// Reads the line and acts on each KISS frame in order: data to the routing actor, ready reports
// into the ready flag, anything else ignored.
asio::awaitable<void> line_reader(platform::SerialPort port, std::shared_ptr<const LineSetup> setup, SharedFlag online,
                                  SharedFlag ready, SharedCounter rx_bytes, transport::InterfaceTransportSender sender) {
  const bool ax25 = setup->flavour == Flavour::Ax25;
  const FlavourTexts texts = texts_of(setup->flavour);
  const std::string id = std::to_string(sender.interface_id());
  RawKissDeframer frames;
  Bytes buffer(serial_io::kReadBufferSize);
  for (;;) {
    if (!online->load()) co_return;
    // The port and the buffer travel into the read and are taken back below, so the same buffer
    // serves each read.
    auto got = co_await serial_io::poll_read(std::move(port), std::move(buffer));
    if (!got) {
      log::warn(texts.read_error, {{"error", got.error().message()}});
      online->store(false);
      co_return;
    }
    port = std::move(got->port);
    buffer = std::move(got->buffer);
    // A count of zero is a poll that brought nothing, not the end of the line; going round again
    // checks the online flag.
    if (got->count == 0) continue;
    rx_bytes->fetch_add(got->count);
    const ByteSpan bytes = ByteSpan(buffer).first(got->count);
    std::size_t pos = 0;
    // One read may complete several frames, and each is dealt with before the next read. A frame
    // cut off by the end of the read stays inside the deframer, which is why it lives outside the
    // loop.
    while (auto frame = frames.next(bytes, pos)) {
      const std::uint8_t command = frame->first & 0x0F;  // any controller port alike
      Bytes& payload = frame->second;
      if (command == kiss::CMD_DATA) {
        std::optional<Bytes> packet;
        if (ax25) {
          packet = ax25kiss::strip_ax25_header(payload);
        } else if (!payload.empty()) {
          packet = std::move(payload);
        }
        if (!packet) continue;
        if (!co_await deliver_inbound(sender, make_shared_bytes(std::move(*packet)))) {
          log::warn("transport channel closed", {{"id", id}});
          online->store(false);
          co_return;
        }
      } else if (command == kCmdFlowControl) {
        if (ax25) {
          ready->store(true);
          log::debug("AX.25 KISS flow control: ready", {{"id", id}});
        } else {
          // In this flavour a report can also withdraw readiness: a first byte of 00 clears the
          // flag, any other value sets it, and an empty payload counts as not ready.
          const bool is_ready = !payload.empty() && payload[0] != 0;
          ready->store(is_ready);
          log::debug("KISS flow control", {{"id", id}, {"ready", is_ready ? "true" : "false"}});
        }
      } else {
        log::debug("ignoring KISS command", {{"id", id}, {"cmd", std::to_string(command)}});
      }
    }
  }
}

}  // namespace

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> start(platform::SerialPort port, LineSetup setup_in,
                                                                      transport::InterfaceTransportSender sender,
                                                                      const platform::Clock& clock) {
  auto setup = std::make_shared<const LineSetup>(std::move(setup_in));
  const FlavourTexts texts = texts_of(setup->flavour);
  auto failed = [&](std::string text) { return std::unexpected(InterfaceError(InterfaceError::SendFailed{std::move(text)})); };

  auto online = std::make_shared<std::atomic<bool>>(true);
  auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [queue_tx, queue_rx] = std::move(*platform::mpsc::channel<SharedBytes>(serial::kOutboundQueue));
  auto background = background_announce::register_queue(queue_tx);
  if (!background) co_return failed(background.error());
  // The reader keeps the original port while the writer and the set-up get clones. All cloning is
  // done before the first byte is written, so a failed clone leaves the controller untouched.
  auto writer_port = port.try_clone();
  if (!writer_port) co_return failed(std::string(texts.prefix) + " clone: " + writer_port.error().description());
  auto setup_port = writer_port->try_clone();
  if (!setup_port) co_return failed(std::string(texts.prefix) + " init clone: " + setup_port.error().description());
  // Written before the writer task exists, so no packet can reach the controller ahead of its
  // parameters.
  if (!setup->init.empty()) write_setup(std::move(*setup_port), setup->init);
  if (setup->flavour == Flavour::Ax25) log::debug("AX.25 KISS init commands sent", {{"name", setup->name}});
  // Starts as ready, so the first transmission under flow control does not wait for a report.
  auto ready = std::make_shared<std::atomic<bool>>(true);

  // The current runtime is used without a check, so start has to run on a runtime's task.
  platform::Runtime& rt = *platform::Runtime::current();
  rt.spawn(line_writer(std::move(*writer_port), WriterState{setup, online, ready, tx}, std::move(queue_rx),
                       std::move(*background), clock))
      .detach();
  auto task = rt.spawn(line_reader(std::move(port), setup, online, ready, rx, sender));
  co_return InterfaceHandle{
      .parent_interface_id = std::nullopt,
      .name = setup->name,
      .owner = sender.owner(),
      .online = std::move(online),
      .outbound_queue = std::move(queue_tx),
      .task = std::move(task),
      .interface_id = sender.interface_id(),
      .bitrate = setup->bitrate,
      .rx_bytes = std::move(rx),
      .tx_bytes = std::move(tx),
      .inspection = {},
      .accepts_inbound = true,
      .allows_outbound = true,
      .packet_capacity = transport::InterfacePacketCapacity{serial::kPacketMtu, serial::kHardwareMtu, false},
      .mtu = serial::kHardwareMtu,
      .mode = setup->mode,
  };
}

}  // namespace cvn::interface::kiss_line
