#include "search/bfs.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "core/abort.h"
#include "core/cpu_time.h"
#include "core/hooks.h"
#include "state/state_vec.h"

namespace vk {

namespace {

constexpr std::uint64_t kProgressPeriod = 400;

void progress_line(const SearchCounters& n, std::span<const Instr32> circuit, std::size_t queued, std::size_t classes) {
  std::string text;
  append_texts(text, circuit, " ");
  report_progress(SearchProgress{n.explored, queued, classes, n.circs, n.circs_perm, text});
}

// Queue nodes are taken in batches. The extensions of a batch are evaluated on
// the pool, a fixed group of nodes per task, each group into its own slots.
// Evaluations read only the circuits of their nodes, never the class map, so
// the next batch is evaluated while the map admits this one.
constexpr std::size_t kGroupNodes = 16;
constexpr std::size_t kBatchGroups = 128;
// Extensions ahead of the admission whose memory is asked for: the index slot
// of its key, then the class that slot names, then that class's entry list.
constexpr std::size_t kSlotsAhead = 12, kClassAhead = 6, kEntriesAhead = 3;
constexpr std::size_t kHints = 8;  // a ring of the classes looked up ahead, a power of two above kClassAhead

// What a task computes for its group of nodes. Buffers are kept from batch to
// batch, so a search allocates only while they grow.
template <class Scratch>
struct Group {
  std::vector<std::uint64_t> keys;        // per extension
  std::vector<std::uint16_t> shard;       // per extension: the shard of its key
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

// A batch of queue nodes and its evaluations. Two are in flight: the one the
// map admits and the next, evaluated meanwhile.
template <class Scratch>
struct Batch {
  std::vector<std::uint32_t> nodes;
  std::vector<Group<Scratch>> groups = std::vector<Group<Scratch>>(kBatchGroups);
  std::size_t ngroups = 0;
};

// One shard's part of a batch. An extension is named by its position in the
// batch, e = node * (instructions) + instruction: the order of the one-by-one
// search. The classes a shard creates are held here until the batch's new
// classes are numbered; the entries it admits get their nodes after the
// phase (nodes are numbered in position order, as one by one).
// Cache-line aligned: shards write their own fields only.
struct alignas(64) ShardWork {
  struct Created {
    std::uint32_t e;      // the extension that created it
    std::uint32_t cls;    // its number, once known
    std::uint32_t* slot;  // its key's slot in the index (see admit_shard)
  };
  struct Admitted {
    std::uint32_t cls;  // class number, or index in `pending` when `held`
    bool held;
    std::uint32_t entry;
    std::uint32_t e;
  };
  // The shard's extensions, in order: position, and where they are (group,
  // node in the group, instruction).
  struct Ext {
    std::uint32_t e;
    std::uint32_t j;
    std::uint16_t group;
    std::uint16_t b;
  };
  std::vector<Ext> exts;
  std::vector<std::uint32_t> stored;  // those it admitted (each gets one node), in order
  std::vector<CircuitECC> pending;    // classes created, parallel to `created`
  std::vector<Created> created;
  std::vector<Admitted> admitted;
  CircuitEnds extended;
  std::vector<Instr32> circuit;  // the circuit of node `circuit_of`, for the pair order
  std::size_t circuit_of = ~std::size_t{0};
  PairOrderer orderer;
  std::exception_ptr error;
  double cpu = 0;

  void clear() {
    exts.clear();
    stored.clear();
    pending.clear();
    created.clear();
    admitted.clear();
    circuit_of = ~std::size_t{0};
    error = nullptr;
    cpu = 0;
  }
};

// f(s) for every shard s, on the pool (on this thread for one shard).
template <class F>
void for_each_shard(std::size_t shards, F&& f) {
  if (shards == 1) {
    f(std::size_t{0});
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, shards, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t s = r.begin(); s != r.end(); ++s) f(s);
  });
}

// The skeleton shared by both searches. begin_of(circuit, scratch) runs once
// per queue node, before its extensions; key_of(extension, pairs, scratch)
// returns the key of an extension (the node's circuit and one instruction)
// and fills the (front, back) pairs to insert it under. Both run on pool
// threads, with one scratch per group. When
// `ordered`, the pairs of each circuit are offered in the pair order (see
// PairOrderer), anchored at the first entry of the class they are offered to,
// or at the circuit's own first pair when it creates the class.
//
// Per batch: evaluate (evaluate_batch, the next batch's while this one is
// admitted), route each extension to the shard of its key and admit in
// position order (admit_shard), number the new nodes and classes by position
// (number_batch), settle the shards' results into the map (settle_shard),
// then the progress lines (report_batch).
template <class Scratch, class BeginOf, class KeyOf>
SearchResult breadth_first(const Evaluator& evaluator, std::span<const Instr32> instrs, std::uint64_t max_size,
                           SearchTimes* times, bool ordered, unsigned nshards, BeginOf&& begin_of, KeyOf&& key_of) {
  // The search appends to the arena it gave the map.
  const std::shared_ptr<NodeArena> nodes = std::make_shared<NodeArena>();
  SearchResult res{RawECCs(evaluator, nodes, nshards), {}};
  RawECCs& raw = res.map;
  NodeArena& arena = *nodes;
  SearchCounters& n = res.counters;
  const std::size_t m = instrs.size();
  const std::size_t shards = raw.num_shards();
  // Queue nodes are exactly the class-creating circuits, in creation order.
  std::deque<std::uint32_t> queue{NO_NODE};
  Batch<Scratch> batches[2];
  std::vector<ShardWork> work(shards);
  std::vector<std::uint32_t> node_of;       // per admitted extension: its node
  std::vector<std::uint64_t> pairs_before;  // per group: pairs of the batch's earlier groups
  std::vector<std::uint32_t> new_at;        // the batch's new classes, by creating extension, in order
  std::vector<std::uint8_t> new_queued;     // ... and whether each was queued
  std::vector<std::size_t> heads(shards), created_heads(shards);
  std::vector<Instr32> shown;

  // `stored`: nodes known to be written; the arena may grow meanwhile.
  auto evaluate_group = [&](const std::vector<std::uint32_t>& batch, std::size_t stored, Group<Scratch>& g,
                            std::size_t first, std::size_t count) {
    const double start = times != nullptr ? thread_cpu_seconds() : 0;
    std::size_t b = 0;
    try {
      g.keys.resize(count * m);
      g.shard.resize(count * m);
      g.pairs_end.resize(count * m);
      g.pairs.clear();
      for (; b < count; ++b) {
        g.error[b] = nullptr;
        try {
          arena.instrs_of(batch[first + b], g.circuit, stored);
          begin_of(std::span<const Instr32>(g.circuit), g.scratch);
          g.ends[b] = CircuitEnds::of(g.circuit);
          g.length[b] = static_cast<std::uint32_t>(g.circuit.size());
          for (std::size_t j = 0; j < m; ++j) {
            const std::size_t e = b * m + j;
            g.circuit.push_back(instrs[j]);
            g.keys[e] = key_of(std::span<const Instr32>(g.circuit), g.scratch_pairs, g.scratch);
            g.circuit.pop_back();
            g.shard[e] = static_cast<std::uint16_t>(raw.shard_of(g.keys[e]));
            g.pairs.insert(g.pairs.end(), g.scratch_pairs.begin(), g.scratch_pairs.end());
            g.pairs_end[e] = static_cast<std::uint32_t>(g.pairs.size());
          }
        } catch (...) {
          g.error[b] = std::current_exception();
        }
      }
    } catch (...) {
      // Out of memory for the group's buffers: its remaining nodes fail.
      for (; b < count; ++b) g.error[b] = std::current_exception();
    }
    if (times != nullptr) g.cpu = thread_cpu_seconds() - start;
  };

  // A batch of one group runs here. The first batch is the empty circuit
  // alone, evaluated on the calling thread: its extensions are the single
  // instructions, so any adjoint gate the evaluations register is registered
  // on this thread, in order.
  auto evaluate_batch = [&](Batch<Scratch>& bt, std::size_t stored) {
    const std::size_t take = bt.nodes.size();
    bt.ngroups = (take + kGroupNodes - 1) / kGroupNodes;
    if (bt.ngroups == 1) {
      evaluate_group(bt.nodes, stored, bt.groups[0], 0, take);
      return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, bt.ngroups, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t gi = r.begin(); gi != r.end(); ++gi) {
        const std::size_t first = gi * kGroupNodes;
        evaluate_group(bt.nodes, stored, bt.groups[gi], first, std::min(kGroupNodes, take - first));
      }
    });
  };

  // Shard s admits its extensions among the first `count` of the batch, in
  // order. While it does, the index slot of a key new in this batch holds
  // classes_before + (the class's index in `pending`); a slot below
  // classes_before names a class that existed before.
  auto admit_shard = [&](Batch<Scratch>& bt, std::size_t s, std::size_t count, std::uint32_t classes_before) {
    ShardWork& w = work[s];
    const double start = times != nullptr ? thread_cpu_seconds() : 0;
    w.clear();
    auto locate = [&](const ShardWork::Ext& x) {
      return std::pair<Group<Scratch>&, std::size_t>(bt.groups[x.group], std::size_t{x.b} * m + x.j);
    };
    try {
      const std::size_t nodes = m == 0 ? 0 : count / m;
      for (std::size_t bi = 0; bi < nodes; ++bi) {
        const std::size_t gi = bi / kGroupNodes, b = bi % kGroupNodes;
        const std::uint16_t* shard_of = bt.groups[gi].shard.data() + b * m;
        for (std::size_t j = 0; j < m; ++j) {
          if (shard_of[j] == s) {
            w.exts.push_back({static_cast<std::uint32_t>(bi * m + j), static_cast<std::uint32_t>(j),
                              static_cast<std::uint16_t>(gi), static_cast<std::uint16_t>(b)});
          }
        }
      }
      const std::size_t nexts = w.exts.size();
      // Each extension makes at most one key (no slot moves in this phase),
      // and the slots' interim values stay below NO_CLASS.
      if (nexts >= NO_CLASS - classes_before) abort_with("Too many classes for 32-bit class indices");
      raw.reserve_keys(static_cast<unsigned>(s), nexts);
      std::uint32_t hint[kHints];
      std::fill(std::begin(hint), std::end(hint), NO_CLASS);
      for (std::size_t x = 0; x < nexts; ++x) {
        // What later extensions touch starts loading now (see kSlotsAhead).
        if (x + kSlotsAhead < nexts) {
          const auto [h, k] = locate(w.exts[x + kSlotsAhead]);
          raw.prefetch(h.keys[k]);
        }
        if (x + kClassAhead < nexts) {
          const auto [h, k] = locate(w.exts[x + kClassAhead]);
          const std::uint32_t c = raw.class_index(h.keys[k]);
          hint[(x + kClassAhead) % kHints] = c;
          if (c < classes_before) raw.prefetch_class(c);
        }
        if (x + kEntriesAhead < nexts) {
          if (const std::uint32_t c = hint[(x + kEntriesAhead) % kHints]; c < classes_before) raw.prefetch_entries(c);
        }
        const ShardWork::Ext& ext = w.exts[x];
        const std::uint32_t e = ext.e;
        const std::size_t j = ext.j, b = ext.b, bi = std::size_t{ext.group} * kGroupNodes + b;
        const auto [g, k] = locate(ext);
        const std::uint64_t key = g.keys[k];
        std::size_t p = k == 0 ? 0 : g.pairs_end[k - 1];
        const std::size_t p_end = g.pairs_end[k];
        if (p == p_end) continue;
        const std::size_t length = std::size_t{g.length[b]} + 1;
        w.extended.extend(g.ends[b], instrs[j]);
        // A class found before the batch (cls), one this shard created in
        // this batch (held), or none yet: then the slot is made for the
        // class this extension creates.
        std::uint32_t cls = NO_CLASS, held = NO_CLASS;
        const auto [slot, fresh] = raw.claim_key(key, classes_before + static_cast<std::uint32_t>(w.pending.size()));
        if (!fresh) {
          if (*slot < classes_before) cls = *slot;
          else held = *slot - classes_before;
        }
        if (ordered && p_end - p > 1) {
          PermPair anchor = g.pairs[p];
          if (cls != NO_CLASS || held != NO_CLASS) {
            const CircuitEntry& first =
                cls != NO_CLASS ? raw.class_at(cls).circuits.front() : w.pending[held].circuits.front();
            anchor = {first.front_perm, first.back_perm};
          }
          if (w.circuit_of != bi) {
            raw.arena().instrs_of(bt.nodes[bi], w.circuit);
            w.circuit_of = bi;
          }
          w.circuit.push_back(instrs[j]);
          w.orderer.order(w.circuit, anchor, std::span<PermPair>(g.pairs.data() + p, p_end - p));
          w.circuit.pop_back();
        }
        bool any = false;
        for (; p < p_end; ++p) {
          const auto [front, back] = g.pairs[p];
          if (cls == NO_CLASS && held == NO_CLASS) {
            held = static_cast<std::uint32_t>(w.pending.size());
            RawECCs::found_class(w.pending.emplace_back(), front, back, length, w.extended, NO_NODE);
            w.created.push_back({e, NO_CLASS, slot});
            w.admitted.push_back({held, true, 0, e});
            any = true;
            continue;
          }
          CircuitECC& c = cls != NO_CLASS ? raw.class_for_admission(cls) : w.pending[held];
          const auto entry = static_cast<std::uint32_t>(c.circuits.size());
          if (RawECCs::admit(c, front, back, w.extended, NO_NODE)) {
            w.admitted.push_back(cls != NO_CLASS ? ShardWork::Admitted{cls, false, entry, e}
                                                 : ShardWork::Admitted{held, true, entry, e});
            any = true;
          }
        }
        if (any) w.stored.push_back(e);
      }
    } catch (...) {
      w.error = std::current_exception();
    }
    if (times != nullptr) w.cpu += thread_cpu_seconds() - start;
  };

  // Nodes in position order, and the new classes numbered and queued in the
  // order of their creating extensions: one pass over the extensions, with a
  // cursor into each shard's lists. The nodes are written here; the classes
  // get their room, and each shard moves its own into place (settle_shard).
  auto number_batch = [&](Batch<Scratch>& bt, std::size_t valid) {
    std::size_t stored = 0, created = 0;
    for (const ShardWork& w : work) {
      stored += w.stored.size();
      created += w.created.size();
    }
    const std::uint32_t first_node = arena.extend(stored);
    const std::uint32_t first_class = static_cast<std::uint32_t>(raw.num_classes());
    std::uint32_t made_nodes = 0, made_classes = 0;
    new_at.clear();
    new_queued.clear();
    std::fill(heads.begin(), heads.end(), 0);
    std::fill(created_heads.begin(), created_heads.end(), 0);
    for (std::size_t bi = 0; bi < valid; ++bi) {
      const Group<Scratch>& g = bt.groups[bi / kGroupNodes];
      const std::size_t b = bi % kGroupNodes;
      const bool queued = std::size_t{g.length[b]} + 1 < max_size;
      for (std::size_t j = 0; j < m; ++j) {
        const std::uint32_t e = static_cast<std::uint32_t>(bi * m + j);
        const std::uint16_t s = g.shard[b * m + j];
        ShardWork& w = work[s];
        if (heads[s] == w.stored.size() || w.stored[heads[s]] != e) continue;
        ++heads[s];
        const std::uint32_t node = first_node + made_nodes++;
        arena.set(node, CircuitNode{bt.nodes[bi], instrs[j]});
        node_of[e] = node;
        if (created_heads[s] == w.created.size() || w.created[created_heads[s]].e != e) continue;
        w.created[created_heads[s]++].cls = first_class + made_classes++;
        if (queued) queue.push_back(node);
        new_at.push_back(e);
        new_queued.push_back(queued ? 1 : 0);
      }
    }
    raw.extend_classes(created);
  };

  // Shard s's new classes move into place and their keys' slots get their
  // numbers; then its entries get their nodes.
  auto settle_shard = [&](std::size_t s) {
    ShardWork& w = work[s];
    const double start = times != nullptr ? thread_cpu_seconds() : 0;
    // Both loops touch memory all over the map: what they touch some steps
    // ahead starts loading first.
    constexpr std::size_t kAhead = 8;
    const std::size_t nadmitted = w.admitted.size(), ncreated = w.created.size();
    for (std::size_t i = 0; i < ncreated; ++i) {
      if (i + kAhead < ncreated) __builtin_prefetch(w.created[i + kAhead].slot, 1);
      raw.place_class(w.created[i].cls, std::move(w.pending[i]));
      *w.created[i].slot = w.created[i].cls;
    }
    try {
      auto class_of = [&](const ShardWork::Admitted& a) { return a.held ? w.created[a.cls].cls : a.cls; };
      for (std::size_t i = 0; i < nadmitted; ++i) {
        if (i + kAhead < nadmitted) raw.prefetch_class(class_of(w.admitted[i + kAhead]));
        const ShardWork::Admitted& a = w.admitted[i];
        raw.class_for_admission(class_of(a)).circuits[a.entry].node = node_of[a.e];
      }
    } catch (...) {
      w.error = std::current_exception();
    }
    if (times != nullptr) w.cpu += thread_cpu_seconds() - start;
  };

  auto rethrow_shard_error = [&] {
    for (const ShardWork& w : work) {
      if (w.error) std::rethrow_exception(w.error);
    }
  };

  // Progress lines, with the counts as of their nodes; then the counters.
  auto report_batch = [&](Batch<Scratch>& bt, std::size_t valid, std::size_t queued_before,
                          std::size_t classes_before) {
    const std::size_t take = bt.nodes.size();
    pairs_before.resize(bt.ngroups);
    std::uint64_t pairs = 0;
    for (std::size_t gi = 0; gi < bt.ngroups; ++gi) {
      pairs_before[gi] = pairs;
      pairs += bt.groups[gi].pairs.size();
    }
    std::size_t made = 0, made_queued = 0;
    const std::size_t last_line = valid < take ? valid + 1 : take;
    for (std::size_t bi = 0; bi < last_line; ++bi) {
      while (made < new_at.size() && new_at[made] < bi * m) made_queued += new_queued[made++];
      if ((n.explored + bi) % kProgressPeriod != 0) continue;
      const std::size_t b = bi % kGroupNodes;
      const Group<Scratch>& g = bt.groups[bi / kGroupNodes];
      SearchCounters at{
          n.explored + bi, n.circs + bi * m,
          n.circs_perm + pairs_before[bi / kGroupNodes] + (b == 0 || m == 0 ? 0 : g.pairs_end[b * m - 1])};
      raw.arena().instrs_of(bt.nodes[bi], shown);
      progress_line(at, shown, queued_before + made_queued + (take - bi - 1), classes_before + made);
    }
    if (valid < take) std::rethrow_exception(bt.groups[valid / kGroupNodes].error[valid % kGroupNodes]);
    n.explored += take;
    n.circs += take * m;
    n.circs_perm += pairs;
  };

  // Admits an evaluated batch; `queued_before` is the queue's length without it.
  auto admit_batch = [&](Batch<Scratch>& bt, std::size_t queued_before) {
    const std::size_t take = bt.nodes.size();
    const std::size_t classes_before = raw.num_classes();
    // The nodes before the first that failed are admitted; the progress lines
    // go up to that node, and then its failure is raised, as one by one.
    std::size_t valid = take;
    for (std::size_t bi = 0; bi < take && valid == take; ++bi) {
      if (bt.groups[bi / kGroupNodes].error[bi % kGroupNodes]) valid = bi;
    }
    const std::size_t count = valid * m;
    node_of.resize(count);
    for_each_shard(shards,
                   [&](std::size_t s) { admit_shard(bt, s, count, static_cast<std::uint32_t>(classes_before)); });
    rethrow_shard_error();
    double step_start = times != nullptr ? thread_cpu_seconds() : 0;
    number_batch(bt, valid);
    if (times != nullptr) {
      const double t = thread_cpu_seconds() - step_start;
      times->insert += t;
      times->between += t;
    }
    for_each_shard(shards, [&](std::size_t s) { settle_shard(s); });
    rethrow_shard_error();
    if (times != nullptr) step_start = thread_cpu_seconds();
    report_batch(bt, valid, queued_before, classes_before);
    if (times != nullptr) {
      const double t = thread_cpu_seconds() - step_start;
      times->insert += t;
      times->between += t;
      for (const ShardWork& w : work) times->insert += w.cpu;
    }
  };

  auto take_batch = [&](Batch<Scratch>& bt) {
    const std::size_t take = std::min(queue.size(), kGroupNodes * kBatchGroups);
    bt.nodes.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
  };
  auto add_evaluate_times = [&](const Batch<Scratch>& bt) {
    if (times == nullptr) return;
    for (std::size_t gi = 0; gi < bt.ngroups; ++gi) times->evaluate += bt.groups[gi].cpu;
  };

  poll_interrupt();
  take_batch(batches[0]);
  evaluate_batch(batches[0], arena.size());
  add_evaluate_times(batches[0]);
  for (std::size_t cur = 0; !batches[cur].nodes.empty(); cur ^= 1) {
    Batch<Scratch>& bt = batches[cur];
    Batch<Scratch>& next = batches[cur ^ 1];
    const std::size_t queued_before = queue.size();
    // The next batch is what the queue holds now, when that is anything: its
    // circuits are all stored, and the classes this batch creates only join
    // the queue behind it.
    const bool ahead = !queue.empty();
    next.nodes.clear();
    next.ngroups = 0;
    if (ahead) take_batch(next);
    const std::size_t stored = arena.size();
    tbb::task_group overlap;
    if (ahead) overlap.run([&, stored] { evaluate_batch(next, stored); });
    try {
      admit_batch(bt, queued_before);
    } catch (...) {
      overlap.wait();
      throw;
    }
    overlap.wait();
    if (!ahead) {
      take_batch(next);
      if (!next.nodes.empty()) evaluate_batch(next, arena.size());
    }
    add_evaluate_times(next);
    poll_interrupt();
  }
  return res;
}

// Runs f in an arena of `threads` threads (0: as the caller's), with the
// shard count chosen from the threads when not given.
template <class F>
SearchResult with_threads(SearchOptions options, F&& f) {
  std::optional<SearchResult> out;
  auto run = [&] {
    const unsigned shards =
        options.shards != 0 ? options.shards : static_cast<unsigned>(tbb::this_task_arena::max_concurrency());
    // An extension's shard is kept in 16 bits.
    if (shards > 0xFFFF) abort_with("A search takes at most 65535 shards");
    out.emplace(f(shards));
  };
  if (options.threads == 0) {
    run();
  } else {
    tbb::task_arena arena(static_cast<int>(options.threads));
    arena.execute(run);
  }
  return std::move(*out);
}

}  // namespace

SearchResult search_naive(const Evaluator& evaluator, std::span<const Instr32> instrs, std::uint64_t max_size,
                          SearchOptions options) {
  const Permutation id = Permutation::identity(evaluator.nqubits());
  SearchResult r = with_threads(options, [&](unsigned shards) {
    return breadth_first<StateVec>(
        evaluator, instrs, max_size, nullptr, false, shards, [](std::span<const Instr32>, StateVec&) {},
        [&](std::span<const Instr32> c, PermPairs& pairs, StateVec& state) {
          state = evaluator.reference_state();  // reuses the buffers after the first copy
          for (const Instr32 i : c) state.apply_instr(i);
          state.normalize_arg();
          pairs.resize(1);
          pairs[0] = {id, id};
          return state.hash_value();
        });
  });
  r.map.set_naive_keyed();
  return r;
}

SearchResult search(const Evaluator& evaluator, std::span<const Instr32> instrs, std::uint64_t max_size,
                    SearchTimes* times, PairOrder order, SearchOptions options) {
  const bool ordered = order == PairOrder::rendered && evaluator.nqubits() >= 4;
  return with_threads(options, [&](unsigned shards) {
    // Each node's forward pass is run once, for all its extensions.
    return breadth_first<ExtensionBase>(
        evaluator, instrs, max_size, times, ordered, shards,
        [&](std::span<const Instr32> c, ExtensionBase& base) { evaluator.begin_extensions(c, base); },
        [&](std::span<const Instr32> c, PermPairs& pairs, ExtensionBase& base) {
          return evaluator.key_and_pairs_extended(base, c.back(), pairs);
        });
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
  std::stable_sort(out.begin(), out.end(), [](Instr32 a, Instr32 b) { return a.largest_qubit() < b.largest_qubit(); });
  return out;
}

SearchResult generate_naive(const Evaluator& evaluator, std::span<const Gate16> gates, std::uint64_t max_size,
                            SearchOptions options) {
  const std::vector<Instr32> instrs = instructions_from_gates(gates, evaluator.nqubits());
  return search_naive(evaluator, instrs, max_size, options);
}

SearchResult generate(const Evaluator& evaluator, std::span<const Gate16> gates, std::uint64_t max_size,
                      SearchOptions options) {
  const std::vector<Instr32> instrs = instructions_from_gates(gates, evaluator.nqubits());
  return search(evaluator, instrs, max_size, nullptr, PairOrder::rendered, options);
}

}  // namespace vk
