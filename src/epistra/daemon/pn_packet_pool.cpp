/*
 * Validates relayed packets and stores their messages, with a bounded number of executions at once
 * and links taking turns. A job waits in its link's queue, is run by the executor, and then either
 * reports at once or first settles while writes owned by others finish. The pool coroutine alone
 * touches the queues and counters; the tasks it spawns report back over two internal channels.
 * Results leave on the results channel, and pn_packet_verdict turns each into the answer for its
 * link.
 */
#include "epistra/daemon/pn_packet_pool.hpp"

#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <string>
#include <variant>

#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/select.hpp"
#include "epistra/message/message.hpp"

namespace epistra::daemon {

namespace {

namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;
using propagation::PropagationAdmission;

// A select source left out while it cannot yield anything.
template <class R>
struct PnPoolGated {
  R* source = nullptr;
  // A closed gate reports nothing ready and arms no waker. Without it an ended job channel would
  // be ready on each pass and the loop would spin.
  bool open = true;
  using select_item = typename R::select_item;
  using select_arm = typename R::select_arm;
  std::optional<select_item> select_try() {
    if (!open) return std::nullopt;
    return source->select_try();
  }
  void select_start(select_arm& arm, const std::shared_ptr<cvn::platform::detail::SelectWaker>& waker) {
    if (open) source->select_start(arm, waker);
  }
};

using ExecutionDone = std::optional<PnPacketExecution>;
using SettlingDone = std::optional<PnPacketValidationWorkerResult>;

// Reports back even after a caught exception, then with an empty value, because the pool lowers
// its running count only when a report arrives.
asio::awaitable<void> run_pn_execution(PnPacketExecutor executor, PnPacketValidationJob job,
                                       mpsc::UnboundedSender<ExecutionDone> done) {
  ExecutionDone out;
  try {
    // Named, not a temporary of the await: gcc 12 destroys such temporaries twice.
    auto execution = executor(std::move(job));
    out = co_await std::move(execution);
  } catch (const std::exception& e) {
    log::warn("PN packet validation failed; its packet stays unanswered", {{"error", std::string(e.what())}});
  }
  (void)done.send(std::move(out));
}

// Waits for the outcome of writes this packet does not own. One outcome other than admitted clears
// stored, yet the remaining waiters are still awaited before the result goes out.
asio::awaitable<void> run_pn_settling(PnPacketExecution execution, mpsc::UnboundedSender<SettlingDone> done) {
  SettlingDone out;
  try {
    for (auto& waiter : execution.waiters) {
      for (;;) {
        const auto outcome = waiter.receiver.borrow();
        if (outcome != propagation::admission_outcome::kPending) {
          if (outcome != propagation::admission_outcome::kAdmitted) execution.result.stored = false;
          break;
        }
        if (!co_await waiter.receiver.changed()) {
          // The publisher went without a final word.
          if (waiter.receiver.borrow() != propagation::admission_outcome::kAdmitted) execution.result.stored = false;
          break;
        }
      }
    }
    out = std::move(execution.result);
  } catch (const std::exception& e) {
    log::warn("PN packet settling failed; its packet stays unanswered", {{"error", std::string(e.what())}});
  }
  (void)done.send(std::move(out));
}

asio::awaitable<void> send_pn_result(mpsc::Sender<PnPacketValidationWorkerResult>& results,
                                     PnPacketValidationWorkerResult result) {
  // A closed result channel drops the result; the receipt goes unanswered.
  auto sending = results.send(std::move(result));
  (void)co_await std::move(sending);
}

// Admits one validated message; false ends the packet without proof.
bool admit_pn_message(propagation::SharedPropagationNode& node, const propagation::ValidatedOpaquePropagationBlob& blob,
                      PnPacketExecution& execution) {
  auto plan = node.with([&](propagation::PropagationNode& n) { return n.plan_opaque_admission(blob); });
  if (const auto* duplicate = plan.duplicate()) {
    // A copy already stored is checked again before it earns a proof. It is not added to
    // committed, so a repeat is not credited twice.
    if (auto verified = duplicate->verify(); !verified) {
      log::warn("PN duplicate failed durable revalidation", {{"error", verified.error().message()}});
      return false;
    }
    return true;
  }
  // Counts as admitted for now; run_pn_settling has the final say.
  if (auto* waiter = plan.wait()) {
    execution.waiters.push_back(std::move(*waiter));
    return true;
  }
  auto* write = plan.write();
  if (write == nullptr) return false;
  const auto transient_id = write->entry.transient_id;
  const std::uint64_t size = write->blob.size();
  auto persisted = std::move(*write).persist();
  if (!persisted) {
    node.with([&](propagation::PropagationNode& n) { n.abort_store_write(transient_id, size); });
    log::warn("PN packet store admission failed; withholding ordinary proof",
              {{"error", persisted.error().message()}});
    return false;
  }
  const bool committed =
      node.with([&](propagation::PropagationNode& n) { return n.commit_store_write(std::move(*persisted)); });
  if (!committed) return false;
  // The credit is 32 bytes less than the blob written: 1032 bytes count as 1000.
  execution.result.committed.emplace_back(transient_id, size - 32);
  return true;
}

}  // namespace

// Validates every entry before admitting the first, then admits them in order and stops at the
// first failure. Messages written before that stay in committed and are still credited.
PnPacketExecution execute_pn_packet_job(PnPacketValidationJob job) {
  PnPacketExecution execution;
  auto& result = execution.result;
  result.receipt = std::move(job.receipt);
  result.payload = job.payload;
  result.link_id = job.link_id;
  // Clamped rather than cut: where size_t has 32 bits, a plain cast would shrink a 5 GiB limit to
  // 1 GiB.
  const std::size_t limit = job.max_wrapper_bytes > std::numeric_limits<std::size_t>::max()
                                ? std::numeric_limits<std::size_t>::max()
                                : static_cast<std::size_t>(job.max_wrapper_bytes);
  auto wrapper = message::unpack_propagation_wrapper_owned(job.payload, limit);
  if (!wrapper) {
    result.malformed = true;
    return execution;
  }
  std::vector<propagation::ValidatedOpaquePropagationBlob> blobs;
  blobs.reserve(wrapper->entries.size());
  for (const auto& entry : wrapper->entries) {
    const auto bytes = entry.bytes();
    auto blob = propagation::ValidatedOpaquePropagationBlob::validate(cvn::Bytes(bytes.begin(), bytes.end()),
                                                                      job.min_stamp_cost);
    if (!blob) {
      // Counting goes on after the first bad entry, but a single one is enough to refuse the whole
      // packet below, before anything is written.
      ++result.rejected;
      continue;
    }
    blobs.push_back(std::move(*blob));
  }
  if (result.rejected > 0) return execution;
  result.stored = true;
  if (!job.node) {
    result.stored = blobs.empty();
    return execution;
  }
  for (const auto& blob : blobs) {
    if (!admit_pn_message(*job.node, blob, execution)) {
      result.stored = false;
      break;
    }
  }
  return execution;
}

PnPacketExecutor blocking_pn_packet_executor() {
  return [](PnPacketValidationJob job) -> asio::awaitable<PnPacketExecution> {
    auto* runtime = cvn::platform::Runtime::current();
    if (runtime == nullptr) cvn::platform::detail::no_current_runtime("PN packet validation");
    auto work = [job = std::move(job)]() mutable { return execute_pn_packet_job(std::move(job)); };
    auto handle = runtime->spawn_blocking(std::move(work));
    auto joined = co_await handle.join();
    // Turned into an exception so that run_pn_execution logs it and still frees the execution
    // place.
    if (!joined) throw std::runtime_error(joined.error().message());
    co_return std::move(*joined);
  };
}

asio::awaitable<void> run_pn_packet_validation_pool(mpsc::Receiver<PnPacketValidationJob> jobs,
                                                    mpsc::Sender<PnPacketValidationWorkerResult> results,
                                                    PnPacketExecutor executor) {
  auto [execution_tx, execution_rx] = mpsc::unbounded_channel<ExecutionDone>();
  auto [settling_tx, settling_rx] = mpsc::unbounded_channel<SettlingDone>();
  // A link is listed in ready_links once, exactly while its queue in link_queues holds jobs. Each
  // turn takes one job and puts the link at the back: three waiting jobs from A and one from B
  // start as A, B, A, A.
  std::deque<PnLinkId> ready_links;
  std::map<PnLinkId, std::deque<PnPacketValidationJob>> link_queues;
  std::size_t running = 0;
  std::size_t settling = 0;
  bool input_closed = false;

  PnPoolGated<mpsc::Receiver<PnPacketValidationJob>> job_source{&jobs};
  PnPoolGated<mpsc::UnboundedReceiver<ExecutionDone>> execution_source{&execution_rx};
  PnPoolGated<mpsc::UnboundedReceiver<SettlingDone>> settling_source{&settling_rx};
  cvn::platform::Selector selector(cvn::platform::SelectOrder::RandomStart);

  for (;;) {
    while (running < kPnPacketExecutions && !ready_links.empty()) {
      const PnLinkId link = ready_links.front();
      ready_links.pop_front();
      const auto queue = link_queues.find(link);
      PnPacketValidationJob job = std::move(queue->second.front());
      queue->second.pop_front();
      if (queue->second.empty()) {
        link_queues.erase(queue);
      } else {
        ready_links.push_back(link);
      }
      ++running;
      auto task = run_pn_execution(executor, std::move(job), execution_tx);
      cvn::platform::spawn(std::move(task));
    }
    if (input_closed && ready_links.empty() && running == 0 && settling == 0) break;

    job_source.open = !input_closed;
    execution_source.open = running > 0;
    settling_source.open = settling > 0;
    auto event = co_await selector(job_source, execution_source, settling_source);
    if (event.index() == 0) {
      auto job = std::move(std::get<0>(event));
      if (!job) {
        input_closed = true;
        continue;
      }
      auto& queue = link_queues[job->link_id];
      // Tested before the push: a link with waiting jobs is already listed, and a second listing
      // would outlast its queue and make the lookup above find nothing.
      if (queue.empty()) ready_links.push_back(job->link_id);
      queue.push_back(std::move(*job));
    } else if (event.index() == 1) {
      --running;
      auto done = std::move(std::get<1>(event));
      // Empty after a failed execution: the place is free again, but the packet gets no result.
      if (!done || !*done) continue;
      auto execution = std::move(**done);
      // A packet that has already failed needs no settling. One that settles no longer holds an
      // execution place, so its wait does not keep other jobs from starting.
      if (execution.result.stored && !execution.waiters.empty()) {
        ++settling;
        auto task = run_pn_settling(std::move(execution), settling_tx);
        cvn::platform::spawn(std::move(task));
        continue;
      }
      auto sending = send_pn_result(results, std::move(execution.result));
      // Awaited in the loop itself, so a full result channel holds the pool back: no further job
      // starts until the result is taken.
      co_await std::move(sending);
    } else {
      --settling;
      auto done = std::move(std::get<2>(event));
      if (!done || !*done) continue;
      auto sending = send_pn_result(results, std::move(**done));
      co_await std::move(sending);
    }
  }
}

// The order matters: malformed and rejected packets leave execute_pn_packet_job before stored is
// set, and would otherwise end as CloseWithoutProof, which is for valid messages that were not all
// admitted.
PnPacketVerdict pn_packet_verdict(const PnPacketValidationWorkerResult& result) {
  if (result.malformed) return PnPacketVerdict::DropWithoutProof;
  if (result.rejected > 0) return PnPacketVerdict::RejectAndClose;
  if (result.stored) return PnPacketVerdict::Accept;
  return PnPacketVerdict::CloseWithoutProof;
}

cvn::SharedBytes pn_packet_payload(cvn::linkengine::LinkPacketPayload payload) {
  // The view keeps the packet (and its lease) alive beside one copy of its bytes.
  struct Held {
    cvn::Bytes bytes;
    cvn::linkengine::LinkPacketPayload packet;
  };
  // Braces evaluate left to right, so the bytes are copied before the packet is moved.
  auto held = std::make_shared<Held>(Held{payload.to_bytes(), std::move(payload)});
  // Taken before held is moved; it points into the shared object, which stays where it is.
  const cvn::Bytes* bytes = &held->bytes;
  return cvn::SharedBytes(std::move(held), bytes);
}

}  // namespace epistra::daemon
