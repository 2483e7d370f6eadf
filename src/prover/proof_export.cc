#include "prover/proof_export.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <absl/container/flat_hash_map.h>

#include "core/abort.h"
#include "core/hooks.h"
#include "core/thread_buffers.h"

namespace vk {

std::string ProofNode::debug() const {
  auto append_pair = [](std::string& s, const std::pair<std::uint64_t, std::uint64_t>& p) {
    s += '(';
    s += std::to_string(p.first);
    s += ", ";
    s += std::to_string(p.second);
    s += ')';
  };
  std::string s;
  if (derived) {
    // A derived node without premises is an assumption.
    if (!premises) return "Result(None)";
    s = "Result(Some(";
    append_pair(s, *premises);
    s += "))";
    return s;
  }
  s = "Waiting { expanded: ";
  s += expanded ? "true" : "false";
  s += ", notify: [";
  for (std::size_t i = 0; i < notify.size(); ++i) {
    if (i > 0) s += ", ";
    append_pair(s, notify[i]);
  }
  s += "] }";
  return s;
}

namespace {

constexpr const char* kMissingEntry = "no entry found for key";

std::mutex g_counts_mu;
ProofExportCounts g_counts;

void add_counts(const ProofExportCounts& c) {
  const std::lock_guard<std::mutex> lock(g_counts_mu);
  g_counts.exports += c.exports;
  g_counts.expansions += c.expansions;
  g_counts.rewrites_looked_at += c.rewrites_looked_at;
  g_counts.steps += c.steps;
  g_counts.pops += c.pops;
  g_counts.visited += c.visited;
  g_counts.walked += c.walked;
  g_counts.nodes += c.nodes;
  g_counts.search_seconds += c.search_seconds;
  g_counts.table_seconds += c.table_seconds;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Below this many rewrites to canonicalise (a few microseconds each) a batch
// is canonicalised on the calling thread; rewrites per piece of pool work.
constexpr std::size_t kParallelFrom = 16;
constexpr std::size_t kChunk = 4;

// The prover's assumptions, for structural membership tests of identities
// whose stable hash is at hand: filed by that hash, compared in full only on
// a hash match.
class AssumptionSet {
 public:
  explicit AssumptionSet(const std::vector<IdentityCirc>& all) {
    by_hash_.reserve(all.size());
    for (const IdentityCirc& a : all) {
      const std::uint64_t h = a.hash_value();
      by_hash_[h].push_back(&a);
      bits_[bit(h) / 64] |= std::uint64_t{1} << (bit(h) % 64);
    }
  }
  bool contains(const IdentityCirc& id, std::uint64_t h) const {
    // Most identities asked about are no assumption, which one bit of their
    // hash usually tells.
    if ((bits_[bit(h) / 64] >> (bit(h) % 64) & 1) == 0) return false;
    const auto it = by_hash_.find(h);
    if (it == by_hash_.end()) return false;
    for (const IdentityCirc* a : it->second) {
      if (*a == id) return true;
    }
    return false;
  }

 private:
  static std::size_t bit(std::uint64_t h) { return static_cast<std::size_t>(h >> 52); }

  absl::flat_hash_map<std::uint64_t, std::vector<const IdentityCirc*>> by_hash_;
  std::array<std::uint64_t, 64> bits_{};  // 4096 bits
};

using KeyPair = std::pair<std::uint64_t, std::uint64_t>;

// What extract needs of a node: its identity and its derivation (the
// handles of its premises).
template <class Handle>
struct NodeInfo {
  const IdentityCirc* id;
  bool derived;
  std::optional<std::pair<Handle, Handle>> premises;
};

// The derived graph below root, numbered depth-first in pre-order. Nodes
// are named by handles: info(h) gives the node (none when missing), debug(h)
// its debug form, and index maps handles to entry numbers (find(h) gives the
// number or none, add(h, i) files one).
template <class Handle, class Info, class Debug, class Index>
std::vector<ProofEntry> extract_entries(Handle root, Info&& info, Debug&& debug, Index& index) {
  auto node = [&](Handle h) -> NodeInfo<Handle> {
    const std::optional<NodeInfo<Handle>> n = info(h);
    if (!n) abort_with(kMissingEntry);
    return *n;
  };
  std::vector<Handle> order;
  auto number = [&](Handle h) {
    node(h);
    index.add(h, order.size());
    order.push_back(h);
  };

  // Depth-first pre-order: a node, then its first premise's subtree, then
  // its second premise's, each numbered only on first sight.
  struct Frame {
    Handle h;
    int stage;
  };
  std::vector<Frame> stack;
  number(root);
  stack.push_back({root, 0});
  while (!stack.empty()) {
    const std::size_t top = stack.size() - 1;
    const NodeInfo<Handle> n = node(stack[top].h);
    if (!n.derived || !n.premises || stack[top].stage == 2) {
      stack.pop_back();
      continue;
    }
    const Handle next = stack[top].stage == 0 ? n.premises->first : n.premises->second;
    ++stack[top].stage;
    if (!index.find(next)) {
      number(next);
      stack.push_back({next, 0});
    }
  }

  std::vector<ProofEntry> entries;
  entries.reserve(order.size());
  for (const Handle h : order) {
    const NodeInfo<Handle> n = node(h);
    if (!n.derived) abort_with("proof node is not derived: " + debug(h));
    ProofEntry out{*n.id, std::nullopt};
    if (n.premises) {
      const std::optional<std::size_t> a = index.find(n.premises->first);
      const std::optional<std::size_t> b = index.find(n.premises->second);
      if (!a || !b) abort_with(kMissingEntry);
      out.premises = std::make_pair(*a, *b);
    }
    entries.push_back(std::move(out));
  }
  return entries;
}

// Entry numbers by key, for a ProofTable.
struct KeyIndex {
  absl::flat_hash_map<std::uint64_t, std::size_t> map;
  std::optional<std::size_t> find(std::uint64_t key) const {
    const auto it = map.find(key);
    return it == map.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  }
  void add(std::uint64_t key, std::size_t i) { map.emplace(key, i); }
};

// The proof table of one export. Nodes point at their identities where
// they already live for the whole call (the passes the builder holds, the
// rule table's licences, the prover's assumptions, the root) instead of
// copying them, and the waiting lists of all nodes share one arena of links;
// so filing a node allocates nothing of its own. Keyed by stable hash like
// ProofTable, with the same semantics: storing compares identities (and
// aborts on a collision), taking or creating a node does not. Nodes are
// numbered in the order they are filed and never move or go; the index is
// open addressing on the key itself (a SipHash, so already well mixed).
class LeanTable {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Node {
    const IdentityCirc* id;
    // The waiting list: links head..tail, in insertion order.
    std::uint32_t head = kNone, tail = kNone;
    // The last walk of dependents that met this node.
    std::uint32_t seen = 0;
    // Derived: the numbers of the premises, kNone for an assumption.
    std::uint32_t first = kNone, second = kNone;
    // Frontier entries of this node counted under queued_len (see Frontier).
    std::uint32_t queued = 0, queued_len = 0;
    bool derived = false;
    bool expanded = false;
  };
  // A waiting step: the partner's and the dependent's node numbers.
  struct Link {
    std::uint32_t partner;
    std::uint32_t dependent;
    std::uint32_t next;
  };

  Node& at(std::uint32_t i) { return nodes_[i]; }
  const Node& at(std::uint32_t i) const { return nodes_[i]; }
  std::uint64_t key(std::uint32_t i) const { return keys_[i]; }
  std::size_t size() const { return nodes_.size(); }
  // Empty again; a table that grew large lets go of its memory.
  void clear() {
    if (nodes_.size() > kKeepNodes) {
      *this = LeanTable();
      return;
    }
    nodes_.clear();
    keys_.clear();
    links_.clear();
    if (++stamp_ == 0) {
      for (Slot& s : slots_) s.stamp = 0;
      stamp_ = 1;
    }
  }

  // Stores a fresh node for x under key: a derived assumption or a waiting
  // node. An existing node must hold an equal identity and is replaced (its
  // number stays).
  std::uint32_t store(std::uint64_t key, const IdentityCirc& x, bool assumption) {
    const auto [i, inserted] = get_or_insert(key, x);
    if (!inserted) {
      if (!(*nodes_[i].id == x)) abort_with(kHashCollisionMessage);
      refresh(nodes_[i], x);
    }
    nodes_[i].derived = assumption;
    return i;
  }
  // The number of the node under key, filed as waiting with identity x when
  // absent; and whether it was.
  std::pair<std::uint32_t, bool> get_or_insert(std::uint64_t key, const IdentityCirc& x) {
    if (nodes_.size() >= grow_at_) grow();
    for (std::size_t i = key & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.stamp != stamp_) {
        const auto n = static_cast<std::uint32_t>(nodes_.size());
        s = {key, n, stamp_};
        nodes_.emplace_back().id = &x;
        keys_.push_back(key);
        return {n, true};
      }
      if (s.key == key) return {s.node, false};
    }
  }
  // store(key, x, true) for the node i under key.
  void store_assumption(std::uint32_t i, const IdentityCirc& x) {
    Node& n = nodes_[i];
    if (!(*n.id == x)) abort_with(kHashCollisionMessage);
    refresh(n, x);
    n.derived = true;
  }

  // The number of the new link.
  std::uint32_t append_waiting(Node& n, std::uint32_t partner, std::uint32_t dependent) {
    const auto l = static_cast<std::uint32_t>(links_.size());
    links_.push_back({partner, dependent, kNone});
    if (n.tail == kNone) {
      n.head = l;
    } else {
      links_[n.tail].next = l;
    }
    n.tail = l;
    return l;
  }
  const Link& link(std::uint32_t l) const { return links_[l]; }
  Link& link(std::uint32_t l) { return links_[l]; }
  void clear_marks() {
    for (Node& n : nodes_) n.seen = 0;
  }

  // The node as ProofTable holds it.
  ProofNode proof_node(const Node& n) const {
    std::optional<KeyPair> premises;
    if (n.derived && n.first != kNone) premises = std::make_pair(keys_[n.first], keys_[n.second]);
    ProofNode out = n.derived ? ProofNode::result(premises) : ProofNode::waiting();
    out.expanded = n.expanded;
    if (!n.derived) {
      for (std::uint32_t l = n.head; l != kNone; l = links_[l].next) {
        out.notify.emplace_back(keys_[links_[l].partner], keys_[links_[l].dependent]);
      }
    }
    return out;
  }
  // Every node into t, in the order they were filed.
  void copy_into(ProofTable& t) const {
    for (std::size_t i = 0; i < nodes_.size(); ++i) t.insert_with_hash(keys_[i], *nodes_[i].id, proof_node(nodes_[i]));
  }

 private:
  struct Slot {
    std::uint64_t key;
    std::uint32_t node;
    std::uint32_t stamp;  // the slot is in use when it equals stamp_
  };

  // A replaced node is waiting, not expanded and waits for nothing; it
  // keeps its number, its frontier entries and its walk mark.
  static void refresh(Node& n, const IdentityCirc& x) {
    n.id = &x;
    n.head = n.tail = kNone;
    n.first = n.second = kNone;
    n.derived = false;
    n.expanded = false;
  }
  // Twice the room, the nodes filed again.
  void grow() {
    const std::size_t size = std::max<std::size_t>(64, slots_.size() * 2);
    slots_.assign(size, Slot{0, 0, 0});
    mask_ = size - 1;
    grow_at_ = size / 2;
    stamp_ = 1;
    for (std::size_t n = 0; n < keys_.size(); ++n) {
      std::size_t i = keys_[n] & mask_;
      while (slots_[i].stamp == stamp_) i = (i + 1) & mask_;
      slots_[i] = {keys_[n], static_cast<std::uint32_t>(n), stamp_};
    }
  }

  // Nodes a cleared table keeps room for.
  static constexpr std::size_t kKeepNodes = std::size_t{1} << 16;

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t grow_at_ = 0;  // nodes at which the index doubles (half full)
  std::uint32_t stamp_ = 1;
  std::vector<Node> nodes_;
  std::vector<std::uint64_t> keys_;
  std::vector<Link> links_;
};

// Entry numbers by node number, for a LeanTable.
struct NodeIndex {
  std::vector<std::uint32_t>& numbers;  // kNone: no entry yet
  std::optional<std::size_t> find(std::uint32_t node) const {
    return numbers[node] == LeanTable::kNone ? std::nullopt : std::optional<std::size_t>(numbers[node]);
  }
  void add(std::uint32_t node, std::size_t i) { numbers[node] = static_cast<std::uint32_t>(i); }
};

// The frontier: shortest identities first, among equal lengths the smaller
// key; the same key may be queued several times. Entries are kept by length,
// each length a heap on the key, which takes in its new entries only when it
// is the shortest and an entry is taken off: most entries of an export are
// never taken off, as the root is derived first. A node queued again under
// the length it is queued under already is counted on the node (queued)
// instead: the entries are equal, so they leave one at a time from the same
// place. A node queued under another length as well (two identities sharing
// a key) gets an entry of its own there.
class Frontier {
 public:
  struct Popped {
    std::size_t len;
    std::uint64_t key;
    std::uint32_t node;
  };

  bool empty() const { return size_ == 0; }
  // Entries queued, those counted on nodes included.
  std::size_t size() const { return size_; }
  void clear() {
    for (Bucket& b : by_len_) {
      b.items.clear();
      b.heap = 0;
    }
    size_ = 0;
    shortest_ = 0;
  }

  void push(std::size_t len, std::uint64_t key, std::uint32_t node, LeanTable::Node& n) {
    ++size_;
    if (n.queued > 0 && n.queued_len == len) {
      ++n.queued;
      return;
    }
    const bool own = n.queued > 0;
    if (!own) {
      n.queued = 1;
      n.queued_len = static_cast<std::uint32_t>(len);
    }
    if (len >= by_len_.size()) by_len_.resize(len + 1);
    by_len_[len].items.push_back({key, node, own});
    if (len < shortest_ || size_ == 1) shortest_ = len;
  }

  // Takes the smallest entry off (the frontier must not be empty).
  Popped pop(LeanTable& t) {
    while (by_len_[shortest_].items.empty()) ++shortest_;
    Bucket& b = by_len_[shortest_];
    while (b.heap < b.items.size()) std::push_heap(b.items.begin(), b.items.begin() + ++b.heap, Later{});
    const Item top = b.items.front();
    --size_;
    if (top.own || --t.at(top.node).queued == 0) {
      std::pop_heap(b.items.begin(), b.items.end(), Later{});
      b.items.pop_back();
      --b.heap;
    }
    return {shortest_, top.key, top.node};
  }

 private:
  struct Item {
    std::uint64_t key;
    std::uint32_t node;
    bool own;  // an entry of its own, not counted on the node
  };
  struct Later {
    bool operator()(const Item& a, const Item& b) const { return a.key > b.key; }
  };
  struct Bucket {
    std::vector<Item> items;  // a heap up to heap, then entries still to take in
    std::size_t heap = 0;
  };
  std::vector<Bucket> by_len_;
  std::size_t size_ = 0;
  std::size_t shortest_ = 0;  // no entry is shorter
};

// A step of resolve's walk: a derived node and the next link of the waiting
// list it gave up.
struct ResolveFrame {
  std::uint32_t node;
  std::uint32_t next;
};

// The working storage of the table builder, kept by each thread from one
// export to the next so that an export allocates little of its own, and the
// passes the nodes point into while an export runs.
struct BuilderScratch {
  LeanTable table;
  Frontier frontier;
  std::vector<std::uint32_t> wanted, missing, stack, numbers;
  std::vector<ResolveFrame> frames;
  std::vector<std::shared_ptr<const MemoPass>> passes;
  bool busy = false;

  void clear() {
    table.clear();
    frontier.clear();
    wanted.clear();
    missing.clear();
    stack.clear();
    numbers.clear();
    frames.clear();
    passes.clear();
  }
};

// Identity lengths present in a set, as a bit mask (lengths of 64 and more
// share the top bit): most identities the export asks about are not in the
// answering search's visited set, and their length tells.
std::uint64_t length_bit(std::size_t len) { return std::uint64_t{1} << std::min<std::size_t>(len, 63); }

class TableBuilder {
 public:
  TableBuilder(BuilderScratch& scratch, const AssumptionSet& assumed, const IdentitySet& visited, SubsetReach reach,
               RewriteMemo& memo)
      : t_(scratch.table),
        visited_(visited),
        assumed_(assumed),
        reach_(reach),
        memo_(memo),
        passes_(scratch.passes),
        wanted_(scratch.wanted),
        missing_(scratch.missing),
        frontier_(scratch.frontier),
        stack_(scratch.stack),
        frames_(scratch.frames) {
    for (std::size_t i = 0, n = visited.size(); i < n; ++i) visited_lengths_ |= length_bit(visited.view(i).len());
  }

  bool run(const IdentityCirc& id, std::uint64_t k, std::uint64_t count_limit, std::uint64_t progress_every) {
    const std::uint64_t root = id.hash_value();
    if (assumed_.contains(id, root)) {
      t_.store(root, id, true);
      return true;
    }
    const std::uint32_t root_node = t_.store(root, id, false);
    frontier_.push(id.len(), root, root_node, t_.at(root_node));
    // Replacements may grow a node up to the root's length plus k.
    const std::uint64_t budget = id.len() > std::numeric_limits<std::uint64_t>::max() - k
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : k + id.len();
    std::uint64_t expansions = 0;
    while (!frontier_.empty()) {
      poll_interrupt();
      const Frontier::Popped top = frontier_.pop(t_);
      ++counts_.pops;
      if (t_.size() > count_limit) {
        report_progress(ProofSearchLimit{count_limit});
        return false;
      }
      if (reaches(top.node, root_node)) {
        LeanTable::Node& node = t_.at(top.node);
        if (expansions % progress_every == 0) {
          const std::string text = node.id->text();
          report_progress(ProofSearchProgress{top.key, top.len, frontier_.size(), text});
        }
        if (!node.derived && !node.expanded) {
          node.expanded = true;
          ++counts_.expansions;
          expand(top.node, *node.id, budget);
        }
        ++expansions;
      }
      if (t_.at(root_node).derived) return true;
    }
    return false;
  }

  ProofExportCounts counts_;

 private:
  // Whether x is in the answering search's visited set; wh: the
  // circ_words_hash of x's words, which tells most identities apart without
  // reading them.
  bool in_visited(const IdentityCirc& x, std::size_t len, std::uint64_t wh) {
    if ((visited_lengths_ & length_bit(len)) == 0) return false;
    if (!visited_words_made_) {
      for (std::size_t i = 0, n = visited_.size(); i < n; ++i) {
        const CircView v = visited_.view(i);
        visited_words_ |= words_bit(circ_words_hash({v.words, v.word_count()}));
      }
      visited_words_made_ = true;
    }
    return (visited_words_ & words_bit(wh)) != 0 && visited_.may_hold_since(wh, 0) && visited_.contains(x);
  }
  // One of 64 bits for a circ_words_hash (its top six).
  static std::uint64_t words_bit(std::uint64_t wh) { return std::uint64_t{1} << (wh >> 58); }
  bool in_visited(const IdentityCirc& x) const {
    if ((visited_lengths_ & length_bit(x.len())) == 0) return false;
    const CircWords w(x.inner());
    return visited_.find(w.words(), circ_words_hash(w.words())).has_value();
  }

  void expand(std::uint32_t node, const IdentityCirc& cur, std::uint64_t budget) {
    // A licensing identity can be longer than the root plus k; its own
    // rewrites then get no room to grow rather than a wrapped-around one.
    const std::uint64_t allowance = budget >= cur.len() ? budget - cur.len() : 0;
    // Held for the whole call: the nodes point into it.
    const MemoPass* pass = passes_.emplace_back(memo_.pass(cur, reach_)).get();
    const std::vector<RawPass::Rewrite>& items = pass->rewrites();
    // The pairs in pass order, until one derives the node: those within the
    // allowance whose licensing identity is known, with the rewritten
    // identity. Rewrites are canonicalised ahead, the first ones one at a
    // time (an early stop costs little), then in batches of doubling size on
    // the pool; no pair past the batch of the stopping one is canonicalised.
    const std::size_t n = items.size();
    std::size_t i = 0;
    for (std::size_t batch = 1; i < n; batch = std::min<std::size_t>(batch * 2, 4096)) {
      poll_interrupt();
      const std::size_t end = std::min(n, i + batch);
      wanted_.clear();
      missing_.clear();
      for (std::size_t x = i; x < end; ++x) {
        if (items[x].excess > allowance) continue;
        ++counts_.rewrites_looked_at;
        if (!pass->licence_known(x) && !in_visited(pass->licence(x))) continue;
        wanted_.push_back(static_cast<std::uint32_t>(x));
        if (!pass->has_rewritten(x)) missing_.push_back(static_cast<std::uint32_t>(x));
      }
      if (missing_.size() >= kParallelFrom) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, missing_.size(), kChunk),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                            poll_interrupt();
                            for (std::size_t m = r.begin(); m != r.end(); ++m) pass->rewritten(missing_[m]);
                          });
      }
      for (const std::uint32_t x : wanted_) {
        const MemoPass::RewrittenInfo u = pass->rewritten_info(x);
        if (!u.known && !in_visited(*u.id, u.len, u.words_hash)) continue;
        if (visit(node, u, pass->licence(x), pass->licence_hash(x))) return;
      }
      i = end;
    }
  }

  bool visit(std::uint32_t node, const MemoPass::RewrittenInfo& u, const IdentityCirc& s, std::uint64_t hs) {
    ++counts_.steps;
    // Both nodes first, so that each waiting step can name its partner's.
    const std::uint32_t nu = t_.get_or_insert(u.hash, *u.id).first;
    const std::uint32_t ns = t_.get_or_insert(hs, s).first;
    attach(nu, *u.id, u.len, ns, node, "assertion failed: id1hash != key.");
    attach(ns, s, s.len(), nu, node, "assertion failed: id2hash != key.");
    return resolve(nu, ns, node);
  }

  // Attaches the step (partner, dependent) to x's node i.
  void attach(std::uint32_t i, const IdentityCirc& x, std::size_t len, std::uint32_t partner, std::uint32_t dependent,
              const char* self_dependency) {
    LeanTable::Node& n = t_.at(i);
    // Stored as an assumption with x's identity already: storing x again
    // (when x is one) changes nothing, and otherwise a derived node gets
    // nothing.
    if (n.derived && n.first == LeanTable::kNone && (n.id == &x || *n.id == x)) return;
    if (assumed_.contains(x, t_.key(i))) {
      t_.store_assumption(i, x);
      return;
    }
    if (n.derived) return;
    t_.append_waiting(n, partner, dependent);
    if (!n.expanded) {
      if (i == dependent) abort_with(self_dependency);
      frontier_.push(len, t_.key(i), i, n);
    }
  }

  // Derives c from a and b when both are derived and c is still waiting;
  // the first link of c's waiting list, which c gives up.
  bool try_derive(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& waiting) {
    if (a == LeanTable::kNone || !t_.at(a).derived || b == LeanTable::kNone || !t_.at(b).derived) return false;
    LeanTable::Node& nc = t_.at(c);
    if (nc.derived) return false;
    waiting = nc.head;
    nc.head = nc.tail = LeanTable::kNone;
    nc.derived = true;
    nc.first = a;
    nc.second = b;
    return true;
  }

  // Derive c from a and b, then retry every step that waited on c, depth
  // first in notification order (a stack instead of recursion, since chains
  // of waiting steps can be long).
  bool resolve(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    frames_.clear();
    std::uint32_t first = LeanTable::kNone;
    if (!try_derive(a, b, c, first)) return false;
    frames_.push_back({c, first});
    while (!frames_.empty()) {
      ResolveFrame& f = frames_.back();
      if (f.next == LeanTable::kNone) {
        frames_.pop_back();
        continue;
      }
      const LeanTable::Link l = t_.link(f.next);
      f.next = l.next;
      const std::uint32_t derived = f.node;
      std::uint32_t waiting = LeanTable::kNone;
      if (try_derive(derived, l.partner, l.dependent, waiting)) frames_.push_back({l.dependent, waiting});
    }
    return true;
  }

  // Whether deriving x could still help derive target: target is reachable
  // from x through the dependents of waiting nodes.
  bool reaches(std::uint32_t x, std::uint32_t target) {
    if (x == target) return true;
    if (++walk_ == 0) {
      t_.clear_marks();
      walk_ = 1;
    }
    stack_.clear();
    t_.at(x).seen = walk_;
    stack_.push_back(x);
    while (!stack_.empty()) {
      const std::uint32_t y = stack_.back();
      stack_.pop_back();
      ++counts_.walked;
      if (y == target) return true;
      const LeanTable::Node& n = t_.at(y);
      if (n.derived) continue;
      for (std::uint32_t l = n.head; l != LeanTable::kNone; l = t_.link(l).next) {
        const std::uint32_t d = t_.link(l).dependent;
        LeanTable::Node& nd = t_.at(d);
        if (nd.seen != walk_) {
          nd.seen = walk_;
          stack_.push_back(d);
        }
      }
    }
    return false;
  }

  LeanTable& t_;
  const IdentitySet& visited_;
  std::uint64_t visited_lengths_ = 0;
  // The members' words_bit, for identities whose circ_words_hash is at hand
  // (made on first need).
  std::uint64_t visited_words_ = 0;
  bool visited_words_made_ = false;
  const AssumptionSet& assumed_;
  SubsetReach reach_;
  RewriteMemo& memo_;
  std::vector<std::shared_ptr<const MemoPass>>& passes_;
  // The pairs of one batch of a pass that are looked at, and those of them
  // still to canonicalise.
  std::vector<std::uint32_t>& wanted_;
  std::vector<std::uint32_t>& missing_;
  Frontier& frontier_;
  std::uint32_t walk_ = 0;
  std::vector<std::uint32_t>& stack_;
  std::vector<ResolveFrame>& frames_;
};

bool build_table(BuilderScratch& scratch, const AssumptionSet& assumed, const IdentityCirc& id,
                 const ProverLimits& limits, const IdentitySet& visited, SubsetReach reach, RewriteMemo& memo,
                 std::uint64_t progress_every = kProofProgressEvery) {
  const auto t0 = std::chrono::steady_clock::now();
  TableBuilder b(scratch, assumed, visited, reach, memo);
  const bool built = b.run(id, limits.additional_size, limits.count_limit, progress_every);
  b.counts_.nodes = scratch.table.size();
  b.counts_.table_seconds = seconds_since(t0);
  add_counts(b.counts_);
  return built;
}

// The assumption set of the prover a kept memo describes: the same as long
// as the memo is (a change of the assumptions makes the prover a new memo),
// so each thread keeps the last one it made.
struct KeptAssumptions {
  std::weak_ptr<RewriteMemo> memo;
  std::shared_ptr<const AssumptionSet> set;
};
thread_local KeptAssumptions t_assumed;

std::optional<Proof> export_with(const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits,
                                 SubsetReach reach, const std::shared_ptr<RewriteMemo>& kept,
                                 std::uint64_t progress_every = kProofProgressEvery) {
  RewriteMemo& memo = *kept;
  if (t_assumed.memo.lock() != kept || t_assumed.set == nullptr) {
    t_assumed.set = std::make_shared<const AssumptionSet>(p.assumptions);
    t_assumed.memo = kept;
  }
  const std::shared_ptr<const AssumptionSet> assumed = t_assumed.set;
  const auto t0 = std::chrono::steady_clock::now();
  AnswerResult answer = [&] {
    const RewriteMemoScope scope(&memo);
    return prove_identity_with_visited(p, id, limits, reach);
  }();
  ProofExportCounts c;
  c.exports = 1;
  c.visited = answer.visited.size();
  c.search_seconds = seconds_since(t0);
  add_counts(c);
  if (answer.unproved) return std::nullopt;
  // This thread's scratch, unless an export on this thread is using it;
  // emptied (its room kept) however the export ends.
  const ThreadBuffers<BuilderScratch> buffers;
  BuilderScratch& scratch = *buffers;
  struct Clear {
    BuilderScratch& s;
    ~Clear() { s.clear(); }
  } clear{scratch};
  const LeanTable& t = scratch.table;
  if (!build_table(scratch, *assumed, id, limits, answer.visited, reach, memo, progress_every)) {
    abort_with(kExportFailedMessage);
  }
  // Numbered by node: the root is node 0 (it is stored first).
  scratch.numbers.assign(t.size(), LeanTable::kNone);
  NodeIndex index{scratch.numbers};
  return Proof{extract_entries(
      std::uint32_t{0},
      [&](std::uint32_t i) -> std::optional<NodeInfo<std::uint32_t>> {
        const LeanTable::Node& n = t.at(i);
        std::optional<std::pair<std::uint32_t, std::uint32_t>> premises;
        if (n.derived && n.first != LeanTable::kNone) premises = std::make_pair(n.first, n.second);
        return NodeInfo<std::uint32_t>{n.id, n.derived, premises};
      },
      [&](std::uint32_t i) { return t.proof_node(t.at(i)).debug(); }, index)};
}

}  // namespace

bool build_proof_table(ProofTable& t, const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits,
                       const IdentitySet& visited, SubsetReach reach) {
  RewriteMemo memo(p);
  BuilderScratch scratch;
  const AssumptionSet assumed(p.assumptions);
  const bool built = build_table(scratch, assumed, id, limits, visited, reach, memo);
  scratch.table.copy_into(t);
  return built;
}

std::vector<ProofEntry> extract_proof(const ProofTable& t, std::uint64_t root) {
  KeyIndex index;
  return extract_entries(
      root,
      [&](std::uint64_t key) -> std::optional<NodeInfo<std::uint64_t>> {
        const ProofTable::Entry* e = t.find(key);
        if (e == nullptr) return std::nullopt;
        return NodeInfo<std::uint64_t>{&e->key, e->value.derived, e->value.premises};
      },
      [&](std::uint64_t key) { return t.find(key)->value.debug(); }, index);
}

ProofExportCounts proof_export_counts() {
  const std::lock_guard<std::mutex> lock(g_counts_mu);
  return g_counts;
}

std::optional<Proof> export_proof(const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits,
                                  SubsetReach reach) {
  return export_with(p, id, limits, reach, p.export_memo.get(p));
}

std::optional<Proof> export_proof_reporting_every(const IdentityProver& p, const IdentityCirc& id,
                                                  const ProverLimits& limits, std::uint64_t progress_every) {
  if (progress_every == 0) abort_with("the progress interval must be positive");
  return export_with(p, id, limits, SubsetReach::table, p.export_memo.get(p), progress_every);
}

std::vector<std::optional<Proof>> export_proofs(const IdentityProver& p, std::span<const IdentityCirc> ids,
                                                const ProverLimits& limits, SubsetReach reach) {
  const std::shared_ptr<RewriteMemo> memo = p.export_memo.get(p);
  std::vector<std::optional<Proof>> out;
  out.reserve(ids.size());
  for (const IdentityCirc& id : ids) out.push_back(export_with(p, id, limits, reach, memo));
  return out;
}

}  // namespace vk
