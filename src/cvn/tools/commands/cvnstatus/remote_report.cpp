// The report of a remote node's "/status" answer.
#include "cvn/tools/commands/cvnstatus/remote_report.hpp"

#include <limits>
#include <vector>

#include "cvn/tools/commands/cvnstatus/report_json.hpp"
#include "cvn/tools/commands/cvnstatus/report_text.hpp"
#include "cvn/tools/commands/cvnstatus/sort.hpp"
#include "cvn/tools/format.hpp"

namespace cvn::tools::cvnstatus {
namespace {

using platform::msgpack::Value;

// Turns the msgpack answer of a remote node into a status report in text or JSON.
// print_remote_status decodes the reply, checks its outer shape, and passes each interface map
// through remote_interface_from_map, whose small typed readers turn a missing or mistyped value
// into an empty optional. The interfaces that pass the visibility and burst filters are collected,
// sorted if a key was given, and handed to one of two printers. Refusals go to the error stream
// before anything reaches the output stream. The decoded value must outlive the reading, because
// lookup and the container pointers refer into it.
constexpr std::size_t kMaxNesting = 1024;

// The first entry whose key is the text `key`; a later entry of the same key is never consulted.
const Value* lookup(const Value::Map& entries, std::string_view key) {
  // A linear scan that skips keys that are not text, so a map with mixed key types is still
  // readable. The pointer returned refers into `entries` and is valid only as long as that map is.
  for (const auto& [k, v] : entries) {
    auto text = k.as_str();
    if (text && *text == key) return &v;
  }
  return nullptr;
}

// Text that is not valid UTF-8 counts as absent, so it reaches neither report. The result is a
// copy and does not depend on the decoded reply.
std::optional<std::string> text_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  auto s = v->as_str();
  if (!s || !valid_utf8(*s)) return std::nullopt;
  return std::string(*s);
}

// A null pointer from lookup and a value with no unsigned reading both end as nullopt, which lets
// callers chain value_or without checking which of the two happened.
std::optional<std::uint64_t> uint_of(const Value* v) { return v ? v->as_u64() : std::nullopt; }

// Tries the float reading first, then unsigned, then signed, so a whole number sent as a msgpack
// integer is still accepted for a real-valued field. Integers above 2^53 may be rounded by the
// conversion to double.
std::optional<double> number_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (auto f = v->as_f64()) return f;
  if (auto u = v->as_u64()) return static_cast<double>(*u);
  if (auto i = v->as_i64()) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<bool> bool_of(const Value* v) { return v ? v->as_bool() : std::nullopt; }

// Accepts both the binary and the string form of msgpack, and copies the bytes without a UTF-8
// check, unlike text_of.
std::optional<Bytes> bytes_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (auto b = v->as_bin()) return Bytes(b->begin(), b->end());
  if (auto s = v->as_str()) return Bytes(s->begin(), s->end());
  return std::nullopt;
}

// The initialiser is positional, and many neighbouring fields share a type. Swapping two of them
// would still compile but would sort by the wrong column, so the order here must follow the
// declaration of SortFields.
SortFields remote_sort_fields(const RemoteInterface& r) {
  return SortFields{r.bitrate,
                    r.rxb,
                    r.txb,
                    r.rxs,
                    r.txs,
                    r.incoming_announce_frequency,
                    r.outgoing_announce_frequency,
                    r.incoming_pr_frequency,
                    r.outgoing_pr_frequency,
                    r.held_announces};
}

void print_text(const std::vector<RemoteInterface>& selection, const Args& args, std::uint64_t rxb_total,
                std::uint64_t txb_total, const std::optional<std::uint64_t>& link_count, double now,
                std::ostream& out) {
  out << "Remote Corvane Status\n\n";
  // The selection is already filtered, so this line also appears when the node did report
  // interfaces but none of them passed the filters.
  if (selection.empty()) out << "  No interfaces reported.\n";
  for (const auto& r : selection) {
    out << "  " << display_text(r.name) << "\n";
    if (r.ifac_netname) out << "    Network  : " << display_text(*r.ifac_netname) << "\n";
    out << "    Status   : " << (r.online ? "Up" : "Down") << "\n";
    out << "    Mode     : " << remote_mode_word(r.mode) << "\n";
    out << "    Bitrate  : " << format::pretty_speed(r.bitrate) << "\n";
    if (r.clients) out << "    Clients  : " << *r.clients << "\n";
    // An absent count and a count of zero are both left out here, while the JSON form keeps them
    // apart as null and 0.
    if (r.blocked_ips && *r.blocked_ips != 0) {
      out << "    Blocked  : " << count_with_noun(*r.blocked_ips, "IP", "s") << "\n";
    }
    if (auto access = ifac_access_text(r.ifac_signature, r.ifac_size)) out << "    Access   : " << *access << "\n";
    if (args.announce_stats && r.announce_queue && *r.announce_queue != 0) {
      out << "    Queued   : " << count_with_noun(*r.announce_queue, "announce", "s") << "\n";
    }
    if (args.announce_stats && r.held_announces != 0) {
      out << "    Held     : " << count_with_noun(r.held_announces, "announce", "s") << "\n";
    }
    // An interface with no announce traffic and no active burst gets no announce lines, even when
    // the statistics were asked for. An active burst alone is enough to show them.
    if (args.announce_stats &&
        (r.burst_active || r.incoming_announce_frequency > 0 || r.outgoing_announce_frequency > 0)) {
      // Also positional: the penalty comes before the grace here, the reverse of their order in
      // RemoteInterface.
      print_announce_frequency(out, AnnounceFrequencies{r.outgoing_announce_frequency,
                                                        r.incoming_announce_frequency, r.clients,
                                                        r.announce_rate_target, r.announce_rate_penalty,
                                                        r.announce_rate_grace,
                                                        burst_status_text(r.burst_active, r.burst_activated, now)});
    }
    // Unlike the announce block, this one has no activity test, so zero frequencies are printed
    // whenever the option is set.
    if (args.pr_stats) {
      print_path_request_frequency(out, r.outgoing_pr_frequency, r.incoming_pr_frequency, r.clients,
                                   burst_status_text(r.pr_burst_active, r.pr_burst_activated, now));
    }
    out << "    Traffic  : " << format::pretty_size(r.rxb) << " rx / " << format::pretty_size(r.txb) << " tx\n";
    // The line is dropped only when both rates are zero; with one non-zero rate the other is
    // printed as zero beside it.
    if (r.rxs != 0 || r.txs != 0) {
      out << "    Rates    : " << format::pretty_speed(r.rxs) << " rx / " << format::pretty_speed(r.txs) << " tx\n";
    }
    out << "\n";
  }
  if (args.totals) {
    out << "  Totals:\n";
    out << "    RX : " << format::pretty_size(rxb_total) << "\n";
    out << "    TX : " << format::pretty_size(txb_total) << "\n\n";
  }
  if (link_count) out << "  Active links: " << *link_count << "\n";
}

// Every key is written for every interface, with null for an absent optional, so a consumer sees a
// fixed set of keys. The insertion order here is the order in the output, since Json is an ordered
// object.
Json interface_json(const RemoteInterface& r) {
  Json o = Json::object();
  // The name is stored raw rather than through display_text, because json_str does the escaping
  // when the report is written.
  o["name"] = r.name;
  o["online"] = r.online;
  o["mode"] = r.mode;
  o["bitrate"] = r.bitrate;
  o["rxb"] = r.rxb;
  o["txb"] = r.txb;
  o["rxs"] = r.rxs;
  o["txs"] = r.txs;
  o["announce_queue"] = opt_u64_json(r.announce_queue);
  o["held_announces"] = r.held_announces;
  // Frequencies and times come from the remote node and may be NaN or infinite, which JSON cannot
  // express; real_json turns those into null.
  o["incoming_announce_frequency"] = real_json(r.incoming_announce_frequency);
  o["outgoing_announce_frequency"] = real_json(r.outgoing_announce_frequency);
  o["incoming_pr_frequency"] = real_json(r.incoming_pr_frequency);
  o["outgoing_pr_frequency"] = real_json(r.outgoing_pr_frequency);
  o["burst_active"] = r.burst_active;
  o["burst_activated"] = real_json(r.burst_activated);
  o["pr_burst_active"] = r.pr_burst_active;
  o["pr_burst_activated"] = real_json(r.pr_burst_activated);
  o["clients"] = opt_u64_json(r.clients);
  o["blocked_ips"] = opt_u64_json(r.blocked_ips);
  o["announce_rate_target"] = opt_f64_json(r.announce_rate_target);
  o["announce_rate_grace"] = opt_u32_json(r.announce_rate_grace);
  o["announce_rate_penalty"] = opt_f64_json(r.announce_rate_penalty);
  // The whole signature is given in hex, whereas the text report shows at most its last five
  // bytes.
  o["ifac_signature"] = opt_hex_json(r.ifac_signature);
  o["ifac_size"] = opt_u64_json(r.ifac_size);
  o["ifac_netname"] = opt_str_json(r.ifac_netname);
  return o;
}

void print_json(const std::vector<RemoteInterface>& selection, const Args& args, std::uint64_t rxb_total,
                std::uint64_t txb_total, const std::optional<std::uint64_t>& link_count, std::ostream& out) {
  Json report = Json::object();
  // Creating the array before the loop makes an empty selection print as [] instead of leaving the
  // key out.
  report["interfaces"] = Json::array();
  for (const auto& r : selection) report["interfaces"].push_back(interface_json(r));
  // Unlike the interface fields, the totals and the link count are omitted altogether when not
  // wanted or not received, not written as null.
  if (args.totals) {
    report["rxb_total"] = rxb_total;
    report["txb_total"] = txb_total;
  }
  if (link_count) report["link_count"] = *link_count;
  out << write_json(report) << "\n";
}

}  // namespace

// Fields read with value_or lose the difference between missing and zero; those assigned straight
// from a reader keep it as an empty optional. Each key is searched for separately, so the order of
// entries in the map does not matter.
RemoteInterface remote_interface_from_map(const Value::Map& entries) {
  RemoteInterface r;
  // Assigned only when readable text was found, so the default name "(unnamed)" survives a missing
  // or malformed one.
  if (auto v = text_of(lookup(entries, "name"))) r.name = std::move(*v);
  // A boolean "status" wins over "online". The second key is consulted only when the first is
  // missing or not a boolean, and with neither the interface counts as down.
  if (auto v = bool_of(lookup(entries, "status"))) {
    r.online = *v;
  } else if (auto w = bool_of(lookup(entries, "online"))) {
    r.online = *w;
  }
  r.mode = uint_of(lookup(entries, "mode")).value_or(0);
  r.bitrate = uint_of(lookup(entries, "bitrate")).value_or(0);
  r.rxb = uint_of(lookup(entries, "rxb")).value_or(0);
  r.txb = uint_of(lookup(entries, "txb")).value_or(0);
  r.rxs = uint_of(lookup(entries, "rxs")).value_or(0);
  r.txs = uint_of(lookup(entries, "txs")).value_or(0);
  r.announce_queue = uint_of(lookup(entries, "announce_queue"));
  r.held_announces = uint_of(lookup(entries, "held_announces")).value_or(0);
  r.incoming_announce_frequency = number_of(lookup(entries, "incoming_announce_frequency")).value_or(0);
  r.outgoing_announce_frequency = number_of(lookup(entries, "outgoing_announce_frequency")).value_or(0);
  r.incoming_pr_frequency = number_of(lookup(entries, "incoming_pr_frequency")).value_or(0);
  r.outgoing_pr_frequency = number_of(lookup(entries, "outgoing_pr_frequency")).value_or(0);
  r.burst_active = bool_of(lookup(entries, "burst_active")).value_or(false);
  r.burst_activated = number_of(lookup(entries, "burst_activated")).value_or(0);
  r.pr_burst_active = bool_of(lookup(entries, "pr_burst_active")).value_or(false);
  r.pr_burst_activated = number_of(lookup(entries, "pr_burst_activated")).value_or(0);
  r.clients = uint_of(lookup(entries, "clients"));
  r.blocked_ips = uint_of(lookup(entries, "blocked_ips"));
  r.announce_rate_target = number_of(lookup(entries, "announce_rate_target"));
  // Clamped before narrowing, because a plain cast would wrap: 4294967296 becomes 4294967295 here,
  // not 0.
  if (auto g = uint_of(lookup(entries, "announce_rate_grace"))) {
    r.announce_rate_grace =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(*g, std::numeric_limits<std::uint32_t>::max()));
  }
  r.announce_rate_penalty = number_of(lookup(entries, "announce_rate_penalty"));
  r.ifac_signature = bytes_of(lookup(entries, "ifac_signature"));
  r.ifac_size = uint_of(lookup(entries, "ifac_size"));
  r.ifac_netname = text_of(lookup(entries, "ifac_netname"));
  return r;
}

// Modes 0, 1 and anything above 7 fall to the default word, so an absent mode, read as 0, also
// shows as "Full".
std::string_view remote_mode_word(std::uint64_t mode) {
  switch (mode) {
    case 2: return "Point-to-Point";
    case 3: return "Access Point";
    case 4: return "Roaming";
    case 5: return "Boundary";
    case 6: return "Gateway";
    case 7: return "Internal";
    default: return "Full";
  }
}

int print_remote_status(ByteSpan reply, const Args& args, std::ostream& out, std::ostream& err,
                        const platform::Clock& clock) {
  // The limits passed along are the reply's own size and the nesting depth set above; a decoding
  // error is reported with its message and ends the report with status 1.
  auto decoded = platform::msgpack::decode_prefix(reply, {reply.size(), kMaxNesting});
  if (!decoded) {
    err << "cvnstatus: malformed response: " << decoded.error().message() << "\n";
    return 1;
  }
  // The expected shape is an array whose first element is the stats map and whose optional second
  // element is the link count. `top` and `stats` point into `decoded`, which therefore has to stay
  // in scope until the last lookup.
  const Value::Array* top = decoded->value.as_array();
  if (top == nullptr) {
    err << "cvnstatus: response is not a msgpack array\n";
    return 1;
  }
  // The emptiness test must come first, since front() on an empty array is undefined.
  const Value::Map* stats = top->empty() ? nullptr : top->front().as_map();
  if (stats == nullptr) {
    err << "cvnstatus: response missing stats dict\n";
    return 1;
  }
  std::optional<std::uint64_t> link_count;
  // A second element that is not an unsigned integer leaves the count empty, and both reports then
  // omit it.
  if (top->size() >= 2) link_count = (*top)[1].as_u64();

  std::vector<RemoteInterface> selection;
  // A missing or mistyped interface list is not a refusal: the report goes on with an empty
  // selection.
  if (const Value* list = lookup(*stats, "interfaces"); list != nullptr && list->as_array() != nullptr) {
    for (const Value& item : *list->as_array()) {
      const Value::Map* map = item.as_map();
      // An entry that is not a map is skipped, so one bad element does not lose the rest.
      if (map == nullptr) continue;
      RemoteInterface r = remote_interface_from_map(*map);
      // The option to show all lifts only the default hiding; the name and burst filter still
      // applies.
      if ((args.all || visible_by_default(r.name)) &&
          interface_matches_burst_filter(r.name, r.burst_active, r.pr_burst_active, args)) {
        selection.push_back(std::move(r));
      }
    }
  }
  // The totals are the node's own figures, not sums over the selection, so filtering does not
  // change them and they may exceed what the listed interfaces add up to.
  std::uint64_t rxb_total = uint_of(lookup(*stats, "rxb")).value_or(0);
  std::uint64_t txb_total = uint_of(lookup(*stats, "txb")).value_or(0);

  // Without a usable sort key the interfaces stay in the order the node sent them, and the reverse
  // option has no effect.
  if (auto key = parse_sort_key(args.sort); key && *key) sort_by_key(selection, **key, args.reverse, remote_sort_fields);

  if (args.json) {
    print_json(selection, args, rxb_total, txb_total, link_count, out);
  } else {
    // The clock is read once, only for the text form, so that all burst durations in one report
    // are measured from the same moment.
    print_text(selection, args, rxb_total, txb_total, link_count, clock.now_f64(), out);
  }
  return 0;
}

}  // namespace cvn::tools::cvnstatus
