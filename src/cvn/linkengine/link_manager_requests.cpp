// Requests that peers send on the manager's links: who may ask, which handler answers, answers
// given at once or later through a deferred responder, and the response as one packet or, when it
// does not fit, as a resource.
#include "cvn/linkengine/link_manager.hpp"
#include "cvn/linkengine/link_manager_internal.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/wire/header.hpp"

#include <algorithm>
#include <deque>
#include <utility>

namespace cvn::linkengine {

namespace log = platform::log;
using namespace link_manager_internal;
using transport::LinkEndpointRole;
using transport::TransportMessage;

namespace {

// The decision rests on the handler's policy and the peer's identity alone. An allow-list needs
// both a list and an identity: a peer that has not identified itself is refused, and an empty list
// refuses everyone. A policy value without a case of its own is refused too, so a new policy lets
// nobody in until it gets one.
bool policy_allows(const RegisteredRequestHandler& handler, const std::optional<identity::Identity>& remote) {
  switch (handler.policy) {
    case request_policy::kAllowAll:
      return true;
    case request_policy::kAllowList: {
      if (!remote || !handler.allowed) return false;
      const wire::IdentityHash hash = remote->hash();
      return std::find(handler.allowed->begin(), handler.allowed->end(), hash) != handler.allowed->end();
    }
    default:
      return false;
  }
}

// Which bound of the handler call queue `call` would pass, if any: its count, its bytes, or the
// share of its link. The first call of an empty queue is taken whatever its size.
const char* handler_queue_bound_reached(const std::deque<PendingHandlerCall>& queue, const PendingHandlerCall& call) {
  using namespace link_manager_limits;
  // Without this exit, a request larger than a byte bound would be refused however idle the
  // handlers are.
  if (queue.empty()) return nullptr;
  if (queue.size() >= kQueuedHandlerCallLimit) return "count";
  std::uint64_t all = 0;
  std::uint64_t on_link = 0;
  for (const PendingHandlerCall& queued : queue) {
    all += queued.bytes;
    if (queued.link_id == call.link_id) on_link += queued.bytes;
  }
  // The queued sum is cut to the bound first, because an oversized first call may already exceed
  // it and the unsigned subtraction would wrap. With a bound of 100 and 70 queued, the room is 30:
  // a call of 30 is taken, one of 31 returns "bytes". With 150 queued the room is 0.
  if (call.bytes > kQueuedHandlerCallBytes - std::min(all, kQueuedHandlerCallBytes)) return "bytes";
  // The same reckoning over the calls of one link, so that a single link with large requests
  // cannot fill the whole queue. It comes second, so a call over both bounds is reported as
  // "bytes".
  if (call.bytes > kQueuedHandlerCallBytesPerLink - std::min(on_link, kQueuedHandlerCallBytesPerLink)) {
    return "link share";
  }
  return nullptr;
}

}  // namespace

// Counts the same three places that handle_parsed_request tries. The resource code asks this
// before it takes a request that arrives as a resource, so a new kind of handler must be added
// here as well or its large requests are ignored.
bool LinkManager::has_request_handlers() const {
  return !request_handlers.empty() || static_cast<bool>(request_handler) ||
         static_cast<bool>(secondary_request_handler);
}

// Picks one handler by path hash. A registered handler wins over the catch-alls, and a denied
// request does not fall back to them. Immediate handlers and catch-alls go through
// dispatch_handler_call; a deferred handler is called right here, and poll_deferred_requests
// collects its answer later. The request is taken by value because its data is moved on into the
// handler's own request.
void LinkManager::handle_parsed_request(const wire::LinkId& link_id, const link::RequestId& request_id,
                                        link::ParsedRequest request) {
  auto it = active_links.find(link_id);
  // A responder may answer while its link is still in the handshake; an initiator's link must be
  // active. A stale link does not count as established here, although
  // start_resource_transfer_inner accepts one.
  const bool established =
      it != active_links.end() &&
      (it->second.link.state() == link::LinkState::Active ||
       (it->second.link.state() == link::LinkState::Handshake && !it->second.link.is_initiator()));
  if (!established) {
    log::debug("link request ignored outside an established responder session",
               {{"link_id", link_id.to_hex()}, log::Field::hex("request_id", request_id)});
    return;
  }
  ActiveLink& active = it->second;
  std::optional<identity::Identity> remote;
  // The identity stays empty when the peer has not identified itself or its key does not parse. An
  // allow-list handler then refuses the request, while an allow-all handler runs without an
  // identity.
  if (active.link.identified() && active.link.remote_identity()) {
    if (auto parsed = identity::Identity::from_public_key(*active.link.remote_identity())) remote.emplace(std::move(*parsed));
  }
  // Moves the identity and the data out of the captured locals, so it may be called once per
  // request. Whatever needs the data's size, such as the deferred reservation, has to read it
  // before this runs.
  auto make_request = [&](const std::string& path) {
    return DestinationRequest{.remote_identity = std::move(remote),
                              .path = path,
                              .data = std::move(request.data),
                              .request_id = request_id,
                              .link_id = link_id,
                              .requested_at = request.timestamp};
  };

  auto found = request_handlers.find(request.path_hash);
  if (found != request_handlers.end()) {
    const RegisteredRequestHandler& handler = found->second;
    if (!policy_allows(handler, remote)) {
      log::debug("link request denied by destination handler policy",
                 {{"link_id", link_id.to_hex()}, log::Field::hex("request_id", request_id), {"path", handler.path}});
      // The empty outcome carries no response, so nothing is sent: a denial and a path without any
      // handler both end in silence for the peer.
      complete_request_response(link_id, request_id, request.path_hash, 0, RequestOutcome{}, nullptr);
      return;
    }
    if (const auto* immediate = std::get_if<RegisteredRequestHandler::Immediate>(&handler.handler)) {
      // The handler is copied, since its registration may be gone when the call finally runs. The
      // registration goes along so that start_pending_handler_calls can tell the handler that was
      // asked from a later one under the same path.
      PendingHandlerCall call{.handler = *immediate,
                              .request = make_request(handler.path),
                              .link_id = link_id,
                              .request_id = request_id,
                              .path_hash = request.path_hash,
                              .compression = handler.compression,
                              .registration = handler.registration};
      dispatch_handler_call(std::move(call));
      return;
    }
    const auto& deferred = std::get<RegisteredRequestHandler::Deferred>(handler.handler);
    // The generation and the owner recorded below are what poll_deferred_requests compares later.
    // If either has changed by then, the late answer is discarded instead of going out on a link
    // that has been replaced. A link without a generation or token drops the request before
    // anything is reserved.
    auto generation = endpoint_generations.find(link_id);
    auto token = endpoint_tokens.find(link_id);
    if (generation == endpoint_generations.end() || token == endpoint_tokens.end()) return;
    active.endpoint_token = token->second;
    // The request's buffer is what it holds in memory meanwhile.
    auto reserved = deferred_request::reserve(request.data.capacity(), deferred.max_response_size, deferred_notify,
                                              *clock_);
    if (!reserved) return;
    // The entry is queued before the handler runs, because the handler may answer at once or
    // throw. In both cases the next poll finds the receiving half and settles the entry.
    pending_deferred_requests.push_back(PendingDeferredRequest{.owner = active.request_owner,
                                                               .response = std::move(reserved->second),
                                                               .link_id = link_id,
                                                               .request_id = request_id,
                                                               .path_hash = request.path_hash,
                                                               .generation = generation->second,
                                                               .compression = handler.compression});
    // A copy, so that the callable survives its own call even if the handler changes the
    // registrations and destroys the entry that `deferred` refers to.
    auto call = deferred.handler;
    try {
      call(make_request(handler.path), std::move(reserved->first));
    } catch (...) {
      log::error("deferred request handler panicked", {{"link_id", link_id.to_hex()}});
    }
    return;
  }

  // The catch-alls may block as immediate handlers may (remote management waits for the routing
  // actor in its handler), so inside the running task they leave its worker threads the same way.
  RegisteredRequestHandler::Immediate catch_all;
  // The secondary handler replaces the plain one instead of adding to it. It returns a full
  // outcome and can thus also send a resource, while the plain handler gives bytes or nothing, and
  // nothing means no answer.
  if (secondary_request_handler) {
    catch_all = [handler = secondary_request_handler, link_id, path_hash = request.path_hash](DestinationRequest r) {
      return handler(link_id, path_hash, std::move(r.data));
    };
  } else if (request_handler) {
    catch_all = [handler = request_handler, link_id, path_hash = request.path_hash](DestinationRequest r) {
      RequestOutcome outcome;
      if (auto bytes = handler(link_id, path_hash, std::move(r.data))) {
        outcome.value = RequestOutcome::Response{std::move(*bytes)};
      }
      return outcome;
    };
  }
  if (!catch_all) {
    complete_request_response(link_id, request_id, request.path_hash, 0, RequestOutcome{}, nullptr);
    return;
  }
  // No registration is set, so a change of handlers does not drop this call while it waits; it
  // runs the copy captured above. The path name is left empty, since only its hash is known here.
  PendingHandlerCall call{.handler = std::move(catch_all),
                          .request = make_request(std::string()),
                          .link_id = link_id,
                          .request_id = request_id,
                          .path_hash = request.path_hash,
                          .compression = 0};
  dispatch_handler_call(std::move(call));
}

// A queued call returns before its handler has run; a direct one has already staged its response.
// A throwing handler becomes an empty optional, which finish_handler_call logs and leaves
// unanswered, so the exception does not reach the packet handling that led here.
void LinkManager::dispatch_handler_call(PendingHandlerCall call) {
  // Inside the running task the call waits for a blocking job; driven directly, it runs here.
  if (run_handlers_off_task) {
    // Weighed by capacity, which is what the buffer occupies while it waits. It has to be set
    // before the bound check, which reads it.
    call.bytes = call.request.data.capacity();
    if (const char* bound = handler_queue_bound_reached(pending_handler_calls, call)) {
      // A peer can send requests faster than slow handlers answer them; past the bounds they go
      // unanswered, as a refusal does.
      ++refused_handler_calls;
      if (transport::worth_reporting(refused_handler_calls, 4)) {
        log::warn("request dropped: handler call queue full", {{"link_id", call.link_id.to_hex()},
                                                               {"bound", bound},
                                                               {"bytes", call.bytes},
                                                               {"queued", pending_handler_calls.size()},
                                                               {"dropped", refused_handler_calls}});
      }
      return;
    }
    pending_handler_calls.push_back(std::move(call));
    return;
  }
  std::optional<RequestOutcome> outcome;
  try {
    outcome = call.handler(std::move(call.request));
  } catch (...) {
    outcome.reset();
  }
  finish_handler_call(call.link_id, call.request_id, call.path_hash, call.compression, std::move(outcome));
}

// The direct, queued and pooled paths all end here. An empty optional stands for a handler that
// threw and is logged as an error; an outcome without a response is an ordinary decision not to
// answer.
void LinkManager::finish_handler_call(const wire::LinkId& link_id, const link::RequestId& request_id,
                                      const link::PathHash& path_hash, std::uint8_t compression,
                                      std::optional<RequestOutcome> outcome) {
  if (!outcome) {
    log::error("request handler panicked", {{"link_id", link_id.to_hex()}});
    outcome.emplace();
  }
  // A link closed while its handler ran is gone from `active_links`: the answer is then dropped.
  complete_request_response(link_id, request_id, path_hash, compression, std::move(*outcome), nullptr);
}

// Fills the free job slots in order of arrival. A call leaves the queue before its handler runs,
// so a handler that queues more calls does not disturb this loop. With no current runtime, the
// calls run here one after another until the queue is empty.
void LinkManager::start_pending_handler_calls() {
  platform::Runtime* runtime = platform::Runtime::current();
  while (!pending_handler_calls.empty() && running_handler_calls.size() < link_manager_limits::kHandlerJobLimit) {
    PendingHandlerCall call = std::move(pending_handler_calls.front());
    pending_handler_calls.pop_front();
    if (call.registration) {
      // A handler deregistered (or replaced) while its call waited answers nothing any more.
      auto handler = request_handlers.find(call.path_hash);
      // The same path may have been registered again in the meantime, so finding it is not enough;
      // the registration has to match too.
      if (handler == request_handlers.end() || handler->second.registration != *call.registration) {
        log::debug("queued request dropped: its handler was deregistered",
                   {{"link_id", call.link_id.to_hex()}, log::Field::hex("request_id", call.request_id)});
        continue;
      }
    }
    if (runtime == nullptr) {
      std::optional<RequestOutcome> outcome;
      try {
        outcome = call.handler(std::move(call.request));
      } catch (...) {
        outcome.reset();
      }
      finish_handler_call(call.link_id, call.request_id, call.path_hash, call.compression, std::move(outcome));
      continue;
    }
    // The handler may block; it runs on the blocking pool while the task goes on.
    auto job = runtime->spawn_blocking(
        [handler = std::move(call.handler), request = std::move(call.request)]() mutable {
          return handler(std::move(request));
        });
    // The job is kept with ids, not with a reference to the link, because the link may close while
    // the handler runs. An exception is not caught here: reap_handler_calls treats a join without
    // a value as a handler that threw.
    running_handler_calls.push_back(RunningHandlerCall{.job = std::move(job),
                                                       .link_id = call.link_id,
                                                       .request_id = call.request_id,
                                                       .path_hash = call.path_hash,
                                                       .compression = call.compression});
  }
}

// Answers jobs as they finish, without waiting for the others. Returns true when at least one was
// taken out, even if its handler threw or its link is gone.
bool LinkManager::reap_handler_calls() {
  bool reaped = false;
  for (std::size_t i = 0; i < running_handler_calls.size();) {
    RunningHandlerCall& running = running_handler_calls[i];
    if (!running.job.is_finished()) {
      ++i;
      continue;
    }
    // Moved out before the erase, which makes `running` refer to the wrong job or to none. The
    // index stays as it is, since the next job has moved into this place.
    RunningHandlerCall call = std::move(running);
    running_handler_calls.erase(running_handler_calls.begin() + static_cast<std::ptrdiff_t>(i));
    std::optional<RequestOutcome> outcome;
    if (auto joined = call.job.select_try(); joined && joined->has_value()) outcome = std::move(**joined);
    finish_handler_call(call.link_id, call.request_id, call.path_hash, call.compression, std::move(outcome));
    reaped = true;
  }
  return reaped;
}

// Reaping first frees slots, starting fills them, and then it sleeps until a job ends. With a
// limit of 2 and 5 calls, two run, three wait, and each finished job lets one more in. It returns
// when both lists are empty, so calls queued in the meantime prolong it.
asio::awaitable<void> LinkManager::run_pending_handler_calls(LinkManager& self) {
  HandlerJobWait jobs(self.running_handler_calls);
  for (;;) {
    (void)self.reap_handler_calls();
    self.start_pending_handler_calls();
    if (self.running_handler_calls.empty() && self.pending_handler_calls.empty()) co_return;
    platform::Selector select;
    co_await select(platform::on(jobs, [](std::monostate) { return true; }));
  }
}

// Waiting calls are dropped unanswered, but running jobs are awaited to their end, so a slow
// handler holds up the shutdown for as long as it takes. Clearing the queue first keeps the loop
// below from starting the waiting handlers.
asio::awaitable<void> LinkManager::end_handler_calls(LinkManager& self) {
  if (!self.pending_handler_calls.empty()) {
    log::debug("queued requests dropped at shutdown", {{"dropped", self.pending_handler_calls.size()}});
    self.pending_handler_calls.clear();
  }
  // The jobs hold the application's handlers: none may outlive the task. Their links are closed
  // by now, so their answers go nowhere.
  co_await run_pending_handler_calls(self);
}

// The return value speaks of the response alone: true means staged or started, not delivered, and
// the extra resource of ResponseWithResource does not change it. The lease is null for immediate
// answers; for deferred ones it is kept as long as a resource made from the answer is in flight.
bool LinkManager::complete_request_response(const wire::LinkId& link_id, const link::RequestId& request_id,
                                            const link::PathHash& path_hash, std::uint8_t compression,
                                            RequestOutcome outcome,
                                            std::shared_ptr<deferred_request::RequestLease> lease) {
  if (!outcome.is_response()) {
    log::debug("link request received — no handler response",
               {{"link_id", link_id.to_hex()}, log::Field::hex("request_id", request_id),
                log::Field::hex("path", path_hash)});
    return false;
  }
  auto* with_resource = std::get_if<RequestOutcome::ResponseWithResource>(&outcome.value);
  const Bytes& response =
      with_resource != nullptr ? with_resource->response : std::get<RequestOutcome::Response>(outcome.value).response;

  bool result = false;
  auto packed = link::Link::pack_response(request_id, response);
  if (!packed) {
    log::warn("link request response could not be packed",
              {{"link_id", link_id.to_hex()}, log::Field::hex("request_id", request_id),
               {"error", packed.error().message()}});
  } else if (auto it = active_links.find(link_id); it != active_links.end()) {
    ActiveLink& active = it->second;
    // The packed size counts, not the size of the handler's bytes. With an MDU of 400, a packed
    // response of 400 bytes still goes as one packet and one of 401 becomes a resource.
    if (packed->size() <= active.link.mdu()) {
      if (auto token = active.link.encrypt(*packed)) {
        Bytes packet = pack_link_packet(link_id, wire::PacketType::Data, wire::PacketContext::Response, *token);
        active.link.record_tx(packet.size());
        TransportMessage message =
            endpoint_send_message(link_id, role_of(active.link), make_shared_bytes(std::move(packet)));
        result = stage_link_control(std::move(message));
        if (!result) {
          pending_sends.pop_back();  // never offered: no answer will come for it
        } else {
          log::debug("link request handled — response sent", {{"link_id", link_id.to_hex()},
                                                              log::Field::hex("request_id", request_id),
                                                              {"response_len", packed->size()}});
        }
      }
    } else {
      // A responder may answer before its link is active, so allow_handshake has to be set;
      // otherwise start_resource_transfer_inner would refuse a large answer in that state.
      auto started = start_resource_transfer_inner(
          link_id, OutboundResourceRequest{.data = std::move(*packed),
                                           .metadata = std::nullopt,
                                           .request_id = Bytes(request_id.begin(), request_id.end()),
                                           .compression = compression,
                                           .is_response = true,
                                           .allow_handshake = true});
      if (started) {
        // The lease is tied to the logical hash, which stays the same for all segments of a split
        // answer, so poll_deferred_requests can hold it until the last one is done.
        if (lease) deferred_resource_leases.push_back(DeferredResourceLease{lease, link_id, *started});
        log::debug("link request handled — response sent as Resource",
                   {{"link_id", link_id.to_hex()}, log::Field::hex("request_id", request_id)});
        result = true;
      } else {
        log::warn("link request Resource response could not be started",
                  {{"link_id", link_id.to_hex()}, log::Field::hex("request_id", request_id)});
      }
    }
  }
  // Started after the response, so the response is staged first. It goes as an ordinary resource
  // without a request id and is refused while the link is still in the handshake.
  if (with_resource != nullptr) {
    auto started = start_resource_transfer_inner(
        link_id, OutboundResourceRequest{.data = std::move(with_resource->resource_data),
                                         .metadata = std::move(with_resource->metadata),
                                         .request_id = std::nullopt,
                                         .compression = with_resource->compression,
                                         .is_response = false,
                                         .allow_handshake = false});
    if (started && lease) deferred_resource_leases.push_back(DeferredResourceLease{lease, link_id, *started});
  }
  return result;
}

// First lets go of leases whose resource is no longer in flight, then looks at each waiting
// request once. A request ends because its link is gone, it expired, it was answered or its
// responder went away; otherwise it is kept. Returns true when a lease or a request ended.
bool LinkManager::poll_deferred_requests() {
  const std::size_t leases_before = deferred_resource_leases.size();
  // A split answer is in flight while any of its segments is sent or waits to be.
  const auto answer_in_flight = [](const ActiveLink& link, const protocol::ResourceHash& logical) {
    if (link.outbound_transfers.contains(logical) || link.queued_segments.contains(logical)) return true;
    // Later segments are stored under their own hashes, so the lookup by logical hash misses them;
    // comparing the identity of each transfer finds them.
    return std::ranges::any_of(link.outbound_transfers,
                               [&](const auto& entry) { return outbound_resource_identity(entry.second) == logical; });
  };
  std::erase_if(deferred_resource_leases, [&](const DeferredResourceLease& l) {
    auto it = active_links.find(l.link_id);
    return it == active_links.end() || !answer_in_flight(it->second, l.resource_hash);
  });
  bool progress = deferred_resource_leases.size() != leases_before;

  // Worked on as a local list, so that requests added while answers are being sent cannot disturb
  // the iteration. They are appended after the kept ones at the end.
  std::vector<PendingDeferredRequest> entries = std::move(pending_deferred_requests);
  pending_deferred_requests.clear();
  std::vector<PendingDeferredRequest> kept;
  for (auto& entry : entries) {
    auto generation = endpoint_generations.find(entry.link_id);
    auto active = active_links.find(entry.link_id);
    if (generation == endpoint_generations.end() || generation->second != entry.generation ||
        active == active_links.end() || !same_owner(active->second.request_owner, entry.owner)) {
      entry.response.close(DeferredResponseOutcome::LinkClosed);
      progress = true;
      continue;
    }
    // The deadline is checked before the channel, so an answer that is ready but found only after
    // expiry is discarded as TimedOut.
    if (entry.response.expired()) {
      entry.response.close(DeferredResponseOutcome::TimedOut);
      progress = true;
      continue;
    }
    auto resolution = entry.response.try_recv();
    if (resolution) {
      // Read before the outcome is moved away. It separates NoResponse from SendFailed, since
      // complete_request_response returns false for both.
      const bool answered = resolution->outcome.is_response();
      auto lease = entry.response.take_lease();
      const bool sent = complete_request_response(entry.link_id, entry.request_id, entry.path_hash, entry.compression,
                                                  std::move(resolution->outcome), std::move(lease));
      const DeferredResponseOutcome code = !answered ? DeferredResponseOutcome::NoResponse
                                           : sent    ? DeferredResponseOutcome::ResponseSent
                                                     : DeferredResponseOutcome::SendFailed;
      (void)std::move(resolution->feedback).send(code);
      entry.response.close(code);
      progress = true;
      continue;
    }
    if (resolution.error() == platform::oneshot::TryRecvError::Closed) {
      // The responder went away without an answer.
      entry.response.close(DeferredResponseOutcome::LinkClosed);
      progress = true;
      continue;
    }
    kept.push_back(std::move(entry));
  }
  for (auto& e : pending_deferred_requests) kept.push_back(std::move(e));
  pending_deferred_requests = std::move(kept);
  return progress;
}

}  // namespace cvn::linkengine
