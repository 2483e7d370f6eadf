#include "prover/proof_export.h"

#include <functional>
#include <limits>
#include <queue>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/abort.h"
#include "core/hooks.h"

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
    for (const IdentityCirc& a : all) by_hash_[a.hash_value()].push_back(&a);
  }
  bool contains(const IdentityCirc& id, std::uint64_t h) const {
    const auto it = by_hash_.find(h);
    if (it == by_hash_.end()) return false;
    for (const IdentityCirc* a : it->second) {
      if (*a == id) return true;
    }
    return false;
  }

 private:
  absl::flat_hash_map<std::uint64_t, std::vector<const IdentityCirc*>> by_hash_;
};

// Shortest identities first; among equal lengths the smaller key.
using FrontierItem = std::pair<std::uint64_t, std::uint64_t>;
using Frontier = std::priority_queue<FrontierItem, std::vector<FrontierItem>, std::greater<FrontierItem>>;

class TableBuilder {
 public:
  TableBuilder(ProofTable& t, const IdentityProver& p, const IdentitySet& visited, SubsetReach reach, RewriteMemo& memo)
      : t_(t), p_(p), visited_(visited), assumed_(p.assumptions), reach_(reach), memo_(memo) {
    visited_hashes_.reserve(visited.size());
    visited.for_each([&](CircView v) { visited_hashes_.insert(v.identity().hash_value()); });
  }

  bool run(const IdentityCirc& id, std::uint64_t k, std::uint64_t count_limit) {
    const std::uint64_t root = id.hash_value();
    if (assumed_.contains(id, root)) {
      t_.insert_with_hash(root, id, ProofNode::result(std::nullopt));
      return true;
    }
    t_.insert_with_hash(root, id, ProofNode::waiting());
    frontier_.push({id.len(), root});
    // Replacements may grow a node up to the root's length plus k.
    const std::uint64_t budget = id.len() > std::numeric_limits<std::uint64_t>::max() - k
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : k + id.len();
    std::uint64_t expansions = 0;
    while (!frontier_.empty()) {
      poll_interrupt();
      const auto [len, key] = frontier_.top();
      frontier_.pop();
      if (t_.size() > count_limit) {
        report_progress(ProofSearchLimit{count_limit});
        return false;
      }
      if (reaches(key, root)) {
        ProofNode* node = node_at(key);
        if (expansions % 50 == 0) {
          const std::string text = t_.find(key)->key.text();
          report_progress(ProofSearchProgress{key, len, frontier_.size(), text});
        }
        if (!node->derived && !node->expanded) {
          node->expanded = true;
          expand(key, budget);
        }
        ++expansions;
      }
      if (node_at(root)->derived) return true;
    }
    return false;
  }

 private:
  ProofNode* node_at(std::uint64_t key) {
    auto* e = t_.find(key);
    if (e == nullptr) abort_with(kMissingEntry);
    return &e->value;
  }

  void expand(std::uint64_t key, std::uint64_t budget) {
    // A copy: attaching new nodes below may move the table's entries.
    const IdentityCirc cur = t_.find(key)->key;
    // A licensing identity can be longer than the root plus k; its own
    // rewrites then get no room to grow rather than a wrapped-around one.
    const std::uint64_t allowance = budget >= cur.len() ? budget - cur.len() : 0;
    const std::shared_ptr<const MemoPass> pass = memo_.pass(cur, reach_);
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
        if (!pass->licence_known(x) && !in_visited(pass->licence(x), licence_hash(pass->licence(x)))) continue;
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
        const MemoPass::Rewritten& u = pass->rewritten(x);
        if (!u.known && !in_visited(u.id, u.hash)) continue;
        if (visit(key, u, pass->licence(x))) return;
      }
      i = end;
    }
  }

  // Whether the answering search visited x, whose stable hash is h: most
  // are not, and their hashes say so without looking at the set.
  bool in_visited(const IdentityCirc& x, std::uint64_t h) const {
    return visited_hashes_.contains(h) && visited_.contains(x);
  }

  bool visit(std::uint64_t key, const MemoPass::Rewritten& u, const IdentityCirc& s) {
    const std::uint64_t hu = u.hash;
    const std::uint64_t hs = licence_hash(s);
    attach(u.id, hu, hs, key, "assertion failed: id1hash != key.");
    attach(s, hs, hu, key, "assertion failed: id2hash != key.");
    return resolve(hu, hs, key);
  }

  // Licences live in the rule table for the whole call.
  std::uint64_t licence_hash(const IdentityCirc& s) {
    const auto [it, inserted] = licence_hashes_.try_emplace(&s, 0);
    if (inserted) it->second = s.hash_value();
    return it->second;
  }

  void attach(const IdentityCirc& x, std::uint64_t hx, std::uint64_t partner, std::uint64_t dependent,
              const char* self_dependency) {
    if (assumed_.contains(x, hx)) {
      t_.insert_with_hash(hx, x, ProofNode::result(std::nullopt));
      return;
    }
    ProofNode& n = t_.get_or_insert_by_hash(hx, x, ProofNode::waiting()).value;
    if (n.derived) return;
    n.notify.emplace_back(partner, dependent);
    if (!n.expanded) {
      if (hx == dependent) abort_with(self_dependency);
      frontier_.push({x.len(), hx});
    }
  }

  // Derives c from a and b when both are derived and c is still waiting,
  // taking c's waiting list.
  bool try_derive(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                  std::vector<std::pair<std::uint64_t, std::uint64_t>>& waiting) {
    const auto* ea = t_.find(a);
    const auto* eb = t_.find(b);
    auto* ec = t_.find(c);
    if (ea == nullptr || !ea->value.derived || eb == nullptr || !eb->value.derived) return false;
    if (ec == nullptr || ec->value.derived) return false;
    waiting = std::move(ec->value.notify);
    ec->value = ProofNode::result(std::make_pair(a, b));
    return true;
  }

  // Derive c from a and b, then retry every step that waited on c, depth
  // first in notification order (a stack instead of recursion, since chains
  // of waiting steps can be long).
  bool resolve(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    struct Frame {
      std::uint64_t node;
      std::vector<std::pair<std::uint64_t, std::uint64_t>> waiting;
      std::size_t next = 0;
    };
    std::vector<Frame> stack(1);
    if (!try_derive(a, b, c, stack[0].waiting)) return false;
    stack[0].node = c;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.waiting.size()) {
        stack.pop_back();
        continue;
      }
      const auto [partner, dependent] = f.waiting[f.next++];
      const std::uint64_t derived = f.node;
      Frame g;
      if (try_derive(derived, partner, dependent, g.waiting)) {
        g.node = dependent;
        stack.push_back(std::move(g));
      }
    }
    return true;
  }

  // Whether deriving x could still help derive target: target is reachable
  // from x through the dependents of waiting nodes.
  bool reaches(std::uint64_t x, std::uint64_t target) {
    if (x == target) return true;
    seen_.clear();
    stack_.clear();
    seen_.insert(x);
    stack_.push_back(x);
    while (!stack_.empty()) {
      const std::uint64_t y = stack_.back();
      stack_.pop_back();
      if (y == target) return true;
      const auto* e = t_.find(y);
      if (e == nullptr || e->value.derived) continue;
      for (const auto& [partner, dependent] : e->value.notify) {
        if (seen_.insert(dependent).second) stack_.push_back(dependent);
      }
    }
    return false;
  }

  ProofTable& t_;
  const IdentityProver& p_;
  const IdentitySet& visited_;
  AssumptionSet assumed_;
  SubsetReach reach_;
  RewriteMemo& memo_;
  // The pairs of one batch of a pass that are looked at, and those of them
  // still to canonicalise.
  std::vector<std::uint32_t> wanted_, missing_;
  absl::flat_hash_set<std::uint64_t> visited_hashes_;
  absl::flat_hash_map<const IdentityCirc*, std::uint64_t> licence_hashes_;
  Frontier frontier_;
  absl::flat_hash_set<std::uint64_t> seen_;
  std::vector<std::uint64_t> stack_;
};

bool build_table(ProofTable& t, const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits,
                 const IdentitySet& visited, SubsetReach reach, RewriteMemo& memo) {
  TableBuilder b(t, p, visited, reach, memo);
  return b.run(id, limits.additional_size, limits.count_limit);
}

std::optional<Proof> export_with(const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits,
                                 SubsetReach reach, RewriteMemo& memo) {
  const RewriteMemoScope scope(&memo);
  AnswerResult answer = prove_identity_with_visited(p, id, limits, reach);
  if (answer.unproved) return std::nullopt;
  ProofTable t;
  if (!build_table(t, p, id, limits, answer.visited, reach, memo)) abort_with(kExportFailedMessage);
  return Proof{extract_proof(t, id.hash_value())};
}

}  // namespace

bool build_proof_table(ProofTable& t, const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits,
                       const IdentitySet& visited, SubsetReach reach) {
  RewriteMemo memo(p);
  return build_table(t, p, id, limits, visited, reach, memo);
}

std::vector<ProofEntry> extract_proof(const ProofTable& t, std::uint64_t root) {
  auto node = [&](std::uint64_t key) -> const ProofTable::Entry& {
    const auto* e = t.find(key);
    if (e == nullptr) abort_with(kMissingEntry);
    return *e;
  };
  absl::flat_hash_map<std::uint64_t, std::uint64_t> index;
  std::vector<std::uint64_t> order;
  auto number = [&](std::uint64_t key) {
    node(key);
    index.emplace(key, order.size());
    order.push_back(key);
  };

  // Depth-first pre-order: a node, then its first premise's subtree, then
  // its second premise's, each numbered only on first sight.
  struct Frame {
    std::uint64_t key;
    int stage;
  };
  std::vector<Frame> stack;
  number(root);
  stack.push_back({root, 0});
  while (!stack.empty()) {
    const std::size_t top = stack.size() - 1;
    const ProofNode& n = node(stack[top].key).value;
    if (!n.derived || !n.premises || stack[top].stage == 2) {
      stack.pop_back();
      continue;
    }
    const std::uint64_t next = stack[top].stage == 0 ? n.premises->first : n.premises->second;
    ++stack[top].stage;
    if (!index.contains(next)) {
      number(next);
      stack.push_back({next, 0});
    }
  }

  std::vector<ProofEntry> entries;
  entries.reserve(order.size());
  for (std::uint64_t key : order) {
    const ProofTable::Entry& e = node(key);
    if (!e.value.derived) abort_with("proof node is not derived: " + e.value.debug());
    ProofEntry out{e.key, std::nullopt};
    if (e.value.premises) {
      const auto a = index.find(e.value.premises->first);
      const auto b = index.find(e.value.premises->second);
      if (a == index.end() || b == index.end()) abort_with(kMissingEntry);
      out.premises = std::make_pair(a->second, b->second);
    }
    entries.push_back(std::move(out));
  }
  return entries;
}

std::optional<Proof> export_proof(const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits,
                                  SubsetReach reach) {
  RewriteMemo memo(p);
  return export_with(p, id, limits, reach, memo);
}

std::vector<std::optional<Proof>> export_proofs(const IdentityProver& p, std::span<const IdentityCirc> ids,
                                                const ProverLimits& limits, SubsetReach reach) {
  RewriteMemo memo(p);
  std::vector<std::optional<Proof>> out;
  out.reserve(ids.size());
  for (const IdentityCirc& id : ids) out.push_back(export_with(p, id, limits, reach, memo));
  return out;
}

}  // namespace vk
