#include "search/evaluator.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "core/abort.h"
#include "core/quantize.h"
#include "core/siphash13.h"
#include "state/kernels.h"
#include "state/order_info.h"

namespace vk {

namespace {

constexpr unsigned kMaxQubits = 8;  // permutations hold at most 8 entries
constexpr std::size_t kMaxLen = std::size_t{1} << kMaxQubits;

// Registry answers that never change once given (matrices are immutable, an
// adjoint is cached once), kept per thread so evaluations take no lock.
struct GateCache {
  std::vector<const DenseMatrix*> matrix;
  std::vector<std::int32_t> adjoint;

  const DenseMatrix& matrix_of(Gate16 g) {
    if (g >= matrix.size()) matrix.resize(std::size_t{g} + 1, nullptr);
    if (!matrix[g]) matrix[g] = &gate_matrix_ref(g);
    return *matrix[g];
  }
  Gate16 adjoint_of(Gate16 g) {
    if (g >= adjoint.size()) adjoint.resize(std::size_t{g} + 1, -1);
    if (adjoint[g] < 0) adjoint[g] = gate_adjoint(g);
    return static_cast<Gate16>(adjoint[g]);
  }
};

// Per-thread buffers of one evaluation; they only grow, so evaluations after
// the first allocate nothing.
struct Scratch {
  GateCache gates;
  std::vector<kern::Op> fwd, adj;
  std::vector<double> buf[6];          // forward re/im, two candidate re/im pairs
  std::vector<std::uint64_t> qbuf[4];  // two quantised re/im pairs
  bool busy = false;

  void ensure(std::size_t len, std::size_t k) {
    if (fwd.size() < k) {
      fwd.resize(k);
      adj.resize(k);
    }
    for (auto& b : buf)
      if (b.size() < len) b.resize(len);
    for (auto& b : qbuf)
      if (b.size() < len) b.resize(len);
  }
};

thread_local Scratch tl_scratch;

template <int N>
kern::Op resolve(GateCache& cache, Gate16 g, Instr32 instr, unsigned n) {
  std::uint8_t buf[2];
  const auto qubits = instr_qubits(instr, buf);
  if (fast_kernel_of(g) != kern::Fast::none) return resolve_gate<N>(g, qubits, n);
  return resolve_matrix<N>(qubits, cache.matrix_of(g), n);
}

Permutation pack(const std::uint8_t* e, unsigned n) {
  std::uint32_t raw = 0;
  for (unsigned i = 0; i < n; ++i) raw |= static_cast<std::uint32_t>(e[i]) << (3 * i);
  return Permutation::from_raw(raw | (static_cast<std::uint32_t>(n) << 24));
}

Permutation pack_inverse(const std::uint8_t* e, unsigned n) {
  std::uint32_t raw = 0;
  for (unsigned i = 0; i < n; ++i) raw |= static_cast<std::uint32_t>(i) << (3 * e[i]);
  return Permutation::from_raw(raw | (static_cast<std::uint32_t>(n) << 24));
}

// dest[i]: the index with bit p[j] set for every set bit j of i. Each entry
// extends the one of i without its lowest set bit.
template <int N>
inline void index_map(const std::uint8_t* p, unsigned n, std::uint16_t* dest) {
  const std::size_t len = std::size_t{1} << kern::nq<N>(n);
  dest[0] = 0;
  for (std::size_t i = 1; i < len; ++i)
    dest[i] = static_cast<std::uint16_t>(dest[i & (i - 1)] | (1u << p[std::countr_zero(i)]));
}

template <int N>
inline void keys_of_floats(const double* re, const double* im, unsigned n, QubitKey* keys) {
  const unsigned nn = kern::nq<N>(n);
  const std::size_t top = (std::size_t{1} << nn) - 1;
  for (unsigned q = 0; q < nn; ++q) {
    const std::size_t b = std::size_t{1} << q;
    keys[q] = {{quantize_bits(re[b]), quantize_bits(im[b]), quantize_bits(re[top - b]), quantize_bits(im[top - b])}};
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
                          const std::uint64_t* bre, const std::uint64_t* bim, const std::uint16_t* bidx,
                          unsigned n) {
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

inline void put_u64(unsigned char* p, std::uint64_t v) {
  for (int b = 0; b < 8; ++b) p[b] = static_cast<unsigned char>(v >> (8 * b));
}

// hash_value of the quantised state read through idx.
template <int N>
std::uint64_t hash_quantised(const std::uint64_t* re, const std::uint64_t* im, const std::uint16_t* idx, unsigned n) {
  const std::size_t len = std::size_t{1} << kern::nq<N>(n);
  unsigned char bytes[8 * (2 * kMaxLen + 2)];
  unsigned char* p = bytes;
  put_u64(p, len);
  p += 8;
  for (std::size_t k = 0; k < len; ++k, p += 8) put_u64(p, re[idx[k]]);
  put_u64(p, len);
  p += 8;
  for (std::size_t k = 0; k < len; ++k, p += 8) put_u64(p, im[idx[k]]);
  return siphash13(bytes, static_cast<std::size_t>(p - bytes));
}

struct Outputs {
  StateVec* canonical = nullptr;
  StateVec* forward = nullptr;
};

template <int N>
std::uint64_t run(const Evaluator& ev, std::span<const Instr32> instrs, Scratch& S, PermPairs& pairs,
                  const Outputs& out) {
  const unsigned n = kern::nq<N>(ev.nqubits());
  const std::size_t len = std::size_t{1} << n;
  const std::size_t k = instrs.size();
  S.ensure(len, k);
  kern::Op* fwd = S.fwd.data();
  kern::Op* adj = S.adj.data();

  // Forward pass on the symmetric state.
  for (std::size_t j = 0; j < k; ++j) fwd[j] = resolve<N>(S.gates, instrs[j].gate(), instrs[j], n);
  double* fre = S.buf[0].data();
  double* fim = S.buf[1].data();
  std::memcpy(fre, ev.symmetric_state().re_data(), len * sizeof(double));
  std::memcpy(fim, ev.symmetric_state().im_data(), len * sizeof(double));
  for (std::size_t j = 0; j < k; ++j) fwd[j].fn(fre, fim, n, fwd[j]);
  kern::normalize_arg<N>(fre, fim, n);

  // Canonical order of the forward state and the reorderings within its ties.
  QubitKey keys[kMaxQubits];
  std::uint8_t c[kMaxQubits];
  keys_of_floats<N>(fre, fim, n, keys);
  const std::span<const Permutation> candidates = tie_table_entry(order_by_keys(keys, n, c));

  for (std::size_t j = 0; j < k; ++j) adj[j] = resolve<N>(S.gates, S.gates.adjoint_of(instrs[j].gate()), instrs[j], n);

  const double* rre = ev.reference_state().re_data();
  const double* rim = ev.reference_state().im_data();
  double* cre = S.buf[2].data();
  double* cim = S.buf[3].data();
  double* bre = S.buf[4].data();
  double* bim = S.buf[5].data();
  std::uint64_t* qcre = S.qbuf[0].data();
  std::uint64_t* qcim = S.qbuf[1].data();
  std::uint64_t* qbre = S.qbuf[2].data();
  std::uint64_t* qbim = S.qbuf[3].data();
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
    index_map<N>(g, n, dest);
    for (std::size_t i = 0; i < len; ++i) {
      cre[dest[i]] = rre[i];
      cim[dest[i]] = rim[i];
    }
    for (std::size_t j = k; j-- > 0;) adj[j].fn(cre, cim, n, adj[j]);
    kern::normalize_arg<N>(cre, cim, n);

    for (std::size_t i = 0; i < len; ++i) {
      qcre[i] = quantize_bits(cre[i]);
      qcim[i] = quantize_bits(cim[i]);
    }
    std::uint8_t t[kMaxQubits];
    keys_of_quantised<N>(qcre, qcim, n, keys);
    if (order_by_keys(keys, n, t) != 0) abort_with("Non-deterministic front permutation detected during evaluation");
    // The state permuted by t^-1 reads amplitude k at index dest_t(k).
    index_map<N>(t, n, cur_idx);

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
    if (cmp <= 0) pairs.push_back({pack(t, n), pack_inverse(g, n)});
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
    *out.forward = StateVec::from_parts_unchecked(std::vector<double>(fre, fre + len), std::vector<double>(fim, fim + len));
  }
  return hash_quantised<N>(qbre, qbim, best_idx, n);
}

std::uint64_t dispatch(const Evaluator& ev, std::span<const Instr32> instrs, PermPairs& pairs, const Outputs& out) {
  if (ev.nqubits() > kMaxQubits) abort_with("Permutation length must be less than or equal to 8");
  Scratch& S = tl_scratch;
  if (S.busy) abort_with("Per-thread evaluation scratch is already in use");
  S.busy = true;
  struct Release {
    bool& b;
    ~Release() { b = false; }
  } release{S.busy};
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
