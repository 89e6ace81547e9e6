// Building blocks shared by the local and remote text reports: which interfaces are shown, the
// access, burst, announce and path-request texts, and the terminal-safe form of received texts.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/utf8.hpp"
#include "cvn/tools/commands/cvnstatus/args.hpp"

namespace cvn::tools::cvnstatus {

// False for the per-peer and internal interfaces that only -a shows.
bool visible_by_default(std::string_view name);
// Case-insensitive (ASCII only) substring test; no filter matches every name.
bool interface_matches_filter(std::string_view name, const std::optional<std::string>& filter);
// With -B: bursting interfaces, plus those the filter matches when one is given.
bool interface_matches_burst_filter(std::string_view name, bool burst_active, bool pr_burst_active,
                                    const Args& args);

// "{bits}-bit IFAC by <…{hex of the last 5 bytes}>" when both parts are present.
std::optional<std::string> ifac_access_text(const std::optional<Bytes>& signature,
                                            const std::optional<std::uint64_t>& size);
// " burst for {elapsed}" while a burst runs, else empty; `now` is wall-clock seconds.
std::string burst_status_text(bool active, double activated, double now);

struct AnnounceFrequencies {
  double outgoing = 0;
  double incoming = 0;
  std::optional<std::uint64_t> clients;
  std::optional<double> rate_target;
  std::optional<double> rate_penalty;
  std::optional<std::uint32_t> rate_grace;
  std::string burst_text;
};
void print_announce_frequency(std::ostream& out, const AnnounceFrequencies& f);
void print_path_request_frequency(std::ostream& out, double outgoing, double incoming,
                                  const std::optional<std::uint64_t>& clients, const std::string& burst_text);

// A received text as the terminal gets it (the escaping every tool shows received text through):
// control characters and bytes that are not well-formed UTF-8 as \xNN per byte, so a peer's
// interface name cannot drive the terminal.
using platform::utf8::display_text;
bool valid_utf8(std::string_view text);

// "Up" / "Down"; "1 IP" / "2 IPs"; "1 announce" / "2 announces".
std::string count_with_noun(std::uint64_t n, std::string_view noun, std::string_view plural_suffix);

}  // namespace cvn::tools::cvnstatus
