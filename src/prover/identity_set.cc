#include "prover/identity_set.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#include "core/abort.h"
#include "core/pod_array.h"

namespace vk {

Circ CircView::circ() const {
  Circ::Instrs v(len());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = instr(i);
  return Circ(std::move(v), perm());
}

void append_circ_words(std::vector<std::uint32_t>& out, const Circ& c) {
  out.push_back(static_cast<std::uint32_t>(c.instrs.size()));
  out.push_back(c.perm.raw());
  for (const Instr32 x : c.instrs) out.push_back(x.raw());
}

CircWords::CircWords(const Circ& c) {
  std::uint32_t* w = inline_;
  if (c.instrs.size() > kInline) {
    heap_.resize(2 + c.instrs.size());
    w = heap_.data();
  }
  w[0] = static_cast<std::uint32_t>(c.instrs.size());
  w[1] = c.perm.raw();
  for (std::size_t i = 0; i < c.instrs.size(); ++i) w[2 + i] = c.instrs[i].raw();
  words_ = {w, 2 + c.instrs.size()};
}

std::uint64_t circ_words_hash(std::span<const std::uint32_t> words) {
  // Multiply-xorshift over the words; the index mixes the result again.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ words.size();
  for (const std::uint32_t w : words) {
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  }
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

// ---- CircList ----------------------------------------------------------------

void CircList::push_back(const Circ& c) {
  offsets_.push_back(words_.size());
  append_circ_words(words_, c);
}

void CircList::push_back(CircView v) {
  offsets_.push_back(words_.size());
  words_.insert(words_.end(), v.words, v.words + v.word_count());
}

void CircList::append(const CircList& other) {
  const std::size_t base = words_.size();
  words_.insert(words_.end(), other.words_.begin(), other.words_.end());
  // Offsets in other count from its own start, so they shift by the words already here: with 5
  // words held, 0 and 3 become 5 and 8.
  for (const std::size_t o : other.offsets_) offsets_.push_back(base + o);
}

// ---- IdentitySet -------------------------------------------------------------
//
// One thread inserts; other threads may look members up and read them at the
// same time, so nothing a reader can reach ever moves or is half written:
//   - the words go into blocks that are never grown (a member that does not
//     fit in the rest of a block starts a new one);
//   - the member -> words table is kept in segments of doubling size that
//     never move;
//   - the index is an open-addressing table of 64-bit slots (32 bits of the
//     hash as a tag, and the member number + 1), each written once, after the member's
//     words and table entry, with a release store. Growth builds a new table
//     and publishes it; the old one is freed at once, or kept until
//     end_shared_reads() while shared reads are on;
//   - the member count is stored (release) after the member's slot.
// A reader that has seen the count n therefore finds every member below n.

namespace {

constexpr std::size_t kFirstSegment = 16;  // members in segment 0; segment k has kFirstSegment << k
constexpr std::size_t kSegments = 29;      // room for more than 2^32 members
constexpr std::size_t kFirstBlock = 256;   // words
constexpr std::size_t kLargestBlock = std::size_t{1} << 22;

struct Segment {
  std::size_t index;
  std::size_t pos;
};

Segment segment_of(std::size_t member) {
  const std::size_t j = member / kFirstSegment + 1;
  const auto k = static_cast<std::size_t>(std::bit_width(j) - 1);
  return {k, member - kFirstSegment * ((std::size_t{1} << k) - 1)};
}

std::uint64_t tag_of(std::uint64_t h) { return h & 0xFFFFFFFF00000000ull; }

}  // namespace

struct IdentitySet::Store {
  // A slot's place comes from its tag (multiplied by an odd constant, the
  // top bits), so that growth needs no member's words.
  struct Table {
    PodArray<std::uint64_t> slots;
    std::size_t mask = 0;
    int shift = 0;
    explicit Table(std::size_t n) : mask(n - 1), shift(64 - std::countr_zero(n)) {
      slots.resize_for_overwrite(n);
      std::memset(slots.data(), 0, n * sizeof(std::uint64_t));
    }
    std::size_t home(std::uint64_t tag) const {
      return static_cast<std::size_t>(((tag >> 32) * 0x9E3779B97F4A7C15ull) >> shift);
    }
    std::atomic_ref<std::uint64_t> slot(std::size_t i) { return std::atomic_ref<std::uint64_t>(slots[i]); }
  };

  std::array<PodArray<const std::uint32_t*>, kSegments> segments;
  std::vector<PodArray<std::uint32_t>> blocks;  // only the inserting thread reads this list
  std::size_t block_left = 0;                   // words free at the end of blocks.back()
  std::size_t word_count = 0;                   // words held by members
  std::unique_ptr<Table> table;                 // owned; `current` points at it
  std::atomic<Table*> current{nullptr};
  // Replaced indexes kept for readers, with the generation each was current in.
  std::vector<std::pair<std::size_t, std::unique_ptr<Table>>> retired;
  std::atomic<std::size_t> generation{0};  // indexes replaced so far
  bool shared = false;
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> longest{0};

  const std::uint32_t* words_ptr(std::size_t m) const {
    const Segment s = segment_of(m);
    return segments[s.index].data()[s.pos];
  }
  std::span<const std::uint32_t> words_of(std::size_t m) const {
    const std::uint32_t* p = words_ptr(m);
    return {p, 2 + static_cast<std::size_t>(p[0])};
  }

  static bool same(std::span<const std::uint32_t> a, const std::uint32_t* b) {
    return a[0] == b[0] && std::equal(a.begin() + 1, a.end(), b + 1);
  }

  // The slot of w in t: its member + 1, or 0 when w is no member of t.
  std::uint64_t find(Table& t, std::span<const std::uint32_t> w, std::uint64_t h, std::size_t* at) const {
    const std::uint64_t tag = tag_of(h);
    for (std::size_t i = t.home(tag);; i = (i + 1) & t.mask) {
      const std::uint64_t s = t.slot(i).load(std::memory_order_acquire);
      if (s == 0) {
        if (at != nullptr) *at = i;
        return 0;
      }
      if (tag_of(s) == tag) {
        const std::uint64_t m = s & 0xFFFFFFFFull;
        if (same(w, words_ptr(m - 1))) return m;
      }
    }
  }

  // The member's number + 1, or 0.
  std::uint64_t lookup(std::span<const std::uint32_t> w, std::uint64_t h) const {
    Table* t = current.load(std::memory_order_acquire);
    return t == nullptr ? 0 : find(*t, w, h, nullptr);
  }
  std::uint64_t lookup(std::span<const std::uint32_t> w) const { return lookup(w, circ_words_hash(w)); }
  bool contains(std::span<const std::uint32_t> w) const { return lookup(w) != 0; }

  bool may_hold_since(std::uint64_t h, std::size_t since) const {
    Table* t = current.load(std::memory_order_acquire);
    if (t == nullptr) return false;
    const std::uint64_t tag = tag_of(h);
    for (std::size_t i = t->home(tag);; i = (i + 1) & t->mask) {
      const std::uint64_t s = t->slot(i).load(std::memory_order_acquire);
      if (s == 0) return false;
      if (tag_of(s) == tag && (s & 0xFFFFFFFFull) > since) return true;
    }
  }

  // A table of n slots (a power of two) holding every member: the slots are
  // moved by their tags alone, without the members' words.
  void rebuild(std::size_t n) {
    auto t = std::make_unique<Table>(n);
    if (table) {
      for (const std::uint64_t s : table->slots) {
        if (s == 0) continue;
        std::size_t i = t->home(tag_of(s));
        while (t->slots[i] != 0) i = (i + 1) & t->mask;
        t->slots[i] = s;
      }
    }
    current.store(t.get(), std::memory_order_release);
    const std::size_t g = generation.load(std::memory_order_relaxed);
    if (shared && table) retired.emplace_back(g, std::move(table));
    table = std::move(t);
    // After the new index: a reader that sees this generation finds it.
    generation.store(g + 1, std::memory_order_release);
  }

  // Room for n members at a load of at most one half.
  void reserve_slots(std::size_t n) {
    std::size_t want = 16;
    while (want < 2 * n) want *= 2;
    if (!table || table->slots.size() < want) rebuild(want);
  }

  // Room for the words of one more member, in a block that never moves.
  std::uint32_t* take_words(std::size_t n) {
    if (block_left < n) {
      const std::size_t last = blocks.empty() ? 0 : blocks.back().capacity();
      const std::size_t size = std::max(n, std::clamp(2 * last, kFirstBlock, kLargestBlock));
      blocks.emplace_back().reserve(size);
      block_left = blocks.back().capacity();
    }
    PodArray<std::uint32_t>& b = blocks.back();
    std::uint32_t* p = b.data() + (b.capacity() - block_left);
    block_left -= n;
    return p;
  }

  bool insert(std::span<const std::uint32_t> w) {
    const std::size_t c = count.load(std::memory_order_relaxed);
    if (!table || 2 * (c + 1) > table->slots.size()) reserve_slots(c + 1);
    const std::uint64_t h = circ_words_hash(w);
    std::size_t at = 0;
    if (find(*table, w, h, &at) != 0) return false;
    if (c >= 0xFFFFFFFFu) abort_with("IdentitySet: more than 2^32 - 1 members");
    std::uint32_t* p = take_words(w.size());
    std::copy(w.begin(), w.end(), p);
    const Segment s = segment_of(c);
    if (s.pos == 0) segments[s.index].reserve(kFirstSegment << s.index);
    segments[s.index].data()[s.pos] = p;
    word_count += w.size();
    table->slot(at).store(tag_of(h) | (c + 1), std::memory_order_release);
    if (w[0] > longest.load(std::memory_order_relaxed)) longest.store(w[0], std::memory_order_relaxed);
    count.store(c + 1, std::memory_order_release);
    return true;
  }

  std::size_t memory_bytes() const {
    std::size_t b = 0;
    for (const auto& x : blocks) b += x.capacity() * sizeof(std::uint32_t);
    for (const auto& x : segments) b += x.capacity() * sizeof(const std::uint32_t*);
    if (table) b += table->slots.size() * sizeof(std::uint64_t);
    for (const auto& [g, t] : retired) b += t->slots.size() * sizeof(std::uint64_t);
    return b;
  }
};

IdentitySet::IdentitySet() : store_(std::make_unique<Store>()) {}
// Re-inserts member by member, since a copied index would keep functors aimed at the other store.
IdentitySet::IdentitySet(const IdentitySet& other) : IdentitySet() { insert_all(other); }
IdentitySet& IdentitySet::operator=(const IdentitySet& other) {
  if (this != &other) {
    // Copying first leaves this set intact if the copy throws; the old store then dies with copy.
    IdentitySet copy(other);
    *this = std::move(copy);
  }
  return *this;
}
IdentitySet::IdentitySet(IdentitySet&& other) noexcept : store_(std::move(other.store_)) {
  // Lookups and size() dereference store_ without a null test, so the moved-from set gets an empty
  // store.
  other.store_ = std::make_unique<Store>();
}
IdentitySet& IdentitySet::operator=(IdentitySet&& other) noexcept {
  // After the swap other holds this set's former members; it is not emptied.
  std::swap(store_, other.store_);
  return *this;
}
IdentitySet::~IdentitySet() = default;

bool IdentitySet::contains(const Circ& c) const { return find(c).has_value(); }

bool IdentitySet::contains(CircView v) const { return store_->contains({v.words, v.word_count()}); }

std::optional<std::size_t> IdentitySet::find(const Circ& c) const {
  const CircWords w(c);
  return find(w.view());
}

std::optional<std::size_t> IdentitySet::find(CircView v) const {
  const std::uint64_t m = store_->lookup({v.words, v.word_count()});
  if (m == 0) return std::nullopt;
  return static_cast<std::size_t>(m - 1);
}

std::optional<std::size_t> IdentitySet::find(std::span<const std::uint32_t> words, std::uint64_t hash) const {
  const std::uint64_t m = store_->lookup(words, hash);
  if (m == 0) return std::nullopt;
  return static_cast<std::size_t>(m - 1);
}

bool IdentitySet::insert(const Circ& c) {
  const CircWords w(c);
  return store_->insert(w.words());
}

bool IdentitySet::insert(CircView v) { return store_->insert({v.words, v.word_count()}); }

void IdentitySet::insert_all(const IdentitySet& other) {
  if (&other == this) return;
  store_->reserve_slots(size() + other.size());
  other.for_each([&](CircView v) { insert(v); });
}

void IdentitySet::reserve(std::size_t n) { store_->reserve_slots(n); }

bool IdentitySet::may_hold_since(std::uint64_t hash, std::size_t since) const {
  return store_->may_hold_since(hash, since);
}

void IdentitySet::begin_shared_reads() { store_->shared = true; }

std::size_t IdentitySet::generation() const { return store_->generation.load(std::memory_order_acquire); }

void IdentitySet::release_indexes_before(std::size_t oldest) {
  std::erase_if(store_->retired, [oldest](const auto& r) { return r.first < oldest; });
}

void IdentitySet::end_shared_reads() {
  store_->shared = false;
  store_->retired.clear();
}

std::size_t IdentitySet::size() const { return store_->count.load(std::memory_order_acquire); }
std::size_t IdentitySet::longest_member() const { return store_->longest.load(std::memory_order_relaxed); }

CircView IdentitySet::view(std::size_t i) const {
  check_index(i, size(), "identity set member");
  return {store_->words_ptr(i)};
}

std::size_t IdentitySet::memory_bytes() const { return store_->memory_bytes(); }

bool operator==(const IdentitySet& a, const IdentitySet& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0, n = a.size(); i < n; ++i) {
    // Members are distinct, so with equal sizes one-way containment proves equality; insertion
    // order plays no part.
    if (!b.contains(a.view(i))) return false;
  }
  return true;
}

}  // namespace vk
