// The driver of simplify: every class of a raw collection labelled (most by
// the numbering of their single entry's chain), then all put in the class
// order. The pieces: class_label.h (labelling one class), class_order.h (the
// sort keys and radix sort), chain_reader.h (reading stored circuits).
//
// Both halves run on the thread pool over fixed runs of classes, one block
// of runs at a time (the calling thread polls for Ctrl-C between blocks):
// labelling writes each class's sort word into its own slot, and building
// writes each class at offsets summed in class order, so the result is the
// same on any number of threads.
#include "search/simplify.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "core/abort.h"
#include "core/hooks.h"
#include "core/page_pool.h"
#include "search/chain_reader.h"
#include "search/class_label.h"
#include "search/class_order.h"

namespace vk {

namespace {

using namespace detail;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Calls body(run, begin, end) for every run of [0, n) on the pool, a block of
// runs at a time; after(block_end) runs on the calling thread after each
// block. A failure is reported as the first failing run's, as if the runs had
// gone one after another.
template <class Body, class After>
void over_runs(const RunLayout& layout, std::size_t n, Body&& body, After&& after) {
  const std::size_t run_len = layout.run;
  const std::size_t runs = (n + run_len - 1) / run_len;
  std::vector<std::exception_ptr> errors(layout.block_runs);
  for (std::size_t first = 0; first < runs; first += layout.block_runs) {
    poll_interrupt();
    const std::size_t last = std::min(runs, first + layout.block_runs);
    std::fill(errors.begin(), errors.end(), nullptr);
    auto one = [&](std::size_t r) {
      try {
        body(r, r * run_len, std::min(n, (r + 1) * run_len));
      } catch (...) {
        errors[r - first] = std::current_exception();
      }
    };
    if (last - first == 1) {
      one(first);
    } else {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(first, last, 1), [&](const tbb::blocked_range<std::size_t>& b) {
        for (std::size_t r = b.begin(); r != b.end(); ++r) one(r);
      });
    }
    for (const std::exception_ptr& e : errors) {
      if (e) std::rethrow_exception(e);
    }
    after(std::min(n, last * run_len));
  }
}

// What labelling a run of classes leaves: the classes that are not kept as
// a key alone (held, in class order), what keying learnt, and the size of
// the run's part of the result.
struct Run {
  ECCs held;
  ClassKeys::Notes notes;
  std::size_t circuits = 0, instrs = 0;
};

// The buffers of one thread, kept from run to run.
struct Worker {
  Worker(const RawECCs& raw, const ClassKeys& keys)
      : labeller(raw.nqubits()), chains(raw.arena(), &keys), others(raw.arena(), nullptr), walks(raw.arena()) {}
  ClassLabeller labeller;
  ChainReader chains, others;
  ChainPrefetcher walks;
};

// A class's word carries its index in the low 32 bits (the map numbers its
// classes in 32 bits); a held class's word is marked and carries its place
// among its run's held classes above them.
constexpr std::uint64_t kHeld = ClassWord::kMark;
constexpr unsigned kPlaceShift = 32;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kPlaceShift) - 1;
std::uint64_t held_word(std::size_t i, const Run& run) { return i | kHeld | (run.held.size() - 1) << kPlaceShift; }
std::size_t class_of(const ClassWord& w) { return static_cast<std::size_t>(w.index & kIndexMask); }

// Classes i, i + 1, ... (below count) of a map, read in order: the segment
// that holds them is found once, not once per class.
class ClassCursor {
 public:
  ClassCursor(const RawECCs& raw, std::size_t i, std::size_t count) : raw_(raw), i_(i), count_(count) { seek(); }
  // The current class, nullptr past count.
  const CircuitECC* get() const { return here_.empty() ? nullptr : here_.data(); }
  void next() {
    ++i_;
    if (here_.size() > 1) {
      here_ = here_.subspan(1);
    } else {
      seek();
    }
  }

 private:
  void seek() {
    if (i_ >= count_) {
      here_ = {};
      return;
    }
    const std::span<const CircuitECC> s = raw_.classes_from(i_);
    here_ = s.first(std::min(s.size(), count_ - i_));
  }

  const RawECCs& raw_;
  std::size_t i_, count_;
  std::span<const CircuitECC> here_;
};

// With `owner`, each class gives its own storage back once labelled; then
// nothing reads beyond the run, whose next classes another thread may be
// emptying.
void label_run(const RawECCs& raw, RawECCs* owner, const ClassKeys& keys, Worker& w, Run& run, std::size_t begin,
               std::size_t end, PodArray<ClassWord>& words) {
  // A walk ahead takes two classes a level.
  constexpr std::size_t kAhead = 8, kWalksAhead = 20, kListsAhead = 28, kRecordsAhead = 36;
  const std::size_t count = owner != nullptr ? end : raw.num_classes();
  const Permutation identity = Permutation::identity(raw.nqubits());
  ChainReader& chains = w.chains;
  run.held = ECCs(raw.nqubits());
  ClassCursor records(raw, begin + kRecordsAhead, count), lists(raw, begin + kListsAhead, count),
      walks(raw, begin + kWalksAhead, count), firsts(raw, begin + kAhead, count), here(raw, begin, end);
  for (std::size_t i = begin; i < end; ++i, records.next(), lists.next(), walks.next(), firsts.next(), here.next()) {
    // Loads ahead: the class records; the entry lists that do not fit in a
    // record; the chains of further entries; the last node of a class's first
    // entry (where its walk starts; the kept chain rarely holds it).
    if (const CircuitECC* r = records.get()) __builtin_prefetch(r);
    if (const CircuitECC* l = lists.get()) __builtin_prefetch(l->circuits.data());
    if (const CircuitECC* ahead = walks.get()) {
      for (std::size_t k = 1; k < ahead->circuits.size(); ++k) w.walks.add(ahead->circuits[k].node);
    }
    w.walks.step();
    if (const CircuitECC* f = firsts.get()) chains.prefetch(*f);

    const CircuitECC& c = *here.get();
    if (c.circuits.size() == 1 && w.labeller.numbering_labels(chains, c.circuits[0])) {
      const std::size_t len = chains.numbered().size();
      run.notes.longest = std::max(run.notes.longest, len);
      if (!chains.keyed()) {
        run.notes.unranked = true;
      } else if (keys.holds(len)) {
        // Most classes: the key is the whole class.
        words[i] = {chains.key(), i};
        ++run.circuits;
        run.instrs += len;
        if (owner != nullptr) owner->empty_class(i);
        continue;
      }
      run.held.add_class();
      run.held.add_circuit(chains.numbered(), identity);
      words[i] = {chains.key(), held_word(i, run)};
      ++run.circuits;
      run.instrs += len;
      if (owner != nullptr) owner->empty_class(i);
      continue;
    }
    w.labeller.clear();
    // Further entries are read apart, so that the first entries' chain is
    // kept from class to class.
    for (std::size_t k = 0; k < c.circuits.size(); ++k) w.labeller.add(k == 0 ? chains : w.others, c.circuits[k]);
    w.labeller.label_into(run.held);
    const std::size_t k = run.held.size() - 1;
    std::uint64_t key = 0;
    if (run.held.class_size(k) != 0) key = keys.key(run.held.circuit(k, 0).instrs, run.notes);
    words[i] = {key, held_word(i, run)};
    run.circuits += run.held.class_size(k);
    for (std::size_t j = 0; j < run.held.class_size(k); ++j) run.instrs += run.held.circuit(k, j).instrs.size();
    if (owner != nullptr) owner->empty_class(i);
  }
}

ECCs simplify_impl(const RawECCs& raw, RawECCs* owner, SimplifyTimes* times, const RunLayout& layout = {}) {
  const std::size_t run_len = layout.run;
  const double start = times != nullptr ? wall_seconds() : 0;
  // What is given back on this thread from here on (the map's index, its
  // classes as they are labelled, its nodes; the sort's second buffer) keeps
  // its pages for what is built next (the sort words, that buffer, the
  // result), instead of their being returned to the system and faulted in
  // afresh.
  PagePool pool;
  const PagePool::Scope keep_pages(pool);
  const std::size_t count = raw.num_classes();
  // The words' room for a class's index and its place among held classes.
  if (count > kIndexMask || std::min(run_len, count) > (kHeld >> kPlaceShift)) abort_with("Too many classes");
  const unsigned n = raw.nqubits();
  const Permutation identity = Permutation::identity(n);
  // Labelling keeps gates and qubit counts, and every labelled circuit is
  // checked to use qubits below nqubits: the arena's gates give the keys.
  // (Read on the pool: the arena holds every stored circuit's nodes.)
  const NodeArena& arena = raw.arena();
  std::vector<std::uint8_t> arities = tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, arena.size(), std::size_t{1} << 20), std::vector<std::uint8_t>(),
      [&](const tbb::blocked_range<std::size_t>& r, std::vector<std::uint8_t> a) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) note_arity(a, arena[static_cast<std::uint32_t>(i)].instr);
        return a;
      },
      [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        if (a.size() < b.size()) a.resize(b.size(), 0);
        for (std::size_t g = 0; g < b.size(); ++g) a[g] |= b[g];
        return a;
      });
  ClassKeys keys(n, arities);
  if (owner != nullptr) owner->release_index();

  PodArray<ClassWord> words;
  words.resize_for_overwrite(count, &pool);
  std::vector<Run> runs((count + run_len - 1) / run_len);
  {
    tbb::enumerable_thread_specific<Worker> workers([&] { return Worker(raw, keys); });
    report_progress(SimplifyProgress{0, count});
    over_runs(
        layout, count,
        [&](std::size_t r, std::size_t b, std::size_t e) {
          label_run(raw, owner, keys, workers.local(), runs[r], b, e, words);
        },
        [&](std::size_t done) {
          if (owner != nullptr) owner->release_emptied_classes_before(done);
          report_progress(SimplifyProgress{done, count});
        });
  }
  ClassKeys::Notes notes;
  std::size_t total_circuits = 0, total_instrs = 0;
  for (const Run& r : runs) {
    notes.join(r.notes);
    total_circuits += r.circuits;
    total_instrs += r.instrs;
  }
  keys.note(notes);
  if (owner != nullptr) owner->clear();

  const double labelled = times != nullptr ? wall_seconds() : 0;
  // Where a held class is: its run's pool and its place there; -1 when the
  // key alone is the class.
  auto held_at = [&](const ClassWord& w) -> std::ptrdiff_t {
    if (!w.marked()) return -1;
    return static_cast<std::ptrdiff_t>((w.index & ~kHeld) >> kPlaceShift);
  };
  sort_in_class_order(
      words, keys,
      [&](const ClassWord& w) {
        if (const std::ptrdiff_t k = held_at(w); k >= 0)
          return runs[class_of(w) / run_len].held.class_at(static_cast<std::size_t>(k));
        ECC c;
        c.circuits.emplace_back(keys.decode(w.key), identity);
        return c;
      },
      &pool);

  // Offsets: each run of sorted places sums its circuits and instructions,
  // the runs' sums are added up in order, then every run writes its places.
  const std::size_t nplaces = (count + run_len - 1) / run_len;
  std::vector<std::size_t> circ_at(nplaces + 1, 0), instr_at(nplaces + 1, 0);
  over_runs(
      layout, count,
      [&](std::size_t r, std::size_t b, std::size_t e) {
        std::size_t cs = 0, is = 0;
        for (std::size_t p = b; p < e; ++p) {
          const ClassWord& w = words[p];
          if (const std::ptrdiff_t k = held_at(w); k >= 0) {
            const ECCs& pool = runs[class_of(w) / run_len].held;
            const std::size_t kk = static_cast<std::size_t>(k);
            cs += pool.class_size(kk);
            for (std::size_t j = 0; j < pool.class_size(kk); ++j) is += pool.circuit(kk, j).instrs.size();
          } else {
            cs += 1;
            is += keys.length(w.key);
          }
        }
        circ_at[r + 1] = cs;
        instr_at[r + 1] = is;
      },
      [](std::size_t) {});
  for (std::size_t r = 0; r < nplaces; ++r) {
    circ_at[r + 1] += circ_at[r];
    instr_at[r + 1] += instr_at[r];
  }
  if (circ_at[nplaces] != total_circuits || instr_at[nplaces] != total_instrs) abort_with("Simplify lost circuits");

  ECCs e(n);
  const ECCs::Fill f = e.fill(count, total_circuits, total_instrs, &pool);
  over_runs(
      layout, count,
      [&](std::size_t r, std::size_t b, std::size_t end) {
        std::size_t c = circ_at[r], x = instr_at[r];
        for (std::size_t p = b; p < end; ++p) {
          const ClassWord& w = words[p];
          if (const std::ptrdiff_t k = held_at(w); k >= 0) {
            const ECCs& pool = runs[class_of(w) / run_len].held;
            const std::size_t kk = static_cast<std::size_t>(k);
            for (std::size_t j = 0; j < pool.class_size(kk); ++j) {
              const StoredCirc sc = pool.circuit(kk, j);
              std::copy(sc.instrs.begin(), sc.instrs.end(), f.instrs + x);
              x += sc.instrs.size();
              f.circ_end[c] = x;
              f.perms[c] = sc.perm;
              ++c;
            }
          } else {
            keys.decode(w.key, f.instrs + x);
            x += keys.length(w.key);
            f.circ_end[c] = x;
            f.perms[c] = identity;
            ++c;
          }
          f.class_end[p] = c;
        }
      },
      [](std::size_t) {});
  if (times != nullptr) {
    times->label = labelled - start;
    times->build = wall_seconds() - labelled;
  }
  return e;
}

}  // namespace

ECCs simplify(const RawECCs& raw) { return simplify_impl(raw, nullptr, nullptr); }

ECCs simplify_and_clear(RawECCs& raw) { return detail::simplify_in_runs(raw, {}, true); }

ECCs simplify_timed(const RawECCs& raw, SimplifyTimes& times) { return simplify_impl(raw, nullptr, &times); }

namespace detail {

ECCs simplify_in_runs(RawECCs& raw, RunLayout layout, bool clear) {
  if (layout.run == 0 || layout.block_runs == 0) abort_with("Empty runs");
  if (!clear) return simplify_impl(raw, nullptr, nullptr, layout);
  try {
    return simplify_impl(raw, &raw, nullptr, layout);
  } catch (...) {
    raw.clear();
    throw;
  }
}

}  // namespace detail

}  // namespace vk
