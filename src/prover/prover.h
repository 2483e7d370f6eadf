// The rule-based identity prover. It keeps the identities it had to assume,
// the identities it knows to hold, and a rule table that proposes
// replacements: for the representative R of a block of gates, the circuits of
// R's class in R's frame. A replacement of R by E inside an identity is
// licensed only when the identity E + R^-1 is known, so identities are
// inserted shortest first and short identities become the rules by which
// longer ones are derived.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/hooks.h"
#include "eccs/eccs.h"
#include "identity/idcircuit.h"
#include "prover/identity_set.h"
#include "prover/splitter.h"

namespace vk {

// The rule table's index hash: a quick mix of a circuit's words (the table
// keeps its own order, so the hash only has to spread the keys). The same
// value as circ_words_hash of the circuit's words.
struct RuleKeyHash {
  std::size_t operator()(const Circ& c) const;
};

// Representative circuit -> the circuits that may replace it, each in the
// representative's frame. Entries keep the order in which their keys were
// first set (so files written from the table are the same on every run);
// setting a key again replaces its list in place.
//
// A build sets one key per circuit of its classes (tens of millions, most
// with an empty list), so the table keeps every circuit as words in one
// chunked store (count, permutation word, instruction words, as in identity
// sets) and reads them in place: an entry costs its words, a small record and
// its index slot, and nothing is allocated per circuit.
class RuleTable {
 public:
  // Words per chunk of the store; a run of words longer than that (a huge
  // list) gets a chunk of its own. Chunks never move, so views stay valid
  // while the table grows.
  static constexpr std::size_t kChunkWords = std::size_t{1} << 20;

  // One entry read in place: its key and the circuits of its list. Valid
  // while the table lives (setting the key again gives the entry a new list,
  // which a fresh view shows).
  class EntryView {
   public:
    CircView key() const { return {key_}; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Circuit j of the list.
    CircView operator[](std::size_t j) const { return {list_ + list_[j]}; }
    // The list copied out as circuits.
    std::vector<Circ> list() const;

   private:
    friend class RuleTable;
    const std::uint32_t* key_ = nullptr;
    // count_ offsets (from list_) of the circuits, then the circuits.
    const std::uint32_t* list_ = nullptr;
    std::size_t count_ = 0;
  };

  RuleTable();
  RuleTable(const RuleTable& other);
  RuleTable& operator=(const RuleTable& other);
  RuleTable(RuleTable&&) noexcept;
  RuleTable& operator=(RuleTable&&) noexcept;
  ~RuleTable();

  // Keys and their lists laid out in the words the table keeps, with what a
  // set() derives from them alone (each key's hash and block shapes, the
  // licence bound): made on any thread, then taken in, in order, on the
  // table's by set(entries), which makes the same entries as set(key, list)
  // of each. The entries share flat buffers whose room clear() keeps, so
  // entries made batch after batch into the same buffers allocate nothing
  // once these have grown.
  class PreparedEntries {
   public:
    // One entry read in place, valid until the entries change.
    class View {
     private:
      friend class RuleTable;
      friend class PreparedEntries;
      std::span<const std::uint32_t> key_;    // the key's words
      std::span<const std::uint32_t> run_;    // the list's run (empty: no list)
      std::span<const std::uint64_t> shapes_;  // the key's block shapes when the list is not empty
      std::size_t hash_ = 0;
      std::size_t key_len_ = 0;
      std::size_t fewest_ = SIZE_MAX;
      std::uint32_t count_ = 0;
    };

    // Appends the entry of key and list.
    void add(const Circ& key, std::span<const Circ> list);
    // Or in steps: the key and the number of circuits of its list, then each
    // circuit in list order (exactly count of them before the entries are
    // read or another entry is begun).
    void begin_entry(const Circ& key, std::size_t count);
    void add_circuit(const Circ& c);

    std::size_t size() const { return entries_.size(); }
    View operator[](std::size_t i) const;
    // Keeps the first n entries (a maker that gave up half way).
    void truncate(std::size_t n);
    void clear() { truncate(0); }

   private:
    struct Entry {
      std::size_t words;     // where the key's words start
      std::size_t shapes;    // where the key's shapes start
      std::size_t hash;
      std::size_t key_len;
      std::size_t key_kept;  // the key's instructions but swaps
      std::size_t fewest;    // the fewest instructions but swaps of a list circuit so far
      std::uint32_t count;
      std::uint32_t added;   // circuits added so far
    };
    void check_complete() const;
    std::vector<std::uint32_t> words_;
    std::vector<std::uint64_t> shapes_;
    std::vector<Entry> entries_;
  };

  void set(const Circ& key, std::span<const Circ> list);
  void set(const Circ& key, const std::vector<Circ>& list) { set(key, std::span<const Circ>(list)); }
  // set(key, list) for every prepared entry in order (the index slots of the
  // next few entries are fetched while one is taken in).
  void set(const PreparedEntries& entries);
  void set(const Circ& key, std::initializer_list<Circ> list) {
    set(key, std::span<const Circ>(list.begin(), list.size()));
  }
  // Room for n entries (a loader or a build that knows the count).
  void reserve(std::size_t n);
  // The position of key's entry, or none.
  std::optional<std::size_t> find(const Circ& key) const;
  std::optional<std::size_t> find(CircView key) const;
  EntryView entry(std::size_t i) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // The identity canon(E + R^-1) that licenses replacing R (the key of entry
  // i) by E (its j-th circuit). It does not depend on the identity being
  // rewritten, so it is computed once, on first use, by whichever thread
  // needs it; a circuit that fails the identity test aborts every time it is
  // asked for and is never cached.
  const IdentityCirc& justification(std::size_t i, std::size_t j) const;

  // The longest key with a non-empty list set so far (0 when none): a block
  // of more instructions has no replacement (a bound, not lowered when a
  // later set() empties a list).
  std::size_t longest_rule_key() const { return longest_rule_key_; }

  // The fewest instructions a licence canon(E + R^-1) of a key R of key_len
  // instructions can have (a licence keeps every instruction but swaps), or
  // SIZE_MAX when no key of that length has replacements: a block of that
  // length has no licensed replacement while known holds nothing as long. A
  // bound, not raised when a later set() changes a list.
  std::size_t shortest_licence(std::size_t key_len) const {
    return key_len < shortest_licence_.size() ? shortest_licence_[key_len] : SIZE_MAX;
  }

  // The shapes of the keys set with a non-empty list (a superset once a
  // later set() empties a list): a block whose shape is not among them has
  // no replacement.
  const ShapeFilter& shapes() const { return shapes_; }

  // Changes with every set(), and no two tables share a value: caches of
  // lookups in a table are keyed by it.
  std::uint64_t generation() const { return generation_; }

  // Bytes held by the store, the entry records, the index and the licence
  // slots (capacities; the licences computed so far not counted).
  std::size_t memory_bytes() const;

  friend bool operator==(const RuleTable& a, const RuleTable& b);

 private:
  // The bounds and shapes of a key of key_len instructions set with a
  // non-empty list whose shortest licence has `fewest` instructions.
  void note_rule(std::size_t key_len, std::size_t fewest);
  // The record of the key with these words (hash: their circ_words_hash),
  // added with an empty list when missing; its list is emptied.
  std::uint32_t record_of(std::span<const std::uint32_t> key_words, std::size_t hash);
  // set() of one prepared entry but the generation.
  void take(PreparedEntries::View e);
  struct Store;
  // Heap-held so that the index's functors keep a stable address.
  std::unique_ptr<Store> store_;
  std::uint64_t generation_ = 0;
  std::size_t longest_rule_key_ = 0;
  std::vector<std::size_t> shortest_licence_;
  ShapeFilter shapes_;
};

class IdentityProver;
class RewriteMemo;

// The passes that proof exports met, kept with a prover from one export to
// the next (users export many proofs from one prover). Not part of the
// prover's value: a copy or a moved-to prover starts without one, and
// provers compare equal whatever their memos hold. The memo is made on first
// use and made afresh whenever the prover has changed since (the prover only
// grows, so a change shows in the sizes of its assumptions and known set or
// in its rule table's generation), so what it holds always describes the
// prover as it stands. Bounded (kKeptMemoRewrites). Several threads may use
// it at once.
class KeptRewriteMemo {
 public:
  // Raw rewrites and remainders the kept memo holds before it starts again
  // empty. A remainder or a canonicalised rewrite of an identity of up to 20
  // instructions takes about 200 bytes, so the memo stays below about 200 MB
  // however large the prover (a size-9 prover's known set alone takes
  // gigabytes). A pass larger than the bound is still kept, alone; an
  // export under way holds on to the passes it uses until it returns.
  static constexpr std::size_t kKeptMemoRewrites = std::size_t{1} << 20;

  KeptRewriteMemo() = default;
  KeptRewriteMemo(const KeptRewriteMemo&) noexcept {}
  KeptRewriteMemo& operator=(const KeptRewriteMemo&) noexcept {
    drop();
    return *this;
  }
  ~KeptRewriteMemo();

  // The memo for p (the prover holding this), as p stands now.
  std::shared_ptr<RewriteMemo> get(const IdentityProver& p) const;
  // Forgets the memo (exports under way keep theirs until they finish).
  void drop() const;

  friend bool operator==(const KeptRewriteMemo&, const KeptRewriteMemo&) { return true; }

 private:
  struct Stamp {
    std::uint64_t rules_generation = 0;
    std::size_t known = 0;
    std::size_t assumptions = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  static Stamp stamp_of(const IdentityProver& p);
  mutable std::mutex mu_;
  mutable std::shared_ptr<RewriteMemo> memo_;
  mutable Stamp stamp_;
};

class IdentityProver {
 public:
  // Identities accepted without derivation, in insertion order.
  std::vector<IdentityCirc> assumptions;
  // Every identity known to hold: derived, assumed, or reached while deriving.
  IdentitySet known;
  RuleTable rules;
  // The passes of the proof exports of this prover (see KeptRewriteMemo).
  KeptRewriteMemo export_memo;

  friend bool operator==(const IdentityProver& a, const IdentityProver& b) = default;
};

// ---- one rewrite ----------------------------------------------------------

// The identities made by replacing the block that subset cuts out of id by
// every licensed circuit of the block's rule entry that is at most k longer
// than the block's representative, in rule-table order. No results when the
// subset does not split id or the representative has no entry.
std::vector<IdentityCirc> rewrite_step(const IdentityProver& p, const IdentityCirc& id,
                                       std::span<const std::uint8_t> subset, std::uint64_t k);
// The same replacements without the test against known: pairs (rewritten
// identity, licensing identity).
using RewritePair = std::pair<IdentityCirc, IdentityCirc>;
std::vector<RewritePair> rewrite_pairs(const IdentityProver& p, const IdentityCirc& id,
                                       std::span<const std::uint8_t> subset, std::uint64_t k);

// ---- one pass (on the thread pool) ----------------------------------------

// Where the candidate subsets of a pass come from: the subset table, whose
// lengths stop at 19 (a longer identity aborts with its index message), or,
// for longer identities, direct generation of the subsets that can split
// (the same subsets in the same order wherever the table reaches).
enum class SubsetReach { table, any_length };
// The longest identity a pass of any_length reach takes.
inline constexpr std::size_t kMaxIdentityLength = 64;
//
// Every candidate subset of id's length is tried; the results are gathered in
// subset-table order, then rule-table order, whatever the number of threads.
// An identity of 20 or more instructions aborts with the subset table's index
// message. A failure inside any subset's work stops the pass and is rethrown
// on the calling thread; nothing partial is returned. Pool threads only read
// the prover.

std::vector<IdentityCirc> apply_rules(const IdentityProver& p, const IdentityCirc& id, std::uint64_t k);
std::vector<RewritePair> apply_rule_pairs(const IdentityProver& p, const IdentityCirc& id, std::uint64_t k);
// Every rewrite a pass over id considers, in apply_rule_pairs order, before
// anything is canonicalised: the rule entry and circuit E (whose licence is
// p.rules.justification(entry, circuit)) and the remainder B of its subset in
// the rule's frame; E + B is the rewritten circuit, whose canonical form is
// the rewritten identity. reach as for apply_rules_into.
struct RawPass {
  struct Rewrite {
    std::uint32_t entry;
    std::uint32_t circuit;
    std::uint32_t remainder;
    // How many instructions E has beyond the block's representative: the
    // rewrite belongs to the passes whose allowance is at least this.
    std::uint32_t excess;
  };
  std::vector<Rewrite> rewrites;
  std::vector<Circ> remainders;

  Circ raw(const IdentityProver& p, const Rewrite& r) const;
};
void raw_rewrites(const IdentityProver& p, const IdentityCirc& id, std::uint64_t k, RawPass& out,
                  SubsetReach reach = SubsetReach::table);
// Where a search stops in a pass: at the first rewritten identity that is
// shorter than its start or known (other than the start itself, which a
// search has visited already). Nothing after it in the pass can matter.
struct PassStop {
  std::size_t start_len;
  const Circ* start;
  // The search's states: every member but the start passed the identity
  // test, so a rewritten identity among them needs no test of its own.
  const IdentitySet* tested = nullptr;
};
// apply_rules into a flat list (what the searches use). With a stop, the
// list ends at the first identity the stop names (when there is one) and
// the subsets after it are not rewritten (so a false rule there goes
// unnoticed).
void apply_rules_into(const IdentityProver& p, const IdentityCirc& id, std::uint64_t k, CircList& out,
                      SubsetReach reach = SubsetReach::table, const PassStop* stop = nullptr);

// ---- searches ---------------------------------------------------------------

// The two bounds of a search: how many instructions a state may have beyond
// the start identity, and how many states it may queue before it gives up.
struct ProverLimits {
  std::uint64_t additional_size;
  std::uint64_t count_limit;
  friend bool operator==(const ProverLimits&, const ProverLimits&) = default;
};

// The limits build_from_eccs inserts its identities with (and the command
// line proves with).
inline constexpr ProverLimits kBuildLimits{3, 50000000};

// Inserts id, deriving it when possible; true when it had to be assumed.
// The empty identity and a known identity return false and change nothing.
bool add_identity(IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits);

// The recording search behind add_identity: (visited, assumed). When it
// gives up it appends id to the assumptions; it does not touch known.
struct RecordingResult {
  IdentitySet visited;
  bool assumed = false;
};
RecordingResult add_identity_search(IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits);

// The answering search: none when id is derivable within the limits,
// otherwise the identity that could not be proved (id, or a shorter identity
// reached from it); with every state visited. Never changes the prover.
struct AnswerResult {
  std::optional<IdentityCirc> unproved;
  IdentitySet visited;
};
AnswerResult prove_identity_with_visited(const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits);
// The same search over identities of any length up to kMaxIdentityLength
// when reach is any_length (what provers from build_prover are made with).
AnswerResult prove_identity_with_visited(const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits,
                                         SubsetReach reach);
std::optional<IdentityCirc> prove_identity(const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits);

// ---- construction -----------------------------------------------------------

// Builds the rule table from the classes, then inserts every identity of the
// classes shortest first with kBuildLimits. Reports each phase to the
// progress channel (ProverBuildProgress: classes taken into the table, then
// identities inserted).
IdentityProver build_from_eccs(const ECCs& eccs);

// The same build with the given limits and identities of any length up to
// kMaxIdentityLength: where build_from_eccs completes, the same prover for
// kBuildLimits. When the longest identity of the classes plus the additional
// size exceeds kMaxIdentityLength the build is refused after the rule table
// is made, before any search.
IdentityProver build_prover(const ECCs& eccs, const ProverLimits& limits);

// Canonical forms computed by rewriting (rewritten and licensing identities)
// since the process started; for benchmarks.
std::uint64_t rewrite_canonicalisations();

// ---- passes shared by several searches -----------------------------------------

// One pass over an identity, kept for every search that meets the identity
// again: its raw rewrites (for any allowance), and, filled in on first use,
// whether the prover knows each licence and each rewritten identity in
// canonical form. A rewritten circuit is canonicalised, its identity test
// included, the first time a search needs it; a failure leaves nothing
// behind. The prover must not change while the pass is used. Pool threads
// use it at once.
class MemoPass {
 public:
  MemoPass(const IdentityProver& p, RawPass raw);
  ~MemoPass();
  MemoPass(const MemoPass&) = delete;
  MemoPass& operator=(const MemoPass&) = delete;

  const std::vector<RawPass::Rewrite>& rewrites() const { return raw_.rewrites; }
  const IdentityCirc& licence(std::size_t i) const {
    const IdentityCirc* l = slots_[i].licence.load(std::memory_order_acquire);
    return l != nullptr ? *l : look_up_licence(i);
  }
  // Whether the prover knows licence(i).
  bool licence_known(std::size_t i) const {
    const std::uint8_t done = slots_[i].licence_known.load(std::memory_order_relaxed);
    return done != 0 ? done == 2 : look_up_licence_known(i);
  }
  // licence(i).hash_value(), computed on first use.
  std::uint64_t licence_hash(std::size_t i) const {
    const std::uint64_t h = slots_[i].licence_hash.load(std::memory_order_relaxed);
    return h != 0 ? h : hash_licence(i);
  }
  // The rewritten identity of rewrite i in canonical form.
  const IdentityCirc& rewritten(std::size_t i) const {
    if ((slots_[i].state.load(std::memory_order_acquire) & kReady) == 0) canonicalise(i);
    return *slots_[i].rewritten.load(std::memory_order_relaxed);
  }
  // rewritten(i) and what a search asks of it, read from beside the rewrite
  // (a search that goes through many rewrites reads them in one sweep of
  // memory).
  struct RewrittenInfo {
    const IdentityCirc* id;
    std::uint64_t hash;        // id->hash_value()
    std::uint64_t words_hash;  // circ_words_hash of id's words (as IdentitySet files them)
    std::uint32_t len;
    bool known;  // in the prover's known set
  };
  RewrittenInfo rewritten_info(std::size_t i) const {
    const Slot& s = slots_[i];
    std::uint32_t state = s.state.load(std::memory_order_acquire);
    if ((state & kReady) == 0) {
      canonicalise(i);
      state = s.state.load(std::memory_order_acquire);
    }
    return {s.rewritten.load(std::memory_order_relaxed), s.hash.load(std::memory_order_relaxed),
            s.words_hash.load(std::memory_order_relaxed), state & kLength, (state & kKnown) != 0};
  }
  // Whether rewritten(i) is at hand without canonicalising.
  bool has_rewritten(std::size_t i) const { return (slots_[i].state.load(std::memory_order_acquire) & kReady) != 0; }
  std::size_t size() const { return raw_.rewrites.size() + raw_.remainders.size(); }

 private:
  // What the searches have found out about one rewrite so far (all of it
  // side by side, as a search asks for it together).
  // state: kReady once rewritten and the fields beside it are set (by
  // the thread whose form was kept), kKnown, and the length.
  static constexpr std::uint32_t kReady = 1u << 31, kKnown = 1u << 30, kLength = kKnown - 1;
  struct Slot {
    std::atomic<std::uint32_t> state{0};
    std::atomic<const IdentityCirc*> rewritten{nullptr};
    std::atomic<std::uint64_t> hash{0}, words_hash{0};
    std::atomic<const IdentityCirc*> licence{nullptr};
    std::atomic<std::uint64_t> licence_hash{0};  // 0 not yet (or a hash of 0)
    std::atomic<std::uint8_t> licence_known{0};  // 0 not yet, 1 no, 2 yes
  };
  const IdentityCirc& look_up_licence(std::size_t i) const;
  bool look_up_licence_known(std::size_t i) const;
  std::uint64_t hash_licence(std::size_t i) const;
  void canonicalise(std::size_t i) const;

  const IdentityProver& p_;
  RawPass raw_;
  std::unique_ptr<Slot[]> slots_;
};

// The passes of several searches over one prover (the exports of a batch
// meet the same states and licences again and again), by identity; the
// prover must not change while the memo lives. The
// canonical form is a function of the rewritten circuit alone, so results
// are the same with and without a memo. Bounded: a memo that fills up
// starts again empty. Pool threads use it at once.
class RewriteMemo {
 public:
  // Raw rewrites and remainders a memo holds by default before it starts
  // again empty.
  static constexpr std::size_t kDefaultMaxRewrites = std::size_t{1} << 20;
  // A memo for the passes over p; passes over other provers ignore it.
  explicit RewriteMemo(const IdentityProver& p, std::size_t max_rewrites = kDefaultMaxRewrites);
  ~RewriteMemo();
  RewriteMemo(const RewriteMemo&) = delete;
  RewriteMemo& operator=(const RewriteMemo&) = delete;

  const IdentityProver& prover() const { return p_; }
  // The pass over id, computed on first use.
  std::shared_ptr<const MemoPass> pass(const IdentityCirc& id, SubsetReach reach);
  // Passes held.
  std::size_t size() const;

 private:
  const IdentityProver& p_;
  std::size_t max_rewrites_;
  struct Passes;
  std::unique_ptr<Passes> passes_;
};

// While a scope lives, every pass of a search that the constructing thread
// runs (their pool work included) goes through memo; scopes nest, and a null
// memo turns the sharing off.
class RewriteMemoScope {
 public:
  explicit RewriteMemoScope(RewriteMemo* memo);
  ~RewriteMemoScope();
  RewriteMemoScope(const RewriteMemoScope&) = delete;
  RewriteMemoScope& operator=(const RewriteMemoScope&) = delete;

 private:
  RewriteMemo* prev_;
};

}  // namespace vk
