// Channel envelopes, windowing, resends and in-order delivery.
#include "cvn/protocol/channel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cvn/link/encryption.hpp"
#include "cvn/platform/log.hpp"

namespace cvn::protocol {

namespace log = platform::log;
using platform::Duration;

namespace {

constexpr double kMaxRtt = 720.0;
constexpr double kFastRtt = 1.45;
// Used on both sides, so the two limits agree: receive() takes distances 0 to 48 from the next
// expected sequence, and sending stops before a sequence would run more than 48 ahead of the
// oldest undelivered one.
constexpr std::uint16_t kReceiveWindow = 48;
constexpr double kMinTimeout = 0.025;

std::string hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v));
  return buf;
}

double effective_rtt(double rtt) {
  // A NaN has to be caught before the cap: every comparison with it is false, so std::min would
  // hand it back and it would spread into each timeout.
  if (!std::isfinite(rtt) || rtt < 0.0) return 1.0;
  return std::min(rtt, kMaxRtt);
}

// Big-endian, so bytes 12 34 give 0x1234. There is no bounds check here; receive() makes sure the
// whole header is present first.
std::uint16_t read_u16(ByteSpan b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::string ChannelError::message() const {
  struct Visitor {
    std::string operator()(const Closed&) const { return "channel is closed"; }
    std::string operator()(const NotReady&) const { return "channel not ready to send"; }
    std::string operator()(const MaxRetries&) const { return "max retries exceeded"; }
    std::string operator()(const InvalidEnvelope&) const { return "invalid envelope"; }
    std::string operator()(const UnknownMessageType& e) const { return "unknown message type: 0x" + hex4(e.type); }
    std::string operator()(const InvalidMessageType& e) const {
      return "invalid message type: 0x" + hex4(e.type) + " (reserved for system use)";
    }
    std::string operator()(const MessageTooLarge& e) const {
      return "packed channel message is " + std::to_string(e.size) + " bytes; Link MDU is " + std::to_string(e.mdu);
    }
  };
  // Every alternative needs an overload in Visitor, or this does not compile.
  return std::visit(Visitor{}, v_);
}

Envelope Envelope::pack(const MessageBase& message, std::uint16_t sequence) {
  const Bytes payload = message.pack();
  Envelope e;
  e.message_type = message.message_type();
  e.sequence = sequence;
  e.packed.reserve(kEnvelopeHeaderSize + payload.size());
  put_u16(e.packed, e.message_type);
  put_u16(e.packed, sequence);
  // The length field wraps, so a payload of 65,536 bytes writes 0. receive() does not read it and
  // takes everything after the header as the payload.
  put_u16(e.packed, static_cast<std::uint16_t>(payload.size() & 0xFFFF));
  e.packed.insert(e.packed.end(), payload.begin(), payload.end());
  return e;
}

// --- Channel --------------------------------------------------------------------------------------

Channel::Channel(double rtt_seconds, const platform::Clock& clock) : clock_(&clock), rtt_(effective_rtt(rtt_seconds)) {
  const bool fast = rtt_ <= kFastRtt;
  window_ = fast ? 2 : 1;
  window_min_ = fast ? 2 : 1;
  window_max_ = fast ? 5 : 1;
  window_flexibility_ = fast ? 4 : 1;
}

std::expected<void, ChannelError> Channel::register_message_type(std::uint16_t type) {
  // 0xEFFF is the highest type accepted. receive() rejects types that were not registered here, so
  // registration has to come before the first message of that type.
  if (type >= kFirstSystemMessageType) {
    return std::unexpected<ChannelError>(ChannelError::InvalidMessageType{type});
  }
  if (!is_registered(type)) message_types_.push_back(type);
  return {};
}

bool Channel::is_registered(std::uint16_t type) const {
  return std::ranges::find(message_types_, type) != message_types_.end();
}

void Channel::add_message_handler(MessageHandler handler) { handlers_.push_back(std::move(handler)); }

std::size_t Channel::pending() const {
  // A delivered envelope stays in the ring while an older one is undelivered, so the ring's size
  // would overstate what is outstanding.
  return static_cast<std::size_t>(std::ranges::count_if(outgoing_, [](const Envelope& e) { return !e.delivered; }));
}

std::expected<std::pair<std::uint16_t, Bytes>, ChannelError> Channel::send_tracked_with_max_envelope(
    const MessageBase& message, bool enforce_limit, std::size_t limit) {
  if (!open_) return std::unexpected<ChannelError>(ChannelError::Closed{});
  if (pending() >= std::min(window_, kWindowCeiling)) return std::unexpected<ChannelError>(ChannelError::NotReady{});
  // Envelopes proved out of order stay in the ring without counting as pending; without this check
  // the next sequence could run more than the receive window ahead of the oldest undelivered one,
  // where the receiver drops it although its packet gets proved, and it would never be resent.
  const auto oldest = std::ranges::find_if(outgoing_, [](const Envelope& e) { return !e.delivered; });
  // The cast keeps the distance right across the wrap: next 3 and oldest 65530 give 9. With
  // sequence 10 the oldest undelivered, 58 may still be sent and 59 has to wait.
  if (oldest != outgoing_.end() && static_cast<std::uint16_t>(next_sequence_ - oldest->sequence) > kReceiveWindow) {
    return std::unexpected<ChannelError>(ChannelError::NotReady{});
  }
  Envelope envelope = Envelope::pack(message, next_sequence_);
  if (enforce_limit && envelope.packed.size() > limit) {
    return std::unexpected<ChannelError>(ChannelError::MessageTooLarge{envelope.packed.size(), limit});
  }
  // Advanced only after every check has passed. A refused send that used up a number would leave a
  // gap, and the receiver would hold back all later messages waiting for it.
  next_sequence_ = static_cast<std::uint16_t>(next_sequence_ + 1);
  envelope.tries = 1;
  envelope.sent = clock_->now();
  // Copied before the move below, since the ring keeps its own packed bytes for timeout() to
  // resend.
  std::pair<std::uint16_t, Bytes> result{envelope.sequence, envelope.packed};
  outgoing_.push_back(std::move(envelope));
  return result;
}

std::expected<std::vector<ChannelMessage>, ChannelError> Channel::receive(ByteSpan bytes) {
  if (!open_) return std::unexpected<ChannelError>(ChannelError::Closed{});
  if (bytes.size() < kEnvelopeHeaderSize) return std::unexpected<ChannelError>(ChannelError::InvalidEnvelope{});
  const std::uint16_t type = read_u16(bytes, 0);
  const std::uint16_t sequence = read_u16(bytes, 2);
  if (!is_registered(type)) return std::unexpected<ChannelError>(ChannelError::UnknownMessageType{type});

  std::vector<ChannelMessage> out;
  auto distance = [&](std::uint16_t s) { return static_cast<std::uint16_t>(s - next_expected_); };
  // Also drops what was delivered before: with 5 expected, sequence 4 has distance 65535. Such
  // repeats are normal after a resend, so they give an empty result and not an error.
  if (distance(sequence) > kReceiveWindow) return out;
  if (std::ranges::any_of(early_, [&](const Held& h) { return h.sequence == sequence; })) return out;

  // Sorted by distance from the next expected sequence, not by raw value, so order survives the
  // wrap: with 65534 expected and 65535 and 1 held, an arriving 0 goes between them.
  const auto at = std::ranges::find_if(early_, [&](const Held& h) { return distance(h.sequence) > distance(sequence); });
  early_.insert(at, Held{sequence, type, Bytes(bytes.begin() + kEnvelopeHeaderSize, bytes.end())});

  // One arrival can release several messages: with 7 expected and 8 and 9 held, the arrival of 7
  // delivers all three. If 7 is still absent, nothing is delivered.
  while (!early_.empty() && early_.front().sequence == next_expected_) {
    Held held = std::move(early_.front());
    early_.pop_front();
    // By index over a copy of each handler: a handler may add handlers while it runs.
    for (std::size_t i = 0, n = handlers_.size(); i < n; ++i) {
      const MessageHandler handler = handlers_[i];
      // A handler that throws leaves this false, so the next handler is still offered the message.
      bool handled = false;
      try {
        handled = handler(held.type, held.payload);
      } catch (const std::exception& e) {
        log::warn("channel message handler panicked", {{"message_type", held.type}, {"error", e.what()}});
      } catch (...) {
        log::warn("channel message handler panicked", {{"message_type", held.type}});
      }
      if (handled) break;
    }
    // Returned to the caller whether or not a handler took it.
    out.push_back(ChannelMessage{held.type, std::move(held.payload)});
    next_expected_ = static_cast<std::uint16_t>(next_expected_ + 1);
  }
  return out;
}

void Channel::clamp_window() {
  window_ = std::min(window_, kWindowCeiling);
  window_min_ = std::min(window_min_, kWindowCeiling);
  window_max_ = std::min(window_max_, kWindowCeiling);
  window_flexibility_ = std::min(window_flexibility_, kWindowCeiling);
}

void Channel::delivered(std::uint16_t sequence, double rtt_seconds) {
  for (auto& e : outgoing_) {
    if (e.sequence == sequence && !e.delivered) {
      // Only marked here, because proofs can come out of order. With 3 and 4 outstanding, a proof
      // of 4 removes nothing; the proof of 3 then removes both from the front.
      e.delivered = true;
      break;
    }
  }
  while (!outgoing_.empty() && outgoing_.front().delivered) outgoing_.pop_front();
  clamp_window();

  // Without a usable RTT the envelope still counts as delivered, but the window and the speed
  // counters stay as they are.
  if (!std::isfinite(rtt_seconds) || rtt_seconds < 0.0) return;
  if (window_ < window_max_) window_ += 1;
  const double rtt = std::min(rtt_seconds, kMaxRtt);
  // A zero RTT lets the window grow by one but does not count as a speed sample.
  if (rtt == 0.0) return;
  // Samples fall into three bands: above 0.75 s resets both counters, above 0.18 s up to 0.75 s
  // resets only the fast one, and the rest count as fast without touching the medium count.
  if (rtt > 0.18) {
    fast_count_ = 0;
    if (rtt > 0.75) {
      medium_count_ = 0;
    } else {
      medium_count_ += 1;
      // The equality makes this a single step per run: if timeouts later lower the maximum, it is
      // not raised again until a sample above 0.75 s has restarted the count.
      if (window_max_ < 12 && medium_count_ == 10) {
        window_max_ = 12;
        window_min_ = 5;
      }
    }
  } else {
    fast_count_ += 1;
    if (window_max_ < kWindowCeiling && fast_count_ == 10) {
      // Only the limits jump. The window itself still climbs by one per delivery, so going from 12
      // to 48 takes 36 more proofs.
      window_max_ = kWindowCeiling;
      window_min_ = 16;
    }
  }
}

std::expected<std::optional<Bytes>, ChannelError> Channel::timeout(std::uint16_t sequence) {
  auto it = std::ranges::find_if(outgoing_, [&](const Envelope& e) { return e.sequence == sequence; });
  // Already delivered and removed from the ring, so there is nothing to resend and this is not an
  // error.
  if (it == outgoing_.end()) return std::optional<Bytes>();
  it->tries += 1;
  // The first send counts as try 1, so four timeouts resend and the fifth closes the channel.
  // Nothing reopens it: later sends and receives fail with Closed.
  if (it->tries > kMaxTries) {
    open_ = false;
    return std::unexpected<ChannelError>(ChannelError::MaxRetries{});
  }
  it->sent = clock_->now();
  clamp_window();
  if (window_ > window_min_) window_ -= 1;
  // Repeated timeouts lower the maximum only down to minimum plus flexibility: from 48 with
  // minimum 16 and flexibility 4, it stops at 20.
  if (window_min_ + window_flexibility_ < window_max_) window_max_ -= 1;
  // The same bytes and sequence as before, which lets the receiver recognise a second copy.
  return std::optional<Bytes>(it->packed);
}

Duration Channel::timeout_duration(std::uint32_t tries) const {
  // Zero is handled apart because the unsigned subtraction would wrap. With an RTT of 1 s and one
  // envelope pending, try 1 waits 1 × 2.5 × 2.5 = 6.25 s and try 2 waits 9.375 s.
  const double factor = tries == 0 ? 1.0 : std::pow(1.5, static_cast<double>(std::min(tries, kMaxTries) - 1));
  const double base = std::max(2.5 * rtt_, kMinTimeout);
  const double waiting = static_cast<double>(std::min(pending(), kWindowCeiling)) + 1.5;
  return platform::duration_from_secs_f64(std::max(factor * base * waiting, kMinTimeout));
}

std::vector<std::uint16_t> Channel::timed_out_sequences() const {
  std::vector<std::uint16_t> out;
  const auto now = clock_->now();
  for (const auto& e : outgoing_) {
    if (e.delivered || !e.sent) continue;
    // The deadline is worked out afresh from the current RTT and pending count, so it can move
    // between calls. Nothing changes here; timeout() is what counts the try and restarts the
    // timer.
    if (platform::saturating_since(now, *e.sent) >= timeout_duration(e.tries)) out.push_back(e.sequence);
  }
  return out;
}

// --- LinkChannel ----------------------------------------------------------------------------------

LinkChannel::LinkChannel(Channel channel, const wire::LinkId& link_id, std::size_t mdu,
                         std::optional<link::LinkKeys> keys)
    : channel_(std::move(channel)), keys_(std::move(keys)), link_id_(link_id), mdu_(mdu) {}

LinkChannel LinkChannel::new_encrypted_with_mdu(const wire::LinkId& link_id, std::size_t mdu,
                                                std::optional<link::LinkKeys> keys, double rtt_seconds,
                                                const platform::Clock& clock) {
  return LinkChannel(Channel(rtt_seconds, clock), link_id, mdu, std::move(keys));
}

std::expected<std::pair<Bytes, std::uint16_t>, ChannelError> LinkChannel::prepare_send_tracked(
    const MessageBase& message) {
  if (!keys_) return std::unexpected<ChannelError>(ChannelError::Closed{});
  // The MDU is compared with the packed envelope before encryption.
  auto sent = channel_.send_tracked_with_max_envelope(message, true, mdu_);
  if (!sent) return std::unexpected(sent.error());
  auto token = link::link_encrypt(*keys_, sent->second);
  // The envelope is already in the ring with its sequence used, so it stays pending and can still
  // come up as timed out.
  if (!token) return std::unexpected<ChannelError>(ChannelError::Closed{});
  return std::pair{std::move(*token), sent->first};
}

void LinkChannel::track_outbound_packet_hash(const PacketHashBytes& packet_hash, std::uint16_t sequence) {
  // Several hashes may map to one sequence, as when a resent packet is recorded beside the first
  // one.
  sent_packets_[packet_hash] = sequence;
}

std::expected<std::vector<ChannelMessage>, ChannelError> LinkChannel::receive_data(ByteSpan payload) {
  if (!keys_) return std::unexpected<ChannelError>(ChannelError::Closed{});
  auto plain = link::link_decrypt(*keys_, payload);
  if (!plain) return std::unexpected<ChannelError>(ChannelError::Closed{});
  return channel_.receive(*plain);
}

std::optional<std::uint16_t> LinkChannel::delivered_by_packet_hash(const PacketHashBytes& packet_hash,
                                                                   double rtt_seconds) {
  auto it = sent_packets_.find(packet_hash);
  if (it == sent_packets_.end()) return std::nullopt;
  const std::uint16_t sequence = it->second;
  sent_packets_.erase(it);
  // One proof settles the sequence. A hash left over from another copy would count the delivery
  // twice, or match a new envelope once sequences wrap.
  std::erase_if(sent_packets_, [&](const auto& entry) { return entry.second == sequence; });
  // set_rtt() stores its argument unchecked, so the value is filtered and capped here; an unusable
  // one keeps the previous RTT.
  if (std::isfinite(rtt_seconds) && rtt_seconds >= 0.0) channel_.set_rtt(std::min(rtt_seconds, kMaxRtt));
  channel_.delivered(sequence, rtt_seconds);
  return sequence;
}

std::expected<std::optional<Bytes>, ChannelError> LinkChannel::timeout(std::uint16_t sequence) {
  if (!keys_) return std::unexpected<ChannelError>(ChannelError::Closed{});
  auto again = channel_.timeout(sequence);
  // Passes on both a failure and the case of nothing to resend.
  if (!again || !*again) return again;
  // The ring holds plaintext, so each resend is encrypted anew. The owner has to record the new
  // packet's hash for its proof to be matched.
  auto token = link::link_encrypt(*keys_, **again);
  if (!token) return std::unexpected<ChannelError>(ChannelError::Closed{});
  return std::optional<Bytes>(std::move(*token));
}

}  // namespace cvn::protocol
