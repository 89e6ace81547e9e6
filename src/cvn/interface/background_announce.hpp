// How a slow interface's spawn takes a background announce slot for its outbound queue; the writer
// then starts offered announces through the returned receiver. The slot itself lives with the actor.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/transport/background_egress.hpp"

#include <expected>
#include <string>

namespace cvn::interface::background_announce {

// The slot for `outbound_queue`; on failure the text "background announce registration failed: "
// followed by the reason ("Capacity" or "Duplicate").
std::expected<transport::BackgroundAnnounceReceiver, std::string> register_queue(
    const platform::mpsc::Sender<SharedBytes>& outbound_queue);

}  // namespace cvn::interface::background_announce
