// The driver of simplify: every class of a raw collection labelled (most by
// the numbering of their single entry's chain), then all put in the class
// order. The pieces: class_label.h (labelling one class), class_order.h (the
// sort keys and radix sort), chain_reader.h (reading stored circuits).
#include "search/simplify.h"

#include <algorithm>
#include <vector>

#include "core/cpu_time.h"
#include "core/hooks.h"
#include "search/chain_reader.h"
#include "search/class_label.h"
#include "search/class_order.h"

namespace vk {

namespace {

using namespace detail;

// Progress is reported every 65536 classes.
constexpr std::size_t kProgressMask = (std::size_t{1} << 16) - 1;

ECCs simplify_impl(const RawECCs& raw, SimplifyTimes* times) {
  // A walk ahead takes two classes a level.
  constexpr std::size_t kAhead = 8, kWalksAhead = 20, kListsAhead = 28, kRecordsAhead = 36;
  const double start = times != nullptr ? thread_cpu_seconds() : 0;
  const std::size_t count = raw.num_classes();
  ClassLabeller labeller(raw.nqubits());
  const Permutation identity = Permutation::identity(raw.nqubits());
  const NodeArena& arena = raw.arena();
  // Labelling keeps gates and qubit counts, and every labelled circuit is
  // checked to use qubits below nqubits: the arena's gates give the keys.
  std::vector<std::uint8_t> arities;
  for (std::size_t i = 0; i < arena.size(); ++i) note_arity(arities, arena[static_cast<std::uint32_t>(i)].instr);
  ClassKeys keys(raw.nqubits(), arities, count);
  ChainReader chains(arena, &keys), others(arena, nullptr);
  ChainPrefetcher walks(arena);

  // Most classes are a single circuit that their key holds whole: for those
  // only the word is kept, and the circuit is built from it once the order
  // is known (so the result is built in order, with no second copy). The
  // others are held, by class index.
  std::vector<std::uint64_t> words(count);
  std::vector<std::uint64_t> is_held((count + 63) / 64, 0);
  std::vector<std::size_t> held_index;
  std::vector<ECC> held;
  // The size of the result's pool, so that it is allocated once.
  std::size_t total_circuits = 0, total_instrs = 0;
  auto hold = [&](std::size_t i, std::vector<Circ> circuits) {
    is_held[i / 64] |= std::uint64_t{1} << (i % 64);
    held_index.push_back(i);
    total_circuits += circuits.size();
    for (const Circ& c : circuits) total_instrs += c.instrs.size();
    held.push_back(ECC{std::move(circuits)});
  };
  for (std::size_t i = 0; i < count; ++i) {
    if ((i & 1023) == 0) {
      if ((i & kProgressMask) == 0) report_progress(SimplifyProgress{i, count});
      poll_interrupt();
    }
    // Loads ahead: the class records; the entry lists that do not fit in a
    // record; the chains of further entries; the last node of a class's first
    // entry (where its walk starts; the kept chain rarely holds it).
    if (i + kRecordsAhead < count) __builtin_prefetch(&raw.class_at(i + kRecordsAhead));
    if (i + kListsAhead < count) __builtin_prefetch(raw.class_at(i + kListsAhead).circuits.data());
    if (i + kWalksAhead < count) {
      const CircuitECC& ahead = raw.class_at(i + kWalksAhead);
      for (std::size_t k = 1; k < ahead.circuits.size(); ++k) walks.add(ahead.circuits[k].node);
    }
    walks.step();
    if (i + kAhead < count) chains.prefetch(raw.class_at(i + kAhead));

    const CircuitECC& c = raw.class_at(i);
    if (c.circuits.size() == 1 && labeller.numbering_labels(chains, c.circuits[0])) {
      const std::size_t len = chains.numbered().size();
      if (!chains.keyed()) {
        keys.disable();
      } else if (keys.holds(len)) {
        words[i] = keys.word(chains.key(), len, i);
        ++total_circuits;
        total_instrs += len;
        continue;
      }
      std::vector<Circ> circuits;
      circuits.emplace_back(Circ::Instrs(chains.numbered().begin(), chains.numbered().end()), identity);
      hold(i, std::move(circuits));
      words[i] = keys.word(chains.key(), len, i);
      continue;
    }
    labeller.clear();
    // Further entries are read apart, so that the first entries' chain is
    // kept from class to class.
    for (std::size_t k = 0; k < c.circuits.size(); ++k) labeller.add(k == 0 ? chains : others, c.circuits[k]);
    hold(i, labeller.label());
    words[i] = keys.word(first_of(held.back()), i);
  }

  report_progress(SimplifyProgress{count, count});
  const double labelled = times != nullptr ? thread_cpu_seconds() : 0;
  const std::uint64_t index_mask = (std::uint64_t{1} << keys.index_bits()) - 1;
  ECCs e(raw.nqubits());
  e.reserve(count, total_circuits, total_instrs);
  auto held_class = [&](std::size_t i) -> ECC* {
    if ((is_held[i / 64] >> (i % 64) & 1) == 0) return nullptr;
    return &held[static_cast<std::size_t>(std::lower_bound(held_index.begin(), held_index.end(), i) -
                                          held_index.begin())];
  };
  Circ::Instrs decoded;
  in_class_order(
      words, keys,
      [&](std::uint64_t w) {
        if (ECC* c = held_class(w & index_mask)) return std::move(*c);
        std::vector<Circ> circuits;
        circuits.emplace_back(keys.decode(w), identity);
        return ECC{std::move(circuits)};
      },
      [&](std::uint64_t w) {
        if (ECC* c = held_class(w & index_mask)) {
          e.add_class(*c);
          std::vector<Circ>().swap(c->circuits);  // its memory goes back as the pool fills
          return;
        }
        keys.decode(w, decoded);
        e.add_class();
        e.add_circuit(decoded, identity);
      },
      [&](ECC&& c) { e.add_class(c); });
  if (times != nullptr) {
    times->label = labelled - start;
    times->build = thread_cpu_seconds() - labelled;
  }
  return e;
}

}  // namespace

ECCs simplify(const RawECCs& raw) { return simplify_impl(raw, nullptr); }

ECCs simplify_timed(const RawECCs& raw, SimplifyTimes& times) { return simplify_impl(raw, &times); }

}  // namespace vk
