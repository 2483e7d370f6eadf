// Python class Optimizer: a rule table built once from a collection of
// classes, run on any number of circuits. The package's `optimize` wraps it.
#include "opt/optimizer.h"

#include <tuple>

#include "python/values.h"

namespace vk::py {
namespace {

// With permutations left out, pairs that are equal only up to a wire move are stored as rules too.
RewriteRules make_optimizer(const ECCs& eccs, std::optional<bool> permutations) {
  return RewriteRules(eccs, permutations.value_or(true));
}

std::uint64_t max_qubits(const RewriteRules& t) { return t.max_qubits(); }
std::uint64_t max_size(const RewriteRules& t) { return t.max_size(); }

std::vector<GateObj> gates(const RewriteRules& t) {
  std::vector<GateObj> out;
  for (const Gate16 g : t.gates()) out.push_back(GateObj{g});
  return out;
}

// The five counts go out by position, in the order the docstring in optimizer_type gives. With
// permutations=False move_pairs can still be above zero: such pairs are counted but not stored.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t> stats(const RewriteRules& t) {
  const auto& s = t.stats();
  return {s.classes, s.patterns, s.exact_pairs, s.move_pairs, s.rejected_pairs};
}

using RunResult =
    std::tuple<std::vector<Instr32>, std::vector<std::uint8_t>, double, double, std::uint64_t, std::uint64_t, double,
               bool, std::vector<std::pair<double, double>>, std::uint64_t, bool, bool>;

// Packs the arguments into a WideCirc and an OptOptions, calls optimize and flattens the result.
// RunResult, the return statement and the docstring share one positional order, so a new field has
// to go into all three. step_bound is not in the tuple.
RunResult run(const RewriteRules& t, std::vector<Instr32> instrs, std::uint64_t nqubits,
              std::vector<std::uint8_t> out_perm, std::vector<std::pair<GateObj, double>> weights, bool fixed_output,
              double time, std::uint64_t seed, std::uint64_t steps, std::uint64_t threads, double max_increase,
              std::uint64_t patience, bind::Ref on_best) {
  // Checked on the 64-bit value, before the cast to unsigned could wrap a huge count into a small
  // one.
  if (nqubits > 254) abort_with("circuits have at most 254 qubits, not " + std::to_string(nqubits));
  WideCirc c;
  c.nqubits = static_cast<unsigned>(nqubits);
  c.instrs = std::move(instrs);
  c.out_perm = std::move(out_perm);
  OptOptions o;
  // Gates without a weight keep cost 1: a lone entry for id 5 grows the vector to six, with 1.0 at
  // ids 0 to 4. A repeated gate takes its last weight.
  for (const auto& [g, w] : weights) {
    if (o.weights.size() <= g.id) o.weights.resize(std::size_t{g.id} + 1, 1.0);
    o.weights[g.id] = w;
  }
  // A swap is priced as three cx, so this has to follow the loop above. A cx weight of 2 gives 6;
  // with no weights at all it gives 3.
  o.swap_weight = 3.0 * (vk::gates::cx() < o.weights.size() ? o.weights[vk::gates::cx()] : 1.0);
  o.fixed_output = fixed_output;
  o.time_limit = time;
  o.seed = seed;
  o.max_steps = steps;
  // Capped before narrowing: 2^32 cast straight to unsigned would be 0, which asks for the pool's
  // default.
  o.threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, 1024));
  o.max_increase = max_increase;
  o.patience = patience;
  if (on_best.get() != Py_None) {
    // The lambda keeps a bare pointer and takes no reference, so it relies on on_best, which lives
    // until run returns.
    PyObject* cb = on_best.get();
    o.on_best = [cb](double s, double cost) {
      bind::Ref a = bind::to_py(s), b = bind::to_py(cost);
      bind::checked(PyObject_CallFunctionObjArgs(cb, a.get(), b.get(), nullptr));
    };
  }
  OptResult r = optimize(t, c, o);
  // Ctrl-C ends the search with its best circuit: the pending
  // KeyboardInterrupt is reported as `interrupted` instead.
  if (r.interrupted && PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) PyErr_Clear();
  return {std::move(r.circuit.instrs),
          std::move(r.circuit.out_perm),
          r.cost_before,
          r.cost_after,
          r.rewrites,
          r.steps,
          r.time_to_best,
          r.interrupted,
          std::move(r.trace),
          r.swaps,
          r.time_cut,
          r.converged};
}

}  // namespace

PyTypeObject* optimizer_type() {
  static bind::Class<RewriteRules> cls(
      "Optimizer", "(eccs, permutations=True)",
      "Rewrite rules from a collection of classes, checked on dense unitaries, for optimizing circuits "
      "of any width.");
  return cls.init<&make_optimizer>({"eccs", "permutations"})
      .property<&max_qubits>("max_qubits", "Largest number of qubits of a pattern.")
      .property<&max_size>("max_size", "Largest number of instructions of a pattern.")
      .method<&gates>("gates", {}, "($self)", "The gates of the rules, in registry order.")
      .method<&stats>("stats", {}, "($self)",
                      "(classes, patterns, exact pairs, pairs equal up to a wire move, rejected pairs).")
      .method<&run>("run",
                    {"instrs", "nqubits", "out_perm", "weights", "fixed_output", "time", "seed", "steps", "threads",
                     "max_increase", "patience", "on_best"},
                    "($self, instrs, nqubits, out_perm, weights, fixed_output, time, seed, steps, threads, "
                    "max_increase, patience, on_best)",
                    "Optimizes a circuit; returns (instrs, out_perm, cost_before, cost_after, rewrites, steps, "
                    "time_to_best, interrupted, trace, swaps, time_cut, converged).")
      .type();
}

}  // namespace vk::py
