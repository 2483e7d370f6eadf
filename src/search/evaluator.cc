#include "search/evaluator.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "core/abort.h"
#include "core/quantize.h"
#include "core/scratch.h"
#include "state/kernels.h"
#include "state/order_info.h"
#include "state/word_hash.h"

namespace vk {

namespace {

constexpr std::size_t kMaxLen = std::size_t{1} << kMaxQubits;

// Registry answers that never change once given (matrices are immutable, an
// adjoint is cached once), kept per thread so evaluations take no lock.
struct GateInfo {
  bool ready = false;
  kern::Fast fast = kern::Fast::none;
  const DenseMatrix* matrix = nullptr;  // gates without a dedicated kernel
  std::int32_t adjoint = -1;            // filled on first adjoint request
};

struct GateCache {
  std::vector<GateInfo> info;

  GateInfo& get(Gate16 g) {
    if (g < info.size() && info[g].ready) [[likely]]
      return info[g];
    return fill(g);
  }
  [[gnu::noinline]] GateInfo& fill(Gate16 g) {
    GateInfo gi;
    gi.fast = fast_kernel_of(g);
    if (gi.fast == kern::Fast::none) gi.matrix = &gate_matrix_ref(g);  // checks the id
    gi.ready = true;
    if (g >= info.size()) info.resize(std::size_t{g} + 1);
    info[g] = gi;
    return info[g];
  }
  Gate16 adjoint_of(Gate16 g) {
    GateInfo& gi = get(g);
    if (gi.adjoint < 0) [[unlikely]]
      gi.adjoint = gate_adjoint(g);
    return static_cast<Gate16>(gi.adjoint);
  }
};

// One instruction resolved for one qubit count: its kernel and, once asked
// for, its adjoint's kernel.
struct ResolvedInstr {
  std::uint32_t raw = 0;
  unsigned n = ~0u;  // no entry
  kern::Op fwd;
  kern::Op adj;  // adj.fn == nullptr until resolved
};

// Per-thread state of evaluations. Buffers have fixed size (at most 8 qubits)
// or only grow, so evaluations after the first allocate nothing.
struct Scratch {
  GateCache gates;
  // Direct-mapped by gate and qubits: a search evaluates the same few
  // placements over and over, and distinct placements of small gate ids on up
  // to 8 qubits get distinct slots. Only the slots in use are ever touched.
  static constexpr std::size_t kSlots = 1024;
  ResolvedInstr slots[kSlots];
  std::vector<kern::Op> fwd, adj;
  alignas(64) double buf[6][kMaxLen];          // forward re/im, two candidate re/im pairs
  alignas(64) std::uint64_t qbuf[4][kMaxLen];  // two quantised re/im pairs
  bool busy = false;

  static std::size_t slot_of(std::uint32_t raw) {
    return ((raw & 15u) << 6) | (((raw >> 16) & 7u) << 3) | ((raw >> 24) & 7u);
  }

  void ensure(std::size_t k) {
    if (fwd.size() < k) [[unlikely]] {
      fwd.resize(k);
      adj.resize(k);
    }
  }
};

Scratch& thread_scratch() {
  thread_local std::unique_ptr<Scratch> s;
  if (!s) [[unlikely]]
    s = std::make_unique<Scratch>();
  return *s;
}

template <int N>
void resolve_op(GateCache& cache, Gate16 g, Instr32 instr, unsigned n, kern::Op& op) {
  const GateInfo& gi = cache.get(g);
  std::uint8_t buf[2];
  const auto qubits = instr_qubits(instr, buf);
  if (gi.fast != kern::Fast::none) {
    op = resolve_gate<N>(g, qubits, n);  // checks qubits and their count
  } else {
    op = resolve_matrix<N>(qubits, *gi.matrix, n);
  }
}

// The kernel of instr and, when it was resolved before, its adjoint's kernel
// (adj.fn stays null otherwise: asking for the adjoint may register a gate,
// which must wait until the forward pass has succeeded).
template <int N>
inline void resolve_forward(Scratch& S, Instr32 instr, unsigned n, kern::Op& fwd, kern::Op& adj) {
  ResolvedInstr& r = S.slots[Scratch::slot_of(instr.raw())];
  if (r.raw != instr.raw() || r.n != n) [[unlikely]] {
    kern::Op op;
    resolve_op<N>(S.gates, instr.gate(), instr, n, op);
    r.raw = instr.raw();
    r.n = n;
    r.fwd = op;
    r.adj = kern::Op{};
  }
  fwd = r.fwd;
  adj = r.adj;
}

template <int N>
[[gnu::noinline]] void resolve_adjoint(Scratch& S, Instr32 instr, unsigned n, kern::Op& out) {
  kern::Op op;
  resolve_op<N>(S.gates, S.gates.adjoint_of(instr.gate()), instr, n, op);
  ResolvedInstr& r = S.slots[Scratch::slot_of(instr.raw())];
  if (r.raw == instr.raw() && r.n == n) r.adj = op;
  out = op;
}

// Qubit keys of the state after the phase rule, rotating only the 2n
// amplitudes the keys read (each rotates exactly as in normalize_arg).
template <int N>
inline void keys_after_phase_rule(const double* re, const double* im, unsigned n, QubitKey* keys) {
  const unsigned nn = kern::nq<N>(n);
  const std::size_t top = (std::size_t{1} << nn) - 1;
  double fr, fi;
  kern::phase_factor<N>(re, im, n, fr, fi);
  for (unsigned q = 0; q < nn; ++q) {
    const std::size_t b = std::size_t{1} << q;
    double br, bi, orr, oi;
    kern::rotated(re, im, b, fr, fi, br, bi);
    kern::rotated(re, im, top - b, fr, fi, orr, oi);
    keys[q] = {{kern::quantize_bits_fast(br), kern::quantize_bits_fast(bi), kern::quantize_bits_fast(orr),
                kern::quantize_bits_fast(oi)}};
  }
}

template <int N>
inline void keys_of_quantised_floats(const double* re, const double* im, unsigned n, QubitKey* keys) {
  const unsigned nn = kern::nq<N>(n);
  const std::size_t top = (std::size_t{1} << nn) - 1;
  for (unsigned q = 0; q < nn; ++q) {
    const std::size_t b = std::size_t{1} << q;
    keys[q] = {{kern::quantize_bits_fast(re[b]), kern::quantize_bits_fast(im[b]), kern::quantize_bits_fast(re[top - b]),
                kern::quantize_bits_fast(im[top - b])}};
  }
}

template <int N>
inline void keys_of_quantised(const std::uint64_t* re, const std::uint64_t* im, unsigned n, QubitKey* keys) {
  const unsigned nn = kern::nq<N>(n);
  const std::size_t top = (std::size_t{1} << nn) - 1;
  for (unsigned q = 0; q < nn; ++q) {
    const std::size_t b = std::size_t{1} << q;
    keys[q] = {{re[b], im[b], re[top - b], im[top - b]}};
  }
}

// State order of two quantised states, each read through its index map:
// real parts first, then imaginary parts, values as unsigned bit patterns.
template <int N>
inline int compare_states(const std::uint64_t* are, const std::uint64_t* aim, const std::uint16_t* aidx,
                          const std::uint64_t* bre, const std::uint64_t* bim, const std::uint16_t* bidx, unsigned n) {
  const std::size_t len = std::size_t{1} << kern::nq<N>(n);
  for (std::size_t k = 0; k < len; ++k) {
    const std::uint64_t x = are[aidx[k]], y = bre[bidx[k]];
    if (x != y) return x < y ? -1 : 1;
  }
  for (std::size_t k = 0; k < len; ++k) {
    const std::uint64_t x = aim[aidx[k]], y = bim[bidx[k]];
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// hash_value of the quantised state read through idx.
template <int N>
std::uint64_t hash_quantised(const std::uint64_t* re, const std::uint64_t* im, const std::uint16_t* idx, unsigned n) {
  const std::size_t len = std::size_t{1} << kern::nq<N>(n);
  WordSipHasher h;
  h.write(len);
  for (std::size_t k = 0; k < len; ++k) h.write(re[idx[k]]);
  h.write(len);
  for (std::size_t k = 0; k < len; ++k) h.write(im[idx[k]]);
  return h.finish();
}

struct Outputs {
  StateVec* canonical = nullptr;
  StateVec* forward = nullptr;
};

// The rest of an evaluation once the forward pass is done: the canonical
// order of the forward state (fre, fim), the backward runs of the reference
// state through the k adjoint kernels adj, the smallest candidate and its
// hash. resolve_adjoints() fills the adjoint kernels not resolved yet; it runs
// only once the forward pass has succeeded, since asking for an adjoint may
// register a gate.
template <int N, class ResolveAdjoints>
std::uint64_t finish(const Evaluator& ev, Scratch& S, double* fre, double* fim, const kern::Op* adj, std::size_t k,
                     ResolveAdjoints&& resolve_adjoints, PermPairs& pairs, const Outputs& out) {
  const unsigned n = kern::nq<N>(ev.nqubits());
  const std::size_t len = std::size_t{1} << n;
  // Canonical order of the forward state and the reorderings within its ties.
  QubitKey keys[kMaxQubits];
  std::uint8_t c[kMaxQubits];
  // Only the keys are needed unless the forward state is asked for.
  if (out.forward) {
    kern::normalize_arg<N>(fre, fim, n);
    keys_of_quantised_floats<N>(fre, fim, n, keys);
  } else {
    keys_after_phase_rule<N>(fre, fim, n, keys);
  }
  const std::span<const Permutation> candidates = tie_table_entry(order_by_keys(keys, n, c));

  resolve_adjoints();

  const double* rre = ev.reference_state().re_data();
  const double* rim = ev.reference_state().im_data();
  double* cre = S.buf[2];
  double* cim = S.buf[3];
  double* bre = S.buf[4];
  double* bim = S.buf[5];
  std::uint64_t* qcre = S.qbuf[0];
  std::uint64_t* qcim = S.qbuf[1];
  std::uint64_t* qbre = S.qbuf[2];
  std::uint64_t* qbim = S.qbuf[3];
  std::uint16_t dest[kMaxLen], cidx[kMaxLen], bidx[kMaxLen];
  std::uint16_t* cur_idx = cidx;
  std::uint16_t* best_idx = bidx;
  bool have_best = false;
  pairs.clear();

  for (const Permutation o : candidates) {
    // g = c after o, with o read as the identity beyond its five positions.
    std::uint8_t g[kMaxQubits];
    for (unsigned i = 0; i < n; ++i) g[i] = c[i < 5 ? o[i] : i];

    // Reference state permuted by g, then the adjoint gates in reverse order.
    index_map<N>(g, kern::nq<N>(n), dest);
    for (std::size_t i = 0; i < len; ++i) {
      cre[dest[i]] = rre[i];
      cim[dest[i]] = rim[i];
    }
    for (std::size_t j = k; j-- > 0;) adj[j].fn(cre, cim, n, adj[j]);
    kern::normalize_arg<N>(cre, cim, n);

    for (std::size_t i = 0; i < len; ++i) {
      qcre[i] = kern::quantize_bits_fast(cre[i]);
      qcim[i] = kern::quantize_bits_fast(cim[i]);
    }
    std::uint8_t t[kMaxQubits];
    keys_of_quantised<N>(qcre, qcim, n, keys);
    if (order_by_keys(keys, n, t) != 0) abort_with("Non-deterministic front permutation detected during evaluation");
    // The state permuted by t^-1 reads amplitude k at index dest_t(k).
    index_map<N>(t, kern::nq<N>(n), cur_idx);

    const int cmp = have_best ? compare_states<N>(qcre, qcim, cur_idx, qbre, qbim, best_idx, n) : -1;
    if (cmp < 0) {
      std::swap(cre, bre);
      std::swap(cim, bim);
      std::swap(qcre, qbre);
      std::swap(qcim, qbim);
      std::swap(cur_idx, best_idx);
      pairs.clear();
      have_best = true;
    }
    if (cmp <= 0) pairs.push_back({Permutation::pack(t, n), Permutation::pack_inverse(g, n)});
  }
  if (!have_best) abort_with("No tie candidate produced a state");

  if (out.canonical) {
    std::vector<double> re(len), im(len);
    for (std::size_t i = 0; i < len; ++i) {
      re[i] = bre[best_idx[i]];
      im[i] = bim[best_idx[i]];
    }
    *out.canonical = StateVec::from_parts_unchecked(std::move(re), std::move(im));
  }
  if (out.forward) {
    *out.forward =
        StateVec::from_parts_unchecked(std::vector<double>(fre, fre + len), std::vector<double>(fim, fim + len));
  }
  return hash_quantised<N>(qbre, qbim, best_idx, n);
}

template <int N>
std::uint64_t run(const Evaluator& ev, std::span<const Instr32> instrs, Scratch& S, PermPairs& pairs,
                  const Outputs& out) {
  const unsigned n = kern::nq<N>(ev.nqubits());
  const std::size_t len = std::size_t{1} << n;
  const std::size_t k = instrs.size();
  S.ensure(k);
  kern::Op* fwd = S.fwd.data();
  kern::Op* adj = S.adj.data();

  // Forward pass on the symmetric state.
  for (std::size_t j = 0; j < k; ++j) resolve_forward<N>(S, instrs[j], n, fwd[j], adj[j]);
  double* fre = S.buf[0];
  double* fim = S.buf[1];
  std::memcpy(fre, ev.symmetric_state().re_data(), len * sizeof(double));
  std::memcpy(fim, ev.symmetric_state().im_data(), len * sizeof(double));
  for (std::size_t j = 0; j < k; ++j) fwd[j].fn(fre, fim, n, fwd[j]);

  return finish<N>(
      ev, S, fre, fim, adj, k,
      [&] {
        for (std::size_t j = 0; j < k; ++j)
          if (!adj[j].fn) [[unlikely]]
            resolve_adjoint<N>(S, instrs[j], n, adj[j]);
      },
      pairs, out);
}

}  // namespace

struct ExtensionBase::State {
  const Evaluator* evaluator = nullptr;  // the evaluator it was begun with, null before
  std::size_t k = 0;                     // instructions of the circuit
  std::vector<kern::Op> fwd, adj;        // its kernels, one slot more
  alignas(64) double re[kMaxLen];        // its forward state
  alignas(64) double im[kMaxLen];
};

namespace {

// The forward pass of instrs into base, with every kernel and adjoint kernel
// resolved; base.adj keeps one slot more, for an extension's last instruction.
template <int N>
void begin(const Evaluator& ev, std::span<const Instr32> instrs, Scratch& S, ExtensionBase::State& base) {
  const unsigned n = kern::nq<N>(ev.nqubits());
  const std::size_t len = std::size_t{1} << n;
  const std::size_t k = instrs.size();
  base.evaluator = nullptr;
  if (base.fwd.size() < k + 1) {
    base.fwd.resize(k + 1);
    base.adj.resize(k + 1);
  }
  for (std::size_t j = 0; j < k; ++j) resolve_forward<N>(S, instrs[j], n, base.fwd[j], base.adj[j]);
  std::memcpy(base.re, ev.symmetric_state().re_data(), len * sizeof(double));
  std::memcpy(base.im, ev.symmetric_state().im_data(), len * sizeof(double));
  for (std::size_t j = 0; j < k; ++j) base.fwd[j].fn(base.re, base.im, n, base.fwd[j]);
  for (std::size_t j = 0; j < k; ++j)
    if (!base.adj[j].fn) [[unlikely]]
      resolve_adjoint<N>(S, instrs[j], n, base.adj[j]);
  base.k = k;
  base.evaluator = &ev;
}

template <int N>
std::uint64_t extended(const Evaluator& ev, Scratch& S, ExtensionBase::State& base, Instr32 last, PermPairs& pairs) {
  const unsigned n = kern::nq<N>(ev.nqubits());
  const std::size_t len = std::size_t{1} << n;
  const std::size_t k = base.k;
  kern::Op fwd;
  resolve_forward<N>(S, last, n, fwd, base.adj[k]);
  double* fre = S.buf[0];
  double* fim = S.buf[1];
  std::memcpy(fre, base.re, len * sizeof(double));
  std::memcpy(fim, base.im, len * sizeof(double));
  fwd.fn(fre, fim, n, fwd);
  return finish<N>(ev, S, fre, fim, base.adj.data(), k + 1,
                   [&] {
                     if (!base.adj[k].fn) [[unlikely]]
                       resolve_adjoint<N>(S, last, n, base.adj[k]);
                   },
                   pairs, {});
}

// Dispatches f.template operator()<N>() on the qubit count, with this
// thread's scratch claimed.
template <class F>
decltype(auto) on_qubits(const Evaluator& ev, F&& f) {
  check_permutation_length(ev.nqubits());
  Scratch& S = thread_scratch();
  const ScratchClaim claim(S.busy, "Per-thread evaluation scratch is already in use");
  switch (ev.nqubits()) {
    case 1: return f.template operator()<1>(S);
    case 2: return f.template operator()<2>(S);
    case 3: return f.template operator()<3>(S);
    case 4: return f.template operator()<4>(S);
    case 5: return f.template operator()<5>(S);
    default: return f.template operator()<0>(S);
  }
}

std::uint64_t dispatch(const Evaluator& ev, std::span<const Instr32> instrs, PermPairs& pairs, const Outputs& out) {
  check_permutation_length(ev.nqubits());
  Scratch& S = thread_scratch();
  const ScratchClaim claim(S.busy, "Per-thread evaluation scratch is already in use");
  switch (ev.nqubits()) {
    case 1: return run<1>(ev, instrs, S, pairs, out);
    case 2: return run<2>(ev, instrs, S, pairs, out);
    case 3: return run<3>(ev, instrs, S, pairs, out);
    case 4: return run<4>(ev, instrs, S, pairs, out);
    case 5: return run<5>(ev, instrs, S, pairs, out);
    default: return run<0>(ev, instrs, S, pairs, out);
  }
}

}  // namespace

ExtensionBase::ExtensionBase() : s_(std::make_unique<State>()) {}
ExtensionBase::~ExtensionBase() = default;
ExtensionBase::ExtensionBase(ExtensionBase&&) noexcept = default;
ExtensionBase& ExtensionBase::operator=(ExtensionBase&&) noexcept = default;

void Evaluator::begin_extensions(std::span<const Instr32> instrs, ExtensionBase& base) const {
  if (!base.s_) base.s_ = std::make_unique<ExtensionBase::State>();
  ExtensionBase::State& st = *base.s_;
  on_qubits(*this, [&]<int N>(Scratch& S) { begin<N>(*this, instrs, S, st); });
}

std::uint64_t Evaluator::key_and_pairs_extended(ExtensionBase& base, Instr32 last, PermPairs& pairs) const {
  if (!base.s_ || base.s_->evaluator != this) abort_with("Extension base was not begun with this evaluator");
  ExtensionBase::State& st = *base.s_;
  return on_qubits(*this, [&]<int N>(Scratch& S) { return extended<N>(*this, S, st, last, pairs); });
}

Evaluator::Evaluator(unsigned nqubits) {
  Rng rng = Rng::from_os();
  *this = Evaluator(nqubits, rng);
}

Evaluator::Evaluator(unsigned nqubits, Rng& rng) {
  symmetric_ = StateVec::random_symmetric(rng, nqubits);
  StateVec r = StateVec::random(rng, nqubits);
  r.normalize_arg();
  // Put r into its own canonical qubit order: qubit order[i] becomes qubit i.
  // Done without packed permutations so any qubit count can be constructed.
  OrderInfo info(nqubits);
  info.refine(0, r);
  std::vector<unsigned> to(nqubits);
  for (unsigned i = 0; i < nqubits; ++i) to[info.order()[i]] = i;
  const std::size_t len = r.len();
  std::vector<std::size_t> dest(len);
  std::vector<double> re(len), im(len);
  dest[0] = 0;
  for (std::size_t x = 1; x < len; ++x)
    dest[x] = dest[x & (x - 1)] | (std::size_t{1} << to[static_cast<unsigned>(std::countr_zero(x))]);
  for (std::size_t x = 0; x < len; ++x) {
    re[dest[x]] = r.re()[x];
    im[dest[x]] = r.im()[x];
  }
  reference_ = StateVec::from_parts_unchecked(std::move(re), std::move(im));
  n_ = nqubits;
}

EvalResult Evaluator::evaluate(std::span<const Instr32> instrs) const {
  EvalResult res;
  dispatch(*this, instrs, res.perm_pairs, {&res.canonical_state, &res.forward_state});
  return res;
}

EvalFirst Evaluator::evaluate_first(std::span<const Instr32> instrs) const {
  EvalResult r = evaluate(instrs);
  return {std::move(r.canonical_state), r.perm_pairs.front(), std::move(r.forward_state)};
}

std::uint64_t Evaluator::key(std::span<const Instr32> instrs) const {
  PermPairs pairs;
  return dispatch(*this, instrs, pairs, {});
}

std::uint64_t Evaluator::key_and_pairs(std::span<const Instr32> instrs, PermPairs& pairs) const {
  return dispatch(*this, instrs, pairs, {});
}

}  // namespace vk
