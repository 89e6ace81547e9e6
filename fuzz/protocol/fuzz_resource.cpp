// Hostile bytes into the resource frames and state machines: advertisement decoding (with a round
// trip of whatever decodes), hash-map update frames, part requests and acknowledgements against a
// sender, and an inbound transfer fed hostile parts, updates, timeouts and assembly. Never a
// crash, never an allocation a peer's numbers alone decide.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "cvn/platform/clock.hpp"
#include "cvn/protocol/resource_control.hpp"
#include "cvn/protocol/resource_inbound.hpp"
#include "cvn/protocol/resource_outbound.hpp"

namespace {

using namespace cvn;
using namespace cvn::protocol;
using namespace std::chrono_literals;

// Reads length-prefixed chunks and small numbers from the input.
class Reader {
 public:
  explicit Reader(ByteSpan in) : in_(in) {}
  bool empty() const { return in_.empty(); }
  std::uint8_t byte() {
    if (in_.empty()) return 0;
    const auto b = in_[0];
    in_ = in_.subspan(1);
    return b;
  }
  ByteSpan chunk() {
    const std::size_t want = (std::size_t{byte()} << 8 | byte()) % 1024;
    const std::size_t n = std::min(want, in_.size());
    const ByteSpan out = in_.first(n);
    in_ = in_.subspan(n);
    return out;
  }

 private:
  ByteSpan in_;
};

Bytes pseudo_random(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Built once per process: a sender with enough parts for several hash-map segments, and a small
// compressed one.
const OutboundResource& fixture(bool compressed) {
  static const OutboundResource wide = OutboundResource::create(pseudo_random(160'000, 1), false).value();
  static const OutboundResource packed = [] {
    Bytes text(60'000);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>("parts "[i % 6]);
    return OutboundResource::with_options(text, true, Bytes{'m'}, false, 0, nullptr).value();
  }();
  return compressed ? packed : wide;
}

void fuzz_advertisement(ByteSpan in, platform::ManualClock& clock) {
  auto adv = ResourceAdvertisement::unpack(in);
  if (!adv) return;
  const Bytes packed = adv->pack();
  if (packed.size() <= 431) {
    auto again = ResourceAdvertisement::unpack(packed);
    if (!again || !(*again == *adv)) std::abort();
  }
  auto t = InboundTransfer::from_advertisement(*adv, 1s, clock);
  if (!t) return;
  // Part slots grow with the parts that come, never past the advertised count.
  if (t->resource().parts.size() > adv->part_count) std::abort();
  t->request_next();
  clock.advance(30s);
  t->check_timeout();
}

void fuzz_outbound(Reader& r, platform::ManualClock& clock) {
  auto t = OutboundTransfer::from_resource(fixture(r.byte() & 1), 0s, clock);
  t.tick();
  while (!r.empty()) {
    const auto op = r.byte() % 5;
    const ByteSpan frame = r.chunk();
    switch (op) {
      case 0:
        for (const auto& a : t.handle_request(frame)) {
          if (a.is<TransferAction::SendPart>() && a.as<TransferAction::SendPart>().index >= t.resource().parts.size()) {
            std::abort();
          }
        }
        break;
      case 1: t.handle_hmu(frame); break;
      case 2: t.handle_proof(frame); break;
      case 3: {
        ResourceHash h{};
        if (!frame.empty()) h[0] = frame[0];
        t.handle_request_packet(h, frame);
        break;
      }
      default:
        clock.advance(std::chrono::seconds(frame.size()));
        t.tick();
        t.timeout_window();
        break;
    }
    if (t.progress() < 0.0 || t.progress() > 1.0) std::abort();
  }
}

void fuzz_inbound(Reader& r, platform::ManualClock& clock) {
  const auto& source = fixture(r.byte() & 1);
  auto adv = source.advertisement();
  auto t = InboundTransfer::from_advertisement(adv, 100ms, clock).value();
  t.request_next();
  while (!r.empty()) {
    const auto op = r.byte() % 6;
    switch (op) {
      case 0: t.receive_part(r.chunk()); break;
      case 1: {
        const std::uint64_t segment = r.byte();
        t.hashmap_update(segment, r.chunk());
        break;
      }
      case 2: {
        // A genuine part, so the fuzzer can get deep into a transfer.
        const std::size_t index = (std::size_t{r.byte()} << 8 | r.byte()) % source.parts.size();
        t.receive_part(source.parts[index]);
        break;
      }
      case 3: {
        // A genuine hash-map update for a segment of the fuzzer's choice.
        const std::size_t segment = r.byte() % (source.parts.size() / 74 + 1);
        Bytes hashes;
        for (std::size_t i = segment * 74; i < std::min(source.parts.size(), segment * 74 + 74); ++i) {
          hashes.insert(hashes.end(), source.map_hashes[i].begin(), source.map_hashes[i].end());
        }
        if (!hashes.empty()) t.hashmap_update(segment, hashes);
        break;
      }
      case 4:
        clock.advance(std::chrono::milliseconds(std::size_t{r.byte()} * 100));
        t.check_timeout();
        break;
      default: {
        auto done = t.complete(nullptr);
        if (done && done->data != source.data) std::abort();
        return;
      }
    }
    if (t.resource().received_count() > t.resource().part_count) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  platform::ManualClock clock;
  const ByteSpan rest(data + 1, size - 1);
  Reader reader(rest);
  switch (data[0] % 4) {
    case 0: fuzz_advertisement(rest, clock); break;
    case 1: (void)parse_hashmap_update(rest); break;
    case 2: fuzz_outbound(reader, clock); break;
    default: fuzz_inbound(reader, clock); break;
  }
  return 0;
}
