// Python class Evaluator: an immutable fingerprinting context.
#include "search/evaluator.h"

#include <tuple>

#include "python/values.h"

namespace vk::py {
namespace {

// Counts above 63 all fail with the state-size message.
Evaluator make_evaluator(std::uint64_t nqubits) {
  // The clamp has to come before the narrowing cast: with a 32-bit unsigned, 2^32 + 3 would
  // otherwise turn into 3 and build an ordinary three-qubit evaluator instead of failing.
  return Evaluator(static_cast<unsigned>(nqubits > 64 ? 64 : nqubits));
}

std::uint64_t nqubits(const Evaluator& ev) { return ev.nqubits(); }

// Goes through evaluate_first, so Python sees one permutation pair even when several candidates
// reach the canonical state. The tuple holds canonical state, front permutation, back permutation
// and forward state, in that order.
std::tuple<StateVec, Permutation, Permutation, StateVec> evaluate(const Evaluator& ev, std::vector<Instr32> instrs) {
  EvalFirst r = ev.evaluate_first(instrs);
  return {std::move(r.canonical_state), r.pair.first, r.pair.second, std::move(r.forward_state)};
}

std::uint64_t initial_key(const Evaluator& ev) { return ev.initial_key(); }

}  // namespace

PyTypeObject* evaluator_type() {
  static bind::Class<Evaluator> cls("Evaluator", "(nqubits)",
                                    "Randomized evaluator used to hash circuits and recover permutation metadata.");
  // Construction is bound to make_evaluator rather than to a constructor, so counts from Python
  // pass through its clamp.
  return cls.init<&make_evaluator>({"nqubits"})
      .method<&nqubits>("nqubits", {}, "($self)", "Returns evaluator qubit count.")
      .method<&evaluate>("evaluate", {"instrs"}, "($self, instrs)", "Python wrapper for circuit evaluation.")
      .method<&initial_key>("initial_key", {}, "($self)", "Hash key for the empty circuit under this evaluator.")
      .eq()
      .type();
}

}  // namespace vk::py
