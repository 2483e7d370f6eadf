// Python class RawECCs: the raw class map and the searches that build it.
#include "search/raw_eccs.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "python/values.h"
#include "search/bfs.h"
#include "search/simplify.h"
#include "search/subset_check.h"

namespace vk::py {
namespace {

// (map, [explored, circs, circs_perm])
using SearchOut = std::tuple<RawECCs, std::vector<std::uint64_t>>;

// Consumes the result: the map is moved out into the tuple instead of copied, so callers pass the
// search's temporary directly. The counters sit in a separate member, so the reference taken to
// them is unaffected by the move.
SearchOut to_python(SearchResult&& r) {
  const SearchCounters& n = r.counters;
  // Python sees the counters as a plain list without names, so their position is the contract:
  // reordering them here would silently swap their meaning for callers.
  return {std::move(r.map), std::vector<std::uint64_t>{n.explored, n.circs, n.circs_perm}};
}

// Keeps the order and any repeats of the Python list. Nothing is added here; missing adjoints come
// in later, when the search turns gates into instructions.
std::vector<Gate16> gate_ids(const std::vector<GateObj>& gates) {
  std::vector<Gate16> ids;
  ids.reserve(gates.size());
  for (const GateObj& g : gates) ids.push_back(g.id);
  return ids;
}

// A constructor has no address to hand to the binding as a template argument, so this function
// stands in for it. The new map is not without classes: it holds one, for the empty circuit, under
// the evaluator's initial key.
RawECCs make_raw(const Evaluator& evaluator) { return RawECCs(evaluator); }

// Thread and shard counts from Python: None for the default, else 1 to 1024.
SearchOptions search_options(std::optional<std::uint64_t> threads, std::optional<std::uint64_t> shards) {
  // None becomes 0, the internal mark for "use the default". An explicit 0 from Python is
  // therefore refused rather than quietly taken as the default.
  auto count = [](std::optional<std::uint64_t> v, const char* name) -> unsigned {
    if (!v) return 0;
    // The range is tested on the 64-bit value, before narrowing: 4294967297 would otherwise shrink
    // to 1 in a 32-bit unsigned and pass.
    if (*v < 1 || *v > 1024) bind::raise(PyExc_ValueError, std::string(name) + " must be between 1 and 1024");
    return static_cast<unsigned>(*v);
  };
  // Braced initialisation evaluates left to right, so when both counts are out of range the error
  // names threads.
  return SearchOptions{count(threads, "threads"), count(shards, "shards")};
}

SearchOut search_sharded_py(const Evaluator& evaluator, std::vector<Instr32> instrs, std::uint64_t max_size,
                            std::optional<std::uint64_t> threads, std::optional<std::uint64_t> shards,
                            std::optional<bool> naive) {
  // Counts are checked before either search starts, so a bad value raises at once and not after
  // long work.
  const SearchOptions options = search_options(threads, shards);
  // An omitted or None flag counts as false and falls through to the optimized search.
  if (naive.value_or(false)) return to_python(search_naive(evaluator, instrs, max_size, options));
  // The options come last in the parameter list, so the arguments before them have to be spelled
  // out. On four or more qubits the rendered pair order lets separate evaluators keep the same
  // placements.
  return to_python(search(evaluator, instrs, max_size, nullptr, PairOrder::rendered, options));
}

// Differs from the instruction-based variant only in its input: gates are expanded to instructions
// on all qubits of the evaluator. For h, cx and t on two qubits that gives eight: h, t and tdg on
// each qubit, and cx both ways round.
SearchOut generate_sharded_py(const Evaluator& evaluator, std::vector<GateObj> gates, std::uint64_t max_size,
                              std::optional<std::uint64_t> threads, std::optional<std::uint64_t> shards,
                              std::optional<bool> naive) {
  const SearchOptions options = search_options(threads, shards);
  if (naive.value_or(false)) return to_python(generate_naive(evaluator, gate_ids(gates), max_size, options));
  return to_python(generate(evaluator, gate_ids(gates), max_size, options));
}

SearchOut search_naive_py(const Evaluator& evaluator, std::vector<Instr32> instrs, std::uint64_t max_size) {
  return to_python(search_naive(evaluator, instrs, max_size));
}

SearchOut generate_naive_py(const Evaluator& evaluator, std::vector<GateObj> gates, std::uint64_t max_size) {
  return to_python(generate_naive(evaluator, gate_ids(gates), max_size));
}

SearchOut search_py(const Evaluator& evaluator, std::vector<Instr32> instrs, std::uint64_t max_size) {
  return to_python(search(evaluator, instrs, max_size));
}

SearchOut generate_py(const Evaluator& evaluator, std::vector<GateObj> gates, std::uint64_t max_size) {
  return to_python(generate(evaluator, gate_ids(gates), max_size));
}

// None means that no class has the query's key. Otherwise the circuits come back in the query's
// own qubit labels, each with a trailing permutation that belongs to its action; an empty query
// lists the class of the empty circuit.
std::optional<std::vector<Circ>> find_equivalents(const RawECCs& raw, const Evaluator& evaluator,
                                                  std::vector<Instr32> instrs) {
  // Maps from the naive search are marked as not keyed by evaluator keys, and this aborts on them.
  // Without it, a lookup by evaluator key could miss a class that is present. The name passed in
  // only serves the message.
  raw.require_evaluator_keys("find_equivalents");
  return raw.find_equivalents(evaluator, instrs);
}

// Keys ignore qubit labels: from the initial key, appending h(1) gives the key of h(0). The result
// is None for an unknown current key as well as for a step beyond the searched size.
std::optional<std::uint64_t> compute_next_key(const RawECCs& raw, const Evaluator& evaluator, std::uint64_t current_key,
                                              Instr32 instr) {
  raw.require_evaluator_keys("compute_next_key");
  return raw.compute_next_key(evaluator, current_key, instr);
}

// Needs no key check, since every class is re-keyed from its circuits, and the new map is no
// longer marked naive. It aborts if circuits of one class get different keys or two classes get
// the same one. The front and back gate lists of the new classes are left empty.
RawECCs switch_evaluator(const RawECCs& raw, const Evaluator& new_evaluator) {
  return raw.switch_evaluator(new_evaluator);
}

// Takes the map by mutable reference because the caller's own object is emptied, unlike the other
// wrappers, which only read it.
ECCs simplify_clearing(RawECCs& raw) { return simplify_and_clear(raw); }

void check_subset(const RawECCs& raw, const RawECCs& ecc1, const Evaluator& evaluator) {
  // Only ecc1 is looked up by key; self's classes are read as they are.
  ecc1.require_evaluator_keys("check_identity_subset (its ecc1 argument)");
  // Argument order matters: the first map supplies the identities, the second is the one they are
  // looked up in. A naive map is thus accepted as self but not as ecc1.
  check_identity_subset(raw, ecc1, evaluator);
}

}  // namespace

// The class object is a function-local static, so it outlives the call that returns its type. Each
// name list must follow the order of the bound function's parameters, leaving out self for
// methods.
PyTypeObject* raweccs_type() {
  static bind::Class<RawECCs> cls(
      "RawECCs", "(evaluator)",
      "Mutable ECC map keyed by evaluator hash.\n\nThis is the direct output of the search algorithm before final "
      "simplification.");
  return cls.init<&make_raw>({"evaluator"})
      .static_method<&search_naive_py>("search_naive", {"evaluator", "instrs", "max_size"},
                                       "(evaluator, instrs, max_size)",
                                       "Exhaustive baseline search without permutation-based multiplicity reduction.")
      .static_method<&generate_naive_py>("generate_naive", {"evaluator", "gates", "max_size"},
                                         "(evaluator, gates, max_size)",
                                         "Generates ECCs from a gate set using the naive search.")
      .static_method<&search_py>("search", {"evaluator", "instrs", "max_size"}, "(evaluator, instrs, max_size)",
                                 "Optimized search using permutation-equivalent placements per circuit.")
      .static_method<&generate_py>("generate", {"evaluator", "gates", "max_size"}, "(evaluator, gates, max_size)",
                                   "Generates ECCs from a gate set using the optimized search.\n\n"
                                   "Adjoint gates are added automatically if missing.")
      .static_method<&search_sharded_py>(
          "search_sharded", {"evaluator", "instrs", "max_size", "threads", "shards", "naive"},
          "(evaluator, instrs, max_size, threads=None, shards=None, naive=False)",
          "`search` (or `search_naive` when `naive`) on `threads` threads with the class map cut into `shards`\n"
          "shards by key (default: every core, one shard per thread).\n\n"
          "The result is the same for any number of threads and shards.")
      .static_method<&generate_sharded_py>(
          "generate_sharded", {"evaluator", "gates", "max_size", "threads", "shards", "naive"},
          "(evaluator, gates, max_size, threads=None, shards=None, naive=False)",
          "`generate` (or `generate_naive` when `naive`) on `threads` threads with the class map cut into\n"
          "`shards` shards by key (default: every core, one shard per thread).\n\n"
          "The result is the same for any number of threads and shards.")
      .method<&find_equivalents>("find_equivalents", {"evaluator", "instrs"}, "($self, evaluator, instrs)",
                                 "Python wrapper returning equivalent circuits for a candidate program.")
      .method<&compute_next_key>("compute_next_key", {"evaluator", "current_key", "instr"},
                                 "($self, evaluator, current_key, instr)",
                                 "Computes the next reachable ECC hash after appending one instruction.\n\n"
                                 "Returns `None` when the resulting state was not discovered in this map.")
      .method<&switch_evaluator>("switch_evaluator", {"new_evaluator"}, "($self, new_evaluator)",
                                 "Re-evaluates all stored circuits under a new evaluator.\n\n"
                                 "Useful for cross-checking evaluator-independence of discovered classes.")
      .method<&simplify>("simplify", {}, "($self)", "Converts raw buckets into sorted, normalized ECCs.")
      .method<&simplify_clearing>("simplify_and_clear", {}, "($self)",
                                  "Converts raw buckets into sorted, normalized ECCs like simplify(), giving the "
                                  "map's memory back as it goes.\n\nThe map holds no classes afterwards (also when "
                                  "the call fails or is interrupted); for the largest searches, whose map and "
                                  "result would not fit in memory side by side.")
      .method<&check_subset>("check_identity_subset", {"ecc1", "evaluator"}, "($self, ecc1, evaluator)",
                             "Checks that every identity in `self` is representable in `ecc1`.")
      .type();
}

}  // namespace vk::py
