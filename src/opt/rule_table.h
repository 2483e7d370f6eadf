// Rewrite rules from a collection of equivalence classes, keyed by canonical
// form. Every circuit of every class is a pattern; the other circuits of its
// class are its replacements. Each (pattern, replacement) pair is checked on
// dense unitaries when the table is built: the replacement followed by a move
// of wires (content of wire x to wire move[x]) must equal the pattern up to
// global phase. Pairs that need a move are kept only for permutation-aware
// rewriting; pairs that fail the check are dropped and counted. A replacement
// must act on the pattern's wires only (the empty circuit replaces, but is
// never replaced).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "circ/gate.h"
#include "eccs/eccs.h"
#include "groups/permutation.h"

namespace vk {

// The 2^n x 2^n unitary of instructions on qubits 0..n-1 (qubit k is bit k of
// the basis index; a gate's first qubit is the most significant bit of its
// matrix index), column-major.
DenseMatrix circuit_unitary(std::span<const Instr32> instrs, unsigned n);

// a == move(m) * b up to global phase (atol 1e-9 after aligning the phase on
// a's largest entry).
bool equal_up_to_move(const DenseMatrix& a, const DenseMatrix& b, Permutation m, unsigned n);

struct RuleMember {
  std::vector<Instr32> instrs;  // on the member's own compact wires 0..nq-1
  unsigned nq = 0;
  // The canonical relabelling: normal_form(instrs relabelled by sigma) is the key.
  Permutation sigma;
};

struct RuleReplacement {
  std::vector<Instr32> instrs;  // on the pattern member's compact wires
  Permutation move;             // on the same wires; identity for exact pairs
  bool exact = true;
  std::uint32_t member = 0;     // the replacing member
};

class RewriteRules {
 public:
  // perm_aware: keep replacements that equal the pattern only up to a move.
  RewriteRules(const ECCs& classes, bool perm_aware);

  struct Stats {
    std::size_t classes = 0;     // classes with two or more circuits
    std::size_t patterns = 0;    // members with at least one replacement
    std::size_t exact_pairs = 0;
    std::size_t move_pairs = 0;  // kept only when permutation-aware
    std::size_t rejected_pairs = 0;
  };

  const Stats& stats() const { return stats_; }
  unsigned max_qubits() const { return max_qubits_; }
  unsigned max_size() const { return max_size_; }
  const std::vector<Gate16>& gates() const { return gates_; }
  const RuleMember& member(std::uint32_t m) const { return members_[m]; }
  std::size_t member_count() const { return members_.size(); }

  // Members whose canonical key has this hash (compare key(m) to be sure).
  std::span<const std::uint32_t> lookup(std::uint64_t key_hash) const;
  const std::vector<Instr32>& key(std::uint32_t m) const { return keys_[m]; }
  std::span<const RuleReplacement> replacements(std::uint32_t m) const {
    return {repl_.data() + repl_begin_[m], repl_begin_[m + 1] - repl_begin_[m]};
  }

  static std::uint64_t key_hash(std::span<const Instr32> key);

  // A cheap test before canonicalising: the multiset of gates and the qubit
  // count of some pattern. shape_hash takes the gates sorted.
  static std::uint64_t shape_hash(std::span<const Gate16> sorted_gates, unsigned nq);
  bool has_shape(std::uint64_t h) const { return shapes_.contains(h); }

 private:
  std::vector<RuleMember> members_;
  std::vector<std::vector<Instr32>> keys_;  // canonical instructions per member
  std::vector<RuleReplacement> repl_;
  std::vector<std::size_t> repl_begin_;
  // key hash -> members with that hash (all collisions listed; lookup compares keys)
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> table_;
  absl::flat_hash_set<std::uint64_t> shapes_;
  std::vector<Gate16> gates_;
  unsigned max_qubits_ = 0;
  unsigned max_size_ = 0;
  Stats stats_;
};

// The canonical key of instructions on compact wires 0..nq-1: the instructions
// of the representative and the relabelling that gives it.
std::pair<std::vector<Instr32>, Permutation> canonical_key(std::span<const Instr32> instrs, unsigned nq);

}  // namespace vk
