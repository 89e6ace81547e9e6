// The multi-port modem's spawn and its tasks: the writer that puts every sub-interface's packets
// on the one line behind their port selections, the reader that hands received data to the
// sub-interface of the port the modem selected last, a forwarder and a watch task per sub-interface.
#include "cvn/interface/ferrox_multi.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "cvn/interface/background_announce.hpp"
#include "cvn/interface/connection_caps.hpp"
#include "cvn/interface/ferrox.hpp"
#include "cvn/interface/kiss.hpp"
#include "cvn/interface/serial_io.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"

namespace cvn::interface::ferrox_multi {

namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

// Runs several sub-interfaces over one serial line. Spawning checks the configuration, opens and
// initialises the modem, then starts a forwarder and a watch task per sub-interface and one writer
// and one reader for the line. Outbound packets pass from each queue through a forwarder into one
// request channel and on to the writer, which also sends background announces and beacons. The
// reader routes frames by the port selected last. The tasks share the online flags, whose tripping
// ends them, and one ready flag that the reader sets and the writer consumes.
constexpr std::size_t kRequestQueue = 256;
constexpr std::size_t kMultiOutboundQueue = 256;
// The longest the writer waits for a request before it looks at the background announces again.
// With a beacon configured the wait is kBeaconIdleWait instead.
constexpr auto kIdleWait = 100ms;
constexpr auto kBeaconIdleWait = 1s;
constexpr auto kReadyPoll = 10ms;
// A watch task notices a lowered flag at its next wake-up, so up to about this long after the
// event.
constexpr auto kWatchPeriod = 500ms;

InterfaceError config_failure(std::string text) { return InterfaceError(InterfaceError::Config{std::move(text)}); }
InterfaceError run_failure(std::string text) { return InterfaceError(InterfaceError::SendFailed{std::move(text)}); }

// One ready report lets exactly one flow-controlled transmission through.
bool consume_ready(std::atomic<bool>& ready) {
  // Test and clearing are one atomic step, so a report from the reader cannot slip in between and
  // be wiped out. The flag does not count: two reports before one transmission still let one
  // through.
  bool expected = true;
  return ready.compare_exchange_strong(expected, false);
}

// Carries its port and flow control along, since the requests of all sub-interfaces share one
// channel.
struct WriteRequest {
  SharedBytes bytes;
  std::uint8_t vport = 0;
  bool flow_control = false;
};

struct MultiBeacon {
  platform::Duration interval;
  SharedBytes callsign;
};

// What the writer needs to send a sub-interface's background announces itself, without its
// forwarder.
struct WriterRoute {
  transport::BackgroundAnnounceReceiver background;
  SharedCounter tx_bytes;
  bool flow_control;
  std::uint8_t vport;
  SharedFlag online;
};

struct WriterSetup {
  std::vector<WriterRoute> routes;
  std::optional<MultiBeacon> beacon;
  std::shared_ptr<OnlineFlags> flags;
  SharedFlag ready;
};

// Sends one request per round, chosen in this order: queued beacons, ordinary packets, then
// background announces. It ends when the request channel closes, the device flag falls or a write
// fails.
asio::awaitable<void> multi_writer(platform::SerialPort port, WriterSetup st, platform::mpsc::Receiver<WriteRequest> requests,
                                   const platform::Clock& clock) {
  // The reference stays valid because st, which holds the flags, lives in this coroutine's frame.
  const std::atomic<bool>& device = *st.flags->device();
  std::deque<WriteRequest> beacons;
  std::optional<platform::Instant> beacon_timer;
  std::size_t rotation = 0;
  const platform::Duration idle_wait = st.beacon ? platform::Duration(kBeaconIdleWait) : platform::Duration(kIdleWait);
  for (;;) {
    std::optional<WriteRequest> request;
    std::optional<transport::BackgroundPacket> announce;  // holds the slot until its write ends
    if (beacons.empty()) {
      if (auto queued = requests.try_recv()) {
        request = std::move(*queued);
      } else if (queued.error() == platform::TryRecvError::Closed) {
        // Closed means that no forwarder is left to send anything.
        co_return;
      } else if (device.load()) {
        for (std::size_t i = 0; i < st.routes.size() && !announce; ++i) {
          // Starts after the sub-interface served last, so one busy port cannot keep the others
          // waiting. With three routes and rotation 2 the order is 2, 0, 1; a rotation of 3 wraps
          // to 0.
          const std::size_t at = (rotation + i) % st.routes.size();
          WriterRoute& r = st.routes[at];
          // Packets may still sit in the sub-interface's own queue before its forwarder has moved
          // them; they go ahead of an announce.
          if (!r.online->load() || !r.background.ordinary_is_empty()) continue;
          // Handed over as a condition instead of being tested here, so this loop does not itself
          // use up a ready report for an announce that may not start.
          const std::function<bool()> may_start = [&] { return !r.flow_control || consume_ready(*st.ready); };
          if ((announce = r.background.try_start_when(clock.now_f64(), may_start))) {
            request = WriteRequest{announce->packet(), r.vport, r.flow_control};
            // Counted here because an announce does not pass through the forwarder, which counts
            // ordinary packets.
            r.tx_bytes->fetch_add(announce->packet()->size());
            rotation = at + 1;
          }
        }
      }
    } else {
      // Queued beacons are sent before any new request is taken, so one round covers the ports
      // back to back.
      request = std::move(beacons.front());
      beacons.pop_front();
    }
    if (!request) {
      // Two layers come back: an empty outer result is a timeout, while an outer result with
      // nothing inside means the channel has closed.
      auto next = co_await platform::timeout(idle_wait, requests.recv(), clock);
      if (next && !*next) co_return;
      if (next) {
        request = std::move(**next);
      } else {
        // Looked at only after an idle wait, so steady traffic puts the beacon off. With an
        // interval of 600 s, a first packet at 0 s and another at 500 s, it is due at the first
        // idle wake-up from 600 s on. If nothing was sent, no timer runs and no beacon is due.
        if (st.beacon && beacon_timer && clock.now() - *beacon_timer >= st.beacon->interval && device.load()) {
          log::debug("FerroxMulti transmitting station-ID beacon on all subinterfaces");
          beacon_timer.reset();
          for (const WriterRoute& r : st.routes) beacons.push_back(WriteRequest{st.beacon->callsign, r.vport, r.flow_control});
        }
        continue;
      }
    }
    // The device may have gone down during the wait; the request in hand is then dropped.
    if (!device.load()) co_return;
    if (st.beacon) {
      // A payload equal to the callsign counts as a beacon and stops the timer. Any other starts
      // it if it is not running, so later packets do not push the deadline back.
      if (*request->bytes == *st.beacon->callsign) {
        beacon_timer.reset();
      } else if (!beacon_timer) {
        beacon_timer = clock.now();
      }
    }
    // An announce has already met its flow-control condition in may_start; waiting here too would
    // ask for a second ready report.
    if (request->flow_control && !announce) {
      // The whole line waits here, not just this port: no other request is sent until the modem
      // reports ready or the device goes down.
      while (!consume_ready(*st.ready)) {
        co_await platform::sleep(kReadyPoll, clock);
        if (!device.load()) co_return;
      }
    }
    // The port moves into the write and comes back with a successful result. After a failure there
    // is no port to go on with, so the device is tripped and the task ends.
    auto written = co_await serial_io::blocking_write_all(
        std::move(port), make_shared_bytes(build_subinterface_data_frame(request->vport, *request->bytes)));
    if (!written) {
      log::warn("FerroxMulti write error", {{"error", written.error().message()}});
      st.flags->trip_device();
      co_return;
    }
    port = std::move(*written);
  }
}

// rssi and snr hold the values reported for this port until its next data frame takes them.
struct ReaderSub {
  std::uint64_t interface_id;
  SharedCounter rx_bytes;
  transport::InterfaceTransportSender sender;
  std::optional<float> rssi;
  std::optional<float> snr;
};

struct ReaderSetup {
  std::string parent;
  // Maps a virtual port to its index in subs; an empty slot is a port that is not configured.
  std::array<std::optional<std::size_t>, kPortCount> routes{};
  std::vector<ReaderSub> subs;
  std::shared_ptr<OnlineFlags> flags;
  SharedFlag ready;
  // The modem can repeat these at will, so each warning is thinned by its own count.
  std::uint64_t invalid_selections = 0;
  std::uint64_t offline_reports = 0;
  std::uint64_t malformed_lists = 0;
  std::uint64_t old_firmware_reports = 0;
};

// Reads the most significant byte first and does not check the length, so callers must make sure
// of four bytes. 33 BC A1 00 gives 868000000, logged as 868.000 MHz.
std::uint32_t be32(ByteSpan p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::string byte_hex(std::uint8_t b) { return fmt::format("0x{:02X}", b); }

// Handles one frame; false when the modem is to go down.
asio::awaitable<bool> handle_frame(ReaderSetup& st, std::uint8_t& selected, std::uint8_t command, Bytes& payload) {
  const std::string& parent = st.parent;
  const std::string vport = std::to_string(selected);
  ReaderSub* sub = nullptr;
  // The range is checked before routes is indexed, because the modem can select any byte value.
  // sub stays null for an invalid or unconfigured port, and the cases below test it before use.
  if (selected <= kMaxVirtualPort && st.routes[selected]) sub = &st.subs[*st.routes[selected]];
  switch (command) {
    case kiss::CMD_DATA: {
      if (payload.empty()) break;
      if (!sub) {
        log::debug("data for unconfigured sub-interface, dropping", {{"parent", parent}, {"vport", vport}});
        break;
      }
      sub->rx_bytes->fetch_add(payload.size());
      transport::PacketMetrics metrics;
      // Taking the values also clears them, so a packet that comes without its own signal report
      // does not inherit those of the one before.
      metrics.rssi = std::exchange(sub->rssi, std::nullopt);
      metrics.snr = std::exchange(sub->snr, std::nullopt);
      // Named before the wait: a temporary inside the awaited expression is destroyed twice by the
      // compiler's coroutine lowering.
      transport::TransportMessage message = transport::TransportMessage::Inbound{
          transport::InboundPacket{metrics, make_shared_bytes(std::move(payload)), sub->interface_id}};
      // The reader waits for this send, so a slow transport holds up reading for every port.
      auto sent = co_await sub->sender.send(std::move(message));
      if (!sent) {
        log::warn("transport channel closed", {{"parent", parent}});
        st.flags->trip_device();
        // A closed transport channel takes down the whole modem, not just the sub-interface whose
        // packet could not be delivered.
        co_return false;
      }
      break;
    }
    case 0x01:
      if (payload.size() >= 4) {
        log::debug("Radio reporting frequency", {{"parent", parent}, {"vport", vport},
                                                 {"freq_mhz", fmt::format("{:.3f}", be32(payload) / 1'000'000.0)}});
      }
      break;
    case 0x02:
      if (payload.size() >= 4) {
        log::debug("Radio reporting bandwidth",
                   {{"parent", parent}, {"vport", vport}, {"bw_khz", fmt::format("{:.1f}", be32(payload) / 1'000.0)}});
      }
      break;
    case 0x03:
    case 0x04:
    case 0x05:
      if (!payload.empty()) {
        const auto [message, field] = command == 0x03   ? std::pair{"Radio reporting TX power", "txpower_dbm"}
                                      : command == 0x04 ? std::pair{"Radio reporting spreading factor", "sf"}
                                                        : std::pair{"Radio reporting coding rate", "cr"};
        log::debug(message, {{"parent", parent}, {"vport", vport}, {field, std::to_string(payload[0])}});
      }
      break;
    case 0x06:
      // The report is only logged; the online flags stay as they are.
      if (sub) {
        const std::string position = std::to_string(*st.routes[selected]);
        if (!payload.empty() && payload[0] == 1) {
          log::info("FerroxMulti sub-interface radio online", {{"parent", parent}, {"subinterface", position}, {"vport", vport}});
        } else if (worth_warning(++st.offline_reports)) {
          log::warn("FerroxMulti sub-interface radio offline", {{"parent", parent}, {"subinterface", position}, {"vport", vport}});
        }
      }
      break;
    case 0x08:
      if (!payload.empty() && payload[0] == 0x46) log::info("FerroxMulti device detected", {{"parent", parent}});
      break;
    case 0x0B:
    case 0x0C:
      if (payload.size() >= 2) {
        // The two bytes are hundredths of a percent, high byte first: 03 E8 is 1000, or 10.00%.
        const double percent = ((payload[0] << 8) | payload[1]) / 100.0;
        log::debug(fmt::format("FerroxMulti {}-term airtime limit: {:.2f}%", command == 0x0B ? "short" : "long", percent),
                   {{"parent", parent}, {"vport", vport}});
      }
      break;
    case kCmdReady:
      // Accepts exactly one byte: nonzero allows the next flow-controlled transmission, zero
      // withdraws the permission. Other lengths leave the flag alone.
      if (payload.size() == 1) st.ready->store(payload[0] != 0);
      break;
    case kCmdSelectPort:
      if (!payload.empty()) {
        // Stored even when invalid, so the data that follows is dropped as unconfigured instead of
        // going to the port selected before. The variable belongs to multi_reader and lasts across
        // frames and reads.
        selected = payload[0];
        if (selected > kMaxVirtualPort && worth_warning(++st.invalid_selections)) {
          log::warn("FerroxMulti selected an invalid virtual port", {{"parent", parent}, {"vport", std::to_string(selected)}});
        }
      }
      break;
    case 0x23:
      // The byte is offset by 157: a value of 57 stands for -100.
      if (!payload.empty() && sub) sub->rssi = static_cast<float>(static_cast<int>(payload[0]) - 157);
      break;
    case 0x24:
      // A signed count of quarter steps: F6 is -10 and gives -2.5.
      if (!payload.empty() && sub) sub->snr = static_cast<float>(static_cast<std::int8_t>(payload[0])) * 0.25F;
      break;
    case 0x48:
      if (!payload.empty()) log::debug("FerroxMulti platform", {{"parent", parent}, {"platform", byte_hex(payload[0])}});
      break;
    case 0x49:
      if (!payload.empty()) log::debug("FerroxMulti MCU", {{"parent", parent}, {"mcu", byte_hex(payload[0])}});
      break;
    case 0x50:
      if (payload.size() >= 2) {
        const std::uint8_t major = payload[0], minor = payload[1];
        log::info(fmt::format("FerroxMulti firmware version {}.{}", major, minor),
                  {{"parent", parent}, {"major", std::to_string(major)}, {"minor", std::to_string(minor)}});
        // Old firmware only brings a warning here; the modem keeps running.
        if (!firmware_supported(major, minor) && worth_warning(++st.old_firmware_reports)) {
          log::warn(fmt::format("FerroxMulti firmware {}.{} below required {}.{}", major, minor, kRequiredFirmwareMajor,
                                kRequiredFirmwareMinor),
                    {{"parent", parent}});
        }
      }
      break;
    case kCmdReset:
      if (!payload.empty() && payload[0] == kResetMarker) {
        // Tripped before the line is logged, so whoever sees the line sees every radio down.
        st.flags->trip_device();
        log::error("FerroxMulti device reset detected", {{"parent", parent}});
        co_return false;
      }
      break;
    case kCmdInterfaceList:
      // Entries are pairs of port and radio type. The bound i + 1 leaves out a lone last byte:
      // five bytes give two entries, and the odd length is then reported below.
      for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
        const auto family = radio_family(payload[i + 1]);
        log::info("FerroxMulti radio module reported",
                  {{"parent", parent},
                   {"vport", std::to_string(payload[i])},
                   {"radio_type", family ? std::string(family->name) : fmt::format("unknown(0x{:02X})", payload[i + 1])}});
      }
      if (payload.size() % 2 != 0 && worth_warning(++st.malformed_lists)) {
        log::warn("FerroxMulti returned a malformed interface list", {{"parent", parent}});
      }
      break;
    case kCmdHardwareError:
      st.flags->trip_device();
      log::error("FerroxMulti hardware error", {{"parent", parent}, {"class", std::string(hardware_error_class(payload))}});
      co_return false;
    default: log::debug("FerroxMulti: ignoring KISS command", {{"parent", parent}, {"cmd", byte_hex(command)}}); break;
  }
  co_return true;
}

// Owns the read side of the line and the selected port. It ends on a read error, when handle_frame
// returns false, or when the device no longer counts as running.
asio::awaitable<void> multi_reader(platform::SerialPort port, ReaderSetup st) {
  // Kept outside the loop so that its state carries over from one read to the next.
  RawKissDeframer frames;
  Bytes buffer(serial_io::kReadBufferSize);
  std::uint8_t selected = 0;  // data before any selection belongs to port 0
  for (;;) {
    if (!st.flags->device_running()) co_return;
    // Port and buffer both move into the read and are taken back from its result, so neither may
    // be touched until then.
    auto got = co_await serial_io::poll_read(std::move(port), std::move(buffer));
    if (!got) {
      log::warn("FerroxMulti read error", {{"parent", st.parent}, {"error", got.error().message()}});
      st.flags->trip_device();
      co_return;
    }
    port = std::move(got->port);
    buffer = std::move(got->buffer);
    // A read that brought nothing is not an error; it leads back to the flag check, so a quiet
    // line does not keep the task from ending.
    if (got->count == 0) continue;
    const ByteSpan bytes = ByteSpan(buffer).first(got->count);
    std::size_t pos = 0;
    while (auto frame = frames.next(bytes, pos)) {
      if (!co_await handle_frame(st, selected, frame->first, frame->second)) co_return;
    }
  }
}

// Moves one sub-interface's packets into the shared request channel. It ends when its own queue
// closes or when the writer has gone and the send fails.
asio::awaitable<void> forwarder(OutboundReceiver queue, platform::mpsc::Sender<WriteRequest> requests, SharedCounter tx_bytes,
                                std::uint8_t vport, bool flow_control) {
  while (auto packet = co_await queue.recv()) {
    // Counted at the hand-over, before the write, and before the packet is moved away; a packet
    // that is later dropped stays in the count.
    tx_bytes->fetch_add((*packet)->size());
    WriteRequest request{std::move(*packet), vport, flow_control};
    auto sent = co_await requests.send(std::move(request));
    if (!sent) co_return;
  }
}

// Its end is what completes the task in the sub-interface's handle. clock is held by reference, so
// it must outlive the task.
asio::awaitable<void> watch(SharedFlag online, SharedFlag device, const platform::Clock& clock) {
  while (online->load() && device->load()) co_await platform::sleep(kWatchPeriod, clock);
}

}  // namespace

// All flags start true, and each has its own shared ownership, so handles and tasks can keep one
// without keeping this object.
OnlineFlags::OnlineFlags(std::size_t subinterfaces) : device_(std::make_shared<std::atomic<bool>>(true)) {
  subs_.reserve(subinterfaces);
  for (std::size_t i = 0; i < subinterfaces; ++i) subs_.push_back(std::make_shared<std::atomic<bool>>(true));
}

void OnlineFlags::trip_device() {
  // The device flag falls first, so a task that sees its sub-interface lowered by this call also
  // finds the device down.
  device_->store(false);
  for (const SharedFlag& f : subs_) f->store(false);
}

// The modem counts as running while at least one sub-interface is up; once their owners have
// lowered all of them, the reader stops as well.
bool OnlineFlags::device_running() const {
  return device_->load() && std::ranges::any_of(subs_, [](const SharedFlag& f) { return f->load(); });
}

// The configuration is checked before the port is opened, so a bad one does not touch the line. On
// success the handles come back in the order of config.subinterfaces, each paired with the id at
// the same index.
asio::awaitable<std::expected<std::vector<InterfaceHandle>, InterfaceError>> spawn_ferrox_multi_interface(
    FerroxMultiConfig config, std::vector<std::uint64_t> interface_ids, transport::TransportMessageSender transport,
    StartupSleeper sleep, const platform::Clock& clock) {
  const std::size_t count = config.subinterfaces.size();
  if (count == 0) co_return std::unexpected(config_failure("FerroxMulti: no sub-interfaces configured"));
  if (interface_ids.size() != count) {
    co_return std::unexpected(config_failure("FerroxMulti: " + std::to_string(interface_ids.size()) +
                                             " IDs provided but " + std::to_string(count) + " sub-interfaces configured"));
  }
  if (count > kMaxSubInterfaces) {
    co_return std::unexpected(config_failure("FerroxMulti: " + std::to_string(count) + " sub-interfaces exceeds max " +
                                             std::to_string(kMaxSubInterfaces)));
  }
  std::array<bool, kPortCount> used{};
  for (const SubInterfaceConfig& sub : config.subinterfaces) {
    if (auto ok = sub.validate(); !ok) co_return std::unexpected(config_failure("FerroxMulti config: " + ok.error()));
    // The reader has one route slot per virtual port; a second sub-interface on the same port
    // would take over the data of the first.
    if (used[sub.vport]) {
      co_return std::unexpected(config_failure("FerroxMulti config: virtual port " + std::to_string(sub.vport) +
                                               " is configured more than once"));
    }
    used[sub.vport] = true;
  }

  platform::SerialSettings line;
  line.baud = config.speed;
  line.timeout = std::chrono::milliseconds(100);
  auto port = platform::SerialPort::open(config.port, line);
  if (!port) co_return std::unexpected(run_failure("FerroxMulti open: " + port.error().description()));
  log::info("FerroxMulti interface opened",
            {{"name", config.name}, {"port", config.port}, {"subinterfaces", static_cast<std::uint64_t>(count)}});

  platform::Runtime& rt = *platform::Runtime::current();
  // Startup talks to the modem with blocking calls, so it runs on a blocking worker instead of
  // holding up the other tasks. It gets a copy of config because the rest of this function still
  // reads it.
  auto job = rt.spawn_blocking([port = std::make_shared<platform::SerialPort>(std::move(*port)), settings = config,
                                sleep = std::move(sleep)]() mutable {
    return initialise_ferrox_multi(std::move(*port), std::move(settings), sleep);
  });
  auto started = co_await job.join();
  // Two failures are told apart: the worker itself did not finish, or it finished and reported
  // that the startup failed.
  if (!started) co_return std::unexpected(run_failure("FerroxMulti startup worker failed: " + started.error().message()));
  if (!*started) co_return std::unexpected(run_failure("FerroxMulti startup: " + started->error()));
  platform::SerialPort reader_port = std::move(**started);

  auto flags = std::make_shared<OnlineFlags>(count);
  auto [requests_tx, requests_rx] = std::move(*platform::mpsc::channel<WriteRequest>(kRequestQueue));
  std::vector<transport::InterfaceTransportSender> senders;
  senders.reserve(count);
  for (std::uint64_t id : interface_ids) senders.emplace_back(id, transport);

  // The ready flag starts true, so the first flow-controlled packet goes out without waiting for a
  // report. The reader gets the same flag object on the next line; with separate ones the writer
  // would never see a report.
  WriterSetup writer{.routes = {}, .beacon = std::nullopt, .flags = flags, .ready = std::make_shared<std::atomic<bool>>(true)};
  ReaderSetup reader{.parent = config.name, .routes = {}, .subs = {}, .flags = flags, .ready = writer.ready};
  std::vector<InterfaceHandle> handles;
  handles.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const SubInterfaceConfig& sub = config.subinterfaces[i];
    // Flow control for the whole modem switches it on for each port; without that, a port can ask
    // for it alone.
    const bool flow = config.flow_control || sub.flow_control;
    const std::uint64_t bitrate = ferrox::ferrox_on_air_bitrate(sub.spreading_factor, sub.coding_rate, sub.bandwidth);
    auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto [queue_tx, queue_rx] = std::move(*platform::mpsc::channel<SharedBytes>(kMultiOutboundQueue));
    // Must come before queue_tx is moved into the handle below.
    auto background = background_announce::register_queue(queue_tx);
    if (!background) {
      flags->trip_device();  // the tasks of the sub-interfaces before this one end
      co_return std::unexpected(run_failure(background.error()));
    }
    const SharedFlag& online = flags->subinterface(i);
    writer.routes.push_back(WriterRoute{std::move(*background), tx, flow, sub.vport, online});
    // Each forwarder holds its own copy of requests_tx, and the writer takes the closing of that
    // channel as its signal to end.
    rt.spawn(forwarder(std::move(queue_rx), requests_tx, tx, sub.vport, flow)).detach();
    reader.routes[sub.vport] = i;
    reader.subs.push_back(ReaderSub{interface_ids[i], rx, senders[i], std::nullopt, std::nullopt});
    std::string name = fmt::format("{}[{}]", config.name, sub.name);
    log::info("FerroxMulti sub-interface configured",
              {{"name", name}, {"vport", std::to_string(sub.vport)}, {"freq", std::to_string(sub.frequency)},
               {"bw", std::to_string(sub.bandwidth)}, {"sf", std::to_string(sub.spreading_factor)},
               {"cr", std::to_string(sub.coding_rate)}, {"bitrate_bps", bitrate}});
    auto task = rt.spawn(watch(online, flags->device(), clock));
    handles.push_back(InterfaceHandle{
        .parent_interface_id = std::nullopt,
        .name = std::move(name),
        .owner = senders[i].owner(),
        .online = online,
        .outbound_queue = std::move(queue_tx),
        .task = std::move(task),
        .interface_id = interface_ids[i],
        .bitrate = bitrate,
        .rx_bytes = std::move(rx),
        .tx_bytes = std::move(tx),
        .inspection = {},
        .accepts_inbound = true,
        .allows_outbound = sub.outgoing,
        .packet_capacity = transport::InterfacePacketCapacity{ferrox::kFerroxPacketMtu, ferrox::kFerroxHardwareMtu, false},
        .mtu = ferrox::kFerroxHardwareMtu,
        .mode = sub.mode,
    });
  }
  {
    auto released = std::move(requests_tx);  // the channel closes with the last forwarder
  }

  // Reader and writer each need to own a port, since both move theirs through blocking calls. The
  // clone is made after startup, so nothing else uses the line during initialisation.
  auto writer_port = reader_port.try_clone();
  if (!writer_port) {
    flags->trip_device();  // the watch tasks end; dropping the handles ends the forwarders
    co_return std::unexpected(run_failure("FerroxMulti clone: " + writer_port.error().description()));
  }
  if (config.id_interval && config.id_callsign) {
    // A callsign that is too long only switches the beacon off; the interface still starts.
    if (config.id_callsign->size() <= ferrox::kFerroxCallsignMax) {
      writer.beacon = MultiBeacon{std::chrono::seconds(*config.id_interval), make_shared_bytes(Bytes(*config.id_callsign))};
    } else {
      log::error(fmt::format("id_callsign exceeds {} bytes, beaconing disabled", ferrox::kFerroxCallsignMax),
                 {{"name", config.name}, {"len", static_cast<std::uint64_t>(config.id_callsign->size())}});
    }
  }
  // Writer and reader start last because their setups are moved in whole: the routes, subs and
  // beacon must be complete by now.
  rt.spawn(multi_writer(std::move(*writer_port), std::move(writer), std::move(requests_rx), clock)).detach();
  rt.spawn(multi_reader(std::move(reader_port), std::move(reader))).detach();
  co_return handles;
}

}  // namespace cvn::interface::ferrox_multi
