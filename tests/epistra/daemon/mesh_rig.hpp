// The A - R - C mesh of built daemons the mesh tests share: three namespaces joined by two veth
// pairs with a subnet each, R a relay node whose stack serves TCP on both links with transport on,
// A and C its TCP clients that name R's relay as their outbound node. One-shot sends run in A's
// namespace as clients of A's shared instance, each from a daemon directory of its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/netns.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"
#include "cvn/test/tool_process.hpp"

namespace epistrad_mesh_rig {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvn::test::CvndNode;

inline const std::string kEpistrad = EPISTRAD_BINARY;
inline constexpr int kMeshPort = 4243;

inline std::string mesh_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put_mesh_text(const fs::path& path, std::string_view text) {
  cvn::test::put_file(path, cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One daemon of the mesh: its namespace and its two directories.
struct MeshNode {
  std::string name;
  const cvn::test::NetNamespace* ns = nullptr;
  fs::path daemon;
  fs::path stack;
  std::vector<std::string> extra;  // arguments before `--cvnconfig`, such as "-vv"
  std::vector<std::string> args() const {
    std::vector<std::string> out = extra;
    out.insert(out.end(), {"--cvnconfig", stack.string()});
    return out;
  }
  // The same daemon with its debug lines on its log.
  MeshNode verbose() const {
    MeshNode out = *this;
    out.extra = {"-vv"};
    return out;
  }
};

inline int next_mesh_serial() {
  static int next = 0;
  return ++next;
}

class Mesh {
 public:
  Mesh() : ns_a_("ema"), ns_r_("emr"), ns_c_("emc"), ar_(ns_a_, ns_r_, 1), rc_(ns_r_, ns_c_, 2) {
    a_ = {"A", &ns_a_, tmp_.path() / "epistrad-a", tmp_.path() / "stack-a", {}};
    r_ = {"R", &ns_r_, tmp_.path() / "epistrad-r", tmp_.path() / "stack-r", {}};
    c_ = {"C", &ns_c_, tmp_.path() / "epistrad-c", tmp_.path() / "stack-c", {}};
  }

  // Empty when the mesh is ready; the reason to skip otherwise.
  std::string unavailable() const {
    if (!ns_a_.made() || !ns_r_.made() || !ns_c_.made()) return "cannot make network namespaces here (ip netns add failed)";
    if (!ar_.made() || !rc_.made()) return "cannot join the namespaces with veth pairs";
    return {};
  }

  // C runs a hook on every message it saves: it appends "<event> <file>" to `hook_log()` and
  // prints "hook ran <event> <mark>" on C's log, <mark> the message's first "mark-..." word, so a
  // test waits on that line. While `fail_hook_times` has runs left, it prints "hook failing ..."
  // and exits 3 instead. Called before `prepare`.
  void hook_c() {
    const fs::path hook = tmp_.path() / "hook.sh";
    put_mesh_text(hook, fmt::format("#!/bin/sh\n"
                                    "echo \"$EPISTRA_EVENT_ID $1\" >> '{0}/hooked'\n"
                                    "mark=$(grep -ao 'mark-[a-z0-9]*' \"$1\" | head -n 1)\n"
                                    "n=$(cat '{0}/fail' 2>/dev/null || echo 0)\n"
                                    "if [ \"$n\" -gt 0 ]; then echo $((n - 1)) > '{0}/fail';"
                                    " echo \"hook failing $EPISTRA_EVENT_ID $mark\"; exit 3; fi\n"
                                    "echo \"hook ran $EPISTRA_EVENT_ID $mark\"\n",
                                    tmp_.path().string()));
    fs::permissions(hook, fs::perms::owner_all);
    c_hook_ = hook;
  }
  void fail_hook_times(int n) const { put_mesh_text(tmp_.path() / "fail", std::to_string(n) + "\n"); }
  fs::path hook_log() const { return tmp_.path() / "hooked"; }

  // Every directory and configuration. R's identity is made here, so A and C can name its relay.
  void prepare() {
    const std::string servers = fmt::format(
        "  [[Towards A]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = {}\n    listen_port = {}\n"
        "  [[Towards C]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = {}\n    listen_port = {}\n",
        ar_.b_address(), kMeshPort, rc_.a_address(), kMeshPort);
    cvn::test::write_cvnd_config(r_.stack, cvn::test::cvnd_node_config(instance("r"), "  enable_transport = yes\n",
                                                                       servers));
    fs::create_directories(r_.daemon);
    const auto relay = cvn::identity::Identity::generate();
    EXPECT_TRUE(relay.to_file((r_.daemon / "identity").string()).has_value());
    relay_hex_ = cvn::identity::Destination::hash_from_name_and_identity("epistra.propagation", relay.hash()).to_hex();
    put_mesh_text(r_.daemon / "config", "[epistra]\n  announce_at_start = yes\n[propagation]\n  enable_node = yes\n");
    write_client(a_, ar_.b_address(), "a", {});
    write_client(c_, rc_.a_address(), "c", c_hook_);
  }

  // 10 % of the packets lost on each end of both links.
  bool lossy() const {
    bool ok = true;
    ok = ok && netem(ns_a_, ar_.a_end()) && netem(ns_r_, ar_.b_end());
    ok = ok && netem(ns_r_, rc_.a_end()) && netem(ns_c_, rc_.b_end());
    return ok;
  }

  const MeshNode& a() const { return a_; }
  const MeshNode& r() const { return r_; }
  const MeshNode& c() const { return c_; }
  fs::path root() const { return tmp_.path(); }
  const std::string& relay_hex() const { return relay_hex_; }

  // C's delivery destination, as lower-case hex.
  std::string c_destination() const {
    auto identity = cvn::identity::Identity::from_file((c_.daemon / "identity").string());
    if (!identity) return {};
    return cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", identity->hash()).to_hex();
  }

  // A one-shot send in A's namespace through A's stack, from a daemon directory of its own; a
  // propagated one names R's relay as its outbound node.
  std::vector<std::string> sender_args(const std::string& tag, const std::vector<std::string>& send,
                                       bool propagated = false) const {
    const fs::path dir = sender_dir(tag);
    fs::create_directories(dir);
    put_mesh_text(dir / "config", propagated ? fmt::format("[epistra]\n  announce_at_start = no\n[propagation]\n"
                                                           "  outbound_node = {}\n",
                                                           relay_hex_)
                                             : std::string("[epistra]\n  announce_at_start = no\n"));
    std::vector<std::string> argv{"--cvnconfig", a_.stack.string()};
    argv.insert(argv.end(), send.begin(), send.end());
    return argv;
  }
  fs::path sender_dir(const std::string& tag) const { return tmp_.path() / ("sender-" + tag); }

 private:
  std::string instance(std::string_view tag) const { return fmt::format("em-{}-{}-{}", tag, ::getpid(), serial_); }

  void write_client(const MeshNode& node, const std::string& server, std::string_view tag, const fs::path& hook) const {
    cvn::test::write_cvnd_config(
        node.stack, cvn::test::cvnd_node_config(
                        instance(tag), "",
                        fmt::format("  [[Relay]]\n    type = TCPClientInterface\n    enabled = yes\n"
                                    "    target_host = {}\n    target_port = {}\n",
                                    server, kMeshPort)));
    fs::create_directories(node.daemon);
    const std::string hook_line = hook.empty() ? "" : "  on_inbound = " + hook.string() + "\n";
    // Transfers of up to 1 MB, so a 20 KiB direct send is taken as a resource.
    put_mesh_text(node.daemon / "config",
                  fmt::format("[epistra]\n  announce_at_start = yes\n  delivery_transfer_max_accepted_size = 1000\n"
                              "{}[propagation]\n  outbound_node = {}\n",
                              hook_line, relay_hex_));
  }

  static bool netem(const cvn::test::NetNamespace& ns, const std::string& end) {
    return ns.shell("tc qdisc add dev " + end + " root netem loss 10% 2>&1").exit_code == 0;
  }

  cvn::test::NetNamespace ns_a_;
  cvn::test::NetNamespace ns_r_;
  cvn::test::NetNamespace ns_c_;
  cvn::test::VethPair ar_;
  cvn::test::VethPair rc_;
  cvn::test::TempDir tmp_;
  MeshNode a_;
  MeshNode r_;
  MeshNode c_;
  fs::path c_hook_;
  std::string relay_hex_;
  int serial_ = next_mesh_serial();
};

// The three daemons, A, R and C in that order.
struct Running {
  std::array<std::unique_ptr<CvndNode>, 3> nodes;
};

// A daemon started, up once its start-up announce went out.
inline asio::awaitable<bool> start_node(std::unique_ptr<CvndNode>& slot, const MeshNode& node) {
  slot = std::make_unique<CvndNode>();
  if (!co_await slot->start(kEpistrad, node.daemon, node.args(), node.ns)) co_return false;
  const bool up = co_await slot->wait_for("Startup announce sent", 60s);
  if (!up) {
    // Where a daemon that did not come up stands, before the test kills it.
    const auto stacks = cvn::test::run_command(
        fmt::format("gdb -batch -p {} -ex 'thread apply all bt' 2>&1 | head -n 400", slot->child().id()));
    std::cout << node.name << " did not come up; its threads:\n" << stacks.output << std::endl;
  }
  EXPECT_TRUE(up) << node.name << ": " << slot->output();
  co_return up;
}

// R first, then C and A.
inline asio::awaitable<bool> start_mesh(const Mesh& mesh, Running& run) {
  if (!co_await start_node(run.nodes[1], mesh.r())) co_return false;
  if (!co_await start_node(run.nodes[2], mesh.c())) co_return false;
  const bool up = co_await start_node(run.nodes[0], mesh.a());
  co_return up;
}

// The saved messages in a daemon's `storage/messages` that carry `content`.
inline std::size_t stored_with(const fs::path& daemon, std::string_view content) {
  std::size_t n = 0;
  const fs::path dir = daemon / "storage/messages";
  if (!fs::is_directory(dir)) return 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".epm") continue;
    if (mesh_text(entry.path()).find(content) != std::string::npos) ++n;
  }
  return n;
}

// Kept out of the coroutines: braced lists of strings inside one do not compile with every
// supported compiler.
inline std::vector<std::string> opportunistic_send(const std::string& dest, const std::string& text,
                                                   std::string_view timeout = "120") {
  return {"--send", dest, text, "--send-timeout-secs", std::string(timeout)};
}
inline std::vector<std::string> direct_send(const std::string& dest, const fs::path& body) {
  return {"--send", dest, "--send-method", "direct", "--send-file", body.string(), "--send-timeout-secs", "120"};
}
inline std::vector<std::string> propagated_send(const std::string& dest, const std::string& text,
                                                std::string_view timeout = "60") {
  return {"--send", dest, text, "--send-method", "propagated", "--send-timeout-secs", std::string(timeout)};
}

inline asio::awaitable<cvn::test::ToolRun> send_from_a(const Mesh& mesh, std::string tag, std::vector<std::string> send,
                                                       bool propagated = false) {
  std::vector<std::string> argv{kEpistrad, "--config", mesh.sender_dir(tag).string()};
  const auto rest = mesh.sender_args(tag, send, propagated);
  argv.insert(argv.end(), rest.begin(), rest.end());
  co_return co_await cvn::test::run_tool_within(argv, mesh.root() / ("err-" + tag), mesh.a().ns, 300s);
}

}  // namespace epistrad_mesh_rig
