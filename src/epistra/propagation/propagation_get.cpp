// "/get" planning under the node's lock and serving outside it.
#include <algorithm>
#include <limits>
#include <new>
#include <queue>
#include <unordered_set>

#include "epistra/propagation/get_request.hpp"
#include "epistra/propagation/propagation_node.hpp"
#include "epistra/relay/propagation_store_v2/operations.hpp"

namespace epistra::propagation {

namespace {

namespace store = relay::propagation_store_v2;
using message::TransientId;

// No reply grows past this, whatever bound the handler passes.
constexpr std::uint64_t kGetReplyCap = 0x7FFFFFF;
// The planning budget is this base plus eight times the body length. At kGetIdCost per id, before
// path lengths are added, the base alone covers 32768 ids.
constexpr std::uint64_t kGetPlanningBase = 8'388'608;
constexpr std::uint64_t kGetIdCost = 256;

// Sums and products stop at the maximum instead of wrapping, so an oversized total still fails the
// comparisons with caps and limits; a wrapped one would look small and pass.
std::uint64_t get_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t get_saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                       : a * b;
}

cvn::Bytes get_nil() { return cvn::Bytes{0xc0}; }

// These are the MessagePack array header widths: 15 elements take one byte, 16 take three and
// 65536 take five.
std::size_t get_array_header_len(std::uint64_t count) { return count <= 15 ? 1 : count <= 0xffff ? 3 : 5; }

// Writes the array header for `count` so that it ends at `end`; gives where it starts.
std::size_t get_put_array_header(cvn::Bytes& out, std::size_t end, std::uint64_t count) {
  const std::size_t len = get_array_header_len(count);
  // `out` must already hold `end` bytes and `end` must be at least `len`. With `end` 3 and a count
  // of 9, the single header byte lands at offset 2 and 2 is returned.
  std::uint8_t* p = out.data() + end - len;
  if (len == 1) {
    p[0] = static_cast<std::uint8_t>(0x90 + count);
  } else if (len == 3) {
    p[0] = 0xdc;
    p[1] = static_cast<std::uint8_t>(count >> 8);
    p[2] = static_cast<std::uint8_t>(count);
  } else {
    p[0] = 0xdd;
    for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<std::uint8_t>(count >> (24 - 8 * i));
  }
  return end - len;
}

std::size_t get_bin_header_len(std::uint64_t n) { return n < 256 ? 2 : n < 65536 ? 3 : 5; }

void get_put_bin_header(cvn::Bytes& out, std::uint64_t n) {
  if (n < 256) {
    out.push_back(0xc4);
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 65536) {
    out.push_back(0xc5);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0xc6);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * i)));
  }
}

struct ListedId {
  std::uint64_t size;
  TransientId id;
  // Ties on size are settled by id, so which ids make the cut does not depend on the order in
  // which the index is walked.
  friend bool operator<(const ListedId& a, const ListedId& b) {
    return a.size != b.size ? a.size < b.size : a.id < b.id;
  }
};

}  // namespace

// A list request is answered here in full. A fetch is only planned: retirement and file reads wait
// in the returned GetServePlan, so no message file is read in this method. A body that does not
// parse, or one that exhausts the budget, gets nil.
GetRequestAction PropagationNode::handle_get_request_bounded(cvn::ByteSpan body,
                                                             const message::DestinationHash& requester,
                                                             std::uint64_t reply_bound) const {
  auto request = parse_get_request::parse(body, reply_bound);
  if (!request) return GetRequestAction::ready(get_nil());
  const bool any_retired = !retired_->empty();

  if (request->is_list()) {
    const std::uint64_t k = (std::min(reply_bound, kGetReplyCap) - kGetMinimumBound) / kOfferIdWireSize;
    // A max-heap of the k smallest seen so far: memory follows the bound, not the index.
    std::priority_queue<ListedId> heap;
    for (const auto& [id, entry] : index_.entries) {
      if (k == 0) break;
      // Retired entries stay in the index until the node reaps them, so they have to be filtered
      // out here.
      if (entry.destination_hash != requester || (any_retired && retired(id))) continue;
      const ListedId candidate{entry.size, id};
      // The top is the largest entry kept, so a newcomer only has to beat that one. With k = 2 and
      // sizes 50, 10, 30, the 30 evicts the 50 and leaves 10 and 30.
      if (heap.size() < k) {
        heap.push(candidate);
      } else if (candidate < heap.top()) {
        heap.pop();
        heap.push(candidate);
      }
    }
    std::vector<ListedId> listed;
    listed.reserve(heap.size());
    while (!heap.empty()) {
      listed.push_back(heap.top());
      heap.pop();
    }
    // The heap gives up its largest entry first; reversing puts the smallest messages at the front
    // of the reply.
    std::reverse(listed.begin(), listed.end());
    const std::size_t header = get_array_header_len(listed.size());
    cvn::Bytes reply(header);
    reply.reserve(header + listed.size() * kOfferIdWireSize);
    get_put_array_header(reply, header, listed.size());
    for (const auto& l : listed) {
      // A MessagePack bin header for 32 bytes, the length the id after it must have.
      reply.push_back(0xc4);
      reply.push_back(0x20);
      reply.insert(reply.end(), l.id.begin(), l.id.end());
    }
    return GetRequestAction::ready(std::move(reply));
  }

  // Bounds the index work of one request by its own size, whatever ids it repeats.
  std::uint64_t budget = get_saturating_add(get_saturating_mul(8, body.size()), kGetPlanningBase);
  // An id with a 100-byte path costs 256 + 200 = 456; one without a path costs the flat 256.
  auto cost_of = [this](const TransientId& id) {
    auto it = object_paths_.find(id);
    return it == object_paths_.end() ? kGetIdCost : get_saturating_add(kGetIdCost, 2 * it->second.size());
  };
  // This set drops repeats within `had` and also shuts its ids out of `wanted` below: a message
  // named in both is retired, not served.
  std::unordered_set<TransientId, cvn::crypto::KeyedHash> had;
  std::vector<std::string> retire;
  for (const auto& id : request->had.value_or(std::vector<TransientId>{})) {
    auto entry = index_.entries.find(id);
    // A requester can retire only messages addressed to it. Unknown, foreign and repeated ids are
    // skipped before the charge and use no budget.
    if (entry == index_.entries.end() || entry->second.destination_hash != requester || had.contains(id)) continue;
    const auto cost = cost_of(id);
    // Running out abandons the whole request: the paths gathered so far are dropped with it and
    // nothing is retired.
    if (budget < cost) return GetRequestAction::ready(get_nil());
    budget -= cost;
    had.insert(id);
    auto path = object_paths_.find(id);
    if (path != object_paths_.end() && !retired_->contains(path->second)) retire.push_back(path->second);
  }
  std::unordered_set<TransientId, cvn::crypto::KeyedHash> taken;
  std::vector<PlannedRead> reads;
  for (const auto& id : request->wanted.value_or(std::vector<TransientId>{})) {
    auto entry = index_.entries.find(id);
    if (entry == index_.entries.end() || entry->second.destination_hash != requester) continue;
    auto path = object_paths_.find(id);
    if (path == object_paths_.end() || (any_retired && retired_->contains(path->second))) continue;
    if (had.contains(id) || taken.contains(id)) continue;
    const auto cost = cost_of(id);
    if (budget < cost) return GetRequestAction::ready(get_nil());
    budget -= cost;
    taken.insert(id);
    // The plan carries the path, size and stamp flag, which is what serving needs without going
    // back to the index.
    reads.push_back({path->second, entry->second.size, entry->second.stamped});
  }
  return GetRequestAction::serve(
      GetServePlan(request->limit_bytes, std::move(reads), PropagationRetirementPlan(std::move(retire), retired_)));
}

// Gives the reply and the number of messages in it. Nil means the request failed as a whole; when
// reads are merely skipped, the reply is still an array, possibly an empty one.
std::pair<cvn::Bytes, std::uint64_t> GetServePlan::serve_with_count_bounded(
    std::uint64_t reply_bound, const cvn::identity::persistence::strict::DurableOps& ops) const {
  if (reply_bound < kGetMinimumBound) return {get_nil(), 0};
  // Retirement comes before any read, and if it fails nothing is served. Objects retired before
  // the failure stay retired.
  if (auto r = retirement_.persist(ops); !r) return {get_nil(), 0};
  const std::uint64_t cap = std::min(reply_bound, kGetReplyCap);
  // Five bytes is the widest array header and also the widest bin header, so this estimate is
  // never below the real need; the reservation is then held to the cap.
  std::uint64_t wanted_room = 5;
  for (const auto& read : reads_) wanted_room = get_saturating_add(wanted_room, get_saturating_add(read.size, 5));

  // The elements follow a gap as long as the header of the largest count, so the header goes in
  // front at the end without moving them unless fewer were served than planned.
  const std::size_t gap = get_array_header_len(reads_.size());
  cvn::Bytes out;
  try {
    out.reserve(static_cast<std::size_t>(std::min(wanted_room, cap)));
  } catch (const std::bad_alloc&) {
    return {get_nil(), 0};
  }
  out.resize(gap);
  std::uint64_t elements = 0;  // bytes of the elements written so far
  std::uint64_t count = 0;
  std::uint64_t limit_total = 24;
  for (const auto& read : reads_) {
    // The last 32 bytes of a stamped message are not sent. A shorter one would make the
    // subtraction below wrap.
    if (read.stamped && read.size < 32) continue;
    const std::uint64_t n = read.stamped ? read.size - 32 : read.size;
    const std::uint64_t element = get_saturating_add(get_bin_header_len(n), n);
    // The header is counted for the new total, since it can widen: the sixteenth element takes it
    // from one byte to three.
    const std::uint64_t with = get_saturating_add(get_saturating_add(elements, element), get_array_header_len(count + 1));
    // Skipping instead of stopping lets a smaller message later in the list still fit.
    if (with > cap) continue;
    // The requester's limit is charged by stored size, stamp included, plus 16 per message: a
    // first message of 1000 bytes brings the total to 24 + 1016 = 1040.
    const std::uint64_t limit_with = get_saturating_add(limit_total, get_saturating_add(read.size, 16));
    if (limit_bytes_ && static_cast<double>(limit_with) > *limit_bytes_) continue;
    // A file that cannot be read, or whose size differs from the plan, is left out without failing
    // the rest.
    auto bytes = store::read_validated_file_bounded(read.object, read.size);
    if (!bytes || bytes->size() != read.size) continue;
    get_put_bin_header(out, n);
    out.insert(out.end(), bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(n));
    // Taking the header off again leaves element bytes only, because the next round adds a header
    // of its own width.
    elements = with - get_array_header_len(count + 1);
    limit_total = limit_with;
    ++count;
  }
  // With 20 planned and 9 served, the gap is 3 but the header needs 1 byte, so it starts at offset
  // 2 and the two bytes before it are erased.
  const std::size_t start = get_put_array_header(out, gap, count);
  if (start != 0) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(start));
  return {std::move(out), count};
}

// Consumes the action, since a ready reply is moved out. Such a reply counts as zero messages
// served, and one larger than this bound is replaced by nil.
std::pair<cvn::Bytes, std::uint64_t> GetRequestAction::into_response_with_served_count_bounded(
    std::uint64_t reply_bound, const cvn::identity::persistence::strict::DurableOps& ops) && {
  if (auto* reply = std::get_if<cvn::Bytes>(&action_)) {
    if (reply->size() > reply_bound) return {get_nil(), 0};
    return {std::move(*reply), 0};
  }
  return std::get<GetServePlan>(action_).serve_with_count_bounded(reply_bound, ops);
}

}  // namespace epistra::propagation
