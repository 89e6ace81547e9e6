// The shared-instance socket server and client on abstract names and socket paths, on the
// deterministic runtime. Every test takes names of its own (test name and process id), so tests
// may run in parallel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cvn/interface/hdlc.hpp"
#include "cvn/interface/local.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/interface.hpp"

namespace cvn::interface::local_test {
namespace {

using namespace std::chrono_literals;
using Fixture = test::InterfaceFixture;
namespace log = platform::log;

// The name proper of this test's abstract socket, padded with 'x' to `length` bytes when given.
std::string own_name(std::size_t length = 0) {
  // This needs a running test, whose suite and name go into the socket name. A name longer than
  // `length` is cut at its end, which holds the process id; length 0 leaves the name as it is.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("cvn-test/") + info->test_suite_name() + "." + info->name() + "/" +
                     std::to_string(::getpid());
  if (length > name.size()) name.append(length - name.size(), 'x');
  if (length != 0) name.resize(length);
  return name;
}

// On Linux a leading NUL byte marks a socket name as abstract. The spawn functions take the name
// in this form, while `connect_abstract_unix_stream` takes the name proper. The NUL is built by
// count because a C string would end at it.
std::string abstract(const std::string& name_proper) { return std::string(1, '\0') + name_proper; }

// State a listener shares with its test: the counter that numbers its children and the channel
// that hands them over. The counter starts just after kListenerId, so the first connection becomes
// child 7 and the next child 8.
struct Server {
  // The id the runtime gave the listener from the same counter before its clients.
  static constexpr std::uint64_t kListenerId = 6;
  std::shared_ptr<std::atomic<std::uint64_t>> ids = std::make_shared<std::atomic<std::uint64_t>>(7);
  std::pair<AcceptedSender, AcceptedReceiver> accepted =
      platform::mpsc::channel<InterfaceHandle>(kAcceptedChannelCapacity).value();
};

// The name "shared" becomes the prefix of the children's names, as in shared/client_7. The clock
// comes from the current runtime, so this has to run in a task on it, and `s` must outlive the
// call.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> serve(std::string socket_path, Server* s,
                                                                      transport::TransportMessageSender main) {
  LocalClientConfig config{std::move(socket_path), "shared"};
  auto h = co_await local::spawn_local_server(std::move(config), s->ids, std::move(main), s->accepted.first,
                                              platform::Runtime::current()->clock(), Server::kListenerId);
  co_return h;
}

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> attach(std::string socket_path, std::uint64_t id,
                                                                       transport::TransportMessageSender main) {
  LocalClientConfig config{std::move(socket_path), "client"};
  auto h = co_await local::spawn_local_client(std::move(config), std::move(main), id,
                                              platform::Runtime::current()->clock());
  co_return h;
}

asio::awaitable<platform::UnixStream> connect_to(std::string name_proper) {
  auto s = co_await local::connect_abstract_unix_stream(std::move(name_proper));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  co_return std::move(*s);
}

asio::awaitable<void> write_all(platform::UnixStream* s, Bytes data) {
  auto w = co_await s->write_all(data);
  EXPECT_TRUE(w.has_value());
}

// Reads until `want` packets have been deframed or the stream ends.
asio::awaitable<std::vector<Bytes>> read_packets(platform::UnixStream* s, std::size_t want) {
  // The deframer lives for this call, so a partial frame left at the end is lost to the next call.
  // The result can hold fewer packets than `want` when the stream ends or fails, or more when one
  // read completes several.
  HdlcDeframer d;
  std::vector<Bytes> got;
  std::vector<std::uint8_t> buf(4096);
  while (got.size() < want) {
    auto n = co_await s->read(buf);
    if (!n || *n == 0) break;
    for (auto& p : d.feed(ByteSpan(buf.data(), *n))) got.push_back(std::move(p));
  }
  co_return got;
}

asio::awaitable<std::size_t> read_some(platform::UnixStream* s) {
  std::vector<std::uint8_t> buf(64);
  auto n = co_await s->read(buf);
  co_return n ? *n : 0;
}

// Waits for `n` accepted children and registers them with the actor.
std::vector<InterfaceHandle> take_children(Fixture& f, Server& s, std::size_t n) {
  // The predicate itself takes the handles out of the channel and gathers them in `out` across its
  // calls. It can collect more than `n`, so the tests check the size afterwards.
  std::vector<InterfaceHandle> out;
  EXPECT_TRUE(f.rt.run_until(
      [&] {
        while (auto h = s.accepted.second.try_recv()) out.push_back(std::move(*h));
        return out.size() >= n;
      },
      0ms));
  for (const auto& c : out) EXPECT_TRUE(test::register_handle(f.main, c));
  return out;
}

// Standard output alone is returned and the exit status is dropped, so a command that cannot run
// shows as text that lacks what the caller looks for.
std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(LocalSocket, NamesAndTheirDisplayForm) {
  // The length 12 is the NUL plus the 11 characters of cvn/default; without it the string would
  // end at the NUL and be empty.
  EXPECT_EQ(local::shared_instance_socket_name("default"), std::string("\0cvn/default", 12));
  struct Case {
    std::string name;
    std::string shown;
  };
  for (const auto& c : {Case{std::string("\0cvn/default", 12), "\\0cvn/default"},
                        Case{"/run/cvn/corvanix_lan.sock", "/run/cvn/corvanix_lan.sock"}, Case{"", ""}}) {
    EXPECT_EQ(local::display_socket_path(c.name), c.shown);
  }
}

TEST(LocalServer, AbstractNameOf107BytesServesAnd108IsRefused) {
  log::MemorySink sink(log::Level::Info);
  Fixture f;
  Server s;
  // A Linux socket address has 108 bytes for the name. The leading NUL takes one, so 107 is the
  // longest name proper that fits; a name of 108 would need 109.
  const std::string longest = own_name(107);
  auto listener = f.in_task(serve(abstract(longest), &s, f.main));
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  EXPECT_EQ(sink.find("local server listening")->field("path"), "\\0" + longest);
  // ss prints the leading NUL of an abstract name as @. The check needs that tool on the machine.
  EXPECT_NE(run_text("ss -xl").find("@" + longest), std::string::npos) << "the endpoint is listed by ss -xl";

  EXPECT_EQ(listener->interface_id, Server::kListenerId);
  EXPECT_FALSE(listener->parent_interface_id.has_value());
  EXPECT_FALSE(listener->allows_outbound);
  // The listener carries no packets itself, its children do, so its own queue is closed from the
  // start and outbound is off.
  EXPECT_TRUE(listener->outbound_queue.is_closed());
  EXPECT_EQ(listener->bitrate, 1'000'000'000u);
  EXPECT_EQ(listener->mtu, 524288u);
  EXPECT_EQ(listener->packet_capacity.clear_mtu, 262144u);
  EXPECT_EQ(listener->packet_capacity.wire_mtu, 262144u);
  EXPECT_TRUE(listener->packet_capacity.link_mtu_growth);

  auto conn = f.in_task(connect_to(longest));
  auto children = take_children(f, s, 1);
  ASSERT_EQ(children.size(), 1u);

  const std::string too_long = own_name(108);
  Server s2;
  auto refused = f.in_task(serve(abstract(too_long), &s2, f.main));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "I/O error: abstract socket name must be shorter than SUN_LEN");
  // The length is refused on three ways in. The direct connect gives the bare text, while the two
  // spawn functions wrap it as an interface error with the I/O prefix.
  auto not_connected = f.in_task(local::connect_abstract_unix_stream(too_long));
  ASSERT_FALSE(not_connected.has_value());
  EXPECT_EQ(not_connected.error().kind(), platform::IoError::Kind::InvalidInput);
  EXPECT_EQ(not_connected.error().message(), "abstract socket name must be shorter than SUN_LEN");
  auto client = f.in_task(attach(abstract(too_long), 3, f.main));
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(), "I/O error: abstract socket name must be shorter than SUN_LEN");
  listener->task.abort();
  for (auto& c : children) c.task.abort();
}

// Runs socat with `input` on its standard input, connected to the abstract name; its exit code.
asio::awaitable<int> socat_to(std::string name_proper, Bytes input) {
  // With -u socat copies one way, from its input to the socket, so it exits when the input ends
  // instead of waiting for the server to close.
  std::vector<std::string> argv{"socat", "-u", "STDIN"};
  argv.push_back("ABSTRACT-CONNECT:" + name_proper);
  auto child = co_await platform::ChildProcess::spawn(std::move(argv));
  EXPECT_TRUE(child.has_value());
  if (!child) co_return -1;
  {
    auto in = child->take_stdin();
    auto w = co_await in->write_all(input);
    EXPECT_TRUE(w.has_value());
  }  // socat sees the end of its input, sends the rest and exits
  auto st = co_await child->wait();
  co_return st && st->code ? *st->code : -1;
}

TEST(LocalServer, FrameWrittenWithSocatArrivesAsOnePacketAndDisconnectDeregisters) {
  log::MemorySink sink(log::Level::Info);
  Fixture f;
  Server s;
  const std::string name = own_name();
  auto listener = f.in_task(serve(abstract(name), &s, f.main));
  ASSERT_TRUE(listener.has_value());
  // The payload holds both bytes that HDLC framing has to escape, so it arrives whole only if the
  // escapes are undone.
  const Bytes packet = {0x01, hdlc::FLAG, 0x02, hdlc::ESC, 0x03};
  const Bytes frame = hdlc::frame(packet);
  auto exit = f.rt.spawn(socat_to(name, frame));
  auto children = take_children(f, s, 1);
  ASSERT_EQ(children.size(), 1u);
  const InterfaceHandle& child = children[0];
  EXPECT_EQ(child.name, "shared/client_7");
  // The child names the listener by the id it was registered under, so the routing actor finds its
  // parent and gives it the local-client role.
  EXPECT_EQ(child.parent_interface_id, std::optional<std::uint64_t>(Server::kListenerId));
  EXPECT_EQ(child.interface_id, 7u);
  EXPECT_TRUE(child.allows_outbound);

  // socat closes the connection when it is done, and that end makes the child deregister. The
  // packet is delivered before that, so `inbound` can be compared at once.
  ASSERT_TRUE(f.rt.run_until([&] { return !f.actor.deregistered.empty(); }, 0ms));
  EXPECT_EQ(f.actor.inbound, (std::vector<std::pair<std::uint64_t, Bytes>>{{7, packet}}));
  EXPECT_EQ(f.actor.deregistered, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(child.rx_bytes->load(), frame.size());
  EXPECT_FALSE(child.online->load());
  EXPECT_EQ(sink.find("local client connected")->field("name"), "shared/client_7");
  EXPECT_EQ(sink.count("local read: EOF"), 1u);
  EXPECT_EQ(sink.find("local client disconnected")->field("name"), "shared/client_7");
  EXPECT_EQ(f.in_task(exit.join()).value_or(-1), 0);
  EXPECT_TRUE(listener->online->load());
  listener->task.abort();
}

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> serve_with_id(std::string socket_path, Server* s,
                                                                              transport::TransportMessageSender main,
                                                                              std::uint64_t id) {
  LocalClientConfig config{std::move(socket_path), "shared"};
  auto h = co_await local::spawn_local_server(std::move(config), s->ids, std::move(main), s->accepted.first,
                                              platform::Runtime::current()->clock(), id);
  co_return h;
}

// A server given the id it registers under carries it, and its children name it as their parent
// (which is how the runtime tells a shared-instance server's local clients from other children).
TEST(LocalServer, ChildrenNameTheServersOwnIdAsTheirParent) {
  Fixture f;
  Server s;
  const std::string name = own_name();
  // The id 3 is out of line with the counter, which still starts at 7. With the usual 6, a parent
  // id worked out from the counter would look right too; here it would not.
  auto listener = f.in_task(serve_with_id(abstract(name), &s, f.main, 3));
  ASSERT_TRUE(listener.has_value());
  EXPECT_EQ(listener->interface_id, 3u);
  EXPECT_FALSE(listener->parent_interface_id.has_value());
  auto exit = f.rt.spawn(socat_to(name, hdlc::frame(Bytes{0x01})));
  auto children = take_children(f, s, 1);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].name, "shared/client_7");
  EXPECT_EQ(children[0].interface_id, 7u);
  EXPECT_EQ(children[0].parent_interface_id, std::optional<std::uint64_t>(3));
  ASSERT_TRUE(f.rt.run_until([&] { return !f.actor.deregistered.empty(); }, 0ms));
  EXPECT_EQ(f.in_task(exit.join()).value_or(-1), 0);
  listener->task.abort();
}

TEST(LocalServer, ConnectionsBecomeNumberedChildrenCarryingFramesBothWays) {
  log::MemorySink sink(log::Level::Info);
  Fixture f;
  Server s;
  const std::string name = own_name();
  auto listener = f.in_task(serve(abstract(name), &s, f.main));
  ASSERT_TRUE(listener.has_value());
  // The connections are made one after the other, so `a` becomes child 7 and `b` child 8; the
  // checks below rely on that.
  auto a = f.in_task(connect_to(name));
  auto b = f.in_task(connect_to(name));
  auto children = take_children(f, s, 2);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].name, "shared/client_7");
  EXPECT_EQ(children[1].name, "shared/client_8");

  // A frame split across two writes arrives once, after its second part.
  const Bytes split = hdlc::frame(Bytes{0x11, 0x12, 0x13});
  // Three of the frame's five bytes: the opening flag, 0x11 and 0x12. Running until idle gives the
  // server the chance to read them, so the empty inbound list means that the part is being held
  // back.
  f.in_task(write_all(&a, Bytes(split.begin(), split.begin() + 3)));
  f.rt.run_until_idle();
  EXPECT_TRUE(f.actor.inbound.empty());
  f.in_task(write_all(&a, Bytes(split.begin() + 3, split.end())));
  // Two frames and an empty one in a single write: the two, in order.
  Bytes two = hdlc::frame(Bytes{0x21});
  // A frame is its packet between two flags, so the write is flag 21 flag, flag flag, flag 22
  // flag: 8 bytes, which rx_bytes counts in full although the middle pair delivers nothing.
  two.push_back(hdlc::FLAG);
  two.push_back(hdlc::FLAG);
  const Bytes second = hdlc::frame(Bytes{0x22});
  two.insert(two.end(), second.begin(), second.end());
  f.in_task(write_all(&b, two));
  ASSERT_TRUE(f.rt.run_until([&] { return f.actor.inbound.size() == 3; }, 0ms));
  EXPECT_EQ(f.actor.packets_of(7), (std::vector<Bytes>{{0x11, 0x12, 0x13}}));
  EXPECT_EQ(f.actor.packets_of(8), (std::vector<Bytes>{{0x21}, {0x22}}));
  EXPECT_EQ(children[1].rx_bytes->load(), two.size());

  // Outbound: a 10-byte packet without escapes is a 12-byte frame.
  ASSERT_TRUE(children[0].outbound_queue.try_send(make_shared_bytes(Bytes(10, 0x30))));
  EXPECT_EQ(f.in_task(read_packets(&a, 1)), (std::vector<Bytes>{Bytes(10, 0x30)}));
  EXPECT_EQ(children[0].tx_bytes->load(), 12u);
  EXPECT_TRUE(f.actor.deregistered.empty());
  listener->task.abort();
  for (auto& c : children) c.task.abort();
}

TEST(LocalServer, ClosedAcceptedChannelDropsTheConnectionAndStopsListening) {
  log::MemorySink sink(log::Level::Info);
  Fixture f;
  Server s;
  { auto gone = std::move(s.accepted.second); }
  // With the receiver destroyed the listener can still bind and accept. It finds out when it tries
  // to hand over its first child, which is why a connection is made below.
  const std::string name = own_name();
  auto listener = f.in_task(serve(abstract(name), &s, f.main));
  ASSERT_TRUE(listener.has_value());
  auto a = f.in_task(connect_to(name));
  ASSERT_TRUE(f.rt.run_until([&] { return listener->task.is_finished(); }, 0ms));
  EXPECT_EQ(sink.count("local handle registry closed"), 1u);
  EXPECT_FALSE(listener->online->load());
  EXPECT_EQ(f.in_task(read_some(&a)), 0u) << "the dropped child's connection ends";
  EXPECT_TRUE(f.actor.deregistered.empty());
  // The name is free again.
  Server again;
  // Linux refuses an abstract name that is in use, so this bind works only if the first listener's
  // socket has been closed.
  auto rebound = f.in_task(serve(abstract(name), &again, f.main));
  EXPECT_TRUE(rebound.has_value());
  rebound->task.abort();
}

// Owns a directory named after the process and the running test, and removes it with its contents
// on destruction. Two in one test would share the path, and the first to go would take the other's
// files.
struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("cvn-local-" + std::to_string(::getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Binds directly, with no lock and no clearing of the path. Dropping the listener leaves the
// socket file in place, which is how the tests make a stale socket.
asio::awaitable<std::optional<platform::UnixListener>> listen_path(std::string path) {
  auto l = co_await platform::UnixListener::bind(std::move(path));
  EXPECT_TRUE(l.has_value());
  if (!l) co_return std::nullopt;
  co_return std::move(*l);
}

// Goes through the code under test and hands the listener to the caller, so the claim on the path
// lasts as long as the caller keeps it.
asio::awaitable<std::optional<platform::UnixListener>> claim_path(std::string path) {
  auto l = co_await local::bind_unix_listener(std::move(path));
  EXPECT_TRUE(l.has_value());
  if (!l) co_return std::nullopt;
  co_return std::move(*l);
}

// Just the outcome is passed on: the listener ends with this coroutine, so a successful bind does
// not go on holding the path.
asio::awaitable<std::expected<void, platform::IoError>> bind_path(std::string path) {
  auto l = co_await local::bind_unix_listener(std::move(path));
  if (!l) co_return std::unexpected(l.error());
  co_return std::expected<void, platform::IoError>{};
}

asio::awaitable<bool> connects(std::string path) {
  auto s = co_await platform::UnixStream::connect(std::move(path));
  co_return s.has_value();
}

TEST(LocalServer, SocketPathIsClearedOnlyWhenItHoldsAStaleSocket) {
  Fixture f;
  TempDir dir;
  const std::string stale = (dir.path / "stale.sock").string();
  { auto gone = f.in_task(listen_path(stale)); }  // leaves its socket file behind
  ASSERT_TRUE(std::filesystem::is_socket(stale));
  EXPECT_TRUE(f.in_task(bind_path(stale)).has_value()) << "a leftover socket file is cleared";

  const std::string regular = (dir.path / "regular").string();
  std::ofstream(regular) << "keep";
  auto r = f.in_task(bind_path(regular));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().raw_os_error(), EADDRINUSE);
  EXPECT_EQ(std::filesystem::file_size(regular), 4u) << "a regular file is never removed";

  const std::string live = (dir.path / "live.sock").string();
  auto live_listener = f.in_task(claim_path(live));
  ASSERT_TRUE(live_listener.has_value());
  r = f.in_task(bind_path(live));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().raw_os_error(), EADDRINUSE);
  // Nobody connected to find that out: the live server has no client.
  auto first_client = f.rt.spawn(live_listener->accept());
  // A connection made by the refused bind would be waiting in the backlog, and `accept` would
  // finish with it as soon as the runtime runs. Still pending means that there was none.
  f.rt.run_until_idle();
  EXPECT_FALSE(first_client.is_finished()) << "the check showed up as a client of the live server";
  first_client.abort();
  f.rt.run_until_idle();
  EXPECT_TRUE(f.in_task(connects(live))) << "a live server keeps its socket";

  // The path's lock is the claim: while another holder has it, even a leftover socket stays.
  const std::string held = (dir.path / "held.sock").string();
  { auto gone = f.in_task(listen_path(held)); }
  {
    // The test plays the other holder by taking the lock file itself. Nobody listens on the
    // leftover socket, so the refusal comes from the lock, and the socket file must survive it.
    // The lock goes at the end of this block.
    auto lock_file = platform::file::open(local::socket_lock_path(held), O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(lock_file.has_value());
    auto lock = platform::FileLock::try_lock(std::move(*lock_file), platform::LockMode::Exclusive);
    ASSERT_TRUE(lock.has_value());
    r = f.in_task(bind_path(held));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().raw_os_error(), EADDRINUSE);
    EXPECT_TRUE(std::filesystem::is_socket(held));
  }
  EXPECT_TRUE(f.in_task(bind_path(held)).has_value()) << "the lock's holder went: the leftover is cleared";

  const std::string stale_target = (dir.path / "target.sock").string();
  { auto gone = f.in_task(listen_path(stale_target)); }
  const std::string link = (dir.path / "link.sock").string();
  // The link leads to a stale socket, which could be cleared at its own path. The refusal shows
  // that the link itself is judged, not what it points to.
  std::filesystem::create_symlink(stale_target, link);
  r = f.in_task(bind_path(link));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(link)) << "a symlink is not a socket file";

  r = f.in_task(bind_path((dir.path / "missing" / "x.sock").string()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().raw_os_error(), ENOENT);
}

// The path's lock file is this user's own regular file or nothing binds: a symlink there is not
// followed (its target is neither made nor locked), and a lock file another user owns is refused.
TEST(LocalServer, ALockFileThatIsASymlinkOrAnotherUsersIsRefused) {
  Fixture f;
  TempDir dir;
  const std::string linked = (dir.path / "linked.sock").string();
  const std::string target = (dir.path / "elsewhere").string();
  // The link dangles: an open that followed it with leave to create the file would bring `target`
  // into being, which the check below would notice.
  std::filesystem::create_symlink(target, local::socket_lock_path(linked));
  auto r = f.in_task(bind_path(linked));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().raw_os_error(), ELOOP);
  EXPECT_NE(r.error().message().find(local::socket_lock_path(linked)), std::string::npos) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(target)) << "the symlink was followed";
  EXPECT_FALSE(std::filesystem::exists(linked));

  const std::string fifo = (dir.path / "fifo.sock").string();
  // Opening a FIFO can block until its other end is opened. Here the bind has to return, with a
  // text that names the file as the wrong type.
  ASSERT_EQ(::mkfifo(local::socket_lock_path(fifo).c_str(), 0600), 0);
  r = f.in_task(bind_path(fifo));
  ASSERT_FALSE(r.has_value()) << "a FIFO neither holds the bind nor serves as a lock";
  EXPECT_EQ(r.error().message(), "socket lock is not a regular file: " + local::socket_lock_path(fifo));

  // The skip ends the test here and marks it as skipped, but the symlink and FIFO checks have run
  // by then. Checks that need no root belong above this line.
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  const std::string foreign = (dir.path / "foreign.sock").string();
  std::ofstream(local::socket_lock_path(foreign)) << "";
  // Root could open and lock this file, so file permissions do not cause the refusal; the owner,
  // 65534 instead of 0, does.
  ASSERT_EQ(::chown(local::socket_lock_path(foreign).c_str(), 65534, 65534), 0);
  r = f.in_task(bind_path(foreign));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), platform::IoError::Kind::PermissionDenied);
  EXPECT_EQ(r.error().message(), "socket lock belongs to another user: " + local::socket_lock_path(foreign));
  EXPECT_FALSE(std::filesystem::exists(foreign));
}

TEST(LocalClient, SpawnFailsAtOnceWhenNothingListens) {
  Fixture f;
  TempDir dir;
  // An abstract name that nobody holds refuses the connection, while a path without a socket file
  // is reported as not found.
  auto abstract_refused = f.in_task(attach(abstract(own_name()), 3, f.main));
  ASSERT_FALSE(abstract_refused.has_value());
  ASSERT_TRUE(abstract_refused.error().is<InterfaceError::Io>());
  EXPECT_EQ(abstract_refused.error().get<InterfaceError::Io>()->error.raw_os_error(), ECONNREFUSED);
  auto path_missing = f.in_task(attach((dir.path / "none.sock").string(), 3, f.main));
  ASSERT_FALSE(path_missing.has_value());
  EXPECT_EQ(path_missing.error().get<InterfaceError::Io>()->error.kind(), platform::IoError::Kind::NotFound);
  // A failed first connection leaves no task behind that would go on trying; reconnecting is for a
  // client that was connected once.
  EXPECT_EQ(f.rt.live_tasks(), 1u) << "only the actor runs";
}

asio::awaitable<platform::UnixListener> listen_abstract(std::string name_proper) {
  co_return std::move(*(co_await platform::UnixListener::bind(abstract(name_proper))));
}

asio::awaitable<platform::UnixStream> accept_one(platform::UnixListener* l) {
  co_return std::move(*(co_await l->accept()));
}

TEST(LocalClient, ReconnectsEveryEightSecondsAndSendsQueuedPacketsInOrder) {
  log::MemorySink sink(log::Level::Debug);
  Fixture f;
  const std::string name = own_name();
  // Held by pointer so that the test can close it in the middle, which leaves the name without a
  // listener, and later put a new one in its place.
  auto listener = std::make_unique<platform::UnixListener>(f.in_task(listen_abstract(name)));
  auto client = f.in_task(attach(abstract(name), 3, f.main));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  ASSERT_TRUE(test::register_handle(f.main, *client));
  EXPECT_TRUE(client->online->load());
  EXPECT_EQ(client->bitrate, 1'000'000'000u);
  EXPECT_EQ(client->mtu, 524288u);
  EXPECT_TRUE(client->allows_outbound);
  {
    auto server_side = f.in_task(accept_one(listener.get()));
    // An empty frame delivers nothing; a frame split across writes arrives once.
    const Bytes wire = {hdlc::FLAG, hdlc::FLAG};
    const Bytes p = hdlc::frame(Bytes{0x41, 0x42});
    f.in_task(write_all(&server_side, wire));
    // The frame is flag 41 42 flag, and its first two bytes go out alone. With the two flags sent
    // before it the connection carries 2 + 4 = 6 bytes, the value rx_bytes must show.
    f.in_task(write_all(&server_side, Bytes(p.begin(), p.begin() + 2)));
    f.rt.run_until_idle();
    f.in_task(write_all(&server_side, Bytes(p.begin() + 2, p.end())));
    ASSERT_TRUE(f.rt.run_until([&] { return !f.actor.inbound.empty(); }, 0ms));
    EXPECT_EQ(f.actor.packets_of(3), (std::vector<Bytes>{{0x41, 0x42}}));
    EXPECT_EQ(client->rx_bytes->load(), 2 + p.size());
    listener.reset();  // nobody listens any more; the connection closes with `server_side`
  }
  ASSERT_TRUE(f.rt.run_until(
      [&] { return sink.count("local shared-instance connection lost; reconnecting") == 1; }, 0ms));
  EXPECT_EQ(sink.count("local client read: EOF"), 1u);
  const auto lost = sink.find("local shared-instance connection lost; reconnecting");
  EXPECT_EQ(lost->field("wait_seconds"), "8");
  EXPECT_EQ(lost->field("path"), "\\0" + name);
  EXPECT_FALSE(client->online->load());

  std::vector<Bytes> queued;
  for (std::uint8_t i = 0; i < 5; ++i) {
    // Queued while the client is offline. The flag in the middle must be escaped when it is sent,
    // and the number on both sides makes a change of order visible.
    queued.push_back(Bytes{i, hdlc::FLAG, i});
    ASSERT_TRUE(client->outbound_queue.try_send(make_shared_bytes(queued.back())));
  }
  const char* failed = "local shared-instance reconnect failed";
  // The retry is due 8 s after the loss: there is none one millisecond before and one on the mark.
  // It fails because the name has no listener at that moment.
  f.rt.advance(8s - 1ms);
  EXPECT_EQ(sink.count(failed), 0u);
  f.rt.advance(1ms);
  EXPECT_EQ(sink.count(failed), 1u);
  EXPECT_EQ(sink.count("local shared-instance connection lost; reconnecting"), 1u) << "a failed retry only debugs";

  listener = std::make_unique<platform::UnixListener>(f.in_task(listen_abstract(name)));
  // The wait after a failed retry is the same 8 s and does not grow. The listener is back before
  // it runs out, so this attempt succeeds on the mark.
  f.rt.advance(8s - 1ms);
  EXPECT_EQ(sink.count("local shared-instance client reconnected"), 0u);
  f.rt.advance(1ms);
  EXPECT_EQ(sink.count("local shared-instance client reconnected"), 1u);
  EXPECT_EQ(sink.count(failed), 1u);
  EXPECT_TRUE(client->online->load());
  auto server_side = f.in_task(accept_one(listener.get()));
  EXPECT_EQ(f.in_task(read_packets(&server_side, queued.size())), queued);
  client->task.abort();
}

TEST(LocalClient, StopsWithoutReconnectingOnceItsQueueHasNoSender) {
  log::MemorySink sink(log::Level::Debug);
  Fixture f;
  const std::string name = own_name();
  // The listener stays up for the whole test, so an attempt to reconnect would succeed and be
  // logged. That neither record appears at the end shows that no attempt was made.
  auto listener = std::make_unique<platform::UnixListener>(f.in_task(listen_abstract(name)));
  auto client = f.in_task(attach(abstract(name), 3, f.main));
  ASSERT_TRUE(client.has_value());
  { auto server_side = f.in_task(accept_one(listener.get())); }
  ASSERT_TRUE(f.rt.run_until(
      [&] { return sink.count("local shared-instance connection lost; reconnecting") == 1; }, 0ms));
  { auto gone = std::move(client->outbound_queue); }  // the interface was deregistered and dropped
  f.rt.advance(8s);
  EXPECT_TRUE(client->task.is_finished());
  EXPECT_EQ(sink.count("local shared-instance client reconnected"), 0u);
  EXPECT_EQ(sink.count("local shared-instance reconnect failed"), 0u);
}

}  // namespace
}  // namespace cvn::interface::local_test
