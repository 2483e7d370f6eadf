// The circuit optimizer: circuits of any width (up to 254 qubits) rewritten by
// the rules of a RewriteRules. Matching works on the dependency graph of the
// instructions: for each instruction the connected convex subcircuits in which
// it comes first, of up to max_size() instructions on up to max_qubits()
// qubits, are relabelled onto 0..q-1, canonicalised and looked up. A
// replacement that equals its pattern only up to a move of wires is applied by
// relabelling every later instruction; the circuit carries the accumulated
// move as its output permutation.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "circ/instr.h"
#include "opt/rule_table.h"

namespace vk {

// Instructions on qubits 0..nqubits-1 followed by a move of wires: the
// content of wire i ends on wire out_perm[i].
struct WideCirc {
  unsigned nqubits = 0;
  std::vector<Instr32> instrs;
  std::vector<std::uint8_t> out_perm;  // empty = identity

  // Aborts on a qubit count above 254, a qubit at or beyond nqubits, a
  // repeated qubit in an instruction or an out_perm that is not a permutation
  // of 0..nqubits-1.
  void validate() const;
};

struct OptOptions {
  // Cost of each gate, indexed by gate id; ids beyond the vector cost 1.
  std::vector<double> weights;
  // Keep the output layout: the carried move costs swap_weight per swap and
  // is written out as swaps at the end.
  bool fixed_output = false;
  double swap_weight = 3.0;
  // Allowed cost increase of one exploration step.
  double max_increase = 1.0;
  double time_limit = 10.0;  // seconds; <= 0: greedy descent only
  std::uint64_t seed = 0;
  // Steps: rounds of the greedy descent and expansions of the search. 0 = no bound.
  std::uint64_t max_steps = 0;
  // The search ends after this many expansions in a row without a better
  // circuit; 0: 100 per instruction of the descended circuit, at least 20000.
  std::uint64_t patience = 0;
  unsigned threads = 0;         // 0 = the pool's default
  // Called on the calling thread whenever the best cost improves.
  std::function<void(double seconds, double cost)> on_best;
};

struct OptResult {
  WideCirc circuit;
  double cost_before = 0;
  double cost_after = 0;
  std::uint64_t rewrites = 0;    // rewrites on the path to the returned circuit
  std::uint64_t steps = 0;       // steps taken (see OptOptions::max_steps)
  double time_to_best = 0;
  bool interrupted = false;
  bool time_cut = false;    // the time budget ended the search
  bool step_bound = false;  // max_steps ended it
  bool converged = false;   // it ended on its own (frontier empty or patience spent)
  std::uint64_t swaps = 0;  // swaps written out for a fixed output layout
  std::vector<std::pair<double, double>> trace;  // (seconds, best cost)
};

double circuit_cost(const WideCirc& c, const OptOptions& o);

// Rewrites c with the rules of t: the greedy descent, then (with a time
// budget) the best-first search. Bounds are checked only between rounds of
// the descent and batches of the search, so the result depends on the
// circuit, the rules, the options other than time and threads, and the number
// of steps taken: a search that converges within its budget gives the same
// circuit on any number of threads, and one the time cut after s steps is
// repeated by max_steps = s. Ctrl-C (the interrupt hook) ends it with the
// best circuit found so far.
OptResult optimize(const RewriteRules& t, const WideCirc& c, const OptOptions& o);

// The instructions of c with its output permutation written out as swap gates
// (none when it is the identity), so the result has the identity layout.
std::vector<Instr32> with_output_swaps(const WideCirc& c);

}  // namespace vk
