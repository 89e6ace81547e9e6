// The propagation client's download protocol: starting and ending a download, the tick, the list,
// report and want responses, the admission hand-off and its resolutions, durable haves and the
// retry suppression ledger.
#include "epistra/propagation/propagation_client/client.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "cvn/crypto/sha.hpp"
#include "epistra/relay/admission/budget.hpp"

namespace epistra::propagation::propagation_client {
namespace {

using State = PropagationTransferState;
using relay::admission::AdmissionOutcome;
using relay::admission::SuppressionReason;
using relay::admission::saturating_add;
using relay::admission::whole_seconds;
using message::admission::DurableDisposition;

std::uint64_t saturating_inc(std::uint64_t v, std::uint64_t by = 1) { return saturating_add(v, by); }

// Reasons from this tag on are the daemon's own doing (keys, storage, budgets), not the message's.
constexpr std::uint8_t kLocalReasonTag = 6;

}  // namespace

// Failed counts as finished too, so the checks built on this cover both success states and
// failure: a new start is allowed, an acknowledgement is accepted and response data is refused.
// Idle is not finished.
bool is_finished(PropagationTransferState s) {
  return s == State::CompleteWithFailures || s == State::Complete || s == State::Failed;
}

// Takes the leading bytes of the id as the hash, eight on a 64-bit build. Ids that share that
// prefix only collide in a bucket; the containers still compare whole ids.
std::size_t TransientIdHash::operator()(const TransientId& id) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

// Consumes from the front by moving head_, and erases only once more than half the vector is
// consumed. With 10 ids, popping 4 leaves head_ at 4; popping 2 more makes it 6, past 5, so the 6
// are erased and 4 ids remain at head_ 0. A count beyond the size empties the queue. Spans from
// view() do not survive this call.
void IdQueue::pop_front(std::size_t n) {
  head_ += std::min(n, size());
  // Compact once the consumed part is the larger one, so the queue stays linear overall.
  if (head_ == items_.size()) {
    clear();
  } else if (head_ > items_.size() / 2) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

PropagationClient::PropagationClient(cvn::transport::TransportMessageSender transport,
                                     std::optional<message::PublicKey64> identity_public_key,
                                     std::optional<cvn::crypto::Ed25519PrivateKey> signing_key,
                                     const cvn::platform::Clock& clock)
    : clock_(clock),
      staged_(std::move(transport)),
      identity_public_key_(identity_public_key),
      signing_key_(std::move(signing_key)),
      generation_handle_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      resolutions_(cvn::platform::mpsc::unbounded_channel<AdmissionResolution>()) {
  if (identity_public_key_) {
    // The identity hash is the first 16 bytes of the SHA-256 of the public key. It becomes the
    // identity part of every AdmissionScope built here.
    const auto digest = cvn::crypto::sha256(*identity_public_key_);
    std::copy_n(digest.begin(), identity_hash_.size(), identity_hash_.begin());
  }
}

PropagationClient::~PropagationClient() {
  // Tokens still held here report only stale cancellations.
  raise_generation();
  // Must follow raise_generation(): tokens destroyed here then carry an old generation.
  downloaded_.clear();
}

std::uint64_t PropagationClient::wall_now() const { return whole_seconds(clock_.now_f64()); }

// Taking the messages does not settle them. Their scopes stay in in_flight_ until a resolution
// arrives or the batch is abandoned, and start_download_with_limit() refuses to run while any are
// still untaken.
std::vector<DownloadedPropagationMessage> PropagationClient::take_downloaded() { return std::exchange(downloaded_, {}); }

// Dropping records changes what has to be saved, so a prune that shrinks the ledger marks it
// dirty. That alone holds back new downloads and further Want requests until the owner has saved
// it.
void PropagationClient::prune_ledger(std::uint64_t now) {
  const auto before = suppression_ledger_.records.size();
  suppression_ledger_.prune(now, admission_epochs_);
  if (suppression_ledger_.records.size() != before) {
    suppression_dirty = true;
    ++suppression_revision_;
  }
}

// Installs a ledger supplied by the owner and clears both flags, which lets a download waiting in
// send_next_chunk() go on at a later tick.
void PropagationClient::set_suppression_ledger(SuppressionLedger ledger, const AdmissionEpochs& epochs) {
  suppression_ledger_ = std::move(ledger);
  ++suppression_revision_;
  admission_epochs_ = epochs;
  suppression_unavailable = false;
  suppression_dirty = false;
}

void PropagationClient::update_admission_epochs(const AdmissionEpochs& epochs) {
  if (!(epochs == admission_epochs_)) ++suppression_revision_;
  admission_epochs_ = epochs;
  // Runs after the new epochs are stored, so records are pruned against them and not against the
  // old ones.
  prune_ledger(wall_now());
}

void PropagationClient::reset_status() { status_ = PropagationTransferStatus{}; }

// The node is part of the scope, so a failure recorded for an id at one propagation node does not
// suppress the same id at another.
AdmissionScope PropagationClient::scope_of(const TransientId& id) const {
  AdmissionScope scope;
  scope.identity = identity_hash_;
  if (outbound_node) scope.node = *outbound_node;
  scope.transient_id = id;
  return scope;
}

// Makes earlier tokens stale. apply_resolution() drops any resolution whose generation differs
// from generation_, and the shared atomic lets token holders see the change as well.
void PropagationClient::raise_generation() {
  ++generation_;
  generation_handle_->store(generation_, std::memory_order_release);
}

// The generation goes up before downloaded_ is cleared, so resolutions from the tokens destroyed
// here are ignored and not counted as failures of a later batch.
void PropagationClient::revoke_admissions() {
  raise_generation();
  in_flight_.clear();
  downloaded_.clear();
  batch_started_at_.reset();
  last_resolution_at_.reset();
}

// Leaves the link, the request and the id queues in place; the next tick() sees Failed and calls
// cleanup(). Response handlers can therefore call this without tearing down state they are still
// using.
void PropagationClient::fail_download() {
  revoke_admissions();
  status_.state = State::Failed;
}

bool PropagationClient::start_download() { return start_download_with_limit(std::nullopt); }

bool PropagationClient::start_download_with_limit(std::optional<std::uint64_t> limit) {
  // Pruning comes before the checks on purpose of order: if it drops a record, suppression_dirty
  // is set and this start returns false until the ledger is saved.
  prune_ledger(wall_now());
  if (!downloaded_.empty() || suppression_unavailable || suppression_dirty || !outbound_node) return false;
  if (!is_finished(status_.state) && status_.state != State::Idle) return false;
  if (is_finished(status_.state)) cleanup();
  flush_pending_transport();
  // Traffic still staged from before must have left first, otherwise the new link request would
  // queue behind it.
  if (!staged_.empty()) return false;
  if (!open_link()) return false;
  reset_status();
  status_.state = State::LinkRequested;
  link_.state_timer = clock_.now();
  // With a limit of 5 at most 5 ids enter wanted_. Both 0 and no value leave it unbounded.
  max_wanted_ = limit && *limit != 0 ? limit : std::nullopt;
  identify_sent_ = false;
  available_ids_.clear();
  downloaded_.clear();
  in_flight_.clear();
  failed_admissions_ = 0;
  batch_started_at_.reset();
  last_resolution_at_.reset();
  admitted_reports_.clear();
  held_reports_.clear();
  wanted_.clear();
  clear_response_tables();
  raise_generation();
  return true;
}

void PropagationClient::cancel_download() {
  cleanup();
  reset_status();
}

bool PropagationClient::acknowledge_transfer() {
  if (!is_finished(status_.state)) return false;
  cleanup();
  reset_status();
  return true;
}

// Order matters here: queued transport and endpoint events come first since they can fail the
// download, then resolutions are applied so that a batch settled in time is not abandoned by the
// timeout check below.
void PropagationClient::tick() {
  prune_ledger(wall_now());
  poll_link_request();
  flush_pending_transport();
  poll_endpoint_control();
  if (status_.state == State::Failed) {
    cleanup();
    return;
  }
  take_resolutions();
  const auto now = clock_.now();
  if (status_.state == State::AwaitingAdmission) {
    if (!in_flight_.empty()) {
      // A steady trickle of resolutions keeps the quiet limit away but not the batch limit. With a
      // resolution every 100 s the 120 s limit is not reached, yet the batch ends at 600 s; with
      // the last one at 100 s and then silence, it ends at 220 s.
      const bool batch_over = batch_started_at_ && now - *batch_started_at_ >= kBatchLimit;
      const bool quiet = last_resolution_at_ && now - *last_resolution_at_ >= kResolutionLimit;
      if (batch_over || quiet) {
        // Abandoning a batch counts each unresolved message as a local failure but writes no
        // suppression record, so a later download may ask for them again. Raising the generation
        // first keeps late resolutions from being counted a second time.
        raise_generation();
        const auto n = static_cast<std::uint64_t>(in_flight_.size());
        failed_admissions_ = saturating_inc(failed_admissions_, n);
        status_.failed = saturating_inc(status_.failed, n);
        status_.failed_locally = saturating_inc(status_.failed_locally, n);
        in_flight_.clear();
        downloaded_.clear();
        send_next_chunk();
      }
    } else {
      // Reached when the whole batch is resolved, or when send_next_chunk() parked the download to
      // wait for the ledger; in that case each tick tries again.
      batch_started_at_.reset();
      last_resolution_at_.reset();
      send_next_chunk();
    }
  }
  if (status_.state == State::LinkRequested && link_.state_timer && now - *link_.state_timer > link_.link_setup_limit) {
    cleanup();
    revoke_admissions();
    status_.state = State::Failed;
    return;
  }
  if (check_request_timeouts()) {
    fail_download();
    cleanup();
    return;
  }
  run_link_timers();
  if (status_.state == State::Failed) {
    cleanup();
    return;
  }
  drive_outbound_request();
  if (status_.state == State::ReceivingResponse) drive_inbound_timeouts();
  if (status_.state == State::LinkEstablished) {
    if (!identify_sent_) {
      // If the identify packet cannot be queued, the state stays LinkEstablished and the next tick
      // retries. The list request goes out only after identification has been queued.
      if (!send_identify()) return;
      identify_sent_ = true;
    }
    send_list_request();
  } else if (is_finished(status_.state)) {
    cleanup();
  }
}

void PropagationClient::take_resolutions() {
  while (true) {
    auto r = resolutions_.second.try_recv();
    if (!r) return;
    apply_resolution(*r);
  }
}

void PropagationClient::apply_resolution(const AdmissionResolution& resolution) {
  // Filters out tokens from an earlier batch, a cancelled download or an abandoned one.
  if (resolution.generation != generation_) return;
  // Erasing the scope is what makes each message count once: a second resolution for the same
  // scope finds nothing and is dropped.
  if (in_flight_.erase(resolution.scope) == 0) return;
  last_resolution_at_ = clock_.now();
  const auto now = wall_now();
  if (const auto* failed = std::get_if<AdmissionOutcome::Failed>(&resolution.outcome.value)) {
    failed_admissions_ = saturating_inc(failed_admissions_);
    status_.failed = saturating_inc(status_.failed);
    // A local failure raises both counters, so failed_locally is a subset of failed.
    if (static_cast<std::uint8_t>(failed->reason) >= kLocalReasonTag) {
      status_.failed_locally = saturating_inc(status_.failed_locally);
    }
    // When the ledger cannot take the record, downloading stops: suppression_unavailable blocks
    // further Want requests and new starts, since the failed message could otherwise be fetched
    // again without restraint.
    if (suppression_ledger_.record_failure(resolution.scope, failed->reason, admission_epochs_, now)) {
      suppression_dirty = true;
      ++suppression_revision_;
    } else {
      suppression_unavailable = true;
    }
    return;
  }
  const auto& record = std::get<AdmissionOutcome::Admitted>(resolution.outcome.value).record;
  DurableHave have{resolution.scope.transient_id, std::nullopt};
  switch (record.disposition) {
    case DurableDisposition::Committed: status_.committed = saturating_inc(status_.committed); break;
    case DurableDisposition::Duplicate: status_.duplicates = saturating_inc(status_.duplicates); break;
    case DurableDisposition::PolicyDiscard:
      status_.policy_discarded = saturating_inc(status_.policy_discarded);
      // The expiry counts from the commit time, not from now. A commit at 1,000,000 expires at
      // 8,776,000. Committed and duplicate messages get no expiry.
      have.expires_at = saturating_add(record.committed_at, kDiscardedHaveSeconds);
      break;
    case DurableDisposition::UserDeleted:
      status_.user_deleted = saturating_inc(status_.user_deleted);
      have.expires_at = saturating_add(record.committed_at, kDiscardedHaveSeconds);
      break;
  }
  remember_durable_have(have);
  // All four dispositions are reported to the node and counted in messages_admitted, including
  // discards and user deletions.
  admitted_reports_.push_back(resolution.scope.transient_id);
  status_.messages_admitted = saturating_inc(status_.messages_admitted.value_or(0));
  // An admitted message needs no retry suppression any more. Removing its record dirties the
  // ledger, so the next Want waits for a save.
  if (suppression_ledger_.records.erase(resolution.scope) != 0) {
    suppression_dirty = true;
    ++suppression_revision_;
  }
}

// The chunk may carry fewer ids than the queue holds. Its count travels with the request, and the
// ids leave the queue only when the response is accepted.
void PropagationClient::send_chunk(GetRequestKind kind, std::span<const TransientId> ids) {
  auto chunk = get_responses::bounded_chunk(kind, ids.first(std::min(ids.size(), get_responses::kMaxChunkCandidates)),
                                            transfer_limit);
  send_get_path_request(std::move(chunk.body), kind, chunk.count);
}

// Picks the next step by priority: admitted reports, held reports, waiting for the ledger, wanted
// messages, then finishing. Reports do not depend on the ledger, so they go out even while it is
// dirty, but the download cannot complete until it is saved.
void PropagationClient::send_next_chunk() {
  if (transfer_.request || !in_flight_.empty() || status_.state == State::Failed) return;
  prune_expired_haves(wall_now());
  if (!admitted_reports_.empty()) {
    send_chunk(GetRequestKind::ReportAdmitted, admitted_reports_.view());
  } else if (!held_reports_.empty()) {
    send_chunk(GetRequestKind::ReportHeld, held_reports_.view());
  } else if (suppression_dirty || suppression_unavailable) {
    // Nothing more is requested until the ledger is saved.
    status_.state = State::AwaitingAdmission;
  } else if (!wanted_.empty()) {
    status_.progress = 0.0;
    status_.response_size.reset();
    send_chunk(GetRequestKind::Want, wanted_.view());
  } else {
    finish_download();
  }
}

void PropagationClient::finish_download() {
  status_.state = failed_admissions_ == 0 ? State::Complete : State::CompleteWithFailures;
  status_.progress = 1.0;
  if (!status_.messages_admitted) status_.messages_admitted = 0;
}

bool PropagationClient::handle_response_data(cvn::ByteSpan value) {
  // A failed download keeps its request until the tick tears it down; nothing may revive it.
  if (!transfer_.request || is_finished(status_.state)) return false;
  switch (transfer_.request->kind) {
    case GetRequestKind::List: return process_list_response(value);
    case GetRequestKind::ReportHeld:
    case GetRequestKind::ReportAdmitted: return process_report_response(transfer_.request->kind, value);
    // Want responses go through handle_get_response_owned(), because the message bodies share
    // ownership of the response buffer and a plain span cannot provide that.
    case GetRequestKind::Want: return false;
  }
  return false;
}

bool PropagationClient::process_list_response(cvn::ByteSpan value) {
  auto parsed = get_responses::parse_available_message_ids(value);
  if (!parsed) {
    fail_download();
    return true;
  }
  last_list_reserved_ = parsed->reserved;
  finish_request();
  available_ids_ = std::move(parsed->ids);
  if (available_ids_.empty()) {
    status_.state = State::Complete;
    status_.progress = 1.0;
    status_.messages_admitted = 0;
    return true;
  }
  const auto now = wall_now();
  prune_expired_haves(now);
  held_reports_.clear();
  wanted_.clear();
  std::unordered_set<TransientId, TransientIdHash> seen;
  seen.reserve(available_ids_.size());
  for (const auto& id : available_ids_) {
    // A node may list an id twice; only the first occurrence is queued.
    if (!seen.insert(id).second) continue;
    if (durable_haves_.contains(id)) {
      if (!report_held_disabled) held_reports_.push_back(id);
      continue;
    }
    // Continues rather than breaks so that held ids later in the list are still reported. With a
    // limit of 2 and the list new, new, new, held, the third id is skipped and the fourth still
    // goes to held_reports_.
    if (max_wanted_ && wanted_.size() >= *max_wanted_) continue;
    const auto scope = scope_of(id);
    if (suppression_unavailable || suppression_ledger_.saturated(scope.identity, scope.node)) continue;
    // Suppressed ids are skipped before they reach wanted_, so they do not use up the limit.
    if (const auto* rec = suppression_ledger_.get(scope); rec && rec->active(now, admission_epochs_)) continue;
    wanted_.push_back(id);
  }
  status_.messages_admitted = 0;
  send_next_chunk();
  return true;
}

bool PropagationClient::process_report_response(GetRequestKind kind, cvn::ByteSpan value) {
  if (!get_responses::check_report_response(value)) {
    fail_download();
    return true;
  }
  const auto finished = finish_request();
  const auto carried = finished ? finished->id_count : 0;
  (kind == GetRequestKind::ReportHeld ? held_reports_ : admitted_reports_).pop_front(carried);
  send_next_chunk();
  return true;
}

bool PropagationClient::handle_get_response_owned(message::SharedSlice value) {
  if (!transfer_.request || transfer_.request->kind != GetRequestKind::Want || is_finished(status_.state)) return false;
  // requested is a view into wanted_, so it must not be used after the pop_front() below.
  const auto n = std::min<std::uint64_t>(transfer_.request->id_count, wanted_.size());
  const auto requested = wanted_.view().first(n);
  auto messages = get_responses::check_want_response(value.bytes(), requested);
  if (!messages) {
    fail_download();
    return true;
  }
  // The whole buffer stays counted against the raw budget until its last body is gone.
  const auto base = static_cast<std::size_t>(value.bytes().data() - value.owner()->data());
  auto retained = relay::admission::retain_response(value.owner(), retain_limit_);
  value = {};
  if (!retained) {
    fail_download();
    return true;
  }
  finish_request();
  // Removes every id that was asked for, including those the node returned no message for, so they
  // are not requested again in this download.
  wanted_.pop_front(n);
  raise_generation();
  status_.messages_received = saturating_inc(status_.messages_received, messages->size());
  downloaded_.reserve(downloaded_.size() + messages->size());
  for (const auto& m : *messages) {
    const auto scope = scope_of(m.id);
    in_flight_.insert(scope);
    relay::admission::DownloadAdmissionToken token(generation_handle_, scope, generation_, resolutions_.first);
    downloaded_.push_back({message::SharedSlice(*retained, base + m.offset, m.length), std::move(token)});
  }
  if (!in_flight_.empty()) {
    status_.state = State::AwaitingAdmission;
    batch_started_at_ = clock_.now();
    // Starting the quiet timer with the batch makes it run even if no resolution ever arrives.
    last_resolution_at_ = batch_started_at_;
  } else {
    send_next_chunk();
  }
  return true;
}

void PropagationClient::remember_durable_have(const DurableHave& have) {
  durable_haves_.insert(have.transient_id);
  if (have.expires_at) {
    have_expiry_[have.transient_id] = *have.expires_at;
  } else {
    // A have without expiry overrides an earlier one that had it; otherwise the old expiry would
    // later remove a permanent have.
    have_expiry_.erase(have.transient_id);
  }
}

void PropagationClient::prune_expired_haves(std::uint64_t now) {
  std::erase_if(have_expiry_, [&](const auto& e) {
    // An entry whose expiry equals now is already expired.
    if (e.second > now) return false;
    durable_haves_.erase(e.first);
    return true;
  });
  // While a request is outstanding its ids are still at the front of a queue and will be popped by
  // count. Filtering now would shift the queue, and ids that were not reported would be popped
  // instead.
  if (transfer_.request) return;
  const auto held = [&](const TransientId& id) { return durable_haves_.contains(id); };
  held_reports_.retain_if(held);
  admitted_reports_.retain_if(held);
}

void PropagationClient::replace_durable_haves(std::span<const DurableHave> haves) {
  durable_haves_.clear();
  // Old expiries have to go along with the old haves, or they would later remove ids from the new
  // set.
  have_expiry_.clear();
  for (const auto& have : haves) remember_durable_have(have);
  prune_expired_haves(wall_now());
}

}  // namespace epistra::propagation::propagation_client
