/*
 * Stores and transforms state vectors held as two parallel arrays. A gate or matrix is first
 * resolved into a kern::Op, which carries the kernel function, the checked qubits and, for dense
 * kernels, a matrix pointer; the Op then runs in place over both arrays. Relabelling qubits
 * instead writes into a per-thread scratch state and swaps buffers. Hashing and equality both go
 * through quantize, so states that compare equal also hash equal.
 */
#include "state/state_vec.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <new>

#include "core/abort.h"
#include "core/quantize.h"
#include "core/scratch.h"
#include "core/siphash13.h"

namespace vk {

namespace {

// The test against 63 comes first because shifting a 64-bit one by 64 or more is undefined. Counts
// from 29 to 63 throw MemoryLimit instead of aborting.
std::size_t checked_len(unsigned n) {
  if (n > 63) abort_with("Number of qubits too large, resulting in overflow for state vector size.");
  // Larger states would be allocated lazily by the system and then fill the
  // machine page by page (an evaluator holds several); refuse them as the
  // allocation failure they would become, before touching any memory.
  if (n > kMaxStateQubits) {
    // An amplitude takes two doubles, 16 = 2^4 bytes, hence n + 4: 30 qubits would need 2^34
    // bytes.
    throw MemoryLimit("A state vector of " + std::to_string(n) + " qubits needs 2^" + std::to_string(n + 4) +
                      " bytes; states are limited to " + std::to_string(kMaxStateQubits) + " qubits (" +
                      std::to_string((std::size_t{16} << kMaxStateQubits) >> 30) + " GiB)");
  }
  return std::size_t{1} << n;
}

// Divides by the Euclidean norm, then applies the phase rule.
void normalize_parts(std::vector<double>& re, std::vector<double>& im) {
  double sum = 0.0;
  for (std::size_t i = 0; i < re.size(); ++i) sum = sum + (re[i] * re[i] + im[i] * im[i]);
  const double norm = std::sqrt(sum);
  for (std::size_t i = 0; i < re.size(); ++i) {
    re[i] = re[i] / norm;
    im[i] = im[i] / norm;
  }
  // The trailing zero count of a power of two is its exponent, so 8 amplitudes give 3 qubits.
  // Callers must not pass empty arrays, for which the count would be 64.
  kern::normalize_arg<0>(re.data(), im.data(), static_cast<unsigned>(std::countr_zero(re.size())));
}

// The imaginary part is tested first, so an amplitude with both parts tiny prints as a plain real
// number. In the last form %+ supplies the sign between the parts, as in 0.5000-0.5000j.
void append_amplitude(std::string& out, double re, double im) {
  char buf[96];
  if (std::fabs(im) < kern::kTiny) {
    std::snprintf(buf, sizeof buf, "%.4f", re);
  } else if (std::fabs(re) < kern::kTiny) {
    std::snprintf(buf, sizeof buf, "%.4fj", im);
  } else {
    std::snprintf(buf, sizeof buf, "%.4f%+.4fj", re, im);
  }
  out += buf;
}

// Per-thread scratch states for qubit relabelling, one per qubit count.
struct PermScratch {
  // Entry n is a state of n qubits; permute_qubits relies on this length when it swaps buffers.
  std::vector<StateVec> by_n;
  bool busy = false;
};
thread_local PermScratch tl_perm_scratch;

}  // namespace

// The table is filled on the first call and only read afterwards. Ids past its end report none,
// which sends resolve_gate to the matrix path.
kern::Fast fast_kernel_of(Gate16 gate) {
  struct Table {
    std::array<kern::Fast, 256> by_id{};
    Table() {
      for (const kern::FastKernel& k : kern::kFastKernels) {
        const Gate16 id = k.gate();
        // Catalogue ids are small; a larger one would be a broken catalogue.
        check_index(id, by_id.size(), "fast kernel gate id");
        by_id[id] = k.kind;
      }
    }
  };
  static const Table table;
  return gate < table.by_id.size() ? table.by_id[gate] : kern::Fast::none;
}

template <int N>
kern::Op resolve_gate(Gate16 gate, std::span<const std::uint8_t> qubits, unsigned n) {
  const kern::Fast f = fast_kernel_of(gate);
  if (f == kern::Fast::none) return resolve_matrix<N>(qubits, gate_matrix_ref(gate), n);
  const unsigned arity = kern::fast_arity(f);
  // Checked before the loop below, which reads arity entries from qubits.
  if (qubits.size() != arity) {
    abort_with("Qubit count mismatch for the " + gate_display_name(gate) + " kernel: expected " +
               std::to_string(arity) + ", got " + std::to_string(qubits.size()));
  }
  kern::Op op;
  for (unsigned j = 0; j < arity; ++j) {
    check_index(qubits[j], n, "qubit");
    op.q[j] = qubits[j];
  }
  // The qubit positions go into the choice of function, so resolve again for other qubits rather
  // than editing op.q.
  op.fn = kern::fast_fn<N>(f, op.q[0], op.q[1]);
  return op;
}

template <int N>
kern::Op resolve_matrix(std::span<const std::uint8_t> qubits, const DenseMatrix& m, unsigned n) {
  const std::size_t k = qubits.size();
  if (k < 1 || k > 3) abort_with("Unsupported number of qubits: " + std::to_string(k));
  // Two qubits give d = 4, so the matrix must be 4 by 4 with 16 stored entries.
  const std::size_t d = std::size_t{1} << k;
  if (m.rows != d || m.cols != d || m.data.size() != d * d) {
    abort_with("assertion failed: matrix.nrows() == " + std::to_string(d) +
               " && matrix.ncols() == " + std::to_string(d));
  }
  kern::Op op;
  for (std::size_t j = 0; j < k; ++j) {
    check_index(qubits[j], n, "qubit");
    op.q[j] = qubits[j];
  }
  op.fn = kern::dense_fn<N>(static_cast<unsigned>(k));
  // The Op borrows the matrix storage, so m must stay alive and unmoved until the Op has run.
  op.m = m.data.data();
  return op;
}

// The template bodies are in this source file, so other sources can link only against the values
// of N instantiated here. A new N needs a pair of lines of its own.
template kern::Op resolve_gate<0>(Gate16, std::span<const std::uint8_t>, unsigned);
template kern::Op resolve_matrix<0>(std::span<const std::uint8_t>, const DenseMatrix&, unsigned);
template kern::Op resolve_gate<1>(Gate16, std::span<const std::uint8_t>, unsigned);
template kern::Op resolve_matrix<1>(std::span<const std::uint8_t>, const DenseMatrix&, unsigned);
template kern::Op resolve_gate<2>(Gate16, std::span<const std::uint8_t>, unsigned);
template kern::Op resolve_matrix<2>(std::span<const std::uint8_t>, const DenseMatrix&, unsigned);
template kern::Op resolve_gate<3>(Gate16, std::span<const std::uint8_t>, unsigned);
template kern::Op resolve_matrix<3>(std::span<const std::uint8_t>, const DenseMatrix&, unsigned);
template kern::Op resolve_gate<4>(Gate16, std::span<const std::uint8_t>, unsigned);
template kern::Op resolve_matrix<4>(std::span<const std::uint8_t>, const DenseMatrix&, unsigned);
template kern::Op resolve_gate<5>(Gate16, std::span<const std::uint8_t>, unsigned);
template kern::Op resolve_matrix<5>(std::span<const std::uint8_t>, const DenseMatrix&, unsigned);

StateVec StateVec::from_parts(std::vector<double> re, std::vector<double> im) {
  if (re.size() != im.size()) {
    abort_with("assertion `left == right` failed: Real and imaginary parts must have the same length\n  left: " +
               std::to_string(re.size()) + "\n right: " + std::to_string(im.size()));
  }
  // Zero has no bit set, so empty arrays are rejected here too.
  if (!std::has_single_bit(re.size())) abort_with("Length must be a power of 2");
  return from_parts_unchecked(std::move(re), std::move(im));
}

StateVec StateVec::from_parts_unchecked(std::vector<double> re, std::vector<double> im) {
  StateVec s;
  s.re_ = std::move(re);
  s.im_ = std::move(im);
  return s;
}

// Every amplitude is 0.0, so the result is not a unit state and check() returns false for it.
StateVec StateVec::zeros(unsigned n) {
  const std::size_t len = checked_len(n);
  StateVec s;
  s.re_.assign(len, 0.0);
  s.im_.assign(len, 0.0);
  return s;
}

StateVec StateVec::random(Rng& rng, unsigned n) {
  StateVec s;
  s.assign_random(rng, n);
  return s;
}

void StateVec::assign_random(Rng& rng, unsigned n) {
  const std::size_t len = checked_len(n);
  re_.resize(len);
  im_.resize(len);
  // All real parts are drawn before any imaginary part. Changing this order would give a different
  // state for the same generator seed.
  for (double& v : re_) v = rng.next_f64();
  for (double& v : im_) v = rng.next_f64();
  normalize_parts(re_, im_);
}

StateVec StateVec::random_symmetric(Rng& rng, unsigned n) {
  StateVec s = zeros(n);
  // A popcount over n bits ranges from 0 to n, hence n + 1 weights. With n = 3, indices 1, 2 and 4
  // all take weight 1, and permuting index bits never changes a popcount.
  std::vector<double> w_re(n + 1), w_im(n + 1);
  for (double& v : w_re) v = rng.next_f64();
  for (double& v : w_im) v = rng.next_f64();
  for (std::size_t i = 0; i < s.re_.size(); ++i) {
    const int pc = std::popcount(i);
    s.re_[i] = w_re[pc];
    s.im_[i] = w_im[pc];
  }
  normalize_parts(s.re_, s.im_);
  return s;
}

// An empty vector and a single amplitude both report 0 qubits, so code that must tell them apart
// tests re_.empty().
unsigned StateVec::nqubits() const { return re_.empty() ? 0 : static_cast<unsigned>(std::countr_zero(re_.size())); }

std::complex<double> StateVec::amplitude(std::size_t i) const {
  check_index(i, re_.size());
  return {re_[i], im_[i]};
}

// The norm and phase are left as they fall; call normalize() afterwards if a unit state is needed.
void StateVec::set_amplitude(std::size_t i, std::complex<double> v) {
  check_index(i, re_.size());
  re_[i] = v.real();
  im_[i] = v.imag();
}

void StateVec::normalize() {
  if (re_.empty()) return;
  normalize_parts(re_, im_);
}

void StateVec::normalize_arg() {
  if (re_.empty()) return;
  kern::normalize_arg<0>(re_.data(), im_.data(), nqubits());
}

std::uint64_t StateVec::hash_value() const {
  SipHasher13 h;
  // Quantised values go through a small little-endian buffer so the hasher
  // sees whole blocks.
  unsigned char buf[8 * 64];
  auto stream = [&](const std::vector<double>& part) {
    // The length goes in ahead of the values, so it is part of the hash for each array.
    h.write_u64(part.size());
    std::size_t used = 0;
    for (double x : part) {
      const auto q = static_cast<std::uint64_t>(quantize(x));
      // Shifting the bytes out fixes their order whatever the byte order of the machine.
      for (int b = 0; b < 8; ++b) buf[used + b] = static_cast<unsigned char>(q >> (8 * b));
      used += 8;
      if (used == sizeof buf) {
        h.write(buf, used);
        used = 0;
      }
    }
    // Writes what did not fill the buffer: 8 amplitudes leave 64 bytes, while 64 or more, being a
    // power of two, leave none.
    h.write(buf, used);
  };
  stream(re_);
  stream(im_);
  return h.finish();
}

bool StateVec::check() const {
  if (re_.empty()) return false;
  double sum = 0.0;
  for (std::size_t i = 0; i < re_.size(); ++i) sum = sum + (re_[i] * re_[i] + im_[i] * im_[i]);
  // A NaN sum fails this comparison, so such a state is reported as not normalised.
  return std::fabs(sum - 1.0) < kern::kTiny;
}

void StateVec::apply_gate(Gate16 gate, std::span<const std::uint8_t> qubits) {
  const unsigned n = nqubits();
  // All checks on the gate and qubits happen here, before the kernel touches an amplitude.
  const kern::Op op = resolve_gate<0>(gate, qubits, n);
  op.fn(re_.data(), im_.data(), n, op);
}

void StateVec::apply_instr(Instr32 instr) {
  // instr_qubits returns a view into buf, so buf has to live until apply_gate returns.
  std::uint8_t buf[2];
  apply_gate(instr.gate(), instr_qubits(instr, buf));
}

void StateVec::apply_matrix(std::span<const std::uint8_t> qubits, const DenseMatrix& m) {
  const unsigned n = nqubits();
  const kern::Op op = resolve_matrix<0>(qubits, m, n);
  op.fn(re_.data(), im_.data(), n, op);
}

void StateVec::permute_qubits(Permutation p) {
  const unsigned n = nqubits();
  // An empty vector also reports 0 qubits and would match a permutation of length 0, so it is
  // tested separately.
  if (re_.empty() || p.len() != n) {
    abort_with("Permutation length " + std::to_string(p.len()) + " does not match the qubit count " +
               std::to_string(n));
  }
  for (unsigned j = 0; j < n; ++j) check_index(p[j], n, "permutation entry");
  PermScratch& ps = tl_perm_scratch;
  // Claimed before by_n grows, since growth can move the states that a reference to the scratch
  // would point at. Missing sizes are then added in order, which keeps index and qubit count
  // equal.
  const ScratchClaim claim(ps.busy, "Per-thread scratch state is already in use");
  while (ps.by_n.size() <= n) ps.by_n.push_back(zeros(static_cast<unsigned>(ps.by_n.size())));
  StateVec& scratch = ps.by_n[n];
  // n <= 8 here, so a table of destinations fits on the stack.
  std::uint8_t entries[kMaxQubits];
  for (unsigned j = 0; j < n; ++j) entries[j] = p[j];
  std::size_t dest[std::size_t{1} << kMaxQubits];
  index_map(entries, n, dest);
  const std::size_t len = re_.size();
  // The scratch still holds values from earlier calls, so dest must reach every index once. With p
  // = {1, 0}, the amplitude at index 1 moves to index 2.
  for (std::size_t i = 0; i < len; ++i) {
    scratch.re_[dest[i]] = re_[i];
    scratch.im_[dest[i]] = im_[i];
  }
  // Both buffers have length 2^n, so the scratch entry keeps its size. Pointers taken earlier from
  // re_data() or im_data() now refer to the scratch.
  swap(scratch);
}

std::string StateVec::text() const {
  std::string out = "[";
  for (std::size_t i = 0; i < re_.size(); ++i) {
    if (i) out += ", ";
    append_amplitude(out, re_[i], im_[i]);
  }
  out += "]";
  return out;
}

// Uses the same quantize as hash_value; change both together, or equal states could hash
// differently.
bool operator==(const StateVec& a, const StateVec& b) {
  if (a.re_.size() != b.re_.size() || a.im_.size() != b.im_.size()) return false;
  for (std::size_t i = 0; i < a.re_.size(); ++i)
    if (quantize(a.re_[i]) != quantize(b.re_[i])) return false;
  for (std::size_t i = 0; i < a.im_.size(); ++i)
    if (quantize(a.im_[i]) != quantize(b.im_[i])) return false;
  return true;
}

}  // namespace vk
