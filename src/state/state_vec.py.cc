// Python class StateVec: a mutable state vector with in-place gate application.
#include "state/state_vec.h"

#include "circ/instr.h"
#include "python/values.h"

namespace vk::py {
namespace {

// Takes both arrays by value and moves them into the state. Unequal lengths, and lengths that are
// not a power of two, abort in from_parts.
StateVec make_statevec(std::vector<double> re, std::vector<double> im) {
  return StateVec::from_parts(std::move(re), std::move(im));
}

// Each call draws from a generator freshly seeded by the operating system.
StateVec random(std::uint32_t num_qubits) {
  Rng rng = Rng::from_os();
  return StateVec::random(rng, num_qubits);
}

// As with random, no seed can be passed in, so results are not reproducible from Python. More than
// 28 qubits fails in zeros, before any weight is drawn.
StateVec random_symmetric(std::uint32_t num_qubits) {
  Rng rng = Rng::from_os();
  return StateVec::random_symmetric(rng, num_qubits);
}

// These thin functions give the binding plain function addresses to use as template arguments,
// with the state as first parameter standing for self.
std::uint64_t nqubits(const StateVec& s) { return s.nqubits(); }
std::uint64_t len(const StateVec& s) { return s.len(); }
void normalize(StateVec& s) { s.normalize(); }
void normalize_arg(StateVec& s) { s.normalize_arg(); }
std::uint64_t hash_value(const StateVec& s) { return s.hash_value(); }
// Returning by value copies both arrays, so later changes to either state do not show in the
// other.
StateVec clone(const StateVec& s) { return s; }
bool check(const StateVec& s) { return s.check(); }
// The index is checked against the length in amplitude, and an index past the end aborts instead
// of reading.
std::complex<double> item(const StateVec& s, std::uint64_t index) { return s.amplitude(index); }
// Writes one amplitude without rescaling the rest, so check() can turn false until normalize() is
// called.
void set_item(StateVec& s, std::uint64_t index, std::complex<double> value) { s.set_amplitude(index, value); }
void apply(StateVec& s, const Instr32& instr) { s.apply_instr(instr); }
std::string text(const StateVec& s) { return s.text(); }

const char kNormalizeDoc[] =
    "Normalizes the state vector in place.\n\n"
    "Normalization ensures two conditions:\n"
    "1. Amplitude Normalization: The sum of the squares of the absolute values of\n"
    "   the complex amplitudes is 1 (i.e., `sum(|psi_i|^2) = 1`).\n"
    "2. Phase Normalization: The first non-zero element of the state vector\n"
    "   is made real and positive.\n\n"
    "If the vector is effectively all zeros initially (all amplitudes are very close to zero),\n"
    "it is normalized to the |0...0> state (i.e., the first element becomes 1.0 + 0.0i,\n"
    "and all other elements become 0.0 + 0.0i).\n"
    "If the vector has zero length, this function does nothing.";

}  // namespace

PyTypeObject* statevec_type() {
  // Static, so the class object outlives this call.
  static bind::Class<StateVec> cls("StateVec", "(re, im)",
                                   "Complex state vector used for randomized circuit evaluation.");
  // The keyword names follow the parameter order of the wrapper they belong to, and the signature
  // text is a separate string. When a wrapper's parameters change, update both. hash_value is an
  // ordinary method that reads the amplitudes as they stand, so its result changes whenever a
  // mutation alters a quantised amplitude.
  return cls.init<&make_statevec>({"re", "im"})
      .static_method<&random>("random", {"num_qubits"}, "(num_qubits)", "Creates a random normalized state.")
      .static_method<&random_symmetric>("random_symmetric", {"num_qubits"}, "(num_qubits)",
                                        "Creates a random state tailored for symmetry-aware evaluator use.")
      .method<&nqubits>("nqubits", {}, "($self)", "Returns qubit count.")
      .method<&len>("len", {}, "($self)", "Returns vector length (`2^nqubits`).")
      .method<&normalize>("normalize", {}, "($self)", kNormalizeDoc)
      .method<&normalize_arg>("normalize_arg", {}, "($self)",
                              "Canonicalizes global phase for stable equality/hash comparison.")
      .method<&hash_value>("hash_value", {}, "($self)", "Hashes the current normalized state.")
      .method<&clone>("clone", {}, "($self)", "Returns a deep copy.")
      .method<&check>("check", {}, "($self)", "Checks unit-norm invariant.")
      .getitem<&item>("index", "Returns one amplitude as Python `complex`.")
      .setitem<&set_item>("index", "Sets one amplitude from Python `complex`.")
      .imul<&apply>("In-place application of one instruction.")
      .str<&text>()
      .eq()
      .type();
}

}  // namespace vk::py
