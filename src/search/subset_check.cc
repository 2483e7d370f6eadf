#include "search/subset_check.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <mutex>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/abort.h"
#include "core/hooks.h"
#include "eccs/eccs.h"
#include "identity/circuit.h"
#include "search/chain_reader.h"
#include "search/class_label.h"

namespace vk {

namespace {

// Stripping keeps one bit per instruction in a word.
constexpr std::size_t kMaxStripLen = 64;
// Recursion ends on its own for maps a search builds; the bound keeps a map
// that would recurse forever from overflowing the stack.
constexpr std::size_t kMaxDepth = 1024;

std::uint64_t all_set(std::size_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

void check_strip_len(std::size_t n) {
  if (n > kMaxStripLen) {
    abort_with("Circuits of more than " + std::to_string(kMaxStripLen) +
               " instructions cannot be stripped (this one has " + std::to_string(n) + ")");
  }
}

struct Listed {
  Instr32 instr;
  std::uint32_t pos;
};

// The front instructions among the present ones (bit set in mask), in order.
// With dedup, equal instructions are listed once, with the later position.
std::size_t list_fronts(const Instr32* x, std::size_t n, std::uint64_t mask, bool dedup, Listed* out) {
  std::size_t count = 0;
  unsigned used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if ((mask >> i & 1) == 0) continue;
    const Instr32 ins = x[i];
    const unsigned m = ins.arg_mask();
    if ((m & used) == 0) {
      bool listed = false;
      if (dedup) {
        for (std::size_t k = 0; k < count; ++k) {
          if (out[k].instr == ins) {
            out[k].pos = static_cast<std::uint32_t>(i);
            listed = true;
            break;
          }
        }
      }
      if (!listed) out[count++] = {ins, static_cast<std::uint32_t>(i)};
    }
    used |= m;
  }
  return count;
}

// Passes of the front rule: every listed front instruction of x that has an
// equal one among the front instructions of y is removed from both, until a
// pass removes nothing.
void strip_fronts(const Instr32* x, std::size_t nx, std::uint64_t& mx, const Instr32* y, std::size_t ny,
                  std::uint64_t& my) {
  Listed lx[kMaxStripLen], ly[kMaxStripLen];
  for (;;) {
    const std::size_t cx = list_fronts(x, nx, mx, true, lx);
    const std::size_t cy = list_fronts(y, ny, my, false, ly);
    bool cleared = false;
    for (std::size_t i = 0; i < cx; ++i) {
      for (std::size_t j = 0; j < cy; ++j) {
        if (ly[j].instr == lx[i].instr) {
          mx &= ~(std::uint64_t{1} << lx[i].pos);
          my &= ~(std::uint64_t{1} << ly[j].pos);
          cleared = true;
          break;
        }
      }
    }
    if (!cleared) return;
  }
}

// The instructions last to first, relabelled by the circuit's permutation.
void reversed_after(std::span<const Instr32> x, Permutation p, Instr32* out) {
  const std::size_t n = x.size();
  for (std::size_t j = 0; j < n; ++j) out[j] = x[n - 1 - j].relabel(p);
}

// The instructions present in both masks, in order; returns how many were
// removed.
std::size_t compact(std::span<const Instr32> x, std::uint64_t front, std::uint64_t back, std::vector<Instr32>& out) {
  const std::size_t n = x.size();
  out.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if ((front >> i & 1) != 0 && (back >> (n - 1 - i) & 1) != 0) out.push_back(x[i]);
  }
  return n - out.size();
}

std::string binary(std::uint64_t v) {
  if (v == 0) return "0";
  std::string s;
  for (int b = 63 - std::countl_zero(v); b >= 0; --b) s.push_back((v >> b & 1) != 0 ? '1' : '0');
  return s;
}

std::string joined(std::span<const Instr32> instrs, std::string_view sep) {
  std::string s;
  append_texts(s, instrs, sep);
  return s;
}

// "h(0) cx(0, 1) (0 1 2)": an entry's rendered instructions and permutation.
void append_entry_text(std::string& s, const RawECCs& map, const CircuitEntry& e) {
  std::vector<Instr32> rendered;
  const Permutation p = render_entry(map, e, rendered);
  append_texts(s, rendered, " ");
  s += ' ';
  s += p.text();
}

std::string entries_text(const RawECCs& map, const CircuitECC& k) {
  std::string s;
  for (std::size_t i = 0; i < k.circuits.size(); ++i) {
    if (i > 0) s += ", ";
    append_entry_text(s, map, k.circuits[i]);
  }
  return s;
}

}  // namespace

StripMasks strip_shared_gates(std::span<const Instr32> x, Permutation px, std::span<const Instr32> y, Permutation py) {
  check_strip_len(x.size());
  check_strip_len(y.size());
  StripMasks m{all_set(x.size()), all_set(x.size()), all_set(y.size()), all_set(y.size())};
  strip_fronts(x.data(), x.size(), m.front1, y.data(), y.size(), m.front2);
  Instr32 xr[kMaxStripLen], yr[kMaxStripLen];
  reversed_after(x, px, xr);
  reversed_after(y, py, yr);
  strip_fronts(xr, x.size(), m.back1, yr, y.size(), m.back2);
  return m;
}

// Buffers of one recursion depth.
struct EquivalenceExporter::Frame {
  std::vector<Instr32> b;      // the prefix read so far, rewritten
  std::vector<Instr32> bt;     // b in its class's front labels
  std::vector<Instr32> rc;     // an entry of that class, rendered
  std::vector<Instr32> chain;  // an entry's stored circuit
  std::vector<Instr32> r_rest, b_rest;
  std::vector<Instr32> cand;
  ExportedCirc e1, e2;
  PermPairs pairs;
};

// One step of the walk on a buffer: whether its class is known and, if so,
// the buffer it is replaced by and the permutation the current permutation is
// composed with. A step depends on the buffer alone (and the map and the
// evaluator), so it is looked up by the buffer's instructions.
struct EquivalenceExporter::Step {
  static constexpr std::size_t kMaxLen = 15;
  std::uint8_t len = 0xFF;  // 0xFF: empty slot
  std::uint8_t next_len = 0;
  bool found = false;
  Permutation then;
  Instr32 b[kMaxLen];
  Instr32 next[kMaxLen];
};

namespace {
constexpr unsigned kStepBits = 14;
}  // namespace

EquivalenceExporter::EquivalenceExporter(const RawECCs& ecc1, const Evaluator& evaluator)
    : ecc1_(ecc1), evaluator_(evaluator) {}
EquivalenceExporter::~EquivalenceExporter() = default;
EquivalenceExporter::EquivalenceExporter(EquivalenceExporter&&) noexcept = default;

EquivalenceExporter::Frame& EquivalenceExporter::frame(std::size_t depth) {
  if (depth >= kMaxDepth) {
    abort_with("export_equivalence recursed deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  while (frames_.size() <= depth) frames_.push_back(std::make_unique<Frame>());
  stats_.max_depth = std::max(stats_.max_depth, depth);
  return *frames_[depth];
}

EquivalenceExporter::Step& EquivalenceExporter::step_slot(std::span<const Instr32> b) {
  if (steps_.empty()) steps_.resize(std::size_t{1} << kStepBits);
  std::uint64_t h = b.size();
  for (const Instr32 x : b) h = (h ^ x.raw()) * 0x9E3779B97F4A7C15ull;
  return steps_[(h ^ (h >> 29)) >> (64 - kStepBits)];
}

void EquivalenceExporter::walk(std::size_t depth, std::span<const Instr32> c, Permutation m) {
  ++stats_.calls;
  Frame& f = frame(depth);
  f.b.clear();
  // Every permutation of the walk has the evaluator's qubit count: words the
  // evaluator gives and composed from checked ones, so the hot ones below are
  // composed and inverted without their checks.
  const unsigned n = evaluator_.nqubits();
  Permutation mp = m;
  Permutation mp_inv = mp.inverse();
  if (mp.len() != n) abort_with("assertion failed: self.len() == other.len()");
  for (const Instr32 ins : c) {
    f.b.push_back(ins.relabel(mp_inv));
    ++stats_.steps;
    const bool rememberable = f.b.size() <= Step::kMaxLen;
    if (rememberable) {
      const Step& st = step_slot(f.b);
      if (st.len == f.b.size() && std::equal(f.b.begin(), f.b.end(), st.b)) {
        ++stats_.reused;
        if (!st.found) continue;
        f.b.assign(st.next, st.next + st.next_len);
        mp = Permutation::compose_n(mp, st.then, n);
        mp_inv = Permutation::inverse_n(mp, n);
        continue;
      }
    }
    const std::uint64_t key = evaluator_.key_and_pairs(f.b, f.pairs);
    ++stats_.evaluations;
    const CircuitECC* k = ecc1_.lookup(key);
    if (k == nullptr) {
      if (rememberable) {
        Step& st = step_slot(f.b);
        st.len = static_cast<std::uint8_t>(f.b.size());
        std::copy(f.b.begin(), f.b.end(), st.b);
        st.found = false;
      }
      continue;
    }
    const auto [t, b] = f.pairs.front();
    const Permutation t_inv = Permutation::inverse_n(t, n);
    f.bt.resize(f.b.size());
    for (std::size_t i = 0; i < f.b.size(); ++i) f.bt[i] = f.b[i].relabel(t_inv);
    const Permutation pb = Permutation::compose_n(b, t, n);

    bool accepted = false;
    for (const CircuitEntry& r : k->circuits) {
      const Permutation pr = render_entry(ecc1_, r, f.rc);
      if (pr == pb && f.rc == f.bt) {
        ++stats_.identical;
        accepted = true;
        break;
      }
      const StripMasks s = strip_shared_gates(f.rc, pr, f.bt, pb);
      const std::size_t vr = compact(f.rc, s.front1, s.back1, f.r_rest);
      const std::size_t vb = compact(f.bt, s.front2, s.back2, f.b_rest);
      if (vr != vb) {
        abort_with("mask1f: " + binary(s.front1) + ", mask1b: " + binary(s.back1) + ", mask2f: " + binary(s.front2) +
                   ", mask2b: " + binary(s.back2));
      }
      if (vr == 0) continue;
      run_at(depth + 1, f.r_rest, pr, f.e1);
      run_at(depth + 1, f.b_rest, pb, f.e2);
      if (f.e1 == f.e2) {
        ++stats_.stripped;
        accepted = true;
        break;
      }
      abort_with("Non-deterministic equivalence detected during checked equivalence: \n CircuitECC {" +
                 entries_text(ecc1_, *k) + "} vs " + joined(f.bt, " ") + " \n " + joined(f.r_rest, ", ") + " " +
                 pr.text() + " vs " + joined(f.b_rest, ", ") + " " + pb.text() + " \n " + joined(f.e1.instrs, ", ") +
                 " " + f.e1.perm.text() + " vs " + joined(f.e2.instrs, ", ") + " " + f.e2.perm.text());
    }
    if (!accepted) {
      abort_with("No equivalence found during export_equivalence: " + entries_text(ecc1_, *k) + " = " +
                 joined(f.bt, ", ") + " " + pb.text());
    }

    // Go on from the class's first circuit, in the labels of the prefix.
    const CircuitEntry& first = k->circuits.front();
    const Permutation a = first.front_perm.compose(t_inv);
    const Permutation a_inv = a.inverse();
    const Permutation then = b.inverse().compose(first.back_perm).compose(a);
    ecc1_.instrs_of(first, f.chain);
    if (rememberable && f.chain.size() <= Step::kMaxLen) {
      // The slot is found again: the recursion above may have reused it.
      Step& st = step_slot(f.b);
      st.len = static_cast<std::uint8_t>(f.b.size());
      std::copy(f.b.begin(), f.b.end(), st.b);
      st.found = true;
      st.then = then;
      st.next_len = static_cast<std::uint8_t>(f.chain.size());
      for (std::size_t i = 0; i < f.chain.size(); ++i) st.next[i] = f.chain[i].relabel(a_inv);
    }
    f.b.resize(f.chain.size());
    for (std::size_t i = 0; i < f.chain.size(); ++i) f.b[i] = f.chain[i].relabel(a_inv);
    mp = Permutation::compose_n(mp, then, n);
    mp_inv = Permutation::inverse_n(mp, n);
  }
}

void EquivalenceExporter::result(std::size_t depth, std::span<const Instr32> c, Permutation m, ExportedCirc& out) {
  Frame& f = frame(depth);
  const CircuitECC* k = ecc1_.lookup(evaluator_.key_and_pairs(c, f.pairs));
  ++stats_.evaluations;
  if (k == nullptr) abort_with("no entry found for key");
  if (k->circuits.empty()) abort_with("assertion failed: a class holds at least one circuit");
  if (f.pairs.empty()) abort_with("assertion failed: an evaluation gives at least one permutation pair");
  bool have = false;
  for (const CircuitEntry& e : k->circuits) {
    ecc1_.instrs_of(e, f.chain);
    for (const auto& [t, b] : f.pairs) {
      const Permutation a = e.front_perm.compose(t.inverse());
      const Permutation a_inv = a.inverse();
      f.cand.resize(f.chain.size());
      for (std::size_t i = 0; i < f.chain.size(); ++i) f.cand[i] = f.chain[i].relabel(a_inv);
      const Permutation p = m.compose(b.inverse()).compose(e.back_perm).compose(a);
      // Strictly smaller only: among equal candidates the first one stays.
      if (!have || compare_in_class_order(f.cand, p, out.instrs, out.perm) < 0) {
        std::swap(out.instrs, f.cand);
        out.perm = p;
        have = true;
      }
    }
  }
}

void EquivalenceExporter::run_at(std::size_t depth, std::span<const Instr32> c, Permutation m, ExportedCirc& out) {
  walk(depth, c, m);
  result(depth, c, m, out);
}

void EquivalenceExporter::run(std::span<const Instr32> c, Permutation m, ExportedCirc& out) { run_at(0, c, m, out); }

void EquivalenceExporter::verify(std::span<const Instr32> c, Permutation m, const CircuitECC& cls,
                                 const PermPairs& pairs) {
  walk(0, c, m);
  if (cls.circuits.empty()) abort_with("assertion failed: a class holds at least one circuit");
  if (pairs.empty()) abort_with("assertion failed: an evaluation gives at least one permutation pair");
}

ExportedCirc export_equivalence(const RawECCs& ecc1, std::span<const Instr32> c, Permutation m,
                                const Evaluator& evaluator) {
  EquivalenceExporter x(ecc1, evaluator);
  ExportedCirc out;
  x.run(c, m, out);
  return out;
}

namespace {

// The per-thread side of the subset check.
class SubsetWorker {
 public:
  SubsetWorker(const RawECCs& self, const RawECCs& ecc1, const Evaluator& evaluator)
      : self_(self),
        ecc1_(ecc1),
        evaluator_(evaluator),
        exporter_(ecc1, evaluator),
        labeller_(self.nqubits()),
        chains_(self.arena(), nullptr) {}

  // The exporter's counts, with the evaluations of the class circuits.
  EquivalenceExporter::Stats stats() const {
    EquivalenceExporter::Stats s = exporter_.stats();
    s.evaluations += evaluations_;
    return s;
  }

  void check_class(const CircuitECC& c) {
    // The class as simplification renders and labels it (the labeller and
    // the chain reader keep their buffers from class to class).
    labeller_.clear();
    for (const CircuitEntry& e : c.circuits) labeller_.add(chains_, e);
    const std::vector<Circ> circuits = labeller_.label();
    for (const Circ& circ : circuits) {
      const std::uint64_t key = evaluator_.key_and_pairs(circ.instrs, pairs_);
      ++evaluations_;
      const CircuitECC* k = ecc1_.lookup(key);
      if (k == nullptr) {
        abort_with("assertion failed: ecc1.lookup(key) found no class for key " + std::to_string(key) + " of " +
                   circ.text());
      }
      exporter_.verify(circ.instrs, circ.perm, *k, pairs_);
    }
  }

 private:
  const RawECCs& self_;
  const RawECCs& ecc1_;
  const Evaluator& evaluator_;
  EquivalenceExporter exporter_;
  detail::ClassLabeller labeller_;
  detail::ChainReader chains_;
  PermPairs pairs_;
  std::uint64_t evaluations_ = 0;
};

}  // namespace

void check_identity_subset(const RawECCs& self, const RawECCs& ecc1, const Evaluator& evaluator,
                           EquivalenceExporter::Stats* stats) {
  if (self.nqubits() != evaluator.nqubits() || ecc1.nqubits() != evaluator.nqubits()) {
    abort_with("check_identity_subset needs maps and an evaluator on one qubit count: self has " +
               std::to_string(self.nqubits()) + ", ecc1 " + std::to_string(ecc1.nqubits()) + ", the evaluator " +
               std::to_string(evaluator.nqubits()));
  }
  tbb::enumerable_thread_specific<SubsetWorker> workers([&] { return SubsetWorker(self, ecc1, evaluator); });
  const std::size_t count = self.num_classes();
  for (std::size_t lo = 0; lo < count; lo += kSubsetChunk) {
    report_progress(SubsetCheckProgress{lo, count});
    poll_interrupt();
    const std::size_t hi = std::min(count, lo + kSubsetChunk);
    // The failure of the first failing class wins; classes after it need not
    // run, those before it all do, whatever the number of threads.
    std::atomic<std::size_t> first_failure{hi};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(lo, hi), [&](const tbb::blocked_range<std::size_t>& r) {
      SubsetWorker& w = workers.local();
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        if (i >= first_failure.load(std::memory_order_relaxed)) return;
        try {
          w.check_class(self.class_at(i));
        } catch (...) {
          const std::lock_guard<std::mutex> lock(failure_mutex);
          if (i < first_failure.load(std::memory_order_relaxed)) {
            first_failure.store(i, std::memory_order_relaxed);
            failure = std::current_exception();
          }
          return;
        }
      }
    });
    if (failure) std::rethrow_exception(failure);
  }
  report_progress(SubsetCheckProgress{count, count});
  if (stats != nullptr) {
    for (const SubsetWorker& w : workers) {
      const EquivalenceExporter::Stats s = w.stats();
      stats->calls += s.calls;
      stats->identical += s.identical;
      stats->stripped += s.stripped;
      stats->steps += s.steps;
      stats->reused += s.reused;
      stats->evaluations += s.evaluations;
      stats->max_depth = std::max(stats->max_depth, s.max_depth);
    }
  }
}

}  // namespace vk
