#include "prover/prover.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "core/abort.h"
#include "core/pod_array.h"
#include "core/thread_buffers.h"
#include "prover/splitter.h"
#include "prover/words_index.h"

static_assert(vk::kMaxIdentityLength == vk::Splitter::kMaxAnyLength);

namespace vk {

namespace {

// Canonicalisations are counted per thread and added to the total at the end
// of each piece of a pass, so the count costs no shared write per identity.
thread_local std::uint64_t t_canon = 0;
std::atomic<std::uint64_t> g_canon{0};

void flush_canon_count() {
  if (t_canon != 0) {
    g_canon.fetch_add(t_canon, std::memory_order_relaxed);
    t_canon = 0;
  }
}

}  // namespace

std::uint64_t rewrite_canonicalisations() {
  flush_canon_count();
  return g_canon.load(std::memory_order_relaxed);
}

// ---- shared canonical forms ----------------------------------------------------

namespace {

// The memo of the passes this thread runs; pool work takes its caller's.
thread_local RewriteMemo* t_memo = nullptr;

IdentityCirc rewritten_form(const Circ& raw, const PassStop* stop);

}  // namespace

MemoPass::MemoPass(const IdentityProver& p, RawPass raw)
    : p_(p), raw_(std::move(raw)), slots_(std::make_unique<Slot[]>(raw_.rewrites.size())) {}

MemoPass::~MemoPass() {
  for (std::size_t i = 0; i < raw_.rewrites.size(); ++i) delete slots_[i].rewritten.load(std::memory_order_relaxed);
}

const IdentityCirc& MemoPass::look_up_licence(std::size_t i) const {
  const RawPass::Rewrite& r = raw_.rewrites[i];
  // The rule table keeps its licences for the prover's lifetime.
  const IdentityCirc& l = p_.rules.justification(r.entry, r.circuit);
  slots_[i].licence.store(&l, std::memory_order_release);
  return l;
}

bool MemoPass::look_up_licence_known(std::size_t i) const {
  const bool known = p_.known.contains(licence(i));
  slots_[i].licence_known.store(known ? 2 : 1, std::memory_order_relaxed);
  return known;
}

std::uint64_t MemoPass::hash_licence(std::size_t i) const {
  const std::uint64_t h = licence(i).hash_value();
  slots_[i].licence_hash.store(h, std::memory_order_relaxed);
  return h;
}

void MemoPass::canonicalise(std::size_t i) const {
  Slot& s = slots_[i];
  // Through this thread's cache of rewritten forms, which the searches fill.
  IdentityCirc id = rewritten_form(raw_.raw(p_, raw_.rewrites[i]), nullptr);
  flush_canon_count();
  const std::uint64_t hash = id.hash_value();
  const CircWords words(id.inner());
  const std::uint64_t words_hash = circ_words_hash(words.words());
  const bool known = p_.known.find(words.words(), words_hash).has_value();
  const auto len = static_cast<std::uint32_t>(id.len());
  auto made = std::make_unique<const IdentityCirc>(std::move(id));
  const IdentityCirc* expected = nullptr;
  if (!s.rewritten.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
    // Another thread's form is kept; its fields are being set.
    while ((s.state.load(std::memory_order_acquire) & kReady) == 0) std::this_thread::yield();
    return;
  }
  made.release();
  s.hash.store(hash, std::memory_order_relaxed);
  s.words_hash.store(words_hash, std::memory_order_relaxed);
  s.state.store(kReady | (known ? kKnown : 0) | (len & kLength), std::memory_order_release);
}

struct RewriteMemo::Passes {
  struct Key {
    Circ id;
    SubsetReach reach;
  };
  // A lookup names the circuit in place instead of copying it into a Key.
  struct KeyRef {
    const Circ& id;
    SubsetReach reach;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& key) const { return (*this)(KeyRef{key.id, key.reach}); }
    std::size_t operator()(const KeyRef& key) const {
      return RuleKeyHash{}(key.id) ^ static_cast<std::size_t>(key.reach);
    }
  };
  struct KeyEq {
    using is_transparent = void;
    static KeyRef ref(const Key& k) { return {k.id, k.reach}; }
    static KeyRef ref(const KeyRef& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return ref(a).reach == ref(b).reach && ref(a).id == ref(b).id;
    }
  };
  mutable std::mutex mu;
  absl::flat_hash_map<Key, std::shared_ptr<const MemoPass>, KeyHash, KeyEq> map;
  std::size_t rewrites = 0;
};

RewriteMemo::RewriteMemo(const IdentityProver& p, std::size_t max_rewrites)
    : p_(p), max_rewrites_(max_rewrites), passes_(std::make_unique<Passes>()) {}
RewriteMemo::~RewriteMemo() = default;

std::shared_ptr<const MemoPass> RewriteMemo::pass(const IdentityCirc& id, SubsetReach reach) {
  {
    const std::lock_guard<std::mutex> lock(passes_->mu);
    const auto it = passes_->map.find(Passes::KeyRef{id.inner(), reach});
    if (it != passes_->map.end()) return it->second;
  }
  // Outside the lock: other threads go on while this one splits (two that
  // race compute the same pass).
  RawPass raw;
  raw_rewrites(p_, id, UINT64_MAX, raw, reach);
  auto made = std::make_shared<const MemoPass>(p_, std::move(raw));
  const std::lock_guard<std::mutex> lock(passes_->mu);
  if (passes_->rewrites + made->size() > max_rewrites_) {
    passes_->map.clear();
    passes_->rewrites = 0;
  }
  const auto [it, inserted] = passes_->map.try_emplace(Passes::Key{id.inner(), reach}, made);
  if (inserted) passes_->rewrites += made->size();
  return it->second;
}

std::size_t RewriteMemo::size() const {
  const std::lock_guard<std::mutex> lock(passes_->mu);
  return passes_->map.size();
}

KeptRewriteMemo::~KeptRewriteMemo() = default;

KeptRewriteMemo::Stamp KeptRewriteMemo::stamp_of(const IdentityProver& p) {
  return {p.rules.generation(), p.known.size(), p.assumptions.size()};
}

std::shared_ptr<RewriteMemo> KeptRewriteMemo::get(const IdentityProver& p) const {
  const Stamp now = stamp_of(p);
  const std::lock_guard<std::mutex> lock(mu_);
  if (memo_ == nullptr || &memo_->prover() != &p || !(stamp_ == now)) {
    memo_ = std::make_shared<RewriteMemo>(p, kKeptMemoRewrites);
    stamp_ = now;
  }
  return memo_;
}

void KeptRewriteMemo::drop() const {
  std::shared_ptr<RewriteMemo> old;
  const std::lock_guard<std::mutex> lock(mu_);
  old.swap(memo_);
}

RewriteMemoScope::RewriteMemoScope(RewriteMemo* memo) : prev_(t_memo) { t_memo = memo; }
RewriteMemoScope::~RewriteMemoScope() { t_memo = prev_; }

// ---- rule table ------------------------------------------------------------

std::size_t RuleKeyHash::operator()(const Circ& c) const {
  // The words of circ_words_hash: count, permutation, instructions.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (c.instrs.size() + 2);
  auto mix = [&h](std::uint32_t w) {
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  };
  mix(static_cast<std::uint32_t>(c.instrs.size()));
  mix(c.perm.raw());
  for (const Instr32 x : c.instrs) mix(x.raw());
  h *= 0x94D049BB133111EBull;
  return static_cast<std::size_t>(h ^ (h >> 31));
}

// The table's store. Every circuit is kept as words (count, permutation word,
// instructions); a key is one such run, a list a run of its circuits'
// offsets followed by the circuits. Runs live in chunks that never move and
// are addressed by chunk number and offset. The licences of the lists are
// slots in chunks of their own, one per list circuit, filled on first use.
struct RuleTable::Store {
  static constexpr std::size_t kSlotChunk = std::size_t{1} << 16;
  struct Record {
    std::uint64_t key;     // where the key's words are
    std::uint64_t list;    // where the list's run is (count 0: nothing)
    std::uint32_t count;   // circuits in the list
    std::uint32_t slots;   // the first licence slot of the list
  };
  using Slot = std::atomic<const IdentityCirc*>;

  std::vector<std::unique_ptr<std::uint32_t[]>> chunks;
  std::size_t chunk_words = 0;  // ordinary chunks hold kChunkWords
  std::size_t used = 0;         // words used in the last ordinary chunk
  static constexpr std::size_t kNone = SIZE_MAX;
  std::size_t last = kNone;     // the last ordinary chunk
  std::size_t words = 0;        // words held by all chunks
  PodArray<Record> records;  // grown by remapping, never copied
  std::vector<std::unique_ptr<Slot[]>> slot_chunks;
  std::uint64_t nslots = 0;
  WordsIndex<Store> index;

  Store();
  ~Store() {
    for (std::uint64_t k = 0; k < nslots; ++k) delete slot(k).load(std::memory_order_relaxed);
  }

  const std::uint32_t* at(std::uint64_t loc) const { return chunks[loc >> 32].get() + (loc & 0xFFFFFFFFu); }
  std::uint32_t* at(std::uint64_t loc) { return chunks[loc >> 32].get() + (loc & 0xFFFFFFFFu); }
  Slot& slot(std::uint64_t k) const { return slot_chunks[k / kSlotChunk][k % kSlotChunk]; }

  // Room for n contiguous words; returns their address in the store.
  std::uint64_t allocate(std::size_t n) {
    if (n > RuleTable::kChunkWords) {
      // A run of its own; the ordinary chunk in use stays in use.
      chunks.push_back(std::make_unique_for_overwrite<std::uint32_t[]>(n));
      words += n;
      return static_cast<std::uint64_t>(chunks.size() - 1) << 32;
    }
    if (last == kNone || used + n > RuleTable::kChunkWords) {
      chunks.push_back(std::make_unique_for_overwrite<std::uint32_t[]>(RuleTable::kChunkWords));
      words += RuleTable::kChunkWords;
      last = chunks.size() - 1;
      used = 0;
    }
    const std::uint64_t loc = (static_cast<std::uint64_t>(last) << 32) | used;
    used += n;
    return loc;
  }
  // Gives back the last run allocate() made from the ordinary chunk (a key
  // that turned out to be present already).
  void release_last(std::uint64_t loc, std::size_t n) {
    if ((loc >> 32) == last && (loc & 0xFFFFFFFFu) + n == used) used -= n;
  }

  std::uint64_t add_slots(std::size_t n) {
    const std::uint64_t first = nslots;
    if (first + n > 0xFFFFFFFFu) abort_with("RuleTable: more than 2^32 - 1 rule circuits");
    while (slot_chunks.size() * kSlotChunk < first + n) {
      slot_chunks.push_back(std::make_unique<Slot[]>(kSlotChunk));
      for (std::size_t i = 0; i < kSlotChunk; ++i) slot_chunks.back()[i].store(nullptr, std::memory_order_relaxed);
    }
    nslots += n;
    return first;
  }

  std::span<const std::uint32_t> words_of(std::uint32_t i) const {
    const std::uint32_t* w = at(records[i].key);
    return {w, 2 + static_cast<std::size_t>(w[0])};
  }
};

namespace {

std::size_t circ_word_count(const Circ& c) { return 2 + c.instrs.size(); }

// Writes c's words at w.
void write_words(std::uint32_t* w, const Circ& c) {
  w[0] = static_cast<std::uint32_t>(c.instrs.size());
  w[1] = c.perm.raw();
  for (std::size_t i = 0; i < c.instrs.size(); ++i) w[2 + i] = c.instrs[i].raw();
}

std::span<const std::uint32_t> view_words(CircView v) { return {v.words, v.word_count()}; }

}  // namespace

RuleTable::Store::Store() : index(words_index(this)) {}

std::vector<Circ> RuleTable::EntryView::list() const {
  std::vector<Circ> out;
  out.reserve(count_);
  for (std::size_t j = 0; j < count_; ++j) out.push_back((*this)[j].circ());
  return out;
}

RuleTable::RuleTable() : store_(std::make_unique<Store>()) {}
RuleTable::RuleTable(const RuleTable& other) : RuleTable() {
  reserve(other.size());
  std::vector<Circ> list;
  for (std::size_t i = 0; i < other.size(); ++i) {
    const EntryView e = other.entry(i);
    list = e.list();
    set(e.key().circ(), list);
  }
}
RuleTable& RuleTable::operator=(const RuleTable& other) {
  if (this != &other) {
    RuleTable copy(other);
    *this = std::move(copy);
  }
  return *this;
}
// A moved-from table is empty and usable.
RuleTable::RuleTable(RuleTable&& other) noexcept : RuleTable() { *this = std::move(other); }
RuleTable& RuleTable::operator=(RuleTable&& other) noexcept {
  std::swap(store_, other.store_);
  std::swap(generation_, other.generation_);
  std::swap(longest_rule_key_, other.longest_rule_key_);
  std::swap(shortest_licence_, other.shortest_licence_);
  std::swap(shapes_, other.shapes_);
  return *this;
}
RuleTable::~RuleTable() = default;

void RuleTable::reserve(std::size_t n) {
  store_->records.reserve(n);
  store_->index.reserve(n);
}

std::size_t RuleTable::size() const { return store_->records.size(); }

namespace {

// The instructions of c but its swaps (a licence canon(E + R^-1) keeps every
// instruction of E and R but swaps).
std::size_t kept_instructions(const Circ& c) {
  const Gate16 swap = gates::swap();
  return static_cast<std::size_t>(
      std::count_if(c.instrs.begin(), c.instrs.end(), [swap](Instr32 x) { return x.gate() != swap; }));
}

std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> generations{0};
  return generations.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// The words of an entry: the key's, then, when the list is not empty, the
// list's run (count offsets from the run's start, then the circuits).
void RuleTable::PreparedEntries::begin_entry(const Circ& key, std::size_t count) {
  check_complete();
  if (count >= 0xFFFFFFFFu) abort_with("RuleTable: a list of more than 2^32 - 1 circuits");
  Entry e{};
  e.words = words_.size();
  e.shapes = shapes_.size();
  e.key_len = key.len();
  e.fewest = SIZE_MAX;
  e.count = static_cast<std::uint32_t>(count);
  const std::size_t nkey = circ_word_count(key);
  words_.resize(e.words + nkey + count);
  write_words(words_.data() + e.words, key);
  e.hash = circ_words_hash(std::span<const std::uint32_t>(words_.data() + e.words, nkey));
  if (count != 0) {
    e.key_kept = kept_instructions(key);
    block_shapes(key, [this](std::uint64_t h) { shapes_.push_back(h); });
  }
  entries_.push_back(e);
}

void RuleTable::PreparedEntries::add_circuit(const Circ& c) {
  if (entries_.empty() || entries_.back().added == entries_.back().count)
    abort_with("RuleTable: a prepared entry given more circuits than it was begun with");
  Entry& e = entries_.back();
  const std::size_t run = e.words + static_cast<std::size_t>(words_[e.words]) + 2;
  const std::size_t at = words_.size();
  words_[run + e.added] = static_cast<std::uint32_t>(at - run);
  words_.resize(at + circ_word_count(c));
  write_words(words_.data() + at, c);
  e.fewest = std::min(e.fewest, kept_instructions(c));
  ++e.added;
}

void RuleTable::PreparedEntries::add(const Circ& key, std::span<const Circ> list) {
  begin_entry(key, list.size());
  for (const Circ& c : list) add_circuit(c);
}

void RuleTable::PreparedEntries::check_complete() const {
  if (!entries_.empty() && entries_.back().added != entries_.back().count)
    abort_with("RuleTable: a prepared entry read before all its circuits were added");
}

RuleTable::PreparedEntries::View RuleTable::PreparedEntries::operator[](std::size_t i) const {
  check_index(i, entries_.size(), "prepared entry");
  if (i + 1 == entries_.size()) check_complete();
  const Entry& e = entries_[i];
  const std::size_t end = i + 1 < entries_.size() ? entries_[i + 1].words : words_.size();
  const std::size_t shapes_end = i + 1 < entries_.size() ? entries_[i + 1].shapes : shapes_.size();
  const std::size_t nkey = static_cast<std::size_t>(words_[e.words]) + 2;
  View v;
  v.key_ = std::span<const std::uint32_t>(words_.data() + e.words, nkey);
  v.run_ = std::span<const std::uint32_t>(words_.data() + e.words + nkey, end - e.words - nkey);
  v.shapes_ = std::span<const std::uint64_t>(shapes_.data() + e.shapes, shapes_end - e.shapes);
  v.hash_ = e.hash;
  v.key_len_ = e.key_len;
  v.count_ = e.count;
  if (e.count != 0) v.fewest_ = e.key_kept + e.fewest;
  return v;
}

void RuleTable::PreparedEntries::truncate(std::size_t n) {
  if (n >= entries_.size()) return;
  words_.resize(entries_[n].words);
  shapes_.resize(entries_[n].shapes);
  entries_.resize(n);
}

void RuleTable::note_rule(std::size_t key_len, std::size_t fewest) {
  longest_rule_key_ = std::max(longest_rule_key_, key_len);
  if (shortest_licence_.size() <= key_len) shortest_licence_.resize(key_len + 1, SIZE_MAX);
  shortest_licence_[key_len] = std::min(shortest_licence_[key_len], fewest);
}

std::uint32_t RuleTable::record_of(std::span<const std::uint32_t> key_words, std::size_t hash) {
  Store& s = *store_;
  // One probe: a missing key's words go into the store and its record is
  // added in place.
  const std::uint32_t i = *s.index.lazy_emplace(HashedWordsProbe{key_words, hash}, [&](const auto& make) {
    if (s.records.size() >= 0xFFFFFFFFu) abort_with("RuleTable: more than 2^32 - 1 entries");
    const std::uint64_t kloc = s.allocate(key_words.size());
    std::copy(key_words.begin(), key_words.end(), s.at(kloc));
    s.records.push_back(Store::Record{kloc, 0, 0, 0});
    make(static_cast<std::uint32_t>(s.records.size() - 1));
  });
  Store::Record& r = s.records[i];
  r.count = 0;
  r.list = 0;
  r.slots = 0;
  return i;
}

// One entry at a time through per-thread buffers (a loader sets many).
void RuleTable::set(const Circ& key, std::span<const Circ> list) {
  thread_local PreparedEntries one;
  one.clear();
  one.add(key, list);
  set(one);
}

void RuleTable::set(const PreparedEntries& entries) {
  constexpr std::size_t kAhead = 4;
  generation_ = next_generation();
  const std::size_t n = entries.size();
  // (Nothing to overlap with for one entry.)
  for (std::size_t i = 0; n > 1 && i < std::min(kAhead, n); ++i) {
    const PreparedEntries::View e = entries[i];
    store_->index.prefetch(HashedWordsProbe{e.key_, e.hash_});
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const PreparedEntries::View e = entries[i + kAhead];
      store_->index.prefetch(HashedWordsProbe{e.key_, e.hash_});
    }
    take(entries[i]);
  }
}

void RuleTable::take(PreparedEntries::View e) {
  if (e.count_ != 0) {
    note_rule(e.key_len_, e.fewest_);
    for (const std::uint64_t h : e.shapes_) shapes_.add(h);
  }
  const std::uint32_t i = record_of(e.key_, e.hash_);
  if (e.count_ == 0) return;
  const std::uint64_t lloc = store_->allocate(e.run_.size());
  std::copy(e.run_.begin(), e.run_.end(), store_->at(lloc));
  Store::Record& r = store_->records[i];
  r.list = lloc;
  r.count = e.count_;
  r.slots = static_cast<std::uint32_t>(store_->add_slots(e.count_));
}

std::optional<std::size_t> RuleTable::find(CircView key) const {
  const auto it = store_->index.find(WordsProbe{view_words(key)});
  if (it == store_->index.end()) return std::nullopt;
  return *it;
}

std::optional<std::size_t> RuleTable::find(const Circ& key) const {
  const CircWords w(key);
  return find(w.view());
}

RuleTable::EntryView RuleTable::entry(std::size_t i) const {
  check_index(i, size(), "rule entry");
  const Store::Record& r = store_->records[i];
  EntryView v;
  v.key_ = store_->at(r.key);
  v.count_ = r.count;
  if (r.count != 0) v.list_ = store_->at(r.list);
  return v;
}

std::size_t RuleTable::memory_bytes() const {
  const Store& s = *store_;
  return s.words * sizeof(std::uint32_t) + s.chunks.capacity() * sizeof(s.chunks[0]) +
         s.records.capacity() * sizeof(Store::Record) + s.index.capacity() * (sizeof(std::uint32_t) + 1) +
         s.slot_chunks.size() * Store::kSlotChunk * sizeof(Store::Slot);
}

namespace {

// e + b for a circuit read in place: Circ::concat on a per-thread copy of
// e, whose room is reused.
Circ concat_view(CircView e, const Circ& b) {
  thread_local Circ scratch;
  scratch.instrs.resize(e.len());
  for (std::size_t i = 0; i < e.len(); ++i) scratch.instrs[i] = e.instr(i);
  scratch.perm = e.perm();
  return scratch.concat(b);
}

}  // namespace

const IdentityCirc& RuleTable::justification(std::size_t i, std::size_t j) const {
  check_index(i, size(), "rule entry");
  const Store::Record& r = store_->records[i];
  check_index(j, r.count, "rule circuit");
  Store::Slot& slot = store_->slot(std::uint64_t{r.slots} + j);
  if (const IdentityCirc* done = slot.load(std::memory_order_acquire)) return *done;
  ++t_canon;
  const EntryView e = entry(i);
  auto made = std::make_unique<const IdentityCirc>(rotate_representative(concat_view(e[j], e.key().circ().inverse())));
  const IdentityCirc* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *expected;
}

bool operator==(const RuleTable& a, const RuleTable& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const RuleTable::EntryView e = a.entry(i);
    const auto j = b.find(e.key());
    if (!j) return false;
    const RuleTable::EntryView f = b.entry(*j);
    if (f.size() != e.size()) return false;
    for (std::size_t k = 0; k < e.size(); ++k) {
      const auto x = view_words(e[k]);
      const auto y = view_words(f[k]);
      if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) return false;
    }
  }
  return true;
}

// ---- one rewrite -------------------------------------------------------------

namespace {

// Replaces the block a subset cuts out of an identity by every circuit of the
// block's rule entry within the allowance, calling
// emit(rewritten, entry, circuit) for each in rule-table order; the caller
// decides about the licence. The rewritten identity is computed only when
// wanted(entry, circuit) says so.
// What the rule table says about a block: its representative's entry (or
// none), the relabelling into the representative's frame and the
// representative's length. Blocks recur across subsets and expansions, so
// each thread keeps the answers for one rule table.
struct BlockRule {
  std::int64_t entry;
  Permutation sigma;
  std::uint32_t rlen;
};

class BlockCache {
 public:
  static constexpr std::size_t kMaxBlock = 12;

  // The answer for block, computing it on a miss.
  BlockRule lookup(const RuleTable& rules, const Circ& block) {
    if (block.instrs.size() > kMaxBlock) return compute(rules, block);
    if (generation_ != rules.generation() || map_.size() > kMaxEntries) {
      map_.clear();
      generation_ = rules.generation();
    }
    Key key{};
    key.w[0] = static_cast<std::uint32_t>(block.instrs.size());
    for (std::size_t i = 0; i < block.instrs.size(); ++i) key.w[1 + i] = block.instrs[i].raw();
    const auto it = map_.find(key);
    if (it != map_.end()) return it->second;
    const BlockRule r = compute(rules, block);
    map_.emplace(key, r);
    return r;
  }

 private:
  static constexpr std::size_t kMaxEntries = 1u << 20;
  struct Key {
    std::array<std::uint32_t, kMaxBlock + 1> w;
    friend bool operator==(const Key& a, const Key& b) {
      return a.w[0] == b.w[0] && std::equal(a.w.begin() + 1, a.w.begin() + 1 + a.w[0], b.w.begin() + 1);
    }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return circ_words_hash({k.w.data(), 1 + k.w[0]}); }
  };

  // The representative depends only on the block's instructions (its
  // permutation is the identity, which shrinking reduces to their span).
  static BlockRule compute(const RuleTable& rules, const Circ& block) {
    const auto [r, sigma] = block.representative_with_perm();
    const std::optional<std::size_t> entry = rules.find(r);
    return {entry ? static_cast<std::int64_t>(*entry) : -1, sigma, static_cast<std::uint32_t>(r.len())};
  }

  std::uint64_t generation_ = 0;
  absl::flat_hash_map<Key, BlockRule, KeyHash> map_;
};

thread_local BlockCache t_blocks;

// Canonical forms of rewritten circuits, by the circuit's words: the many
// rewrites of a search that give a circuit met before (the same block
// replaced from another subset, or from another state) are not canonicalised
// again. Direct-mapped, one per thread; a slot holds a circuit whose form
// passed the identity test (a failure is never kept), and the form is a
// function of the circuit, so results do not depend on what the cache holds.
class CanonCache {
 public:
  static constexpr std::size_t kMaxLen = 24;

  // The form of raw into out, whose room is reused; false (out unchanged) on
  // a miss.
  bool find_into(const Circ& raw, Circ& out) const {
    if (raw.instrs.size() > kMaxLen) return false;
    const std::uint64_t h = key(raw);
    const Slot& s = slots_[h & (kSlots - 1)];
    if (s.hash != h || s.key[0] != raw.instrs.size() + 1 || s.key[1] != raw.perm.raw()) return false;
    for (std::size_t i = 0; i < raw.instrs.size(); ++i) {
      if (s.key[2 + i] != raw.instrs[i].raw()) return false;
    }
    out.instrs.resize(s.value[0]);
    for (std::size_t i = 0; i < out.instrs.size(); ++i) out.instrs[i] = Instr32::from_raw(s.value[2 + i]);
    out.perm = Permutation::from_raw(s.value[1]);
    return true;
  }

  void put(const Circ& raw, const Circ& f) {
    if (raw.instrs.size() > kMaxLen || f.instrs.size() > kMaxLen) return;
    const std::uint64_t h = key(raw);
    Slot& s = slots_[h & (kSlots - 1)];
    s.hash = h;
    s.key[0] = static_cast<std::uint32_t>(raw.instrs.size() + 1);  // 0: an empty slot
    s.key[1] = raw.perm.raw();
    for (std::size_t i = 0; i < raw.instrs.size(); ++i) s.key[2 + i] = raw.instrs[i].raw();
    s.value[0] = static_cast<std::uint32_t>(f.instrs.size());
    s.value[1] = f.perm.raw();
    for (std::size_t i = 0; i < f.instrs.size(); ++i) s.value[2 + i] = f.instrs[i].raw();
  }

 private:
  static constexpr std::size_t kSlots = std::size_t{1} << 13;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t key[2 + kMaxLen] = {};
    std::uint32_t value[2 + kMaxLen] = {};
  };
  static std::uint64_t key(const Circ& raw) { return RuleKeyHash{}(raw); }
  std::unique_ptr<Slot[]> slots_ = std::make_unique<Slot[]>(kSlots);
};

thread_local CanonCache t_forms;

// The rewritten identity canon(raw) into out, whose room is reused: from the
// cache, or computed, with the identity test unless the form is one of a
// search's tested states.
void rewritten_form_into(const Circ& raw, const PassStop* stop, Circ& out) {
  if (t_forms.find_into(raw, out)) return;
  ++t_canon;
  rotate_representative_into(raw, out);
  const bool tested =
      stop != nullptr && stop->tested != nullptr && !(out == *stop->start) && stop->tested->contains(out);
  if (!tested) check_identity(out);
  t_forms.put(raw, out);
}

IdentityCirc rewritten_form(const Circ& raw, const PassStop* stop) {
  Circ out;
  rewritten_form_into(raw, stop, out);
  return IdentityCirc::unchecked(std::move(out));
}

// The buffers of one rewrite: the split, its remainder in the frame of the
// block's rule, a replacement, the replacement followed by the remainder, and
// that circuit's canonical form.
struct RewriteScratch {
  IdentitySplit split;
  Circ remainder;
  Circ replacement;
  Circ joined;
  Circ form;
  bool busy = false;
};
using RewriteBuffers = ThreadBuffers<RewriteScratch>;

// Replaces the block a subset cuts out of an identity by every circuit of the
// block's rule entry within the allowance, calling
// emit(rewritten, entry, circuit) for each in rule-table order; the caller
// decides about the licence. The rewritten identity is computed only when
// wanted(entry, circuit) says so.
// The search's stop, when there is one, names its tested states.
// emit receives the rewritten identity's circuit, valid for the call only.
template <class Wanted, class Emit>
void rewrite_split_in(const IdentityProver& p, const IdentitySplit& split, RewriteScratch& s, std::uint64_t k,
                      Wanted&& wanted, Emit&& emit, const PassStop* stop) {
  if (p.rules.empty()) return;
  const BlockRule rule = t_blocks.lookup(p.rules, split.block);
  if (rule.entry < 0) return;
  const auto entry = static_cast<std::size_t>(rule.entry);
  split.remainder.permut_into(rule.sigma, s.remainder);
  const RuleTable::EntryView list = p.rules.entry(entry);
  // len(E) <= len(R) + k, written so that a huge k cannot wrap.
  const std::uint64_t rlen = rule.rlen;
  for (std::size_t j = 0; j < list.size(); ++j) {
    const CircView e = list[j];
    if (e.len() > rlen && e.len() - rlen > k) continue;
    if (!wanted(entry, j)) continue;
    s.replacement.instrs.resize(e.len());
    for (std::size_t i = 0; i < e.len(); ++i) s.replacement.instrs[i] = e.instr(i);
    s.replacement.perm = e.perm();
    s.replacement.concat_into(s.remainder, s.joined);
    rewritten_form_into(s.joined, stop, s.form);
    emit(std::as_const(s.form), entry, j);
  }
}

template <class Wanted, class Emit>
void rewrite_split(const IdentityProver& p, const IdentitySplit& split, std::uint64_t k, Wanted&& wanted, Emit&& emit,
                   const PassStop* stop = nullptr) {
  const RewriteBuffers buffers;
  rewrite_split_in(p, split, *buffers, k, wanted, emit, stop);
}

// The licence test of rewrite_step: the justifying identity is known.
// The lookups of known that answered no in a speculative search (see
// insert_all), as hashes of the circuits' words; none outside one.
thread_local std::vector<std::uint64_t>* t_misses = nullptr;

// A state of a chain that a lookup found: the set it is in and its number.
struct ChainHit {
  const IdentitySet* set;
  std::uint32_t member;
};

// The states that a chain's earlier insertions reached (see insert_all): the
// visited sets of their searches themselves, which the chain shares with
// them, and the words hashes of every state, which tell the few lookups that
// find a state here from the many that do not. Used by the thread running
// the chain; the sets do not change once added.
class ChainStates {
 public:
  void add(std::shared_ptr<const IdentitySet> set) {
    set->for_each([&](CircView v) { hashes_.insert(circ_words_hash({v.words, v.word_count()})); });
    longest_ = std::max(longest_, set->longest_member());
    sets_.push_back(std::move(set));
  }
  // The state with these words (h: their circ_words_hash), if one is here.
  std::optional<ChainHit> find(std::span<const std::uint32_t> w, std::uint64_t h) const {
    if (!hashes_.contains(h)) return std::nullopt;
    for (const std::shared_ptr<const IdentitySet>& s : sets_) {
      if (const std::optional<std::size_t> m = s->find(w, h)) return ChainHit{s.get(), static_cast<std::uint32_t>(*m)};
    }
    return std::nullopt;
  }
  std::size_t longest_member() const { return longest_; }

 private:
  struct Mixed {
    std::size_t operator()(std::uint64_t h) const { return static_cast<std::size_t>(h); }
  };
  std::vector<std::shared_ptr<const IdentitySet>> sets_;
  absl::flat_hash_set<std::uint64_t, Mixed> hashes_;
  std::size_t longest_ = 0;
};

// In a chain of insertions run ahead (see insert_all): the states that the
// chain's earlier insertions reached, which count as known, and the ones that
// lookups found there.
thread_local const ChainStates* t_chain = nullptr;
thread_local std::vector<ChainHit>* t_chain_hits = nullptr;

// known_has for a circuit's words: hashed once for every lookup it takes.
bool known_has_words(const IdentityProver& p, std::span<const std::uint32_t> w) {
  const std::uint64_t h = circ_words_hash(w);
  if (p.known.find(w, h)) return true;
  if (t_chain != nullptr) {
    if (const std::optional<ChainHit> hit = t_chain->find(w, h)) {
      t_chain_hits->push_back(*hit);
      return true;
    }
  }
  if (t_misses != nullptr) t_misses->push_back(h);
  return false;
}

bool known_has(const IdentityProver& p, const Circ& c) {
  const CircWords w(c);
  return known_has_words(p, w.words());
}

bool known_has(const IdentityProver& p, CircView v) { return known_has_words(p, {v.words, v.word_count()}); }

auto licensed(const IdentityProver& p) {
  return [&p](std::size_t entry, std::size_t j) { return known_has(p, p.rules.justification(entry, j).inner()); };
}

}  // namespace

std::vector<IdentityCirc> rewrite_step(const IdentityProver& p, const IdentityCirc& id,
                                       std::span<const std::uint8_t> subset, std::uint64_t k) {
  std::vector<IdentityCirc> out;
  const std::optional<IdentitySplit> split = split_identity(id, subset);
  if (!split) return out;
  rewrite_split(p, *split, k, licensed(p),
                [&](const Circ& n, std::size_t, std::size_t) { out.push_back(IdentityCirc::unchecked(n)); });
  return out;
}

std::vector<RewritePair> rewrite_pairs(const IdentityProver& p, const IdentityCirc& id,
                                       std::span<const std::uint8_t> subset, std::uint64_t k) {
  std::vector<RewritePair> out;
  const std::optional<IdentitySplit> split = split_identity(id, subset);
  if (!split) return out;
  rewrite_split(
      p, *split, k, [](std::size_t, std::size_t) { return true; },
      [&](const Circ& n, std::size_t entry, std::size_t j) {
        out.emplace_back(IdentityCirc::unchecked(n), p.rules.justification(entry, j));
      });
  return out;
}

// ---- one pass (on the thread pool) ------------------------------------------
//
// The candidate subsets are cut into chunks; each chunk writes its results
// into its own slot and the slots are joined in chunk order, so the result is
// the sequential concatenation for any number of threads. Pool threads only
// read the identity, the subset table and the prover; a failure propagates
// out of parallel_for to the calling thread, and the slots are dropped.

namespace {

// Below this many subsets a pass runs on the calling thread alone.
constexpr std::size_t kParallelFrom = 64;
// Subsets per chunk: large enough that scheduling costs little, small enough
// to balance the uneven cost of subsets.
constexpr std::size_t kChunk = 32;

// The most instructions a block of id can have and still match a rule key
// with replacements: a block keeps its instructions in its representative
// unless some are swaps, which the representative drops.
std::size_t largest_useful_block(const IdentityProver& p, const IdentityCirc& id) {
  const Gate16 swap = gates::swap();
  for (const Instr32 x : id.inner().instrs) {
    if (x.gate() == swap) return SIZE_MAX;
  }
  return p.rules.longest_rule_key();
}

// The longest key whose replacements may be licensed by known as it stands:
// a licence canon(E + R^-1) is at least rules.shortest_licence(len(R)) long
// and no member of known is longer than known.longest_member().
std::size_t licensable_key_length(const IdentityProver& p) {
  std::size_t longest = p.known.longest_member();
  if (t_chain != nullptr) longest = std::max(longest, t_chain->longest_member());
  std::size_t m = p.rules.longest_rule_key();
  while (m > 0 && p.rules.shortest_licence(m) > longest) --m;
  return m;
}

// largest_useful_block for a pass that replaces only under a known licence.
std::size_t largest_licensed_block(const IdentityProver& p, const IdentityCirc& id) {
  const std::size_t useful = largest_useful_block(p, id);
  return useful == SIZE_MAX ? useful : std::min(useful, licensable_key_length(p));
}

// Calls go(splitter, subsets) with the candidate subsets of id in table
// order: the table's (or the connected ones among them) for the lengths it
// covers; generated directly for longer identities when reach allows them.
// Subsets of more than max_block positions are left out: they are last in
// the table's order, and no rule matches their blocks.
template <class Go>
void with_candidates(const IdentityCirc& id, SubsetReach reach, std::size_t max_block, Go&& go) {
  if (reach == SubsetReach::any_length && id.len() >= kSubsetTableLengths) {
    const Splitter splitter(id, Splitter::AnyLength{});
    std::vector<std::uint64_t> subsets;
    splitter.connected_subsets(subsets, max_block);
    go(splitter, std::span<const std::uint64_t>(subsets));
    return;
  }
  // The table first: an identity of 20 or more instructions fails here.
  const std::vector<std::uint32_t>& whole = candidate_subsets(id.len());
  const auto cut = std::partition_point(whole.begin(), whole.end(), [max_block](std::uint32_t m) {
    return static_cast<std::size_t>(__builtin_popcount(m)) <= max_block;
  });
  const std::span<const std::uint32_t> table(whole.data(), static_cast<std::size_t>(cut - whole.begin()));
  const Splitter splitter(id);
  std::vector<std::uint32_t> grown;
  if (splitter.grow_candidates(table, grown, max_block)) {
    go(splitter, std::span<const std::uint32_t>(grown));
  } else {
    go(splitter, table);
  }
}

template <class Subsets, class Out, class Work, class Join>
void run_chunks(const Splitter& splitter, const Subsets& subsets, Out& total, Work& work, Join& join) {
  const std::size_t n = subsets.size();
  if (n < kParallelFrom) {
    for (const auto s : subsets) work(splitter, s, total);
    flush_canon_count();
    return;
  }
  const std::size_t nchunks = (n + kChunk - 1) / kChunk;
  std::vector<Out> parts(nchunks);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nchunks), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c) {
      // Only the thread that runs the Python call sees an interrupt.
      poll_interrupt();
      const std::size_t end = std::min(n, (c + 1) * kChunk);
      for (std::size_t i = c * kChunk; i < end; ++i) work(splitter, subsets[i], parts[c]);
    }
    flush_canon_count();
  });
  for (Out& part : parts) join(total, part);
}

// Calls work(splitter, subset mask, out) for every candidate subset of id in
// table order, with one Out per chunk, then join(total, part) in chunk order.
// With licensed_only, the work replaces blocks only under a known licence.
template <class Out, class Work, class Join>
void run_pass(const IdentityProver& p, const IdentityCirc& id, SubsetReach reach, Out& total, Work&& work, Join&& join,
              bool licensed_only = false) {
  const std::size_t max_block = licensed_only ? largest_licensed_block(p, id) : largest_useful_block(p, id);
  with_candidates(id, reach, max_block, [&](const Splitter& splitter, const auto& subsets) {
    run_chunks(splitter, subsets, total, work, join);
  });
}

// The rewrites of one subset, in the buffers s.
template <class Wanted, class Emit>
void rewrite_mask(const IdentityProver& p, const Splitter& splitter, RewriteScratch& s, std::uint64_t subset,
                  std::uint64_t k, Wanted&& wanted, Emit&& emit, const PassStop* stop = nullptr) {
  if (splitter.split_if_shaped_into(subset, p.rules.shapes(), s.split)) {
    rewrite_split_in(p, s.split, s, k, wanted, emit, stop);
  }
}

template <class Wanted, class Emit>
void rewrite_mask(const IdentityProver& p, const Splitter& splitter, std::uint64_t subset, std::uint64_t k,
                  Wanted&& wanted, Emit&& emit) {
  const RewriteBuffers buffers;
  rewrite_mask(p, splitter, *buffers, subset, k, wanted, emit);
}

}  // namespace

namespace {

// Whether n ends a pass that stops at stop (never when there is no stop).
bool ends_pass(const IdentityProver& p, const PassStop* stop, const Circ& n) {
  return stop != nullptr && (n.len() < stop->start_len || known_has(p, n)) && !(n == *stop->start);
}

// Canonical forms (a few microseconds each) to compute before a pass puts
// them on the pool, and per piece of pool work.
constexpr std::size_t kCanonParallelFrom = 16;
constexpr std::size_t kCanonChunk = 4;

// apply_rules_into through a memo: the licensed rewrites of the memo's pass
// within the allowance, in pass order, ending (with a stop) at the first one
// the stop names. Rewrites not yet canonicalised are canonicalised first, on
// the pool when there are many.
void memo_rules_into(const IdentityProver& p, const IdentityCirc& id, std::uint64_t k, CircList& out, SubsetReach reach,
                     RewriteMemo& memo, const PassStop* stop) {
  const std::shared_ptr<const MemoPass> pass = memo.pass(id, reach);
  const std::vector<RawPass::Rewrite>& items = pass->rewrites();
  std::vector<std::uint32_t> wanted;
  for (std::size_t x = 0; x < items.size(); ++x) {
    if (items[x].excess <= k && pass->licence_known(x)) wanted.push_back(static_cast<std::uint32_t>(x));
  }
  std::vector<std::uint32_t> missing;
  for (const std::uint32_t x : wanted) {
    if (!pass->has_rewritten(x)) missing.push_back(x);
  }
  if (missing.size() >= kCanonParallelFrom) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, missing.size(), kCanonChunk),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        poll_interrupt();
                        for (std::size_t i = r.begin(); i != r.end(); ++i) pass->rewritten(missing[i]);
                        flush_canon_count();
                      });
  }
  for (const std::uint32_t x : wanted) {
    const Circ& n = pass->rewritten(x).inner();
    out.push_back(n);
    if (ends_pass(p, stop, n)) break;
  }
  flush_canon_count();
}

// One pass into a flat list, ending at the first identity stop names. The
// chunks are handed out in order from one counter, so every chunk before
// the one that ends the pass is done and the later ones are skipped (or
// dropped when they were under way); the result is the sequential one for
// any number of threads.
template <class Subsets>
bool pass_into(const IdentityProver& p, const Splitter& splitter, const Subsets& subsets, std::uint64_t k,
               CircList& total, const PassStop* stop) {
  // Subsets [from, to) into out; true when the pass ended there.
  const auto run = [&](std::size_t from, std::size_t to, CircList& out) {
    bool ended = false;
    const auto lic = licensed(p);
    const RewriteBuffers buffers;
    std::size_t i = from;
    for (; i < to && !ended; ++i) {
      rewrite_mask(
          p, splitter, *buffers, subsets[i], k,
          [&](std::size_t entry, std::size_t j) { return !ended && lic(entry, j); },
          [&](const Circ& n, std::size_t, std::size_t) {
            out.push_back(n);
            ended = ends_pass(p, stop, n);
          },
          stop);
    }
    return ended;
  };
  const std::size_t n = subsets.size();
  const auto threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  const std::size_t workers =
      std::min(threads, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  if (n < kParallelFrom || workers <= 1 || t_misses != nullptr) {
    const bool ended = run(0, n, total);
    flush_canon_count();
    return ended;
  }
  const std::size_t nchunks = (n + kChunk - 1) / kChunk;
  std::vector<CircList> parts(nchunks);
  std::vector<std::exception_ptr> failed(nchunks);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> last{nchunks};  // the chunk that ends the pass, or nchunks
  const auto lower_last = [&](std::size_t c) {
    std::size_t cur = last.load(std::memory_order_relaxed);
    while (c < cur && !last.compare_exchange_weak(cur, c, std::memory_order_relaxed)) {
    }
  };
  const auto worker = [&] {
    for (;;) {
      const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= nchunks || c > last.load(std::memory_order_relaxed)) break;
      try {
        // Only the thread that runs the Python call sees an interrupt.
        poll_interrupt();
        if (run(c * kChunk, std::min(n, (c + 1) * kChunk), parts[c])) lower_last(c);
      } catch (...) {
        failed[c] = std::current_exception();
        lower_last(c);
      }
    }
    flush_canon_count();
  };
  tbb::task_group group;
  for (std::size_t w = 1; w < std::min(workers, nchunks); ++w) group.run(worker);
  worker();
  group.wait();
  const std::size_t end = std::min(last.load(), nchunks - 1);
  for (std::size_t c = 0; c <= end; ++c) {
    if (failed[c]) std::rethrow_exception(failed[c]);
    total.append(parts[c]);
  }
  return last.load() < nchunks;
}

}  // namespace

namespace {

// The subsets of one size and of the next, grown level by level.
struct LevelScratch {
  std::vector<std::uint64_t> level, next;
  std::vector<std::uint64_t> seen;  // grow_level's bit map
  bool busy = false;
};

}  // namespace

void apply_rules_into(const IdentityProver& p, const IdentityCirc& id, std::uint64_t k, CircList& out,
                      SubsetReach reach, const PassStop* stop) {
  if (t_memo != nullptr && &t_memo->prover() == &p) {
    memo_rules_into(p, id, k, out, reach, *t_memo, stop);
    return;
  }
  const std::size_t max_block = largest_licensed_block(p, id);
  const bool any_length = reach == SubsetReach::any_length && id.len() >= kSubsetTableLengths;
  // The table first: an identity of 20 or more instructions fails here.
  const std::vector<std::uint32_t>* whole = any_length ? nullptr : &candidate_subsets(id.len());
  const Splitter splitter(id, Splitter::AnyLength{});
  if (!splitter.can_grow()) {
    if (any_length) {
      std::vector<std::uint64_t> subsets;
      splitter.connected_subsets(subsets, max_block);  // fails with the neighbour's message
    }
    pass_into(p, splitter, std::span<const std::uint32_t>(*whole), k, out, stop);
    return;
  }
  // Level by level in the table's order, so that a pass that ends early
  // grows none of the (larger, more numerous) subsets after its end.
  const std::size_t max_k = std::min({max_block, id.len(), id.len() / 2 + 1});
  const ThreadBuffers<LevelScratch> buffers;
  std::vector<std::uint64_t>& level = (*buffers).level;
  std::vector<std::uint64_t>& next = (*buffers).next;
  level.assign(1, 0);
  for (std::size_t size = 1; size <= max_k; ++size) {
    splitter.grow_level(level, next, (*buffers).seen);
    if (next.empty()) return;
    level.swap(next);
    if (pass_into(p, splitter, std::span<const std::uint64_t>(level), k, out, stop)) return;
    poll_interrupt();
  }
}

std::vector<IdentityCirc> apply_rules(const IdentityProver& p, const IdentityCirc& id, std::uint64_t k) {
  std::vector<IdentityCirc> out;
  run_pass(
      p, id, SubsetReach::table, out,
      [&](const Splitter& wires, std::uint64_t s, std::vector<IdentityCirc>& o) {
        rewrite_mask(p, wires, s, k, licensed(p),
                     [&](const Circ& n, std::size_t, std::size_t) { o.push_back(IdentityCirc::unchecked(n)); });
      },
      [](std::vector<IdentityCirc>& total, std::vector<IdentityCirc>& part) {
        std::move(part.begin(), part.end(), std::back_inserter(total));
      },
      true);
  return out;
}

std::vector<RewritePair> apply_rule_pairs(const IdentityProver& p, const IdentityCirc& id, std::uint64_t k) {
  std::vector<RewritePair> out;
  run_pass(
      p, id, SubsetReach::table, out,
      [&](const Splitter& wires, std::uint64_t s, std::vector<RewritePair>& o) {
        rewrite_mask(
            p, wires, s, k, [](std::size_t, std::size_t) { return true; },
            [&](const Circ& n, std::size_t entry, std::size_t j) {
              o.emplace_back(IdentityCirc::unchecked(n), p.rules.justification(entry, j));
            });
      },
      [](std::vector<RewritePair>& total, std::vector<RewritePair>& part) {
        std::move(part.begin(), part.end(), std::back_inserter(total));
      });
  return out;
}

Circ RawPass::raw(const IdentityProver& p, const Rewrite& r) const {
  return concat_view(p.rules.entry(r.entry)[r.circuit], remainders[r.remainder]);
}

void raw_rewrites(const IdentityProver& p, const IdentityCirc& id, std::uint64_t k, RawPass& out, SubsetReach reach) {
  out.rewrites.clear();
  out.remainders.clear();
  if (p.rules.empty()) return;
  run_pass(
      p, id, reach, out,
      [&](const Splitter& wires, std::uint64_t s, RawPass& o) {
        const RewriteBuffers buffers;
        IdentitySplit* split = &(*buffers).split;
        if (!wires.split_into(s, *split)) return;
        const BlockRule rule = t_blocks.lookup(p.rules, split->block);
        if (rule.entry < 0) return;
        const auto entry = static_cast<std::size_t>(rule.entry);
        const RuleTable::EntryView list = p.rules.entry(entry);
        const std::uint64_t rlen = rule.rlen;
        bool any = false;
        for (std::size_t j = 0; j < list.size(); ++j) {
          const CircView e = list[j];
          if (e.len() > rlen && e.len() - rlen > k) continue;
          any = true;
          const std::size_t excess = e.len() > rlen ? e.len() - rlen : 0;
          o.rewrites.push_back({static_cast<std::uint32_t>(entry), static_cast<std::uint32_t>(j),
                                static_cast<std::uint32_t>(o.remainders.size()), static_cast<std::uint32_t>(excess)});
        }
        if (any) o.remainders.push_back(split->remainder.permut(rule.sigma));
      },
      [](RawPass& total, RawPass& part) {
        const auto base = static_cast<std::uint32_t>(total.remainders.size());
        for (RawPass::Rewrite& r : part.rewrites) r.remainder += base;
        total.rewrites.insert(total.rewrites.end(), part.rewrites.begin(), part.rewrites.end());
        std::move(part.remainders.begin(), part.remainders.end(), std::back_inserter(total.remainders));
      });
}

// ---- searches ----------------------------------------------------------------

namespace {

// The queues of a search: queue d holds the states of length len(start) + d,
// as member numbers of the visited set. Grown on demand, so a huge allowance
// costs nothing until a state needs its queue.
class Queues {
 public:
  void push(std::size_t d, std::uint32_t member) {
    if (d >= q_.size()) q_.resize(d + 1);
    q_[d].push_back(member);
    lowest_ = std::min(lowest_, d);
  }
  // The front of the lowest non-empty queue, or none.
  std::optional<std::uint32_t> pop() {
    for (; lowest_ < q_.size(); ++lowest_) {
      if (!q_[lowest_].empty()) {
        const std::uint32_t m = q_[lowest_].front();
        q_[lowest_].pop_front();
        return m;
      }
    }
    return std::nullopt;
  }
  // Up to n members from the front of the lowest non-empty queue, in pop
  // order, without popping them; and that queue's index.
  std::size_t peek(std::size_t n, std::vector<std::uint32_t>& out) {
    out.clear();
    for (; lowest_ < q_.size(); ++lowest_) {
      const std::deque<std::uint32_t>& q = q_[lowest_];
      if (q.empty()) continue;
      out.assign(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(std::min(n, q.size())));
      break;
    }
    return lowest_;
  }

 private:
  std::vector<std::deque<std::uint32_t>> q_;
  std::size_t lowest_ = 0;
};

std::uint64_t allowance(std::uint64_t max_size, std::size_t len);

// The passes of the next states of a search, computed ahead on the pool
// while this thread examines the states before them. States leave their
// queues in a fixed order until a state of a lower queue is pushed, and a
// pass depends only on the prover and its state, so the pass of a state
// that leaves later can run before its turn and be examined exactly as if
// it ran when its state was popped; one whose state no longer comes next is
// kept until it does, or dropped. There is no barrier: a thread that is done
// with one pass takes the next state's. The passes read the states (and the
// tested ones) from visited while this thread inserts into it, so visited
// shares its reads meanwhile. A failure in a pass is kept until its state is
// examined (a search that ends earlier never sees it), except an interrupt,
// which stops the search at the next state. With one thread, or in a search
// run ahead (whose lookups are logged on its own thread), every pass runs on
// this thread when its state is popped.
class PassPipeline {
 public:
  PassPipeline(const IdentityProver& p, IdentitySet& visited, std::uint64_t max_size, SubsetReach reach,
               const PassStop& stop)
      : p_(p), visited_(visited), max_size_(max_size), reach_(reach), stop_(stop), memo_(t_memo) {
    const std::size_t threads =
        std::min(static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()),
                 tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
    most_ = threads <= 1 || t_misses != nullptr ? 1 : 4 * threads;
    if (most_ > 1) visited_.begin_shared_reads();
  }
  ~PassPipeline() {
    if (most_ == 1) return;
    // Passes not started are dropped; those under way are waited for.
    for (auto& slot : slots_) {
      int q = kQueued;
      slot->state.compare_exchange_strong(q, kFree, std::memory_order_acq_rel);
    }
    try {
      group_.wait();
    } catch (...) {
    }
    visited_.end_shared_reads();
  }
  PassPipeline(const PassPipeline&) = delete;
  PassPipeline& operator=(const PassPipeline&) = delete;

  // How many of the next states to schedule: one, then twice as many each
  // time that many were examined, up to a few per thread.
  std::size_t width() const { return width_; }

  // upcoming: the next states in pop order; the passes of all but the first
  // (which take() is about to ask for) are put on the pool.
  void schedule(std::span<const std::uint32_t> upcoming) {
    if (most_ > 1) {
      // The indexes visited replaced before every pass under way started
      // are read by nobody now.
      std::size_t oldest = visited_.generation();
      for (const auto& slot : slots_) {
        if (slot->state.load(std::memory_order_acquire) == kRunning)
          oldest = std::min(oldest, slot->gen.load(std::memory_order_acquire));
      }
      visited_.release_indexes_before(oldest);
    }
    for (std::size_t i = 1; i < upcoming.size(); ++i) {
      if (find(upcoming[i]) != nullptr) continue;
      Slot* s = free_slot(upcoming);
      if (s == nullptr) return;
      s->member = upcoming[i];
      s->order = ++scheduled_;
      s->state.store(kQueued, std::memory_order_release);
      group_.run([this, s] { claim_and_run(*s); });
    }
  }

  // The pass of member (the state just popped): computed here unless it is
  // done or under way on another thread, which this thread then helps with
  // the next passes while it waits.
  const CircList& take(std::uint32_t member, std::span<const std::uint32_t> upcoming) {
    if (interrupted_.load(std::memory_order_acquire)) std::rethrow_exception(interrupt_);
    Slot* s = find(member);
    if (s == nullptr) {
      s = free_slot(upcoming);
      if (s == nullptr) abort_with("assertion failed: no free slot for a search's pass");
      s->member = member;
      s->order = ++scheduled_;
      s->state.store(kQueued, std::memory_order_release);
    }
    if (!claim_and_run(*s)) {
      while (s->state.load(std::memory_order_acquire) != kDone) {
        Slot* other = earliest_queued();
        if (other == nullptr || !claim_and_run(*other)) {
          int seen = s->state.load(std::memory_order_acquire);
          if (seen == kRunning) s->state.wait(kRunning, std::memory_order_acquire);
        }
      }
    }
    if (interrupted_.load(std::memory_order_acquire)) std::rethrow_exception(interrupt_);
    if (++consumed_ == width_) {
      width_ = std::min(most_, 2 * width_);
      consumed_ = 0;
    }
    if (s->failure) std::rethrow_exception(s->failure);
    return s->news;
  }

 private:
  enum : int { kFree, kQueued, kRunning, kDone };
  struct Slot {
    std::atomic<int> state{kFree};
    std::uint32_t member = 0;  // written by the search's thread while the slot is free
    std::uint64_t order = 0;
    std::atomic<std::size_t> gen{0};  // visited's index generation when the pass started
    CircList news;
    std::exception_ptr failure;
  };

  // Runs s's pass when it is still queued; false when another thread took it
  // (or it was dropped).
  bool claim_and_run(Slot& s) {
    int q = kQueued;
    if (!s.state.compare_exchange_strong(q, kRunning, std::memory_order_acq_rel)) return false;
    // Read before any lookup (a slot's earlier value, older still, is what
    // the search's thread may see meanwhile).
    s.gen.store(visited_.generation(), std::memory_order_release);
    const RewriteMemoScope scope(memo_);
    s.news.clear();
    s.failure = nullptr;
    try {
      const IdentityCirc cur = visited_.view(s.member).identity();
      apply_rules_into(p_, cur, allowance(max_size_, cur.len()), s.news, reach_, &stop_);
    } catch (const Interrupted&) {
      s.failure = std::current_exception();
      bool was = false;
      if (interrupted_.compare_exchange_strong(was, true, std::memory_order_acq_rel)) interrupt_ = s.failure;
    } catch (...) {
      s.failure = std::current_exception();
    }
    s.state.store(kDone, std::memory_order_release);
    s.state.notify_all();
    return true;
  }

  Slot* find(std::uint32_t member) const {
    for (const auto& slot : slots_) {
      if (slot->state.load(std::memory_order_acquire) != kFree && slot->member == member) return slot.get();
    }
    return nullptr;
  }

  // A free slot: one never used or done with, or one whose state is no
  // longer upcoming (done, or not started: it is dropped), or a new one.
  Slot* free_slot(std::span<const std::uint32_t> upcoming) {
    const auto stale = [&](const Slot& slot) {
      return std::find(upcoming.begin(), upcoming.end(), slot.member) == upcoming.end();
    };
    for (const auto& slot : slots_) {
      if (slot->state.load(std::memory_order_acquire) == kFree) return slot.get();
    }
    for (const auto& slot : slots_) {
      int st = slot->state.load(std::memory_order_acquire);
      if (st == kDone && stale(*slot)) {
        slot->state.store(kFree, std::memory_order_relaxed);
        return slot.get();
      }
      if (st == kQueued && stale(*slot) && slot->state.compare_exchange_strong(st, kFree, std::memory_order_acq_rel)) {
        return slot.get();
      }
    }
    if (slots_.size() < 2 * most_) return slots_.emplace_back(std::make_unique<Slot>()).get();
    return nullptr;
  }

  Slot* earliest_queued() const {
    Slot* best = nullptr;
    for (const auto& slot : slots_) {
      if (slot->state.load(std::memory_order_acquire) == kQueued && (best == nullptr || slot->order < best->order)) {
        best = slot.get();
      }
    }
    return best;
  }

  const IdentityProver& p_;
  IdentitySet& visited_;
  const std::uint64_t max_size_;
  const SubsetReach reach_;
  const PassStop& stop_;
  RewriteMemo* const memo_;
  std::size_t most_ = 1;
  std::size_t width_ = 1;
  std::size_t consumed_ = 0;
  std::uint64_t scheduled_ = 0;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<bool> interrupted_{false};
  std::exception_ptr interrupt_;
  tbb::task_group group_;
};

// max_size = len(start) + k, saturating.
std::uint64_t max_size_of(std::size_t len, std::uint64_t k) {
  const std::uint64_t l = len;
  return k > UINT64_MAX - l ? UINT64_MAX : l + k;
}

std::uint64_t allowance(std::uint64_t max_size, std::size_t len) {
  if (len > max_size) abort_with("assertion failed: a search state is longer than the search's maximum size");
  return max_size - len;
}

// How a search ended: still open when its queues ran dry or it passed its
// count limit, otherwise with the answer it reached.
enum class SearchEnd { open, derived, assumed, paused };

// The loop shared by both searches, breadth first by excess length, from
// the states queued (a new search queues its start first). Every new state
// of a pass goes into visited in pass order; a state shorter than the start
// ends the search with on_shorter(state), a known one with on_known(), any
// other is queued, after which over_limit() may end the search open. Before
// each state is taken, pause() may stop the search, which the same queues and
// visited set then go on with later.
template <class OnShorter, class OnKnown, class OverLimit, class Pause>
SearchEnd run_search(const IdentityProver& p, const IdentityCirc& start, std::uint64_t k, SubsetReach reach,
                     IdentitySet& visited, Queues& queues, OnShorter&& on_shorter, OnKnown&& on_known,
                     OverLimit&& over_limit, Pause&& pause) {
  const std::size_t len0 = start.len();
  const std::uint64_t max_size = max_size_of(len0, k);
  const PassStop stop{len0, &start.inner(), &visited};
  PassPipeline passes(p, visited, max_size, reach, stop);
  std::vector<std::uint32_t> upcoming;
  for (;;) {
    poll_interrupt();
    queues.peek(passes.width(), upcoming);
    if (upcoming.empty()) return SearchEnd::open;  // exhausted
    if (pause()) return SearchEnd::paused;
    passes.schedule(upcoming);
    queues.pop();  // upcoming[0]
    const CircList& news = passes.take(upcoming[0], upcoming);
    for (std::size_t i = 0; i < news.size(); ++i) {
      const CircView n = news[i];
      if (n.len() > max_size) {
        abort_with("assertion failed: a rewritten state is longer than the search's maximum size");
      }
      if (!visited.insert(n)) continue;
      if (n.len() < len0) return on_shorter(n);
      // The pass looked every state but its last up in known (a known one
      // ends the pass): only the last can be known.
      if (i + 1 == news.size() && known_has(p, n)) return on_known();
      queues.push(n.len() - len0, static_cast<std::uint32_t>(visited.size() - 1));
      if (over_limit()) return SearchEnd::open;
    }
  }
}

// Queues start as the first state of a search.
void start_search(const IdentityCirc& start, IdentitySet& visited, Queues& queues) {
  visited.insert(start);
  queues.push(0, static_cast<std::uint32_t>(visited.size() - 1));
}

template <class OnShorter, class OnKnown, class OverLimit>
SearchEnd bounded_search(const IdentityProver& p, const IdentityCirc& start, std::uint64_t k, SubsetReach reach,
                         IdentitySet& visited, OnShorter&& on_shorter, OnKnown&& on_known, OverLimit&& over_limit) {
  Queues queues;
  start_search(start, visited, queues);
  return run_search(p, start, k, reach, visited, queues, on_shorter, on_known, over_limit, [] { return false; });
}

bool insert_identity(IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits, SubsetReach reach);

// The queued states past which a search run ahead gives up, and from which
// a search in its turn is long (see insert_all).
constexpr std::uint64_t kSpeculativePushes = 512;

// The insertions a thread runs ahead at once, one after another (see
// insert_all).
constexpr std::size_t kChain = 8;

// Set, when a search on this thread turns out long (see insert_all).
thread_local std::atomic<bool>* t_long_search = nullptr;

struct LongSearchFlag {
  explicit LongSearchFlag(std::atomic<bool>* f) { t_long_search = f; }
  ~LongSearchFlag() { t_long_search = nullptr; }
  LongSearchFlag(const LongSearchFlag&) = delete;
  LongSearchFlag& operator=(const LongSearchFlag&) = delete;
};

// A search paused ahead (see speculate_insert), to be gone on with in its
// turn.
struct PausedSearch {
  IdentityCirc id;
  IdentitySet visited;
  Queues queues;
  std::uint64_t pushes = 0;
};

// The search of insert_identity from s (queued with its start, or paused
// ahead): an identity it finds shorter is inserted first; an open end
// assumes s.id.
bool recorded_search(IdentityProver& p, PausedSearch& s, const ProverLimits& limits, SubsetReach reach) {
  const SearchEnd end = run_search(
      p, s.id, limits.additional_size, reach, s.visited, s.queues,
      [&](CircView n) {
        return insert_identity(p, n.identity(), limits, reach) ? SearchEnd::assumed : SearchEnd::derived;
      },
      [] { return SearchEnd::derived; },
      [&] {
        if (++s.pushes == kSpeculativePushes && t_long_search != nullptr) {
          t_long_search->store(true, std::memory_order_relaxed);
        }
        return s.pushes > limits.count_limit;
      },
      [] { return false; });
  if (end == SearchEnd::open) p.assumptions.push_back(s.id);
  return end != SearchEnd::derived;
}

RecordingResult recording_search(IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits,
                                 SubsetReach reach) {
  PausedSearch s{id, {}, {}, 0};
  start_search(id, s.visited, s.queues);
  RecordingResult r;
  r.assumed = recorded_search(p, s, limits, reach);
  r.visited = std::move(s.visited);
  return r;
}

bool insert_identity(IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits, SubsetReach reach) {
  if (id.len() == 0 || p.known.contains(id)) return false;
  RecordingResult r = recording_search(p, id, limits, reach);
  p.known.insert_all(r.visited);
  return r.assumed;
}

// The insertion of one identity run ahead on a pool thread against known as
// it stands (and the states of the insertions before it in its chain, see
// insert_all), without changing the prover: what insert_identity would do,
// if nothing the searches looked up changes before its turn. The searches
// run their passes on their own thread and log every lookup of known that
// answered no and every state of the chain they found; the changes are kept
// as steps (each search's visited states, and its identity when it had to be
// assumed), in the order insert_identity makes them. The identity's own
// search pauses once it has queued more than kSpeculativePushes states (it
// is long: its turn goes on with it), a search for a shorter identity it met
// gives up there, and so does any search under way when the build ends
// (stop).
struct Speculation {
  enum Outcome { unsettled, nothing, derived, assumed, paused };
  struct Step {
    std::shared_ptr<IdentitySet> visited;  // shared with the chain (see ChainStates)
    bool assumed = false;
    IdentityCirc id;
  };
  Outcome outcome = unsettled;
  bool failed = false;  // a search failed (so unsettled, but not long)
  std::vector<Step> steps;
  std::unique_ptr<PausedSearch> search;  // when it paused
  std::vector<std::uint64_t> misses;
  std::vector<ChainHit> chain_hits;  // the chain's states that lookups found
  std::size_t keys = 0;                   // licensable_key_length(p) when it started
};

// top: the identity taken ahead, whose search pauses where others give up.
Speculation::Outcome speculate_insert(const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits,
                                      SubsetReach reach, Speculation& s, const std::atomic<bool>& stop, bool top) {
  if (id.len() == 0 || known_has(p, id.inner())) return Speculation::nothing;
  PausedSearch search{id, {}, {}, 0};
  start_search(id, search.visited, search.queues);
  bool gave_up = false;
  const SearchEnd end = run_search(
      p, id, limits.additional_size, reach, search.visited, search.queues,
      [&](CircView n) {
        switch (speculate_insert(p, n.identity(), limits, reach, s, stop, false)) {
          case Speculation::unsettled: gave_up = true; return SearchEnd::open;
          case Speculation::assumed: return SearchEnd::assumed;
          default: return SearchEnd::derived;
        }
      },
      [] { return SearchEnd::derived; },
      [&] {
        if (++search.pushes > limits.count_limit) return true;
        gave_up = (!top && search.pushes > kSpeculativePushes) || stop.load(std::memory_order_relaxed);
        return gave_up;
      },
      [&] { return top && search.pushes > kSpeculativePushes; });
  if (gave_up) return Speculation::unsettled;
  if (end == SearchEnd::paused) {
    s.search = std::make_unique<PausedSearch>(std::move(search));
    return Speculation::paused;
  }
  Speculation::Step step;
  step.visited = std::make_shared<IdentitySet>(std::move(search.visited));
  step.assumed = end == SearchEnd::open;
  if (step.assumed) step.id = id;
  s.steps.push_back(std::move(step));
  return end == SearchEnd::derived ? Speculation::derived : Speculation::assumed;
}

// chain: the states of the chain's earlier insertions (see insert_all).
void speculate(const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits, SubsetReach reach,
               Speculation& s, const ChainStates& chain, const std::atomic<bool>& stop) {
  struct Log {
    Log(Speculation& s, const ChainStates& chain) {
      t_misses = &s.misses;
      t_chain = &chain;
      t_chain_hits = &s.chain_hits;
    }
    ~Log() {
      t_misses = nullptr;
      t_chain = nullptr;
      t_chain_hits = nullptr;
    }
  } log(s, chain);
  try {
    s.keys = licensable_key_length(p);
    s.outcome = speculate_insert(p, id, limits, reach, s, stop, true);
  } catch (...) {
    s.failed = true;
    throw;
  }
}

}  // namespace

RecordingResult add_identity_search(IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits) {
  return recording_search(p, id, limits, SubsetReach::table);
}

bool add_identity(IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits) {
  return insert_identity(p, id, limits, SubsetReach::table);
}

AnswerResult prove_identity_with_visited(const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits) {
  return prove_identity_with_visited(p, id, limits, SubsetReach::table);
}

AnswerResult prove_identity_with_visited(const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits,
                                         SubsetReach reach) {
  AnswerResult r;
  bool settled_by_shorter = false;
  const SearchEnd end = bounded_search(
      p, id, limits.additional_size, reach, r.visited,
      [&](CircView n) {
        AnswerResult inner = prove_identity_with_visited(p, n.identity(), limits, reach);
        r.visited.insert_all(inner.visited);
        r.unproved = std::move(inner.unproved);
        settled_by_shorter = true;
        return r.unproved ? SearchEnd::assumed : SearchEnd::derived;
      },
      [] { return SearchEnd::derived; }, [&] { return r.visited.size() > limits.count_limit; });
  if (end == SearchEnd::open && !settled_by_shorter) r.unproved = id;
  return r;
}

std::optional<IdentityCirc> prove_identity(const IdentityProver& p, const IdentityCirc& id,
                                           const ProverLimits& limits) {
  return prove_identity_with_visited(p, id, limits).unproved;
}

// ---- construction --------------------------------------------------------------

namespace {

// What consecutive classes give a build, worked one after another by one
// thread at a time: their rule entries (a key and list per circuit, in
// circuit order) and their identities, in buffers whose room is kept from
// batch to batch, so that nothing is allocated once they have grown and
// nothing made on one thread is freed on another.
struct ClassRules {
  RuleTable::PreparedEntries entries;
  CircList ids;
  // Where each class worked ends in entries and ids.
  struct End {
    std::size_t entries;
    std::size_t ids;
  };
  std::vector<End> ends;
  // The failure of the class after the last one worked, if any.
  std::exception_ptr failed;

  void clear() {
    entries.clear();
    ids.clear();
    ends.clear();
    failed = nullptr;
  }
};

// The working circuits of class_rules, per thread.
struct ClassScratch {
  std::vector<Permutation> rel;
  Circ a, b, c, key, inv, canon;
  bool busy = false;
};

// Circ::make(instrs, perm) and Circ::from_instrs(instrs) into out, whose
// room is reused.
void make_into(std::span<const Instr32> instrs, Permutation perm, Circ& out) {
  out.instrs.assign(instrs.begin(), instrs.end());
  out = Circ::make(std::move(out.instrs), perm);
}
void from_instrs_into(std::span<const Instr32> instrs, Circ& out) {
  out.instrs.assign(instrs.begin(), instrs.end());
  out = Circ::from_instrs(std::move(out.instrs));
}

bool same_instrs(std::span<const Instr32> a, std::span<const Instr32> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Appends class k's entries and identities to out.
void class_rules(const ECCs& eccs, std::size_t k, ClassScratch& s, ClassRules& out) {
  const std::size_t n = eccs.class_size(k);
  check_index(0, n, "class circuit");
  const StoredCirc c0 = eccs.circuit(k, 0);
  // Permutations relative to the first circuit's, which becomes the identity.
  const Permutation p0inv = c0.perm.inverse();
  s.rel.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.rel[i] = p0inv.compose(eccs.circuit(k, i).perm);
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const Instr32> ci = eccs.circuit(k, i).instrs;
    from_instrs_into(ci, s.a);
    const Permutation sigma = s.a.representative_with_perm_into(s.key);
    if (n == 1) {
      // Most classes: one entry with an empty list, no identity. What
      // making the first circuit's inverse does (see below) is done in
      // place: its check against its permutation (s.a's is as long as the
      // instructions' qubit span) and the adjoints of its gates.
      out.entries.begin_entry(s.key, 0);
      if (s.a.perm.len() > s.rel[0].len()) abort_permutation_too_short();
      for (auto x = ci.rbegin(); x != ci.rend(); ++x) gate_adjoint(x->gate());
      return;
    }
    const Permutation back = s.rel[i].inverse();
    std::size_t count = 0;
    for (std::size_t j = 0; j < n; ++j) count += same_instrs(eccs.circuit(k, j).instrs, ci) ? 0 : 1;
    out.entries.begin_entry(s.key, count);
    for (std::size_t j = 0; j < n; ++j) {
      const std::span<const Instr32> cj = eccs.circuit(k, j).instrs;
      if (same_instrs(cj, ci)) continue;
      make_into(cj, back.compose(s.rel[j]), s.b);
      s.b.permut_into(sigma, s.c);
      out.entries.add_circuit(s.c);
    }
  }
  // The first circuit's inverse is made for a class of one too: it checks
  // the circuit against its permutation and gives its gates their adjoints.
  make_into(c0.instrs, s.rel[0], s.a);
  s.a.inverse_into(s.inv);
  for (std::size_t j = 1; j < n; ++j) {
    make_into(eccs.circuit(k, j).instrs, s.rel[j], s.b);
    s.inv.concat_into(s.b, s.c);
    rotate_representative_into(s.c, s.canon);
    check_identity(s.canon);
    out.ids.push_back(s.canon);
  }
}

// The rule table of the classes and their identities, sorted and without
// repeats: the first phase of a build. Classes are worked on the pool in
// batches, each batch in chunks of consecutive classes (their entries
// prepared there, words and hashes made), and taken into the table in
// collection order, so the table and a failure (the first failing class's)
// are the same on any thread count. While one batch is taken in (on this
// thread, which also reports the progress), the pool works on the next. The
// two batches keep their chunks' room from batch to batch.
std::vector<IdentityCirc> rules_and_identities(const ECCs& eccs, IdentityProver& p) {
  constexpr std::size_t kChunk = 64;
  constexpr std::size_t kChunks = 32;
  constexpr std::size_t kBatch = kChunk * kChunks;
  const std::size_t nclasses = eccs.size();
  std::vector<IdentityCirc> ids;
  report_progress(ProverBuildProgress{ProverPhase::classes, 0, nclasses});
  // One entry per circuit at most, one identity per circuit but the first
  // of its class: the records, the index and the identities are sized once.
  if (nclasses > 0) {
    const std::size_t ncircs = eccs.class_begin(nclasses - 1) + eccs.class_size(nclasses - 1);
    p.rules.reserve(ncircs);
    ids.reserve(ncircs > nclasses ? ncircs - nclasses : 0);
  }
  struct Batch {
    std::array<ClassRules, kChunks> chunks;
    std::size_t n = 0;
  };
  std::array<Batch, 2> batches;
  const auto work_on = [&](Batch& b, std::size_t from) {
    b.n = std::min(kBatch, nclasses - from);
    tbb::parallel_for(std::size_t{0}, (b.n + kChunk - 1) / kChunk, [&](std::size_t c) {
      const ThreadBuffers<ClassScratch> scratch;
      ClassRules& out = b.chunks[c];
      out.clear();
      const std::size_t last = from + std::min(b.n, (c + 1) * kChunk);
      for (std::size_t k = from + c * kChunk; k < last; ++k) {
        try {
          class_rules(eccs, k, *scratch, out);
        } catch (...) {
          // The classes after a failing one are not needed; what it made
          // past the last class worked is never read.
          out.failed = std::current_exception();
          out.entries.truncate(out.ends.empty() ? 0 : out.ends.back().entries);
          break;
        }
        out.ends.push_back({out.entries.size(), out.ids.size()});
      }
    });
  };
  if (nclasses > 0) work_on(batches[0], 0);
  for (std::size_t from = 0, cur = 0; from < nclasses; from += kBatch, cur ^= 1) {
    poll_interrupt();
    Batch& b = batches[cur];
    tbb::task_group ahead;
    const bool more = from + kBatch < nclasses;
    if (more) ahead.run([&work_on, &next = batches[cur ^ 1], at = from + kBatch] { work_on(next, at); });
    // The pool's batch is waited for however this one ends.
    struct Join {
      tbb::task_group& g;
      ~Join() {
        try {
          g.wait();
        } catch (...) {
        }
      }
    } join{ahead};
    // Chunk by chunk, the classes worked (up to a failing one) are taken in
    // and reported, then the failure, if any, is raised.
    for (std::size_t c = 0; c * kChunk < b.n; ++c) {
      const ClassRules& ch = b.chunks[c];
      p.rules.set(ch.entries);
      const std::size_t nids = ch.ends.empty() ? 0 : ch.ends.back().ids;
      for (std::size_t j = 0; j < nids; ++j) ids.push_back(ch.ids[j].identity());
      for (std::size_t k = 0; k < ch.ends.size(); ++k)
        report_progress(ProverBuildProgress{ProverPhase::classes, from + c * kChunk + k + 1, nclasses});
      if (ch.failed) std::rethrow_exception(ch.failed);
    }
    ahead.wait();
  }
  // Identities that neither order before the other are equal (Circ's order
  // compares every instruction and the permutation), so the sort gives one
  // sequence however it splits the work.
  tbb::parallel_sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The longest state the searches of sorted identities may reach, saturating.
std::uint64_t longest_reach(const std::vector<IdentityCirc>& ids, const ProverLimits& limits) {
  const std::uint64_t longest = ids.empty() ? 0 : ids.back().len();  // sorted by length first
  return max_size_of(longest, limits.additional_size);
}

// Inserts the identities in order. On more than one thread the insertions
// of the next identities run ahead (see speculate) in chains of consecutive
// ones, each against known as it stands when it starts and the states its
// chain's earlier insertions reached, on the pool's threads and on this one,
// which takes them in order and commits them into known while the others go
// on reading it (known shares its reads meanwhile): there is no round and no
// barrier. One whose searches looked up an identity that known has gained
// since its start, or found a state of its chain that known did not gain,
// or whose passes left out longer blocks than known now licenses (see
// licensable_key_length), or that gave up or failed, or that nobody took
// before its turn, is inserted in its turn on this thread. Every other answer
// of the searches is the same against the grown set, so the prover is the
// one the identities give one by one, on any thread count.
//
// An insertion run ahead pauses past kSpeculativePushes queued states: it is
// long, and in its turn this thread goes on with its search (or starts it
// anew when it is no longer valid) holding the pool, as it does for one that
// passes that many states in its turn: the pool's threads then take no more
// insertions and help with its passes.
void insert_all(IdentityProver& p, const std::vector<IdentityCirc>& ids, const ProverLimits& limits,
                SubsetReach reach) {
  report_progress(ProverBuildProgress{ProverPhase::identities, 0, ids.size()});
  const auto threads = std::min(static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()),
                                tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  if (threads <= 1) {
    for (std::size_t k = 0; k < ids.size(); ++k) {
      insert_identity(p, ids[k], limits, reach);
      report_progress(ProverBuildProgress{ProverPhase::identities, k + 1, ids.size()});
    }
    return;
  }
  // How far insertions may run ahead of their turn (the further, the likelier
  // that known gains what they looked up meanwhile), and how many a thread
  // takes at once as a chain.
  const std::size_t window = 8 * kChain * threads;
  struct Ahead {
    enum State { waiting, running, done };
    std::size_t index = 0;  // in ids
    Speculation s;
    std::shared_ptr<const ChainStates> chain;  // the states its chain had reached when it started
    std::thread::id maker;                     // the thread that ran it
    std::size_t since = 0;                     // known's size when it started
    std::size_t gen = 0;                       // known's index generation when it was taken (under `lock`)
    State state = waiting;                     // under `lock`
  };
  std::mutex lock;
  std::condition_variable done_cv;
  std::deque<Ahead> ahead;        // the identities from `next` on (under `lock`)
  std::deque<Ahead*> runnable;    // the waiting ones, in order (under `lock`)
  // What committed insertions were run ahead with, to be freed by the
  // thread that made it (glibc frees another thread's memory under that
  // arena's lock, and the two threads would contend for it) (under `lock`).
  struct Made {
    std::thread::id maker;
    Speculation s;
    std::shared_ptr<const ChainStates> chain;
  };
  std::vector<Made> to_free;
  std::size_t loops = 0;          // pool threads taking insertions (under `lock`)
  std::atomic<bool> hold{false};  // the pool takes no insertions
  std::atomic<bool> stop{false};  // the build ends: searches under way give up
  // Runs a's insertion ahead after the states of chain (`here`: on this
  // thread, which an interrupt stops), and adds the states it reached to
  // chain when another insertion of the chain follows (`feeds`).
  const auto run_ahead = [&](Ahead& a, const std::shared_ptr<ChainStates>& chain, bool here, bool feeds) {
    a.s = {};
    // Room for the lookups most insertions log (about 55 at 3 qubits size 8).
    a.s.misses.reserve(64);
    a.chain = chain;
    a.maker = std::this_thread::get_id();
    a.since = p.known.size();
    try {
      speculate(p, ids[a.index], limits, reach, a.s, *chain, stop);
    } catch (const Interrupted&) {
      a.s.outcome = Speculation::unsettled;
      if (here) throw;
    } catch (...) {
      // Inserted in its turn, where the failure is raised in order.
      a.s.outcome = Speculation::unsettled;
    }
    if (!feeds || a.s.outcome == Speculation::unsettled || a.s.outcome == Speculation::paused) return;
    for (const Speculation::Step& step : a.s.steps) chain->add(step.visited);
  };
  // With `held` locked: takes the first waiting insertions, up to kChain
  // consecutive ones, and runs them ahead one after another outside the lock
  // (`here`: on the calling thread) as a chain: each sees the states the
  // ones before it reached as known, as they will be when it is committed
  // (which its commit checks). Neighbouring identities share many states, so
  // a chain has far fewer insertions to redo than lone ones would. The chain
  // ends early at one that gave up (the later ones would lack its states),
  // when the pool is held or the build ends; the rest wait again.
  const auto run_chain = [&](std::unique_lock<std::mutex>& held, bool here) {
    std::vector<Made> mine;
    const std::thread::id me = std::this_thread::get_id();
    for (std::size_t i = 0; i < to_free.size();) {
      if (to_free[i].maker == me) {
        mine.push_back(std::move(to_free[i]));
        to_free[i] = std::move(to_free.back());
        to_free.pop_back();
      } else {
        ++i;
      }
    }
    if (!mine.empty()) {
      held.unlock();
      mine.clear();
      held.lock();
    }
    std::vector<Ahead*> taken;
    while (taken.size() < kChain && !runnable.empty() &&
           (taken.empty() || runnable.front()->index == taken.back()->index + 1)) {
      taken.push_back(runnable.front());
      runnable.pop_front();
      taken.back()->state = Ahead::running;
      taken.back()->gen = p.known.generation();
    }
    const auto chain = std::make_shared<ChainStates>();
    std::size_t ran = 0;
    while (ran < taken.size()) {
      Ahead& a = *taken[ran++];
      held.unlock();
      run_ahead(a, chain, here, ran < taken.size());
      held.lock();
      a.state = Ahead::done;
      done_cv.notify_all();
      if (a.s.outcome == Speculation::unsettled || a.s.outcome == Speculation::paused ||
          stop.load(std::memory_order_relaxed) || (!here && hold.load(std::memory_order_relaxed))) {
        break;
      }
    }
    for (std::size_t i = taken.size(); i > ran; --i) {
      taken[i - 1]->state = Ahead::waiting;
      runnable.push_front(taken[i - 1]);
    }
  };
  // A pool thread takes waiting insertions until none is left or the pool
  // is held; it then goes back to the pool (to the passes of an insertion in
  // its turn, say).
  const auto loop = [&] {
    std::unique_lock<std::mutex> held(lock);
    while (!hold.load(std::memory_order_relaxed) && !runnable.empty() && !stop.load(std::memory_order_relaxed)) {
      run_chain(held, false);
    }
    --loops;
  };
  tbb::task_group pool;
  // Under `lock`: enough pool threads for the waiting insertions.
  const auto start_loops = [&] {
    for (; !hold.load(std::memory_order_relaxed) && loops < std::min(threads - 1, runnable.size()); ++loops) {
      pool.run(loop);
    }
  };
  p.known.begin_shared_reads();
  // However the build ends, the pool's threads stop before known is left.
  struct Close {
    std::atomic<bool>& stop;
    tbb::task_group& pool;
    IdentitySet& known;
    ~Close() {
      stop.store(true, std::memory_order_relaxed);
      try {
        pool.wait();
      } catch (...) {
      }
      known.end_shared_reads();
    }
  } close{stop, pool, p.known};
  std::size_t queued = 0;  // the identities before it are in `ahead` or done
  for (std::size_t next = 0; next < ids.size();) {
    poll_interrupt();
    std::unique_lock<std::mutex> held(lock);
    for (; queued < std::min(ids.size(), next + window); ++queued) {
      ahead.emplace_back().index = queued;
      runnable.push_back(&ahead.back());
    }
    start_loops();
    Ahead& a = ahead.front();
    if (a.state == Ahead::running) {
      // Until it is done, this thread runs the next waiting insertion.
      if (!runnable.empty()) {
        run_chain(held, true);
      } else {
        // Woken now and then to look for an interrupt.
        done_cv.wait_for(held, std::chrono::milliseconds(50), [&] { return a.state == Ahead::done; });
      }
      continue;
    }
    const bool ran = a.state == Ahead::done;
    if (!ran) runnable.erase(std::find(runnable.begin(), runnable.end(), &a));
    held.unlock();
    // Its passes left out the blocks no licence of known could reach when
    // it ran: known must reach no more now.
    bool valid = ran && a.s.outcome != Speculation::unsettled && a.s.keys == licensable_key_length(p);
    // What its chain had reached is known now, and nothing it missed is.
    for (std::size_t m = 0; valid && m < a.s.chain_hits.size(); ++m)
      valid = p.known.contains(a.s.chain_hits[m].set->view(a.s.chain_hits[m].member));
    for (std::size_t m = 0; valid && m < a.s.misses.size(); ++m)
      valid = !p.known.may_hold_since(a.s.misses[m], a.since);
    if (valid && a.s.outcome != Speculation::paused) {
      for (Speculation::Step& step : a.s.steps) {
        if (step.assumed) p.assumptions.push_back(std::move(step.id));
        p.known.insert_all(*step.visited);
      }
    } else {
      // In its turn on this thread: from where it paused ahead when that is
      // still valid, anew otherwise. One known to be long (it paused or
      // gave up ahead) holds the pool at once, any other once it turns out
      // long: the pool's threads finish what they run and then help with
      // its passes. This thread runs none of their insertions meanwhile.
      const bool long_one =
          ran && (a.s.outcome == Speculation::paused || (a.s.outcome == Speculation::unsettled && !a.s.failed));
      hold.store(long_one, std::memory_order_relaxed);
      const LongSearchFlag flag(&hold);
      tbb::this_task_arena::isolate([&] {
        if (valid) {
          recorded_search(p, *a.s.search, limits, reach);
          p.known.insert_all(a.s.search->visited);
        } else {
          insert_identity(p, ids[next], limits, reach);
        }
      });
      hold.store(false, std::memory_order_relaxed);
    }
    held.lock();
    if (ran && a.maker != std::this_thread::get_id()) to_free.push_back({a.maker, std::move(a.s), std::move(a.chain)});
    ahead.pop_front();
    // The indexes known replaced before every insertion still running
    // started are read by nobody now.
    std::size_t oldest = p.known.generation();
    for (const Ahead& r : ahead) oldest = r.state == Ahead::running ? std::min(oldest, r.gen) : oldest;
    p.known.release_indexes_before(oldest);
    held.unlock();
    report_progress(ProverBuildProgress{ProverPhase::identities, ++next, ids.size()});
  }
}

}  // namespace

IdentityProver build_from_eccs(const ECCs& eccs) {
  IdentityProver p;
  const std::vector<IdentityCirc> ids = rules_and_identities(eccs, p);
  insert_all(p, ids, kBuildLimits, SubsetReach::table);
  return p;
}

IdentityProver build_prover(const ECCs& eccs, const ProverLimits& limits) {
  IdentityProver p;
  const std::vector<IdentityCirc> ids = rules_and_identities(eccs, p);
  // Refused before any search: a state the searches could reach would be
  // too long to split.
  if (const std::uint64_t reach = longest_reach(ids, limits); reach > kMaxIdentityLength) {
    abort_with("IdentityProver: the longest identity of these classes has " + std::to_string(ids.back().len()) +
               " instructions and the searches may add " + std::to_string(limits.additional_size) + ", more than the " +
               std::to_string(kMaxIdentityLength) + " instructions an identity may have");
  }
  insert_all(p, ids, limits, SubsetReach::any_length);
  return p;
}

}  // namespace vk
