// How much heap a stream connection's read side takes for what a peer sends, measured by the
// program's own allocation counter (every operator new of this test binary goes through it).
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>

#include "cvn/interface/backbone.hpp"
#include "cvn/interface/fast_flap.hpp"
#include "cvn/interface/frame_stream.hpp"
#include "cvn/interface/hdlc.hpp"
#include "cvn/interface/kiss.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/interface.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/transport/messages.hpp"

namespace {

// Bytes held now, and the highest value since a test last reset the peak. Both are
// constant-initialised, so allocations made by other static initialisers are already counted
// correctly.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

// Counts the usable size of the block rather than the requested one, because the same figure can
// be asked for again when the block is freed. Turning null into bad_alloc here serves each form of
// operator new.
void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  // fetch_add returns the total before the addition, so the size is added once more: 100 live
  // bytes and a block of 24 give 124.
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  // A failed exchange reloads peak, and the loop ends as soon as another thread has stored a value
  // at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

// Deleting null is allowed and changes no count. The size has to be read before the block is
// freed.
void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

// Rounds up to a multiple of the alignment, as aligned_alloc expects: 70 bytes at 64 give 133 / 64
// = 2 units, so 128. Zero bytes would round to 0, and max lifts that to one unit.
std::size_t aligned_size(std::size_t n, std::align_val_t a) {
  const auto al = static_cast<std::size_t>(a);
  return std::max(al, (n + al - 1) / al * al);
}

}  // namespace

// malloc(0) may return null, which would look like exhausted memory, so at least one byte is
// requested.
void* operator new(std::size_t n) { return counted(std::malloc(std::max<std::size_t>(n, 1))); }
void* operator new[](std::size_t n) { return counted(std::malloc(std::max<std::size_t>(n, 1))); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(std::malloc(std::max<std::size_t>(n, 1)));
  } catch (...) {
    // This form reports failure as null, and an exception leaving a noexcept function would end
    // the program.
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
  // Memory from aligned_alloc is released with free, which lets the aligned deletes share
  // uncounted with the others.
  return counted(std::aligned_alloc(static_cast<std::size_t>(a), aligned_size(n, a)));
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
// Each form of delete is replaced along with new, so that a counted block is also subtracted
// again. The size and alignment arguments are ignored, as the allocator knows the block's size.
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace cvn::interface::read_heap_test {
namespace {

using platform::Runtime;
using transport::TransportMessage;

// Plays the routing actor without keeping anything: takes registrations, counts the inbound
// packets and drops them.
asio::awaitable<void> count_inbound(std::size_t* packets, platform::mpsc::Receiver<TransportMessage> rx) {
  while (auto msg = co_await rx.recv()) {
    if (auto* reg = std::get_if<TransportMessage::RegisterInterface>(&msg->value)) {
      // Registrations are answered before the message is moved from below, and they do not count
      // as packets.
      reg->entry->owner.mark_registered();
      continue;
    }
    TransportMessage inner = transport::unwrap_event(std::move(*msg));
    if (std::holds_alternative<TransportMessage::Inbound>(inner.value)) ++*packets;
  }
}

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> start_server(
    transport::TransportMessageSender main, AcceptedSender accepted, platform::SocketAddr* bound) {
  // Port 0 lets the system choose a free port. The real address is stored in bound before the
  // listener is moved into the server.
  auto listener = co_await platform::TcpListener::bind("127.0.0.1:0");
  EXPECT_TRUE(listener.has_value());
  *bound = listener->local_addr().value();
  FastFlapRuntime flap{Runtime::current()->clock(), std::make_shared<FastFlapTable>()};
  co_return backbone::spawn_backbone_server_on_listener(
      BackboneServerConfig("bb", "127.0.0.1", 0), 1, std::make_shared<std::atomic<std::uint64_t>>(10), std::move(main),
      std::move(accepted), std::move(flap), std::move(*listener), Runtime::current()->clock());
}

asio::awaitable<platform::TcpStream> connect_to(platform::SocketAddr addr) {
  auto s = co_await platform::TcpStream::connect(addr.to_string());
  EXPECT_TRUE(s.has_value());
  co_return std::move(*s);
}

// Works on pointers, so the stream and the data must outlive the task, which the test detaches.
asio::awaitable<void> send_all(platform::TcpStream* s, const Bytes* data) { EXPECT_TRUE(co_await s->write_all(*data)); }

TEST(StreamReadHeap, BackbonePeerSending64KiBOfOneByteFramesGrowsTheHeapByAtMost4MB) {
  Runtime rt{Runtime::Deterministic{.seed = 5}};
  // Room for 64 messages against 32,768 packets, so the packets cannot all wait in this channel
  // and the reader depends on the actor draining it.
  auto [main_tx, main_rx] = platform::mpsc::channel<TransportMessage>(64).value();
  std::size_t packets = 0;
  auto actor = rt.spawn(count_inbound(&packets, std::move(main_rx)));
  auto [acc_tx, acc_rx] = platform::mpsc::channel<InterfaceHandle>(4).value();
  platform::SocketAddr bound;
  auto server = rt.block_on(start_server(main_tx, acc_tx, &bound));
  ASSERT_TRUE(server.has_value());
  auto peer = rt.block_on(connect_to(bound));
  std::optional<InterfaceHandle> child;
  ASSERT_TRUE(rt.run_until([&] {
    // The accepted connection arrives as a handle of its own, kept outside the lambda because the
    // test registers it and later aborts its task.
    if (auto h = acc_rx.try_recv()) child = std::move(*h);
    return child.has_value();
  }));
  ASSERT_TRUE(test::register_handle(main_tx, *child));

  // 64 KiB on the wire: a flag, then 32,768 times one byte and a flag.
  Bytes wire(1, 0x7E);
  while (wire.size() < 65536) {
    wire.push_back(0x41);
    wire.push_back(0x7E);
  }
  // Each flag closes one frame and opens the next. The loop adds two bytes to an odd length, so it
  // stops at 65,537, and (65,537 - 1) / 2 = 32,768.
  const std::size_t frames = (wire.size() - 1) / 2;
  // Taken after the wire data and the connection exist, so these are not part of the growth. The
  // peak is pulled down to the same value, or an earlier high would be measured.
  const std::size_t before = g_live.load();
  g_peak.store(before);
  rt.spawn(send_all(&peer, &wire)).detach();
  ASSERT_TRUE(rt.run_until([&] { return packets == frames; }));
  // Cannot wrap, since the peak starts at before and is only raised. The figure covers the whole
  // process, sender and actor included; 4 MiB comes to 128 bytes for each frame.
  const std::size_t growth = g_peak.load() - before;
  EXPECT_LE(growth, std::size_t{4} << 20) << "peak heap growth " << growth << " bytes";
  RecordProperty("peak_heap_growth_bytes", std::to_string(growth));

  child->task.abort();
  server->task.abort();
}

// A connection that once carried a frame of the largest size keeps only its usual scratch room
// while it idles afterwards, not that frame's room (twice over, escaped and unescaped).
TEST(StreamReadHeap, ALargeFrameLeavesOnlyTheUsualScratchRoomBehind) {
  // Half the escaped bound, with every byte escaped, fills the escaped scratch to the bound.
  const Bytes payload(kMaxEscapedFrame / 2 - 8, hdlc::FLAG);
  for (const StreamFraming framing : {StreamFraming::Hdlc, StreamFraming::Kiss}) {
    const Bytes wire = framing == StreamFraming::Hdlc ? hdlc::frame(payload) : kiss::frame(payload);
    FrameStream stream(framing);
    // The wire bytes and the fresh stream are already counted here, so the difference is what
    // pushing and reading leave behind.
    const std::size_t before = g_live.load();
    stream.push(wire);
    {
      // The inner block destroys the frame before the second measurement, which would otherwise
      // include its bytes.
      const auto frame = stream.next();
      ASSERT_TRUE(frame.has_value());
      EXPECT_EQ(frame->size(), payload.size());
    }
    // Finding nothing more puts the stream in its idle state, the one whose memory is measured.
    EXPECT_FALSE(stream.next().has_value());
    const std::size_t after = g_live.load();
    // Adding 16 KiB to before avoids an unsigned wrap if less is held than at the start. The
    // subtraction in the message is printed just on failure, when after is the larger.
    EXPECT_LE(after, before + (std::size_t{16} << 10)) << "held after the frame: " << after - before << " bytes";
  }
}

}  // namespace
}  // namespace cvn::interface::read_heap_test
