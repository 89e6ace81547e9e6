// The local daemon's interface statistics as a report.
#include "cvn/tools/commands/cvnstatus/local_report.hpp"

#include "cvn/tools/commands/cvnstatus/report_json.hpp"
#include "cvn/tools/commands/cvnstatus/report_text.hpp"
#include "cvn/tools/commands/cvnstatus/sort.hpp"
#include "cvn/tools/format.hpp"

namespace cvn::tools::cvnstatus {
namespace {

using Row = std::reference_wrapper<const InterfaceStatEntry>;

// Selects and orders the daemon's interface rows, then writes them as text or JSON. Both printers
// take their rows from filtered_local_stats, so the two forms show the same interfaces in the same
// order, while totals are summed over the unfiltered input. The selection holds references, not
// copies, so the input vector must stay unchanged while a report is written. The text form escapes
// or maps received strings and drops lines with nothing to say; the JSON form passes the values on
// under fixed keys.
SortFields local_sort_fields(const Row& row) {
  const InterfaceStatEntry& e = row.get();
  // The values are matched by position, and several share a type: a swapped pair would compile and
  // silently sort by the wrong column.
  return SortFields{e.bitrate,
                    e.rx_bytes,
                    e.tx_bytes,
                    e.rx_rate,
                    e.tx_rate,
                    e.incoming_announce_frequency,
                    e.outgoing_announce_frequency,
                    e.incoming_pr_frequency,
                    e.outgoing_pr_frequency,
                    e.held_announces};
}

// Sums over every received row, hidden and filtered ones included; they wrap like the counters.
std::pair<std::uint64_t, std::uint64_t> totals_of(const std::vector<InterfaceStatEntry>& stats) {
  // Unsigned arithmetic makes the wrap well defined: 2^64 - 1 plus 2 gives 1. With no rows both
  // sums are 0.
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  for (const auto& e : stats) {
    rx += e.rx_bytes;
    tx += e.tx_bytes;
  }
  return {rx, tx};
}

// Widens the size to the type the JSON and access helpers share; an absent size stays absent
// instead of becoming 0.
std::optional<std::uint64_t> ifac_size_of(const InterfaceStatEntry& e) {
  if (!e.ifac_size) return std::nullopt;
  return static_cast<std::uint64_t>(*e.ifac_size);
}

// The keys are what scripts read, so renaming one breaks them. Name, mode and role go in as
// received: a mode "AccessPoint" stays so here, while the text report shows "Access Point".
Json interface_json(const InterfaceStatEntry& e) {
  Json o = Json::object();
  o["name"] = e.name;
  o["online"] = e.online;
  o["mode"] = e.mode;
  o["role"] = e.role;
  o["bitrate"] = e.bitrate;
  o["mtu"] = e.mtu;
  o["rxb"] = e.rx_bytes;
  o["txb"] = e.tx_bytes;
  o["rxs"] = e.rx_rate;
  o["txs"] = e.tx_rate;
  o["announce_queue"] = opt_u64_json(e.announce_queue);
  o["held_announces"] = e.held_announces;
  o["incoming_announce_frequency"] = real_json(e.incoming_announce_frequency);
  o["outgoing_announce_frequency"] = real_json(e.outgoing_announce_frequency);
  o["incoming_pr_frequency"] = real_json(e.incoming_pr_frequency);
  o["outgoing_pr_frequency"] = real_json(e.outgoing_pr_frequency);
  o["burst_active"] = e.burst_active;
  o["burst_activated"] = real_json(e.burst_activated);
  o["pr_burst_active"] = e.pr_burst_active;
  o["pr_burst_activated"] = real_json(e.pr_burst_activated);
  o["clients"] = opt_u64_json(e.clients);
  o["blocked_ips"] = opt_u64_json(e.blocked_ips);
  o["announce_rate_target"] = opt_f64_json(e.announce_rate_target);
  o["announce_rate_grace"] = opt_u32_json(e.announce_rate_grace);
  o["announce_rate_penalty"] = opt_f64_json(e.announce_rate_penalty);
  o["ifac_signature"] = opt_hex_json(e.ifac_signature);
  o["ifac_size"] = opt_u64_json(ifac_size_of(e));
  o["ifac_netname"] = opt_str_json(e.ifac_netname);
  o["tx_drops"] = e.tx_drops;
  return o;
}

}  // namespace

std::vector<Row> filtered_local_stats(const std::vector<InterfaceStatEntry>& stats, const Args& args) {
  std::vector<Row> selection;
  for (const auto& e : stats) {
    // `all` lifts only the hiding by name; the burst and name filter still applies to the rows it
    // brings back.
    if ((args.all || visible_by_default(e.name)) &&
        interface_matches_burst_filter(e.name, e.burst_active, e.pr_burst_active, args)) {
      // `e` is a reference to the vector's element, so the wrapper stays valid after the loop;
      // iterating by value would leave it dangling.
      selection.emplace_back(e);
    }
  }
  // Sorting needs a successful parse that also yields a key. Otherwise the rows keep the order
  // received, and `reverse` has no effect.
  if (auto key = parse_sort_key(args.sort); key && *key) sort_by_key(selection, **key, args.reverse, local_sort_fields);
  return selection;
}

std::string_view local_mode_display(std::string_view mode) {
  // Returns the caller's own view, so the result must not outlive the argument; the branches below
  // return literals.
  if (mode == "Roaming" || mode == "Gateway" || mode == "Boundary" || mode == "Internal") return mode;
  if (mode == "AccessPoint" || mode == "Access Point") return "Access Point";
  if (mode == "PointToPoint" || mode == "Point-to-Point") return "Point-to-Point";
  // Unknown words end here too, even "gateway" in lower case. The result is therefore one of a
  // fixed set of words, which is why it is printed without escaping.
  return "Full";
}

void print_local_human(const std::vector<InterfaceStatEntry>& stats, bool has_link_count, std::int64_t link_count,
                       const Args& args, std::ostream& out, const platform::Clock& clock) {
  // Read once, so burst ages in the whole report are measured from the same instant.
  const double now = clock.now_f64();
  out << "Corvane Status [cvnstatus 1.4.0]\n\n";
  auto selection = filtered_local_stats(stats, args);
  // No early return: totals and the link count still follow, and the totals may be non-zero when
  // all rows were filtered out.
  if (selection.empty()) out << "  No interfaces.\n";
  for (const InterfaceStatEntry& e : selection) {
    out << "  " << display_text(e.name) << "\n";
    if (e.ifac_netname) out << "    Network  : " << display_text(*e.ifac_netname) << "\n";
    out << "    Status   : " << (e.online ? "Up" : "Down") << "\n";
    out << "    Mode     : " << local_mode_display(e.mode) << "\n";
    out << "    Role     : " << display_text(e.role) << "\n";
    out << "    Bitrate  : " << format::pretty_speed(e.bitrate) << "\n";
    out << "    MTU      : " << e.mtu << " B\n";
    // A present count of 0 is printed here, whereas a blocked count of 0 is left out below.
    if (e.clients) out << "    Clients  : " << *e.clients << "\n";
    if (e.blocked_ips && *e.blocked_ips != 0) {
      out << "    Blocked  : " << count_with_noun(*e.blocked_ips, "IP", "s") << "\n";
    }
    if (auto access = ifac_access_text(e.ifac_signature, ifac_size_of(e))) out << "    Access   : " << *access << "\n";
    if (args.announce_stats && e.announce_queue && *e.announce_queue != 0) {
      out << "    Queued   : " << count_with_noun(*e.announce_queue, "announce", "s") << "\n";
    }
    if (args.announce_stats && e.held_announces != 0) {
      out << "    Held     : " << count_with_noun(e.held_announces, "announce", "s") << "\n";
    }
    // An active burst is shown even when both frequencies are 0; an idle interface gets no line.
    if (args.announce_stats &&
        (e.burst_active || e.incoming_announce_frequency > 0 || e.outgoing_announce_frequency > 0)) {
      print_announce_frequency(out, AnnounceFrequencies{e.outgoing_announce_frequency,
                                                        e.incoming_announce_frequency, e.clients,
                                                        e.announce_rate_target, e.announce_rate_penalty,
                                                        e.announce_rate_grace,
                                                        burst_status_text(e.burst_active, e.burst_activated, now)});
    }
    // Unlike the announce lines, this one has no activity test: asking for it prints it for idle
    // interfaces too.
    if (args.pr_stats) {
      print_path_request_frequency(out, e.outgoing_pr_frequency, e.incoming_pr_frequency, e.clients,
                                   burst_status_text(e.pr_burst_active, e.pr_burst_activated, now));
    }
    out << "    Traffic  : " << format::pretty_size(e.rx_bytes) << " rx / " << format::pretty_size(e.tx_bytes)
        << " tx\n";
    // One non-zero direction brings in both, so rx 0 with tx 500 still shows the pair.
    if (e.rx_rate != 0 || e.tx_rate != 0) {
      out << "    Rates    : " << format::pretty_speed(e.rx_rate) << " rx / " << format::pretty_speed(e.tx_rate)
          << " tx\n";
    }
    if (e.tx_drops != 0) out << "    TX drops : " << e.tx_drops << "\n";
    out << "\n";
  }
  if (args.totals) {
    // Summed from `stats`, not `selection`: with 50 received bytes on a shown row and 100 on a
    // hidden one, RX is 150.
    auto [rx, tx] = totals_of(stats);
    out << "  Totals:\n";
    out << "    RX : " << format::pretty_size(rx) << "\n";
    out << "    TX : " << format::pretty_size(tx) << "\n\n";
  }
  if (has_link_count) out << "  Active links: " << link_count << "\n";
}

void print_local_json(const std::vector<InterfaceStatEntry>& stats, bool has_link_count, std::int64_t link_count,
                      const Args& args, std::ostream& out) {
  Json report = Json::object();
  // Set before the loop so that an empty selection still gives an empty array under this key.
  report["interfaces"] = Json::array();
  for (const InterfaceStatEntry& e : filtered_local_stats(stats, args)) {
    report["interfaces"].push_back(interface_json(e));
  }
  // The totals and the link count appear as keys only when requested or obtained, so a reader must
  // test for them; a link count of 0 is a real answer.
  if (args.totals) {
    auto [rx, tx] = totals_of(stats);
    report["rxb_total"] = rx;
    report["txb_total"] = tx;
  }
  if (has_link_count) report["link_count"] = link_count;
  out << write_json(report) << "\n";
}

}  // namespace cvn::tools::cvnstatus
