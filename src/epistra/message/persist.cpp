// The router's state files: bounded loaders, crash-safe writers, the ticket writer's registry and
// the node policy record.
#include "epistra/message/persist.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/identity/persistence/strict.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "epistra/message/reader.hpp"

namespace epistra::message {

namespace {

namespace codec = record_codec;
// Nesting bound of a lone policy record: the record and its scalar fields.
constexpr std::size_t kPolicyRecordDepth = 8;
// A field's position here is the index that AdvertisedNodePolicy::read switches on, and write
// emits its values in the same order. Reordering one without the others would put values in the
// wrong fields.
constexpr std::string_view kPolicyFields[] = {"stamp_cost", "transfer_limit_kb", "recorded_at"};

}  // namespace

// Writes the record as a bare three-element array, so position alone identifies each value. Both
// encode and the policy table encoder go through here, which keeps a lone record and a table entry
// identical.
void AdvertisedNodePolicy::write(cvn::platform::msgpack::Writer& w) const {
  w.array_header(3).uint64(stamp_cost).f64(transfer_limit_kb).f64(recorded_at);
}

cvn::Bytes AdvertisedNodePolicy::encode() const {
  cvn::platform::msgpack::Writer w;
  write(w);
  return w.take();
}

// `depth` is the nesting level of the record itself and its fields sit one deeper: decode passes 0
// for a lone record, while the policy table passes 1 because the enclosing map takes level 0.
codec::Result<AdvertisedNodePolicy> AdvertisedNodePolicy::read(codec::RecordReader& r, std::size_t depth) {
  static constexpr codec::StructShape shape{"AdvertisedNodePolicy", kPolicyFields};
  AdvertisedNodePolicy policy;
  auto done = r.read_struct(depth, shape, [&](std::size_t i) -> codec::Result<void> {
    switch (i) {
      case 0: {
        // The bound of 255 is what makes the narrowing cast below lossless; a larger cost fails
        // the whole record instead of wrapping.
        auto cost = r.read_uint(depth + 1, 255, "u8");
        if (!cost) return std::unexpected(cost.error());
        policy.stamp_cost = static_cast<std::uint8_t>(*cost);
        return {};
      }
      // Covers indices 1 and 2, both doubles: 1 goes to transfer_limit_kb and 2 to recorded_at.
      default: {
        auto value = r.read_f64(depth + 1);
        if (!value) return std::unexpected(value.error());
        (i == 1 ? policy.transfer_limit_kb : policy.recorded_at) = *value;
        return {};
      }
    }
  });
  if (!done) return std::unexpected(done.error());
  return policy;
}

// Decodes a buffer holding one policy record. The reader's finish check runs after the record, so
// its failure also rejects a record whose fields all read well.
codec::Result<AdvertisedNodePolicy> AdvertisedNodePolicy::decode(cvn::ByteSpan bytes) {
  codec::RecordReader r(bytes, kPolicyRecordDepth);
  auto policy = read(r, 0);
  if (!policy) return policy;
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return policy;
}

// --- shared file steps ------------------------------------------------------------------------------

namespace {

namespace mp = cvn::platform::msgpack;
using cvn::platform::IoError;
using IoKind = cvn::platform::IoError::Kind;

// Gives refusals of file content one kind, InvalidData, with the text telling them apart.
IoError state_invalid(std::string text) { return IoError(IoKind::InvalidData, std::move(text)); }
IoError state_capacity() { return state_invalid(std::string(persist::kCapacityText)); }

// Adds a slash only where one is needed: "/s" and "/s/" both give "/s/name". An empty directory
// gives the bare name, a relative path, and not "/name".
std::string state_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// Finds the directory to create before a write: "a" gives ".", "/a" gives "/", and "/s/a" gives
// "/s". The root case is separate because cutting at position 0 would leave an empty string.
std::string state_parent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A file the next start could not load is never written: the previous one stays.
std::expected<void, IoError> state_bounded(cvn::ByteSpan bytes) {
  // A size of exactly kMaxStateFileBytes still passes. read_mpk_bounded hands the same constant to
  // its reader, so the two limits must stay one value.
  if (bytes.size() > persist::kMaxStateFileBytes) return std::unexpected(state_capacity());
  return {};
}

// The order matters: the size check comes first, so an oversized state creates no directory and
// touches no file, and the parent is created before the write that needs it.
std::expected<void, IoError> state_write_new(const std::string& path, cvn::ByteSpan bytes) {
  if (auto fits = state_bounded(bytes); !fits) return fits;
  if (auto made = cvn::platform::file::create_dir_all(state_parent(path), 0777); !made) return made;
  return persist::write_file_atomic(path, bytes);
}

// Bridges the codec's error type to IoError: the message text is kept and the kind becomes
// InvalidData.
template <class T>
std::expected<T, IoError> state_decoded(codec::Result<T> r) {
  if (!r) return std::unexpected(state_invalid(r.error().message()));
  return std::move(*r);
}

// Loads `<dir>/<name>` with `decode`, or `absent` when there is no such file.
template <class T, class Decode>
std::expected<T, IoError> state_load(const std::string& dir, std::string_view name, T absent, Decode decode) {
  // The result has two layers: the outer one is a read or format error, the inner one is empty
  // when the file is absent. Only the inner case yields `absent`, so a damaged file is reported
  // and not taken for an empty state.
  auto bytes = persist::read_mpk_bounded(state_path(dir, name));
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return absent;
  return decode(**bytes);
}

// N fixes the number of bytes read, and `bin` is the caller's choice of how a msgpack bin value is
// treated: table keys pass Exact, the ticket file's delivery keys pass Refused.
template <std::size_t N>
codec::Result<std::array<std::uint8_t, N>> state_bytes(codec::RecordReader& r, std::size_t depth,
                                                        codec::BinLength bin) {
  std::array<std::uint8_t, N> out{};
  if (auto got = r.read_bytes(depth, out, bin); !got) return std::unexpected(got.error());
  return out;
}

// A table {key: value} at the top of the file; a later entry of one key wins.
template <class Key, class Value, class ReadValue>
codec::Result<std::map<Key, Value>> state_table(cvn::ByteSpan bytes, ReadValue read_value) {
  codec::RecordReader r(bytes, persist::kStateDecodeDepth);
  // The map itself is level 0, so its keys are read at level 1 and read_value must start at level
  // 1 too.
  auto entries = r.read_map_len(0);
  if (!entries) return std::unexpected(entries.error());
  std::map<Key, Value> table;
  // The count is taken from the file, so nothing is reserved from it; the table grows only as
  // entries are actually read, and the first bad key or value fails the whole table.
  for (std::uint64_t i = 0; i < *entries; ++i) {
    // The key length comes from the Key type, so the tables keyed by Hash16 and by MessageId share
    // this loop.
    auto key = state_bytes<std::tuple_size_v<Key>>(r, 1, codec::BinLength::Exact);
    if (!key) return std::unexpected(key.error());
    auto value = read_value(r);
    if (!value) return std::unexpected(value.error());
    table.insert_or_assign(*key, std::move(*value));
  }
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return table;
}

// Index 2 is the only non-byte field in read_ticket, and write_ticket emits the three values in
// this order.
constexpr std::string_view kTicketFields[] = {"token", "destination_hash", "expires"};
// read_snapshot_form switches on these positions and encode_tickets writes an array in the same
// order, so a change here has to be made in both.
constexpr std::string_view kSnapshotFields[] = {"version", "outbound", "inbound", "last_deliveries"};
// These names are written into the stats file as map keys, so renaming one changes the file
// format. Their order must match the value list in encode_node_stats and the pointer list in
// decode_node_stats.
constexpr std::string_view kStatsFields[] = {"client_propagation_messages_received",
                                             "client_propagation_messages_served", "unpeered_propagation_incoming",
                                             "unpeered_propagation_rx_bytes"};
constexpr std::string_view kStampCostFields[] = {"cost", "recorded_at"};

// In the ticket file a 16-byte field is an array of integers only.
codec::Result<Ticket> read_ticket(codec::RecordReader& r, std::size_t depth) {
  static constexpr codec::StructShape shape{"Ticket", kTicketFields};
  Ticket t;
  auto done = r.read_struct(depth, shape, [&](std::size_t i) -> codec::Result<void> {
    if (i == 2) {
      auto expires = r.read_f64(depth + 1);
      if (!expires) return std::unexpected(expires.error());
      t.expires = *expires;
      return {};
    }
    // The conditional picks a span over one of the ticket's own fields, so the bytes land directly
    // in `t`. Index 0 is the token and index 1 the destination hash; index 2 has already returned
    // above.
    return r.read_bytes(depth + 1, i == 0 ? std::span<std::uint8_t>(t.token) : std::span<std::uint8_t>(t.destination_hash),
                        codec::BinLength::Refused);
  });
  if (!done) return std::unexpected(done.error());
  return t;
}

// The list is at `depth`, each ticket one level below it and the ticket's fields two below. A
// single unreadable ticket fails the list, so a caller gets no partial result.
codec::Result<std::vector<Ticket>> read_ticket_list(codec::RecordReader& r, std::size_t depth) {
  auto count = r.read_array_len(depth);
  if (!count) return std::unexpected(count.error());
  std::vector<Ticket> tickets;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto t = read_ticket(r, depth + 1);
    if (!t) return std::unexpected(t.error());
    tickets.push_back(*t);
  }
  return tickets;
}

codec::Result<TicketStoreSnapshot> read_snapshot_form(cvn::ByteSpan bytes) {
  static constexpr codec::StructShape shape{"TicketStoreSnapshot", kSnapshotFields, true};
  codec::RecordReader r(bytes, persist::kStateDecodeDepth);
  TicketStoreSnapshot s;
  auto done = r.read_struct(0, shape, [&](std::size_t i) -> codec::Result<void> {
    switch (i) {
      case 0: {
        // Any version from 0 to 255 is accepted and kept in the snapshot; encode_tickets writes
        // the stored number back.
        auto version = r.read_uint(1, 255, "u8");
        if (!version) return std::unexpected(version.error());
        s.version = static_cast<std::uint8_t>(*version);
        return {};
      }
      // Outbound is index 1 and inbound index 2. Both have the same layout, so swapping them would
      // decode without error and exchange their roles.
      case 1:
      case 2: {
        auto list = read_ticket_list(r, 1);
        if (!list) return std::unexpected(list.error());
        (i == 1 ? s.outbound : s.inbound) = std::move(*list);
        return {};
      }
      // Index 3 is a nested map from a 16-byte hash to a time. The map is at level 1, its keys and
      // values at level 2, and a repeated hash keeps the last time read.
      default: {
        auto entries = r.read_map_len(1);
        if (!entries) return std::unexpected(entries.error());
        for (std::uint64_t e = 0; e < *entries; ++e) {
          auto key = state_bytes<16>(r, 2, codec::BinLength::Refused);
          if (!key) return std::unexpected(key.error());
          auto when = r.read_f64(2);
          if (!when) return std::unexpected(when.error());
          s.last_deliveries.insert_or_assign(*key, *when);
        }
        return {};
      }
    }
  });
  if (!done) return std::unexpected(done.error());
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return s;
}

// The legacy form is the ticket list alone, with no version, direction or delivery times around
// it, so the list starts at level 0 here and not at level 1 as in a snapshot.
codec::Result<std::vector<Ticket>> read_legacy_form(cvn::ByteSpan bytes) {
  codec::RecordReader r(bytes, persist::kStateDecodeDepth);
  auto tickets = read_ticket_list(r, 0);
  if (!tickets) return tickets;
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return tickets;
}

// read_ticket refuses bin for both byte fields, so they have to go through write_byte_array;
// writing them as bin would produce a file that this code cannot load.
void write_ticket(mp::Writer& w, const Ticket& t) {
  w.array_header(3);
  codec::write_byte_array(w, t.token);
  codec::write_byte_array(w, t.destination_hash);
  w.f64(t.expires);
}

// --- the ticket writer's process-wide state ----------------------------------------------------------

struct LatestTicketSave {
  std::uint64_t revision = 0;  // the highest revision whose write was started for the path
  bool durable = false;        // whether that write completed
};

// Maps each canonical ticket file path to its latest save. The mutex guards the map and is also
// held during the writes. Entries are never removed, so kMaxTicketWriterPaths limits the distinct
// paths over the life of the process.
struct TicketWriters {
  std::mutex lock;
  std::unordered_map<std::string, LatestTicketSave> paths;
};

// The function-local static is built on first use, and the language makes that initialization
// thread-safe; every caller then shares one registry.
TicketWriters& ticket_writers() {
  static TicketWriters writers;
  return writers;
}

// The next revision to hand out. Starting at 1 keeps each captured revision above the 0 that a
// default LatestTicketSave holds.
std::atomic<std::uint64_t> ticket_revision{1};

bool holds_ticket(const std::vector<Ticket>& tickets, const Ticket& wanted) {
  return std::find(tickets.begin(), tickets.end(), wanted) != tickets.end();
}

IoError ticket_other(std::string_view text) { return IoError(IoKind::Other, std::string(text)); }

}  // namespace

// Freezes a store and numbers it. The order of capture calls, not of save calls, decides which
// snapshot counts as newer. With the counter at 7, two concurrent captures get 7 and 8, because
// the one that loses the exchange retries with the reloaded value.
TicketPersistenceSnapshot TicketPersistenceSnapshot::capture(TicketStoreSnapshot snapshot) {
  std::uint64_t current = ticket_revision.load();
  do {
    // Checked before the increment, since wrapping to 0 would make later snapshots look older than
    // saved ones and keep them from being written.
    if (current == std::numeric_limits<std::uint64_t>::max()) {
      cvn::platform::log::error("broken invariant", {{"reason", "ticket checkpoint revision exhausted"}});
      std::abort();
    }
  } while (!ticket_revision.compare_exchange_weak(current, current + 1));
  // `current` still holds the value from before the increment, which belongs to this capture
  // alone. The store is shared as const, so copies of the result can be saved later without seeing
  // changes.
  return TicketPersistenceSnapshot{std::make_shared<const TicketStoreSnapshot>(std::move(snapshot)), current};
}

// Succeeds when this snapshot, or a newer one, has been durably written; with a signing intent,
// that ticket must also be in the inbound list of the state relied on. If revision 5 is saved
// before revision 4, the late 4 writes nothing and still succeeds when no intent is given.
std::expected<void, IoError> TicketPersistenceSnapshot::save(const std::string& dir,
                                                             const std::optional<Ticket>& signing_intent) const {
  // A snapshot that was never captured holds no store: writing it would replace the file with
  // nothing, so it is refused before anything is touched.
  if (!snapshot) return std::unexpected(ticket_other("ticket snapshot holds no captured store"));
  // The directory must exist before realpath can resolve it. The resolved path is the registry
  // key, so two spellings of one directory, for example through a symlink, share one revision
  // record.
  if (auto made = cvn::platform::file::create_dir_all(dir, 0777); !made) return made;
  auto canonical = cvn::platform::file::realpath(dir);
  if (!canonical) return std::unexpected(canonical.error());
  const std::string path = state_path(*canonical, persist::kTicketsFile);

  // Held across the decision and the write it leads to; the durable writer's lock is taken inside.
  TicketWriters& writers = ticket_writers();
  std::lock_guard guard(writers.lock);
  auto entry = writers.paths.find(path);
  if (entry == writers.paths.end()) {
    // The quota applies only to a path not seen before; paths already registered can still be
    // saved when the registry is full.
    if (writers.paths.size() >= persist::kMaxTicketWriterPaths) {
      return std::unexpected(ticket_other("ticket persistence path quota exhausted"));
    }
    // A new entry starts with this snapshot's own revision, so the comparison below takes the
    // writing branch.
    entry = writers.paths.emplace(path, LatestTicketSave{revision, false}).first;
  }
  LatestTicketSave& latest = entry->second;
  // Equality has to pass: it admits the first save of a path and lets the same snapshot be retried
  // after a failed write.
  if (revision >= latest.revision) {
    // An intent absent from the snapshot is refused before anything is encoded or written.
    if (signing_intent && !holds_ticket(snapshot->inbound, *signing_intent)) {
      return std::unexpected(ticket_other("ticket snapshot does not contain this signing intent"));
    }
    // Marked as not durable before the write starts, so any early exit leaves it that way. If
    // revision 9 fails, a save of 8 is refused, while 9 again or 10 may write.
    latest = LatestTicketSave{revision, false};
    const Bytes bytes = persist::encode_tickets(*snapshot);
    if (auto written = state_write_new(path, bytes); !written) return written;
    latest.durable = true;
    return {};
  }
  // Reached only by an older snapshot. The newer write did not complete, so the file's content is
  // unknown; the older state neither overwrites it nor reports success.
  if (!latest.durable) return std::unexpected(ticket_other("newer ticket checkpoint is uncertain and must be retried"));
  // Newer state is already on disk and the caller asked for no particular ticket, so there is
  // nothing to write.
  if (!signing_intent) return {};
  // The registry remembers revisions, not contents, so the intent has to be looked up in the file.
  // The lock is still held, which keeps another save in this process from replacing the file
  // meanwhile.
  auto newer = persist::load_tickets(*canonical);
  if (!newer) return std::unexpected(newer.error());
  // Only the snapshot form has an inbound list to search; a legacy file or an absent one leads to
  // the error below.
  if (newer->form == PersistedTickets::Form::Snapshot && holds_ticket(newer->snapshot.inbound, *signing_intent)) {
    return {};
  }
  return std::unexpected(ticket_other("newer ticket state no longer contains this signing intent"));
}

namespace persist {

// Every failure of the durable writer becomes kind Other, so callers can tell causes apart only by
// the text.
std::expected<void, IoError> write_file_atomic(const std::string& path, cvn::ByteSpan bytes) {
  auto written = cvn::identity::persistence::strict::durable_write(path, bytes);
  if (!written) return std::unexpected(IoError(IoKind::Other, written.error().message()));
  return {};
}

// Returns an error, an empty optional for an absent file, or the bytes once they are known to be
// exactly one msgpack value. Decoders called through state_load therefore start from well-formed
// input and check only its shape.
std::expected<std::optional<Bytes>, IoError> read_mpk_bounded(const std::string& path) {
  auto read = cvn::identity::persistence::read_file_bounded(path, kMaxStateFileBytes);
  if (!read) {
    // The bounded reader's only data error is its refusal of a longer file.
    if (read.error().kind() == IoKind::InvalidData) return std::unexpected(state_capacity());
    return std::unexpected(read.error());
  }
  // This tests whether the file exists, not whether it has content.
  if (!*read) return std::optional<Bytes>();
  // The check advances its own cursor, which leaves `read` whole to be returned.
  Cursor cursor = **read;
  if (auto one = skip_msgpack_value(cursor, 0); !one) return std::unexpected(state_invalid(one.error().message()));
  if (!cursor.empty()) return std::unexpected(state_invalid(MessageError::unpack_failed("trailing field bytes").message()));
  return read;
}

// Takes a full file path, unlike the save functions below that take a directory. The output is the
// format decode_message_times reads.
std::expected<void, IoError> write_mpk(const std::string& path, const MessageTimes& times) {
  return state_write_new(path, encode_message_times(times));
}

// --- encoders ------------------------------------------------------------------------------------------

Bytes encode_tickets(const TicketStoreSnapshot& s) {
  // Always writes the four-field snapshot form, so a store that was loaded from the legacy list is
  // in the newer form after its next save.
  mp::Writer w;
  w.array_header(4).uint64(s.version);
  // The order of the two lists is part of the format: the reader takes the first as outbound and
  // the second as inbound.
  for (const auto* list : {&s.outbound, &s.inbound}) {
    w.array_header(static_cast<std::uint32_t>(list->size()));
    for (const Ticket& t : *list) write_ticket(w, t);
  }
  w.map_header(static_cast<std::uint32_t>(s.last_deliveries.size()));
  for (const auto& [hash, when] : s.last_deliveries) {
    codec::write_byte_array(w, hash);
    w.f64(when);
  }
  return w.take();
}

Bytes encode_node_stats(const PersistedNodeStats& stats) {
  mp::Writer w;
  // Unlike the positional records in this code, the stats are a map with field names as keys.
  w.map_header(4);
  const std::uint64_t values[] = {stats.client_propagation_messages_received, stats.client_propagation_messages_served,
                                  stats.unpeered_propagation_incoming, stats.unpeered_propagation_rx_bytes};
  // Pairs name i with value i. The literal 4 here and in the header must change together with both
  // arrays when a counter is added.
  for (std::size_t i = 0; i < 4; ++i) w.str(kStatsFields[i]).uint64(values[i]);
  return w.take();
}

Bytes encode_stamp_costs(const StampCosts& costs) {
  mp::Writer w;
  w.map_header(static_cast<std::uint32_t>(costs.size()));
  for (const auto& [hash, entry] : costs) {
    codec::write_byte_array(w, hash);
    // A two-element array in the order of kStampCostFields, cost first.
    w.array_header(2).uint64(entry.cost).f64(entry.recorded_at);
  }
  return w.take();
}

// Each value is written by AdvertisedNodePolicy::write, whose array decode_node_policies reads
// back at level 1.
Bytes encode_node_policies(const NodePolicies& policies) {
  mp::Writer w;
  w.map_header(static_cast<std::uint32_t>(policies.size()));
  for (const auto& [hash, policy] : policies) {
    codec::write_byte_array(w, hash);
    policy.write(w);
  }
  return w.take();
}

Bytes encode_message_times(const MessageTimes& times) {
  mp::Writer w;
  w.map_header(static_cast<std::uint32_t>(times.size()));
  for (const auto& [id, when] : times) {
    codec::write_byte_array(w, id);
    w.f64(when);
  }
  return w.take();
}

// --- decoders ------------------------------------------------------------------------------------------

std::expected<PersistedTickets, IoError> decode_tickets(cvn::ByteSpan bytes) {
  PersistedTickets out;
  // The snapshot form is tried first and the legacy list only when that fails. Here `form` keeps
  // its default, which save compares against Form::Snapshot, so that default must remain Snapshot.
  if (auto snapshot = read_snapshot_form(bytes)) {
    out.snapshot = std::move(*snapshot);
    return out;
  }
  if (auto legacy = read_legacy_form(bytes)) {
    out.form = PersistedTickets::Form::Legacy;
    out.legacy = std::move(*legacy);
    return out;
  }
  // The reasons from both attempts are dropped, so this one text covers every kind of mismatch in
  // a ticket file.
  return std::unexpected(state_invalid("data match none of the forms of PersistedTickets"));
}

std::expected<PersistedNodeStats, IoError> decode_node_stats(cvn::ByteSpan bytes) {
  static constexpr codec::StructShape shape{"PersistedNodeStats", kStatsFields};
  codec::RecordReader r(bytes, kStateDecodeDepth);
  PersistedNodeStats stats;
  // The reader passes a field index, and this table turns it into the counter to fill, so the
  // order must follow kStatsFields.
  std::uint64_t* fields[] = {&stats.client_propagation_messages_received, &stats.client_propagation_messages_served,
                             &stats.unpeered_propagation_incoming, &stats.unpeered_propagation_rx_bytes};
  auto done = r.read_struct(0, shape, [&](std::size_t i) -> codec::Result<void> {
    // The full 64-bit range is allowed, so any counter that encode_node_stats wrote can be read
    // back.
    auto n = r.read_uint(1, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
    return {};
  });
  if (!done) return std::unexpected(state_invalid(done.error().message()));
  if (auto end = r.finish(); !end) return std::unexpected(state_invalid(end.error().message()));
  return stats;
}

std::expected<StampCosts, IoError> decode_stamp_costs(cvn::ByteSpan bytes) {
  // The table's map is level 0, so each entry is read at level 1 and its two fields at level 2.
  return state_decoded(state_table<Hash16, StampCostEntry>(bytes, [](codec::RecordReader& r) -> codec::Result<StampCostEntry> {
    static constexpr codec::StructShape shape{"StampCostEntry", kStampCostFields};
    StampCostEntry entry;
    auto done = r.read_struct(1, shape, [&](std::size_t i) -> codec::Result<void> {
      if (i == 0) {
        auto cost = r.read_uint(2, 255, "u8");
        if (!cost) return std::unexpected(cost.error());
        entry.cost = static_cast<std::uint8_t>(*cost);
        return {};
      }
      auto when = r.read_f64(2);
      if (!when) return std::unexpected(when.error());
      entry.recorded_at = *when;
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return entry;
  }));
}

std::expected<NodePolicies, IoError> decode_node_policies(cvn::ByteSpan bytes) {
  return state_decoded(state_table<Hash16, AdvertisedNodePolicy>(
      bytes, [](codec::RecordReader& r) { return AdvertisedNodePolicy::read(r, 1); }));
}

// The values are bare doubles, not records, so each is read directly at level 1 beside its key.
std::expected<MessageTimes, IoError> decode_message_times(cvn::ByteSpan bytes) {
  return state_decoded(state_table<MessageId, double>(bytes, [](codec::RecordReader& r) { return r.read_f64(1); }));
}

// --- per-file loaders and writers ------------------------------------------------------------------------

std::expected<PersistedTickets, IoError> load_tickets(const std::string& dir) {
  // A missing ticket file gives an empty store and counts as success. save also uses this loader
  // to look for an intent in newer state.
  return state_load(dir, kTicketsFile, PersistedTickets{}, decode_tickets);
}

std::expected<PersistedNodeStats, IoError> load_node_stats(const std::string& dir) {
  return state_load(dir, kNodeStatsFile, PersistedNodeStats{}, decode_node_stats);
}

// Like the other save functions here, this replaces the whole file: the caller passes complete
// state, not a change to merge.
std::expected<void, IoError> save_node_stats(const std::string& dir, const PersistedNodeStats& stats) {
  return state_write_new(state_path(dir, kNodeStatsFile), encode_node_stats(stats));
}

std::expected<StampCosts, IoError> load_stamp_costs(const std::string& dir) {
  return state_load(dir, kStampCostsFile, StampCosts{}, decode_stamp_costs);
}

std::expected<void, IoError> save_stamp_costs(const std::string& dir, const StampCosts& costs) {
  return state_write_new(state_path(dir, kStampCostsFile), encode_stamp_costs(costs));
}

std::expected<NodePolicies, IoError> load_node_policies(const std::string& dir) {
  return state_load(dir, kNodePoliciesFile, NodePolicies{}, decode_node_policies);
}

std::expected<void, IoError> save_node_policies(const std::string& dir, const NodePolicies& policies) {
  return state_write_new(state_path(dir, kNodePoliciesFile), encode_node_policies(policies));
}

std::expected<MessageTimes, IoError> load_local_deliveries(const std::string& dir) {
  return state_load(dir, kLocalDeliveriesFile, MessageTimes{}, decode_message_times);
}

// Shares its format and decoder with load_local_deliveries; only the file name differs, so mixing
// the two up would not cause a decode error.
std::expected<MessageTimes, IoError> load_locally_processed(const std::string& dir) {
  return state_load(dir, kLocallyProcessedFile, MessageTimes{}, decode_message_times);
}

}  // namespace persist

}  // namespace epistra::message
