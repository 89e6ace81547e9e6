#include "cvn/transport/hashlist.hpp"

#include "cvn/crypto/random.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace cvn::transport {

LazyZeroedRegion::LazyZeroedRegion(std::size_t bytes) {
  if (bytes == 0) return;
  // Anonymous private mappings read as zero until written. Slots are written at random, so on a
  // host whose transparent huge pages are "always" one hash would make a whole 2 MiB page
  // resident: the mapping asks for small pages. A kernel without huge pages refuses the advice,
  // which changes nothing.
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  (void)::madvise(mapped, bytes, MADV_NOHUGEPAGE);
  data_ = mapped;
  size_ = bytes;
}

LazyZeroedRegion::~LazyZeroedRegion() { release(); }

LazyZeroedRegion::LazyZeroedRegion(LazyZeroedRegion&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LazyZeroedRegion& LazyZeroedRegion::operator=(LazyZeroedRegion&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void LazyZeroedRegion::release_pages() {
  // On a private anonymous mapping the pages are dropped and read back as zeros; should the advice
  // fail, the region is zeroed by hand.
  if (data_ != nullptr && ::madvise(data_, size_, MADV_DONTNEED) != 0) std::memset(data_, 0, size_);
}

std::size_t LazyZeroedRegion::resident_bytes() const {
  if (data_ == nullptr) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = (size_ + page - 1) / page;
  std::vector<unsigned char> residency(pages);
  if (::mincore(data_, size_, residency.data()) != 0) return 0;
  return static_cast<std::size_t>(std::count_if(residency.begin(), residency.end(),
                                                [](unsigned char v) { return (v & 1) != 0; })) *
         page;
}

void LazyZeroedRegion::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

namespace {

__extension__ using U128 = unsigned __int128;

// Packet hashes are SHA-256 output, so their leading bytes are already uniform; the per-process key
// only keeps a sender who grinds hashes from steering many of them onto one probe run.
std::uint64_t process_key() {
  static const std::uint64_t key = [] {
    std::array<std::uint8_t, 8> b{};
    crypto::fill_random(b);
    std::uint64_t k = 0;
    std::memcpy(&k, b.data(), sizeof k);
    return k | 1;
  }();
  return key;
}

std::uint64_t leading_word(const wire::PacketHash& h) {
  std::uint64_t w = 0;
  std::memcpy(&w, h.data(), sizeof w);
  return w;
}

std::size_t slots_for(std::size_t entries) { return entries + entries / 3 + 1; }

}  // namespace

PacketHashSet::PacketHashSet(std::size_t entries)
    : tags_(slots_for(entries)),
      hashes_(slots_for(entries) * sizeof(wire::PacketHash)),
      slots_(slots_for(entries)),
      entries_(entries) {}

PacketHashSet::Probe PacketHashSet::probe_start(const wire::PacketHash& hash) const {
  const std::uint64_t x = (leading_word(hash) ^ process_key()) * 0x9e3779b97f4a7c15ull;
  const std::uint64_t y = x ^ (x >> 29);
  // The high half of the product spreads over [0, slots) without a power-of-two table; the low
  // bits, unused by it, give the tag.
  return Probe{static_cast<std::size_t>((static_cast<U128>(y) * slots_) >> 64),
               static_cast<std::uint8_t>(0x80 | (y & 0x7f))};
}

void PacketHashSet::prefetch(const wire::PacketHash& hash) const {
  if (size_ == 0) return;
  const std::size_t home = probe_start(hash).home;
  __builtin_prefetch(tags() + home);
  __builtin_prefetch(hashes() + home);
}

std::size_t PacketHashSet::find_slot(const wire::PacketHash& hash, Probe p, bool& found) const {
  const std::uint8_t* t = tags();
  std::size_t i = p.home;
  for (;;) {
    const std::uint8_t tag = t[i];
    if (tag == 0) {
      found = false;
      return i;
    }
    if (tag == p.tag && hashes()[i] == hash) {
      found = true;
      return i;
    }
    if (++i == slots_) i = 0;
  }
}

bool PacketHashSet::contains(const wire::PacketHash& hash) const {
  // An empty generation is not probed: a read would map a page of it (the shared zero page) that a
  // clear of the empty generation would not give back.
  if (size_ == 0) return false;
  bool found = false;
  find_slot(hash, probe_start(hash), found);
  return found;
}

bool PacketHashSet::insert(const wire::PacketHash& hash) {
  const Probe p = probe_start(hash);
  bool found = false;
  const std::size_t i = find_slot(hash, p, found);
  if (found) return false;
  hashes()[i] = hash;
  tags()[i] = p.tag;
  ++size_;
  return true;
}

std::vector<wire::PacketHash> PacketHashSet::list() const {
  std::vector<wire::PacketHash> out;
  if (size_ == 0) return out;  // not walked: reading would map its pages
  out.reserve(size_);
  const std::uint8_t* t = tags();
  for (std::size_t i = 0; i < slots_; ++i) {
    if (t[i] != 0) out.push_back(hashes()[i]);
  }
  return out;
}

void PacketHashSet::clear() {
  if (size_ == 0) return;
  // Both arrays give their pages back: a forgotten generation holds no memory until it fills again.
  tags_.release_pages();
  hashes_.release_pages();
  size_ = 0;
}

PacketHashlist::PacketHashlist(std::uint64_t maximum)
    : current_(generation_entries_for(maximum)), previous_(generation_entries_for(maximum)), maximum_(maximum) {}

std::size_t PacketHashlist::generation_entries_for(std::uint64_t maximum) {
  return static_cast<std::size_t>(std::max<std::uint64_t>(maximum / 2, 1));
}

void PacketHashlist::reset(PacketHashSet& set, std::size_t entries) {
  if (set.entries_capacity() == entries) {
    set.clear();
  } else {
    set = PacketHashSet(entries);
  }
}

bool PacketHashlist::insert(const wire::PacketHash& hash) {
  // Both generations are probed on every packet: start both memory loads before the first compare.
  current_.prefetch(hash);
  previous_.prefetch(hash);
  if (previous_.contains(hash)) return false;
  if (current_.size() < maximum_ / 2) return current_.insert(hash);  // one probe run decides and records
  if (current_.contains(hash)) return false;
  std::swap(current_, previous_);
  reset(current_, generation_entries_for(maximum_));
  current_.insert(hash);
  return true;
}

void PacketHashlist::rotate() {
  std::swap(current_, previous_);
  reset(current_, generation_entries_for(maximum_));
}

bool PacketHashlist::contains(const wire::PacketHash& hash) const {
  return current_.contains(hash) || previous_.contains(hash);
}

void PacketHashlist::load_from(std::span<const wire::PacketHash> hashes) {
  const std::size_t standard = generation_entries_for(maximum_);
  if (size() > 0) {
    // A late load: what was seen since start-up stays. The current generation grows to hold its
    // own hashes and the new ones when they would not fit; the next rotation retires them.
    std::vector<wire::PacketHash> fresh;
    for (const auto& h : hashes) {
      if (!contains(h)) fresh.push_back(h);
    }
    const std::size_t wanted = current_.size() + fresh.size();
    if (wanted > current_.entries_capacity()) {
      PacketHashSet grown(std::max(standard, wanted));
      for (const auto& h : current_.list()) grown.insert(h);
      current_ = std::move(grown);
    }
    for (const auto& h : fresh) current_.insert(h);
    return;
  }
  reset(previous_, standard);
  // A stored list may hold more than one generation (it was saved under a larger maximum); the
  // table grows to keep all of it until the next rotation retires it.
  reset(current_, std::max(standard, hashes.size()));
  for (const auto& h : hashes) current_.insert(h);
}

void PacketHashlist::clear() {
  const std::size_t standard = generation_entries_for(maximum_);
  reset(current_, standard);
  reset(previous_, standard);
}

}  // namespace cvn::transport
