#include "search/bfs.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <string>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/abort.h"
#include "core/cpu_time.h"
#include "core/hooks.h"
#include "state/state_vec.h"

namespace vk {

namespace {

constexpr std::uint64_t kProgressPeriod = 400;

// Puts the pairs of circuit + last into the orderer's order before they are
// offered to key's class (cls, or NO_CLASS when not known to exist). The
// anchor is the class's first entry, or the circuit's own first pair when it
// creates the class. Returns the class index as now known.
std::uint32_t order_pairs(PairOrderer& orderer, const RawECCs& raw, std::uint64_t key, std::uint32_t cls,
                          std::vector<Instr32>& circuit, Instr32 last, std::span<PermPair> pairs) {
  // A class created by an earlier circuit of the same node is not in cls.
  if (cls == NO_CLASS) cls = raw.class_index(key);
  PermPair anchor = pairs.front();
  if (cls != NO_CLASS) {
    const CircuitEntry& e = raw.class_at(cls).circuits.front();
    anchor = {e.front_perm, e.back_perm};
  }
  circuit.push_back(last);
  orderer.order(circuit, anchor, pairs);
  circuit.pop_back();
  return cls;
}

void progress_line(const SearchCounters& n, std::span<const Instr32> circuit, std::size_t queued,
                   std::size_t classes) {
  std::string s = "#";
  s.append(std::to_string(n.explored)).append(" Exploring ");
  append_texts(s, circuit, " ");
  s.append(" (").append(std::to_string(queued)).append(" queued, ");
  s.append(std::to_string(classes)).append(" ECCs, ");
  s.append(std::to_string(n.circs)).append(" circs, ");
  s.append(std::to_string(n.circs_perm)).append(" circs perm)");
  stdout_sink().write_line(s);
}

// Queue nodes are taken in batches. The extensions of a batch are evaluated on
// the pool, a fixed group of nodes per task, each group into its own slots;
// then the calling thread inserts them in exactly the order of the sequential
// search, so the map, its counters and the progress lines do not depend on
// the number of threads. The map is only read while the pool works.
constexpr std::size_t kGroupNodes = 16;
constexpr std::size_t kBatchGroups = 128;
// Extensions ahead of the insert whose memory is asked for.
constexpr std::size_t kSlotsAhead = 10, kEntriesAhead = 5;

// What a task computes for its group of nodes. Buffers are kept from batch to
// batch, so a search allocates only while they grow.
template <class Scratch>
struct Group {
  std::vector<std::uint64_t> keys;        // per extension
  std::vector<std::uint32_t> classes;     // per extension: its class when it existed before the batch
  std::vector<std::uint32_t> pairs_end;   // per extension: end of its pairs in `pairs`
  std::vector<PermPair> pairs;
  CircuitEnds ends[kGroupNodes];          // of each node's circuit
  std::uint32_t length[kGroupNodes];      // of each node's circuit
  std::exception_ptr error[kGroupNodes];  // evaluating this node failed
  double cpu = 0;                         // thread CPU seconds of the last batch, when timed
  std::vector<Instr32> circuit;
  PermPairs scratch_pairs;
  Scratch scratch;
};

// The skeleton shared by both searches. key_of(circuit, pairs, scratch)
// returns the key of the circuit and fills the (front, back) pairs to insert
// it under; it runs on pool threads, with one scratch per group. With an
// orderer, the pairs of each circuit are offered in its order.
template <class Scratch, class KeyOf>
SearchResult breadth_first(const Evaluator& evaluator, std::span<const Instr32> instrs, std::uint64_t max_size,
                        SearchTimes* times, PairOrderer* orderer, KeyOf&& key_of) {
  SearchResult res{RawECCs(evaluator), {}};
  RawECCs& raw = res.map;
  SearchCounters& n = res.counters;
  const std::size_t m = instrs.size();
  // Queue nodes are exactly the class-creating circuits, in creation order.
  std::deque<std::uint32_t> queue{NO_NODE};
  std::vector<std::uint32_t> batch;
  std::vector<Group<Scratch>> groups(kBatchGroups);
  std::vector<Instr32> shown, circuit;
  CircuitEnds extended;

  auto evaluate_group = [&](Group<Scratch>& g, std::size_t first, std::size_t count) {
    const double start = times != nullptr ? thread_cpu_seconds() : 0;
    g.keys.resize(count * m);
    g.classes.resize(count * m);
    g.pairs_end.resize(count * m);
    g.pairs.clear();
    for (std::size_t b = 0; b < count; ++b) {
      g.error[b] = nullptr;
      try {
        raw.arena().instrs_of(batch[first + b], g.circuit);
        g.ends[b] = CircuitEnds::of(g.circuit);
        g.length[b] = static_cast<std::uint32_t>(g.circuit.size());
        // Each memory level is asked one evaluation before it is needed: the
        // index slot of extension j, then the class it names at j + 1.
        for (std::size_t j = 0; j < m; ++j) {
          const std::size_t e = b * m + j;
          g.circuit.push_back(instrs[j]);
          g.keys[e] = key_of(std::span<const Instr32>(g.circuit), g.scratch_pairs, g.scratch);
          g.circuit.pop_back();
          raw.prefetch(g.keys[e]);
          g.pairs.insert(g.pairs.end(), g.scratch_pairs.begin(), g.scratch_pairs.end());
          g.pairs_end[e] = static_cast<std::uint32_t>(g.pairs.size());
          if (j >= 1) g.classes[e - 1] = raw.class_index(g.keys[e - 1]);
        }
        if (m >= 1) g.classes[b * m + m - 1] = raw.class_index(g.keys[b * m + m - 1]);
      } catch (...) {
        g.error[b] = std::current_exception();
      }
    }
    if (times != nullptr) g.cpu = thread_cpu_seconds() - start;
  };

  while (!queue.empty()) {
    const std::size_t take = std::min(queue.size(), kGroupNodes * kBatchGroups);
    batch.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
    const std::size_t ngroups = (take + kGroupNodes - 1) / kGroupNodes;
    // A batch of one group runs here. The first batch is the empty circuit
    // alone: its extensions are the single instructions, so any adjoint gate
    // the evaluations register is registered on this thread, in order.
    if (ngroups == 1) evaluate_group(groups[0], 0, take);
    else tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ngroups, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t gi = r.begin(); gi != r.end(); ++gi) {
        const std::size_t first = gi * kGroupNodes;
        evaluate_group(groups[gi], first, std::min(kGroupNodes, take - first));
      }
    });
    const double insert_start = times != nullptr ? thread_cpu_seconds() : 0;
    if (times != nullptr) {
      for (std::size_t gi = 0; gi < ngroups; ++gi) times->evaluate += groups[gi].cpu;
    }

    for (std::size_t bi = 0; bi < take; ++bi) {
      const std::uint32_t taken = batch[bi];
      Group<Scratch>& g = groups[bi / kGroupNodes];
      const std::size_t b = bi % kGroupNodes;
      poll_interrupt();
      if (n.explored % kProgressPeriod == 0) {
        raw.arena().instrs_of(taken, shown);
        progress_line(n, shown, queue.size() + (take - bi - 1), raw.num_classes());
      }
      if (g.error[b]) std::rethrow_exception(g.error[b]);
      const std::size_t length = std::size_t{g.length[b]} + 1;
      std::size_t p = b == 0 ? 0 : g.pairs_end[b * m - 1];
      bool have_circuit = false;  // the node's circuit in `circuit`, read when ordering needs it
      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t e = b * m + j;
        // What later extensions of the batch touch starts loading now: the
        // index slot of a new key or the class of a known one, then (when that
        // class is in cache) its entry list.
        if (const std::size_t x = bi * m + j + kSlotsAhead; x < take * m) {
          const Group<Scratch>& h = groups[x / (kGroupNodes * m)];
          const std::size_t k = x % (kGroupNodes * m);
          if (h.classes[k] == NO_CLASS) raw.prefetch(h.keys[k]);
          else raw.prefetch_class(h.classes[k]);
        }
        if (const std::size_t x = bi * m + j + kEntriesAhead; x < take * m) {
          const Group<Scratch>& h = groups[x / (kGroupNodes * m)];
          if (const std::uint32_t c = h.classes[x % (kGroupNodes * m)]; c != NO_CLASS) raw.prefetch_entries(c);
        }
        extended.extend(g.ends[b], instrs[j]);
        std::uint32_t node = NO_NODE;
        // A class found before the batch's inserts still holds the key; one
        // created meanwhile is found again by the insert itself.
        std::uint32_t cls = g.classes[e];
        if (orderer != nullptr && g.pairs_end[e] - p > 1) {
          if (!have_circuit) raw.arena().instrs_of(taken, circuit);
          have_circuit = true;
          const std::span<PermPair> pairs(g.pairs.data() + p, g.pairs_end[e] - p);
          cls = order_pairs(*orderer, raw, g.keys[e], cls, circuit, instrs[j], pairs);
        }
        for (; p < g.pairs_end[e]; ++p) {
          const auto& [front, back] = g.pairs[p];
          const RawECCs::Inserted r = raw.insert(g.keys[e], cls, front, back, taken, instrs[j], length, extended, node);
          if (r.node != NO_NODE) node = r.node;
          cls = r.cls;
          if (r.created && length < max_size) queue.push_back(r.node);
          ++n.circs_perm;
        }
        ++n.circs;
      }
      ++n.explored;
    }
    if (times != nullptr) times->insert += thread_cpu_seconds() - insert_start;
  }
  return res;
}

struct NoScratch {};

}  // namespace

SearchResult search_naive(const Evaluator& evaluator, std::span<const Instr32> instrs, std::uint64_t max_size) {
  const Permutation id = Permutation::identity(evaluator.nqubits());
  return breadth_first<StateVec>(evaluator, instrs, max_size, nullptr, nullptr,
                              [&](std::span<const Instr32> c, PermPairs& pairs, StateVec& state) {
                                state = evaluator.reference_state();  // reuses the buffers after the first copy
                                for (const Instr32 i : c) state.apply_instr(i);
                                state.normalize_arg();
                                pairs.resize(1);
                                pairs[0] = {id, id};
                                return state.hash_value();
                              });
}

SearchResult search(const Evaluator& evaluator, std::span<const Instr32> instrs, std::uint64_t max_size,
                    SearchTimes* times, PairOrder order) {
  PairOrderer orderer;
  return breadth_first<NoScratch>(evaluator, instrs, max_size, times,
                               order == PairOrder::rendered && evaluator.nqubits() >= 4 ? &orderer : nullptr,
                               [&](std::span<const Instr32> c, PermPairs& pairs, NoScratch&) {
                                 return evaluator.key_and_pairs(c, pairs);
                               });
}

std::vector<Instr32> instructions_from_gates(std::span<const Gate16> gates, unsigned nqubits) {
  std::vector<Gate16> ids(gates.begin(), gates.end());
  for (const Gate16 g : gates) {
    const Gate16 a = gate_adjoint(g);
    if (std::find(ids.begin(), ids.end(), a) == ids.end()) ids.push_back(a);
  }
  std::vector<unsigned> arity(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) arity[i] = gate_arity(ids[i]);
  std::vector<std::size_t> order(ids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(arity[a], ids[a]) < std::pair(arity[b], ids[b]);
  });

  std::vector<Instr32> out;
  for (const std::size_t k : order) {
    const Gate16 g = ids[k];
    if (arity[k] == 1) {
      for (unsigned q = 0; q < nqubits; ++q) out.emplace_back(g, static_cast<std::uint8_t>(q), EMPTY_QUBIT);
    } else if (arity[k] == 2) {
      for (unsigned a = 0; a < nqubits; ++a) {
        for (unsigned b = 0; b < nqubits; ++b) {
          if (b != a) out.emplace_back(g, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
        }
      }
    } else {
      abort_with("Only 1 and 2 qubit instructions are supported");
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](Instr32 a, Instr32 b) { return a.largest_qubit() < b.largest_qubit(); });
  return out;
}

SearchResult generate_naive(const Evaluator& evaluator, std::span<const Gate16> gates, std::uint64_t max_size) {
  const std::vector<Instr32> instrs = instructions_from_gates(gates, evaluator.nqubits());
  return search_naive(evaluator, instrs, max_size);
}

SearchResult generate(const Evaluator& evaluator, std::span<const Gate16> gates, std::uint64_t max_size) {
  const std::vector<Instr32> instrs = instructions_from_gates(gates, evaluator.nqubits());
  return search(evaluator, instrs, max_size);
}

}  // namespace vk
