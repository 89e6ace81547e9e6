/*
 * Turns a table's local blocks into a msgpack manifest and merges a followed node's manifest into
 * a table. The manifest maps each identity hash to a map of source, until and reason; until is an
 * absolute time, whereas table entries hold a time to live counted from their creation, so
 * building and applying convert between the two. Decoding checks structure and rejects the whole
 * manifest at the first malformed entry. Applying then judges entry by entry and skips those it
 * does not accept.
 */
#include "cvn/transport/blackhole_manifest.hpp"

#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/utf8.hpp"

#include <algorithm>
#include <map>

namespace cvn::transport::blackhole_manifest {

namespace mp = platform::msgpack;

namespace {

constexpr std::size_t kManifestNestingLimit = 1024;

ManifestError manifest_field_error(ManifestError::Kind kind, const char* field) { return ManifestError(kind, field); }

}  // namespace

std::string ManifestError::message() const {
  switch (kind_) {
    case Kind::RootNotMap:
      return "manifest root is not a map";
    case Kind::KeyNotIdentityHash:
      return "manifest key is not 16-byte identity hash";
    case Kind::EntryNotMap:
      return "manifest entry is not a map";
    case Kind::MissingField:
      return "manifest entry missing required field: " + detail_;
    case Kind::MalformedField:
      return "manifest entry has malformed field: " + detail_;
    case Kind::Decode:
      return "msgpack decode error: " + detail_;
    case Kind::Encode:
      return "msgpack encode error: " + detail_;
  }
  return "blackhole manifest error";
}

std::expected<Bytes, ManifestError> build_local_manifest(const BlackholeTable& table,
                                                         const wire::IdentityHash& publisher,
                                                         const std::unordered_set<wire::IdentityHash>* filter) {
  // Collected first because the map header needs the count before any pair is written. The
  // pointers refer into the table, which must not change until the writing is done.
  std::vector<std::pair<const wire::IdentityHash*, const BlackholeEntry*>> chosen;
  for (const auto& [identity, entry] : table.entries()) {
    // Learned entries stay out: each pair is written with the publisher as its source, which would
    // pass off another node's block as its own.
    if (entry.source) continue;
    if (filter != nullptr && !filter->contains(identity)) continue;
    chosen.emplace_back(&identity, &entry);
  }
  // The map header takes a 32-bit count, so a larger one would be cut by the cast below.
  if (chosen.size() > UINT32_MAX) return std::unexpected(ManifestError(ManifestError::Kind::Encode, "map too large"));
  mp::Writer w;
  w.map_header(static_cast<std::uint32_t>(chosen.size()));
  for (const auto& [identity, entry] : chosen) {
    w.bin(identity->span());
    w.map_header(3);
    w.str("source").bin(publisher.span());
    w.str("until");
    // An entry created at 1000 with a ttl of 60 is written as 1060; nil stands for a block without
    // an end.
    if (entry->ttl)
      w.f64(entry->created + *entry->ttl);
    else
      w.nil();
    // A label takes the place of the reason name. The reader parses the reason back from this
    // text, so a label it does not recognise arrives as Manual.
    w.str("reason").str(entry->reason_label ? std::string_view(*entry->reason_label)
                                            : blackhole_reason_name(entry->reason));
  }
  return w.take();
}

std::expected<DecodedManifest, ManifestError> decode_manifest(ByteSpan bytes) {
  auto decoded = mp::decode_prefix(bytes, mp::Limits{bytes.size(), kManifestNestingLimit});
  if (!decoded) return std::unexpected(ManifestError(ManifestError::Kind::Decode, decoded.error().message()));
  const mp::Value::Map* root = decoded->value.as_map();
  if (root == nullptr) return std::unexpected(ManifestError(ManifestError::Kind::RootNotMap));

  // Later pairs of the same identity replace earlier ones, and the result is sorted: a map does both.
  std::map<wire::IdentityHash, BlackholeManifestEntry> recorded;
  for (const auto& [key, value] : *root) {
    auto key_bytes = key.as_bin();
    auto identity = key_bytes ? wire::IdentityHash::from_slice(*key_bytes) : std::nullopt;
    if (!identity) return std::unexpected(ManifestError(ManifestError::Kind::KeyNotIdentityHash));
    const mp::Value::Map* fields = value.as_map();
    if (fields == nullptr) return std::unexpected(ManifestError(ManifestError::Kind::EntryNotMap));

    std::optional<wire::IdentityHash> source;
    // Kept apart from the value, because a nil until is present and valid yet leaves the optional
    // empty.
    bool has_until = false;
    std::optional<double> until;
    std::optional<std::string> reason;
    for (const auto& [name_value, field] : *fields) {
      auto name = name_value.as_str();
      // Unknown or unreadable field names are passed over, so extra fields do not spoil an entry.
      if (!name || !platform::utf8::valid(*name)) continue;
      if (*name == "source") {
        auto b = field.as_bin();
        source = b ? wire::IdentityHash::from_slice(*b) : std::nullopt;
        if (!source) return std::unexpected(manifest_field_error(ManifestError::Kind::MalformedField, "source"));
      } else if (*name == "until") {
        switch (field.type()) {
          case mp::Value::Type::Nil:
            until.reset();
            break;
          case mp::Value::Type::Int:
            // An integer too large for a signed 64-bit value is read as unsigned instead.
            if (auto i = field.as_i64())
              until = static_cast<double>(*i);
            else
              until = static_cast<double>(*field.as_u64());
            break;
          case mp::Value::Type::Float32:
          case mp::Value::Type::Float64:
            until = field.as_f64();
            break;
          default:
            return std::unexpected(manifest_field_error(ManifestError::Kind::MalformedField, "until"));
        }
        has_until = true;
      } else if (*name == "reason") {
        if (field.is_nil()) {
          // Nil counts as present: the empty text passes the required-field check and later parses
          // as Manual.
          reason = std::string();
        } else if (auto text = field.as_str()) {
          reason = platform::utf8::valid(*text) ? std::string(*text) : std::string();
        } else {
          return std::unexpected(manifest_field_error(ManifestError::Kind::MalformedField, "reason"));
        }
      }
    }
    if (!source) return std::unexpected(manifest_field_error(ManifestError::Kind::MissingField, "source"));
    if (!has_until) return std::unexpected(manifest_field_error(ManifestError::Kind::MissingField, "until"));
    if (!reason) return std::unexpected(manifest_field_error(ManifestError::Kind::MissingField, "reason"));
    recorded.insert_or_assign(*identity, BlackholeManifestEntry{*source, until, std::move(*reason)});
  }
  DecodedManifest out;
  out.reserve(recorded.size());
  for (auto& [identity, entry] : recorded) out.emplace_back(identity, std::move(entry));
  return out;
}

std::size_t apply_manifest(BlackholeTable& table, const DecodedManifest& entries, const wire::IdentityHash& publisher,
                           double now) {
  std::size_t inserted = 0;
  // Counted once here and kept up to date in the loop, which saves a scan of the table for each
  // new entry.
  std::size_t learned = static_cast<std::size_t>(
      std::ranges::count_if(table.entries(), [](const auto& kv) { return kv.second.source.has_value(); }));
  for (const auto& [identity, entry] : entries) {
    // The end itself is already over: until 1060 is skipped at now = 1060, in line with in_force.
    if (entry.until && now >= *entry.until) continue;
    // A followed node speaks only for itself: entries naming another source would plant blocks in
    // that source's name.
    if (entry.source != publisher) continue;
    auto existing = table.entries().find(identity);
    // A block set on this node wins over a learned one for the same identity.
    if (existing != table.entries().end() && !existing->second.source) continue;
    if (existing == table.entries().end()) {
      // The limit holds back new identities only; a learned entry already in the table is still
      // refreshed when the limit is reached.
      if (learned >= kMaxLearnedBlackholeEntries) continue;
      ++learned;
    }
    std::optional<double> ttl;
    // Counted from this node's time, which also becomes the creation time: until 1060 applied at
    // 1000 gives a ttl of 60.
    if (entry.until) ttl = std::max(*entry.until - now, 0.0);
    table.insert(identity, BlackholeEntry{ttl, entry.reason, now, entry.source, parse_blackhole_reason(entry.reason)});
    // Refreshed entries count as well as new ones.
    ++inserted;
  }
  return inserted;
}

}  // namespace cvn::transport::blackhole_manifest
