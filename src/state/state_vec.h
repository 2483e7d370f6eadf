// Complex state vectors over n qubits with real and imaginary parts in separate
// arrays of length 2^n. Bit q of an amplitude index is qubit q; a gate's first
// qubit is the most significant bit of its local matrix index. Equality and the
// hash see amplitudes only through quantize, so states that differ below 2^-24
// are the same state for every fingerprint built on them.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "circ/gate.h"
#include "circ/instr.h"
#include "core/rng.h"
#include "groups/permutation.h"
#include "state/kernels.h"

namespace vk {

// The largest qubit count of a state that is allocated (2^28 amplitudes, 4
// GiB); larger counts up to 63 fail with MemoryLimit, a std::bad_alloc.
inline constexpr unsigned kMaxStateQubits = 28;

class StateVec {
 public:
  StateVec() = default;
  // Checked: equal lengths, length a power of two (not 0). Stored as given.
  static StateVec from_parts(std::vector<double> re, std::vector<double> im);
  // Unchecked; callers guarantee equal power-of-two lengths.
  static StateVec from_parts_unchecked(std::vector<double> re, std::vector<double> im);

  // Fail with "Number of qubits too large, resulting in overflow for state
  // vector size." above 63 qubits, and with MemoryLimit above kMaxStateQubits.
  static StateVec zeros(unsigned n);
  static StateVec random(Rng& rng, unsigned n);
  // Becomes random(rng, n), reusing its room.
  void assign_random(Rng& rng, unsigned n);
  // Amplitudes depend only on the popcount of the index: invariant under every
  // qubit relabelling.
  static StateVec random_symmetric(Rng& rng, unsigned n);

  std::size_t len() const { return re_.size(); }
  unsigned nqubits() const;

  const std::vector<double>& re() const { return re_; }
  const std::vector<double>& im() const { return im_; }
  double* re_data() { return re_.data(); }
  double* im_data() { return im_.data(); }
  const double* re_data() const { return re_.data(); }
  const double* im_data() const { return im_.data(); }

  std::complex<double> amplitude(std::size_t i) const;
  void set_amplitude(std::size_t i, std::complex<double> v);

  // Unit norm, then the phase rule. Nothing happens for an empty vector.
  void normalize();
  // Rotates the global phase so that equal states up to phase compare equal.
  void normalize_arg();
  // SipHash-1-3 over len, quantised re, len, quantised im.
  std::uint64_t hash_value() const;
  // |sum |a_i|^2 - 1| < 2^-24; false for an empty vector.
  bool check() const;

  // Fast kernel when the gate has one, else the registry's matrix.
  void apply_gate(Gate16 gate, std::span<const std::uint8_t> qubits);
  void apply_instr(Instr32 instr);
  void apply_matrix(std::span<const std::uint8_t> qubits, const DenseMatrix& m);
  // Qubit j becomes qubit p[j]; p must have length nqubits(). Uses this thread's
  // scratch buffer, so no allocation once the scratch exists.
  void permute_qubits(Permutation p);

  // "[1.0000, 0.5000-0.5000j]"
  std::string text() const;

  friend bool operator==(const StateVec& a, const StateVec& b);

  void swap(StateVec& other) noexcept {
    re_.swap(other.re_);
    im_.swap(other.im_);
  }

 private:
  std::vector<double> re_, im_;
};

// The gate's dedicated kernel, or Fast::none. Built once from the catalogue.
kern::Fast fast_kernel_of(Gate16 gate);

// Resolves one application of gate to qubits into its kernel for qubit count n
// (N == 0: run-time count). Checks every qubit against n and the qubit count
// against the kernel or matrix, with the messages of apply_gate.
template <int N>
kern::Op resolve_gate(Gate16 gate, std::span<const std::uint8_t> qubits, unsigned n);
// The dense kernel for matrix m on qubits (1 to 3 of them, m of matching size).
template <int N>
kern::Op resolve_matrix(std::span<const std::uint8_t> qubits, const DenseMatrix& m, unsigned n);

// The qubits of an instruction in slot order: none, one or two.
inline std::span<const std::uint8_t> instr_qubits(const Instr32& i, std::uint8_t (&buf)[2]) {
  buf[0] = i.q0();
  buf[1] = i.q1();
  return {buf, i.nqubits()};
}

}  // namespace vk
