// The message router: outbound queue, planning passes, completion marks, background stamps and the
// stamp-cost cache.
#include "epistra/message/router.hpp"

#include <algorithm>
#include <cstring>

#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"
#include "epistra/message/handlers.hpp"

namespace epistra::message {

namespace log = cvn::platform::log;

namespace {

// Waits after a counted attempt, and after a path request.
constexpr double kRetryWait = 10.0;
constexpr double kPathRequestWait = 7.0;

// The 16 bytes a hash view starts with.
Hash16 router_hash16(ByteSpan bytes) {
  Hash16 out{};
  // The copy length comes from the 16-byte result, not from the view, so the caller must pass a
  // view of at least 16 bytes.
  std::memcpy(out.data(), bytes.data(), out.size());
  return out;
}

// Progress never moves back here: a message that reached 0.05 on a ready link stays at 0.05 when a
// later path request asks for 0.01.
void raise_progress(MessageMetadata& metadata, double to) {
  if (metadata.progress < to) metadata.progress = to;
}

// `next_attempt` when set, else 10 s after the last counted attempt, else at once.
bool outbound_due(const MessageMetadata& metadata, double now) {
  double due = 0.0;
  // Zero means unset in both fields. With `next_attempt` 0 and `last_attempt` 100 the message is
  // due at 110; with both 0, `due` stays 0.0 and it is due at once.
  if (metadata.next_attempt > 0.0) due = metadata.next_attempt;
  else if (metadata.last_attempt > 0.0) due = metadata.last_attempt + kRetryWait;
  return due <= now;
}

// Switches on the byte because the enum may hold values that have no enumerator. The planning pass
// and `plan_direct_delivery` both read the state through here, so they agree on what an odd byte
// means.
ReusableLinkState read_link_state(ReusableLinkState state) {
  switch (static_cast<std::uint8_t>(state)) {
    case 0:
    case 1: return ReusableLinkState::Stale;
    case 3: return ReusableLinkState::Busy;
    case 4: return ReusableLinkState::Ready;
    default: return ReusableLinkState::Absent;
  }
}

// A ticket, no known cost or a cost of 0 all mean no search. When this returns true,
// `recipient_stamp_cost` is set, which `process_deferred_stamps` relies on when it dereferences
// it.
bool needs_work_stamp(const SignedEpMessage& message) {
  return !message.outbound_ticket && message.recipient_stamp_cost && *message.recipient_stamp_cost != 0;
}

}  // namespace

// --- plans and actions -----------------------------------------------------------------------------

DirectRouteSnapshot::DirectRouteSnapshot(const Hash16& destination_hash, std::uint8_t hops)
    : destination_hash(destination_hash), hops(hops == 0 ? 1 : hops) {}

std::string DirectDeliveryPlan::debug() const {
  struct Namer {
    std::string operator()(const UseReusableLink&) const { return "UseReusableLink"; }
    std::string operator()(const WaitForReusableLink&) const { return "WaitForReusableLink"; }
    std::string operator()(const StartNewLink& p) const {
      return "StartNewLink { hops: " + std::to_string(p.hops) + " }";
    }
    std::string operator()(const RequestPath& p) const {
      return std::string("RequestPath { drop_existing: ") + (p.drop_existing ? "true" : "false") + " }";
    }
    std::string operator()(const DeferTerminalFailure&) const { return "DeferTerminalFailure"; }
    std::string operator()(const Fail&) const { return "Fail"; }
  };
  // `std::visit` needs an overload for each alternative, so a new plan kind does not compile until
  // `Namer` can name it.
  return std::visit(Namer{}, value);
}

// Busy, Ready and Stale return before the counter is touched; only an absent link spends an
// attempt. The caller is expected to carry out the returned plan, since the times and progress are
// already written as if it had.
DirectDeliveryPlan plan_direct_delivery(EpMessage& message, DirectDeliveryPlanInput input, double now) {
  MessageMetadata& md = message.metadata();
  // With a limit of 6 this fails a message whose count is 6 or more. `mark_failed` is called here,
  // so a caller that gets `Fail` must not call it again.
  if (md.delivery_attempts > kMaxDeliveryAttempts - 1) {
    message.mark_failed();
    return {DirectDeliveryPlan::Fail{}};
  }
  switch (read_link_state(input.link_state)) {
    case ReusableLinkState::Busy: return {DirectDeliveryPlan::WaitForReusableLink{}};
    case ReusableLinkState::Ready:
      raise_progress(md, 0.05);
      md.state = kStateSending;
      return {DirectDeliveryPlan::UseReusableLink{}};
    case ReusableLinkState::Stale:
      // No attempt is counted for a stale link. The planning pass looks at this time only once the
      // link reads as absent.
      md.next_attempt = now + kPathRequestWait;
      raise_progress(md, 0.01);
      return {DirectDeliveryPlan::RequestPath{true}};
    case ReusableLinkState::Absent: break;
  }
  // `before` is the count without this attempt; the test for the last attempts below depends on
  // the old value, not the raised one.
  const std::uint32_t before = md.delivery_attempts;
  md.delivery_attempts = before + 1;
  md.last_attempt = now;
  // Tested ahead of the attempt count, so a message with no known path still asks for one on its
  // fifth and sixth attempts.
  if (!input.path_known) {
    md.next_attempt = now + kPathRequestWait;
    raise_progress(md, 0.01);
    return {DirectDeliveryPlan::RequestPath{false}};
  }
  // With a path known, attempts one to four may start a link (`before` 0 to 3). At `before` 4 and
  // 5 the count rises to 5 and 6 and the message only waits 10 s each time, which leaves a late
  // link or delivery mark time to arrive. At 6 the next pass fails it.
  if (before >= 4) {
    md.next_attempt = now + kRetryWait;
    return {DirectDeliveryPlan::DeferTerminalFailure{}};
  }
  // A path may be known without a route snapshot. There is no hop count to start a link with then,
  // so the path is asked for again without dropping the existing one.
  if (!input.route) {
    md.next_attempt = now + kPathRequestWait;
    raise_progress(md, 0.01);
    return {DirectDeliveryPlan::RequestPath{false}};
  }
  md.next_attempt = now + kRetryWait;
  raise_progress(md, 0.03);
  // `hops` is a public field and can be set to 0 after construction, so the lower bound of 1 is
  // applied again.
  return {DirectDeliveryPlan::StartNewLink{std::max<std::uint8_t>(input.route->hops, 1)}};
}

const EpMessage& OutboundAction::message() const {
  // The explicit reference return type matters: plain `auto` would deduce a copy, and the returned
  // reference would dangle. Each alternative must keep a member called `message`.
  return std::visit([](const auto& action) -> const EpMessage& { return action.message; }, value);
}

std::string SendError::message() const {
  if (const auto* e = std::get_if<TicketPreparationError>(&value_)) return e->message();
  return "attempt to send propagated message with no outbound propagation node configured";
}

// --- construction ----------------------------------------------------------------------------------

EpmRouter::EpmRouter(RouterConfig config, const cvn::platform::Clock& clock)
    : config(std::move(config)), clock_(&clock), runtime_(cvn::platform::Runtime::current()) {}

EpmRouter::~EpmRouter() {
  // The search would otherwise hold a pool thread (and the runtime's end) for as long as it runs.
  if (active_job_ && active_job_->job.cancel) active_job_->job.cancel->store(true);
}

EpmRouter::EpmRouter(EpmRouter&& other) noexcept = default;

double EpmRouter::now() const { return now_f64(*clock_); }

std::optional<EpmRouter::StampJobView> EpmRouter::active_stamp_job() const {
  if (!active_job_) return std::nullopt;
  return StampJobView{active_job_->message_id, active_job_->job.cancel};
}

// --- outbound --------------------------------------------------------------------------------------

std::expected<OutboundTicketIntent, TicketPreparationError> EpmRouter::prepare_outbound(EpMessageDraft& draft) {
  // One clock reading serves both ticket steps, so they judge expiry against the same moment.
  const double t = now();
  ticket::apply_outbound_ticket(ticket_store, draft, t);
  // A cost already in the draft wins over the cache. A cached 0 is not copied, so the draft's cost
  // stays unset.
  if (!draft.recipient_stamp_cost) {
    if (auto cost = get_stamp_cost(draft.destination_hash()); cost && *cost != 0) draft.recipient_stamp_cost = cost;
  }
  return ticket::issue_reply_ticket(ticket_store, ticket_barrier, draft, t);
}

std::expected<void, MessageError> EpmRouter::submit_signed(SignedEpMessage message) {
  // Tested before any stamp work, so a message with nowhere to go costs no search. `try_send`
  // tests again, because the node can be unset while a stamp is being searched.
  if (message.message().metadata().method == kMethodPropagated && !outbound_propagation_node)
    return std::unexpected(MessageError::pack_failed("outbound propagation node is not configured"));
  if (config.deferred_stamps && needs_work_stamp(message)) {
    message.message().metadata().state = kStateOutbound;
    // The id is copied out first, as the map key must not depend on the message that is being
    // moved. A second submission with the same id replaces the waiting one.
    const MessageId id = message.message().message_id();
    deferred_.insert_or_assign(id, std::move(message));
    return {};
  }
  // Reached with deferral off or when no work stamp is needed. With deferral off, a needed stamp
  // is made within this call and the caller waits for it.
  auto stamp = message.generate_recipient_stamp();
  if (!stamp) return std::unexpected(stamp.error());
  auto finished = SignedEpMessage::finalize(std::move(message), *stamp);
  if (!finished) return std::unexpected(finished.error());
  if (auto sent = try_send(std::move(*finished)); !sent)
    return std::unexpected(MessageError::pack_failed(sent.error().message()));
  return {};
}

std::expected<void, SendError> EpmRouter::try_send(EpMessage message) {
  MessageMetadata& md = message.metadata();
  if (md.method == kMethodPropagated && !outbound_propagation_node) {
    md.progress = 0.0;
    // A rejected message keeps its state.
    if (md.state != kStateRejected) md.state = kStateFailed;
    // Run before the message moves into the error, so the holder of the error gets a message whose
    // callback is already done.
    message.run_failed_callback();
    return std::unexpected(SendError::no_outbound_propagation_node(std::move(message)));
  }
  // The limit is 96 + 311 = 407 bytes of wire image: 407 stays opportunistic, 408 goes direct.
  // `md` refers into `message`, so these writes must come before the move into the queue.
  if (md.method == kMethodOpportunistic && message.wire().size() > kWireHeaderBytes + kOpportunisticMaxPayload)
    md.method = kMethodDirect;
  md.state = kStateOutbound;
  outbound_.push_back(std::move(message));
  return {};
}

EpMessage EpmRouter::take_outbound(std::size_t index) {
  // `index` must be in range. The erase shifts later messages down, so the same index then names
  // the next message, and references into the queue from this position on are no longer valid.
  EpMessage out = std::move(outbound_[index]);
  outbound_.erase(outbound_.begin() + static_cast<std::ptrdiff_t>(index));
  return out;
}

std::optional<EpMessage> EpmRouter::take_outbound(const MessageId& message_id) {
  for (std::size_t i = 0; i < outbound_.size(); ++i)
    if (outbound_[i].message_id() == message_id) return take_outbound(i);
  return std::nullopt;
}

std::vector<OutboundAction> EpmRouter::process_outbound_with_direct(const DirectPlanLookup& lookup) {
  std::vector<OutboundAction> actions;
  if (!config.process_outbound) return actions;
  std::size_t acted = 0;
  std::size_t i = 0;
  // Every removal leaves the queue whole before a callback runs, so a callback sees a consistent
  // router.
  while (i < outbound_.size()) {
    // Only messages acted upon count towards the limit; those still waiting are passed over for
    // free.
    if (config.outbound_pass_limit && acted >= *config.outbound_pass_limit) break;
    const double t = now();
    EpMessage& queued = outbound_[i];
    MessageMetadata& md = queued.metadata();
    // Tested before the age, so a message that is both out of attempts and too old is reported as
    // `Failed`, not `Expired`.
    if (md.delivery_attempts >= kMaxDeliveryAttempts) {
      EpMessage out = take_outbound(i);
      out.mark_failed();
      actions.push_back({OutboundAction::Failed{std::move(out)}});
      ++acted;
      continue;
    }
    // Strictly greater: a message exactly 2,592,000 s old is still handled.
    if (t - queued.timestamp() > kOutboundMaxAge) {
      EpMessage out = take_outbound(i);
      out.mark_failed();
      actions.push_back({OutboundAction::Expired{std::move(out)}});
      ++acted;
      continue;
    }
    // Copied by value because it is used after the message has left the queue and after the
    // owner's lookup has run.
    const Hash16 destination = router_hash16(queued.destination_hash());
    switch (md.method) {
      case kMethodOpportunistic: {
        // This `break` leaves the switch and reaches `++i`. Branches that remove the message use
        // `continue` instead, because the next message has already moved into slot `i`.
        if (!outbound_due(md, t)) break;
        EpMessage out = take_outbound(i);
        out.metadata().state = kStateSent;
        out.metadata().progress = 0.5;
        actions.push_back({OutboundAction::Opportunistic{std::move(out), destination}});
        ++acted;
        continue;
      }
      case kMethodDirect: {
        // With no lookup, or no answer from it, the defaults apply: absent link, unknown path. A
        // due message then spends an attempt and asks for a path.
        DirectDeliveryPlanInput input = lookup ? lookup(destination).value_or(DirectDeliveryPlanInput{})
                                               : DirectDeliveryPlanInput{};
        // The owner's code ran: the slot is read again rather than trusted across it.
        if (i >= outbound_.size()) return actions;
        // `queued` and `md` may dangle after the lookup, so only `current` is used from here on.
        EpMessage& current = outbound_[i];
        // Only an absent link waits for the due time. A message waiting 10 s for its new link is
        // therefore sent on the first pass that finds the link ready.
        if (read_link_state(input.link_state) == ReusableLinkState::Absent && !outbound_due(current.metadata(), t))
          break;
        current.metadata().state = kStateSending;
        DirectDeliveryPlan plan = plan_direct_delivery(current, std::move(input), t);
        // Yields no action for the owner, yet counts towards the pass limit because an attempt was
        // spent.
        if (plan.is<DirectDeliveryPlan::DeferTerminalFailure>()) {
          ++acted;
          break;
        }
        // The plan uses the same limit as the test at the top of the loop, so this is reached only
        // if the lookup changed what the slot holds.
        if (plan.is<DirectDeliveryPlan::Fail>()) {
          // The plan has already failed it (state and callback).
          EpMessage out = take_outbound(i);
          actions.push_back({OutboundAction::Failed{std::move(out)}});
          ++acted;
          continue;
        }
        // The original stays queued until one of the `mark_outbound_*` calls names its id, or its
        // attempts or age run out.
        actions.push_back({OutboundAction::Direct{current, destination, plan}});
        ++acted;
        break;
      }
      case kMethodPropagated: {
        // Without a node the message stays queued and untouched, and goes out on a later pass once
        // a node is set.
        if (!outbound_due(md, t) || !outbound_propagation_node) break;
        EpMessage out = take_outbound(i);
        out.metadata().state = kStateSending;
        actions.push_back({OutboundAction::Propagated{std::move(out), *outbound_propagation_node}});
        ++acted;
        continue;
      }
      default: break;
    }
    ++i;
  }
  return actions;
}

bool EpmRouter::defer_outbound_for_path_request(const MessageId& message_id, double now) {
  // Moves only the next attempt; the attempt count and the last attempt time stay as they are.
  for (EpMessage& m : outbound_) {
    if (m.message_id() != message_id) continue;
    m.metadata().next_attempt = now + kPathRequestWait;
    raise_progress(m.metadata(), 0.01);
    return true;
  }
  return false;
}

std::size_t EpmRouter::trigger_outbound_for_delivery_announce(const Hash16& destination_hash) {
  const double t = now();
  std::size_t made_due = 0;
  for (EpMessage& m : outbound_) {
    if (router_hash16(m.destination_hash()) != destination_hash) continue;
    // `next_attempt` alone makes the message due; `last_attempt` is set back 10 s so that the
    // fallback rule in `outbound_due` gives the same answer. The attempt count is kept, so an
    // announce does not give a message more tries.
    m.metadata().last_attempt = t - kRetryWait;
    m.metadata().next_attempt = t;
    ++made_due;
  }
  return made_due;
}

std::size_t EpmRouter::trigger_outbound_for_propagation_node_announce(const Hash16& destination_hash,
                                                                      ByteSpan app_data) {
  // Only an announce from the configured node counts, and its data must parse, before queued
  // propagated messages are made due.
  if (!outbound_propagation_node || *outbound_propagation_node != destination_hash) return 0;
  if (!handlers::parse_pn_announce_data(app_data)) return 0;
  const double t = now();
  std::size_t made_due = 0;
  for (EpMessage& m : outbound_) {
    if (m.metadata().method != kMethodPropagated) continue;
    m.metadata().last_attempt = t - kRetryWait;
    m.metadata().next_attempt = t;
    ++made_due;
  }
  return made_due;
}

bool EpmRouter::mark_outbound_failed(const MessageId& message_id) {
  auto m = take_outbound(message_id);
  if (!m) return false;
  // Called after the removal, so the failed callback sees a queue without this message.
  m->mark_failed();
  return true;
}

bool EpmRouter::mark_outbound_rejected(const MessageId& message_id) {
  auto m = take_outbound(message_id);
  if (!m) return false;
  // Only the state is set; the failed callback does not run on this path.
  m->metadata().state = kStateRejected;
  return true;
}

bool EpmRouter::mark_outbound_delivered(const MessageId& message_id) {
  auto m = take_outbound(message_id);
  if (!m) return false;
  complete_outbound_message(std::move(*m));
  return true;
}

void EpmRouter::complete_outbound_message(EpMessage message) {
  // Works on a message passed by value and never looks in the queue, so it also serves messages
  // that left it when they were sent.
  ticket::record_delivery(ticket_store, message, now());
  message.mark_delivered();
}

// --- background stamps -----------------------------------------------------------------------------

void EpmRouter::fail_deferred(EpMessage message, std::string_view text, std::string_view reason) {
  log::warn(text, {log::Field::hex("message_id", message.message_id()), {"error", reason}});
  message.mark_failed();
}

void EpmRouter::finish_deferred(SignedEpMessage message, const RecipientStamp& stamp) {
  // Kept to fail it by: finalising consumes the signed message.
  EpMessage original = message.message();
  auto finished = SignedEpMessage::finalize(std::move(message), stamp);
  if (!finished) {
    fail_deferred(std::move(original), "recipient stamp finalization failed", finished.error().message());
    return;
  }
  // A refusal has already failed the message there.
  (void)try_send(std::move(*finished));
}

void EpmRouter::process_deferred_stamps() {
  // Each call polls without blocking, settles at most one finished search and then takes up at
  // most one waiting message. Only one search runs at a time.
  if (active_job_) {
    auto answer = active_job_->job.result.try_recv();
    // Copied because the resets below destroy the job that holds the id.
    const MessageId id = active_job_->message_id;
    if (!answer && answer.error() == cvn::platform::oneshot::TryRecvError::Pending) {
      auto it = deferred_.find(id);
      // Bounded by the queue's own expiry: a search still running for a message that old ends.
      if (it == deferred_.end() || now() - it->second.message().timestamp() <= kOutboundMaxAge) return;
      // The flag must be set before the reset, which gives up the router's hold on the job.
      active_job_->job.cancel->store(true);
      active_job_.reset();
      SignedEpMessage expired = std::move(deferred_.extract(it).mapped());
      fail_deferred(std::move(expired.message()), "recipient stamp generation failed", "message expired");
    } else {
      active_job_.reset();
      // The result is matched to its message by id. If no entry has that id any more, the node is
      // empty and the result is dropped.
      auto node = deferred_.extract(id);
      if (!node.empty()) {
        if (answer && answer->found()) {
          finish_deferred(std::move(node.mapped()), RecipientStamp::proof_of_work(answer->found()->stamp));
        } else {
          fail_deferred(std::move(node.mapped().message()), "recipient stamp generation failed",
                        answer ? "search ended without a stamp" : "search ended without an answer");
        }
      }
    }
  }
  // A settled search falls through to here, so the next one can start in the same call.
  if (active_job_ || deferred_.empty()) return;

  // The smallest id goes first, not the oldest submission.
  auto it = deferred_.begin();
  if (needs_work_stamp(it->second)) {
    // The runtime current at this call is preferred; the one recorded at construction is the
    // fallback.
    cvn::platform::Runtime* runtime = cvn::platform::Runtime::current();
    if (runtime == nullptr) runtime = runtime_;
    if (runtime != nullptr) {
      // The job reads the process's clock for its slow-search log: it outlives any clock of ours.
      active_job_ = ActiveStampJob{it->first, spawn_deferred_stamp_on(*runtime, it->first, *it->second.recipient_stamp_cost,
                                                                      kMessageStampRounds, cvn::platform::system_clock())};
      return;
    }
    // With no runtime at all the stamp is made on this thread, and the call lasts as long as that
    // takes. The entry leaves the map first, so callbacks no longer find it there.
    SignedEpMessage message = std::move(deferred_.extract(it).mapped());
    auto stamp = message.generate_recipient_stamp();
    if (!stamp) {
      fail_deferred(std::move(message.message()), "recipient stamp generation failed", stamp.error().message());
      return;
    }
    finish_deferred(std::move(message), *stamp);
    return;
  }
  // For an entry that needs no work stamp: it is finished in this call and no background job is
  // started.
  SignedEpMessage message = std::move(deferred_.extract(it).mapped());
  auto stamp = message.generate_recipient_stamp();
  if (!stamp) {
    fail_deferred(std::move(message.message()), "recipient stamp finalization failed", stamp.error().message());
    return;
  }
  finish_deferred(std::move(message), *stamp);
}

// --- stamp costs -----------------------------------------------------------------------------------

bool EpmRouter::set_stamp_cost(const Hash16& destination_hash, std::uint8_t cost) {
  const StampCostEntry entry{cost, now()};
  // Looked up before the size test, so a known recipient can renew its cost and time even when the
  // cache is full.
  if (auto it = stamp_costs_.find(destination_hash); it != stamp_costs_.end()) {
    it->second = entry;
    return true;
  }
  if (stamp_costs_.size() >= kMaxStampCostEntries) {
    ++refused_stamp_costs_;
    if (cvn::transport::worth_reporting(refused_stamp_costs_)) {
      log::warn("stamp cost cache full",
                {{"limit", kMaxStampCostEntries}, {"refused", refused_stamp_costs_},
                 log::Field::hex("destination", destination_hash)});
    }
    return false;
  }
  stamp_costs_.emplace(destination_hash, entry);
  return true;
}

std::optional<std::uint8_t> EpmRouter::get_stamp_cost(const Hash16& destination_hash) const {
  auto it = stamp_costs_.find(destination_hash);
  // An entry exactly 3,888,000 s old is already expired. The negated comparison also treats a time
  // that is not a number as expired.
  if (it == stamp_costs_.end() || !(now() - it->second.recorded_at < kStampCostLifetime)) return std::nullopt;
  return it->second.cost;
}

void EpmRouter::cull_stamp_costs() {
  const double t = now();
  // The same test as in `get_stamp_cost`, so this removes just the entries that it would refuse to
  // return. Until then expired entries still take up room in the cache.
  std::erase_if(stamp_costs_, [t](const auto& entry) { return !(t - entry.second.recorded_at < kStampCostLifetime); });
}

// --- tickets ---------------------------------------------------------------------------------------

bool EpmRouter::learn_ticket_from_inbound(const EpMessage& message) {
  return ticket::learn_from_inbound(ticket_store, message, now());
}

bool EpmRouter::validate_stamp_with_tickets(const MessageId& message_id, ByteSpan stamp, std::uint8_t target_cost,
                                            const Hash16& source_hash) const {
  return ticket::validate_stamp_with_tickets(ticket_store, message_id, stamp, target_cost, source_hash, now());
}

}  // namespace epistra::message
