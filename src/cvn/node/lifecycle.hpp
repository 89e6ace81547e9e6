// The runtime's stop signal and the operating-system signal handling that triggers it. The
// program that starts the stack installs the handlers once; every long-lived task holds a clone.
#pragma once

#include "cvn/platform/channel.hpp"
#include "cvn/platform/sync.hpp"

#include <string_view>
#include <variant>

namespace cvn::node {

// The one stop signal of a running runtime: clones share one latch that never resets.
using ShutdownSignal = platform::ShutdownSignal;

namespace lifecycle {

// One unit per received shutdown signal, at most one waiting (the channel holds one).
using ShutdownNotice = std::monostate;
using ShutdownNoticeSender = platform::mpsc::Sender<ShutdownNotice>;
using ShutdownNoticeReceiver = platform::mpsc::Receiver<ShutdownNotice>;

// Starts detached watchers for SIGINT (falling back to the Ctrl-C notification when SIGINT cannot
// be registered), SIGTERM and SIGHUP on the current runtime; each acts on its first delivery. The caller
// keeps the receiving end for as long as it wants notices posted.
ShutdownNoticeReceiver install_signal_handlers(ShutdownSignal shutdown);

// The handlers above on a latch of their own, `signalled`, which then triggers `shutdown`. The
// stack's own drain after a failed start triggers `shutdown` too, so only `signalled` tells a
// start-up that the operator stopped (a clean stop) from one that failed.
struct OperatorStop {
  ShutdownSignal signalled;
  ShutdownNoticeReceiver notices;  // kept for as long as notices are wanted
};
OperatorStop install_operator_stop(ShutdownSignal shutdown);

// Logs "received shutdown signal" with the signal's name, triggers the signal and posts one unit
// without waiting (dropped when the channel is full or its receiver is gone).
void signal_shutdown(ShutdownSignal shutdown, ShutdownNoticeSender notices, std::string_view name);

// Starts the Ctrl-C fallback watcher. If it cannot register for the notification itself it logs a
// warning and ends, leaving the signal untriggered.
void spawn_ctrl_c_handler(ShutdownSignal shutdown, ShutdownNoticeSender notices);

namespace detail {
// The same with the signal numbers given, so a registration failure can be produced on purpose.
ShutdownNoticeReceiver install_signal_handlers_for(ShutdownSignal shutdown, int interrupt_signo, int terminate_signo);
void spawn_ctrl_c_handler_for(ShutdownSignal shutdown, ShutdownNoticeSender notices, int interrupt_signo);
}  // namespace detail

}  // namespace lifecycle
}  // namespace cvn::node
