#include "prover/proof_export.h"

#include <functional>
#include <limits>
#include <queue>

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
  TableBuilder(ProofTable& t, const IdentityProver& p, const IdentitySet& visited, SubsetReach reach)
      : t_(t), p_(p), visited_(visited), assumed_(p.assumptions), reach_(reach) {}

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

  bool known(const IdentityCirc& x) const { return p_.known.contains(x) || visited_.contains(x); }

  void expand(std::uint64_t key, std::uint64_t budget) {
    // A copy: attaching new nodes below may move the table's entries.
    const IdentityCirc cur = t_.find(key)->key;
    // A licensing identity can be longer than the root plus k; its own
    // rewrites then get no room to grow rather than a wrapped-around one.
    const std::uint64_t allowance = budget >= cur.len() ? budget - cur.len() : 0;
    // Pairs whose licensing identity is not known are skipped anyway, and
    // the pairs after the one that derives the node are never looked at, so
    // the pass neither canonicalises the former nor computes the latter.
    for_each_rule_pair(
        p_, cur, allowance, [this](const IdentityCirc& s) { return known(s); },
        [&](const IdentityCirc& u, const IdentityCirc& s) {
          if (!known(u)) return false;
          const std::uint64_t hu = u.hash_value();
          const std::uint64_t hs = s.hash_value();
          attach(u, hu, hs, key, "assertion failed: id1hash != key.");
          attach(s, hs, hu, key, "assertion failed: id2hash != key.");
          return resolve(hu, hs, key);
        },
        reach_);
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
  Frontier frontier_;
  absl::flat_hash_set<std::uint64_t> seen_;
  std::vector<std::uint64_t> stack_;
};

}  // namespace

bool build_proof_table(ProofTable& t, const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits,
                       const IdentitySet& visited, SubsetReach reach) {
  TableBuilder b(t, p, visited, reach);
  return b.run(id, limits.additional_size, limits.count_limit);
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
  AnswerResult answer = prove_identity_with_visited(p, id, limits, reach);
  if (answer.unproved) return std::nullopt;
  ProofTable t;
  if (!build_proof_table(t, p, id, limits, answer.visited, reach)) abort_with(kExportFailedMessage);
  return Proof{extract_proof(t, id.hash_value())};
}

}  // namespace vk
