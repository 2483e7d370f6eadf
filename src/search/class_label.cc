#include "search/class_label.h"

#include <algorithm>
#include <string>

#include "core/abort.h"

namespace vk {
namespace detail {
namespace {

// The instructions relabelled by their first-appearance numbering, numbered
// while they are copied.
Circ::Instrs number_by_first_appearance(const Instr32* in, std::size_t len) {
  QubitNumbering numbering;
  Circ::Instrs out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = numbering.number_checked(in[i]);
  return out;
}

}  // namespace

void ClassLabeller::check(std::size_t j) const {
  const std::span<const Instr32> is = instrs(j);
  if (perms_[j].len() != n_) {
    abort_with("Class circuit has a permutation of length " + std::to_string(perms_[j].len()) + " in a collection of " +
               std::to_string(n_) + " qubits");
  }
  if (qubit_span(is.data(), is.size()) > n_) abort_permutation_too_short();
}

void ClassLabeller::try_candidate(std::size_t anchor, Permutation sigma, bool& have_best) {
  // Every permutation here has n entries (sigma by construction, the
  // circuits' by check), so the unchecked forms compute what compose and
  // inverse would.
  const Permutation sigma_inv = Permutation::inverse_n(sigma, n_);
  // The anchor's permutation becomes the identity.
  const Permutation tau = Permutation::compose_n(sigma, Permutation::inverse_n(perms_[anchor], n_), n_);
  const FastRelabel relabel(sigma);
  for (std::size_t i = 0; i < in_.size(); ++i) cand_.instrs[i] = relabel(in_[i]);
  for (std::size_t j = 0; j < size(); ++j)
    cand_.perms[j] = Permutation::compose_n(Permutation::compose_n(tau, perms_[j], n_), sigma_inv, n_);
  cand_.sort(off_);
  if (!have_best || cand_.compare_list(best_, off_) < 0) {
    std::swap(best_, cand_);
    have_best = true;
  }
}

std::vector<Circ> ClassLabeller::label() {
  std::vector<Circ> out;
  out.reserve(size());
  label_with([&](std::span<const Instr32> instrs, Permutation perm) {
    out.emplace_back(Circ::Instrs(instrs.begin(), instrs.end()), perm);
  });
  return out;
}

void ClassLabeller::label_into(ECCs& pool) {
  // The checks come first, so that a failing class leaves nothing behind.
  bool opened = false;
  label_with([&](std::span<const Instr32> instrs, Permutation perm) {
    if (!opened) pool.add_class();
    opened = true;
    pool.add_circuit(instrs, perm);
  });
  if (!opened) pool.add_class();
}

template <class Emit>
void ClassLabeller::label_with(Emit&& emit) {
  const std::size_t m = size();
  if (m == 0) return;
  for (std::size_t j = 0; j < m; ++j) check(j);

  // A single circuit: every candidate relabels it to its first-appearance
  // numbering with the identity permutation.
  if (m == 1) {
    const Circ::Instrs numbered = number_by_first_appearance(in_.data(), in_.size());
    emit(std::span<const Instr32>(numbered), identity_);
    return;
  }

  // Every circuit numbered by first appearance; the smallest numbered list is
  // M0 and the circuits that give it are the anchors.
  numbering_.resize(m);
  numbered_.resize(in_.size());
  for (std::size_t j = 0; j < m; ++j) {
    numbering_[j] = first_appearance(instrs(j));
    const FastRelabel relabel(numbering_[j].map);
    for (std::size_t i = off_[j]; i < off_[j + 1]; ++i) numbered_[i] = relabel(in_[i]);
  }
  std::size_t smallest = 0;
  for (std::size_t j = 1; j < m; ++j) {
    if (numbered_order(j, smallest) < 0) smallest = j;
  }

  for (Candidate* c : {&best_, &cand_}) {
    c->instrs.resize(in_.size());
    c->perms.resize(m);
    c->order.resize(m);
  }
  bool have_best = false;
  for (std::size_t a = 0; a < m; ++a) {
    if (numbered_order(a, smallest) != 0) continue;
    const FirstAppearance& phi = numbering_[a];
    const unsigned k = phi.count;
    std::uint8_t s[8] = {};
    std::uint8_t unused[8];
    unsigned nunused = 0;
    for (unsigned q = 0; q < n_; ++q) {
      if (phi.map[q] == EMPTY_QUBIT) unused[nunused++] = static_cast<std::uint8_t>(q);
      else s[q] = phi.map[q];
    }
    for (const Permutation pi : all_permutations(n_ - k)) {
      for (unsigned i = 0; i < nunused; ++i) s[unused[i]] = static_cast<std::uint8_t>(k + pi[i]);
      try_candidate(a, Permutation::from_values(std::span<const std::uint8_t>(s, n_)), have_best);
    }
  }

  for (const std::uint32_t j : best_.order) {
    emit(std::span<const Instr32>(best_.instrs.data() + off_[j], off_[j + 1] - off_[j]), best_.perms[j]);
  }
}

bool ClassLabeller::numbering_labels(ChainReader& chains, const CircuitEntry& e) const {
  chains.read(e.node);
  // Anything out of the ordinary (and every failure) goes the long way.
  const Permutation t = e.front_perm;
  if (!chains.plain() || t.len() != n_ || e.back_perm.len() != n_ || (chains.used() >> n_) != 0) return false;
  unsigned entries = 0;
  for (unsigned i = 0; i < n_; ++i) entries |= 1u << t[i];
  // Now rendering relabels the qubits one to one, onto qubits below n, and the
  // rendered permutation has n entries: the checks of add and label hold.
  // A single circuit is labelled by its first-appearance numbering, which
  // relabelling its qubits one to one does not change, so the numbering of
  // the stored circuit is that of the rendered one.
  return entries == (1u << n_) - 1;
}

void ClassLabeller::add(ChainReader& chains, const CircuitEntry& e) {
  const std::size_t start = in_.size();
  chains.read(e.node);
  for (std::size_t i = 0; i < chains.size(); ++i) in_.push_back(chains.raw(i));
  const Permutation perm = render_entry(std::span<Instr32>(in_.data() + start, in_.size() - start), e);
  off_.push_back(in_.size());
  perms_.push_back(perm);
}

}  // namespace detail

std::vector<Circ> canonical_class(std::span<const Circ> rendered, unsigned n) {
  detail::ClassLabeller labeller(n);
  labeller.clear();
  for (const Circ& c : rendered) labeller.add(c);
  return labeller.label();
}

std::vector<Circ> render_class(const RawECCs& raw, const CircuitECC& c) {
  std::vector<Circ> out;
  out.reserve(c.circuits.size());
  std::vector<Instr32> chain;
  for (const CircuitEntry& e : c.circuits) {
    const Permutation perm = render_entry(raw, e, chain);
    out.emplace_back(Circ::Instrs(chain.begin(), chain.end()), perm);
  }
  return out;
}

}  // namespace vk
