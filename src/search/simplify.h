// Simplification of raw classes into an ECCs value.
//
// A raw class holds its circuits in a frame picked by the evaluator's random
// states: its front labels (instruction qubits) and back labels (where the
// trailing permutation leads) are arbitrary. canonical_class picks, for each
// class, a frame that depends only on the class itself, so that the classes,
// their order and every exported text are the same in every run.
//
// The frame: number the qubits of each circuit by first appearance (reading
// instructions in order, first qubit then second); the smallest such numbered
// instruction list M0 (count, then instruction keys) is where the class is
// anchored. Each circuit whose numbered list equals M0 is an anchor; for each
// anchor, every assignment of the qubits it does not use to the labels above
// its own gives a front relabelling sigma, and the back relabelling is chosen
// so that the anchor's permutation becomes the identity. Relabelling all
// circuits by such a pair keeps them describing one operator; sorted by the
// circuit order, the smallest resulting list over all candidates is the
// class. Its first circuit is M0 itself: qubits 0..k-1, identity permutation.
// (The first-appearance numbering is first_appearance in circ/instr.h; the
// plain reference path that simplify must agree with is in search/testing.h.)
//
// Each class is labelled on its own, so the classes are labelled on the
// thread pool, in runs of consecutive classes; the result does not depend on
// the number of threads.
#pragma once

#include "eccs/eccs.h"
#include "search/class_label.h"
#include "search/class_order.h"
#include "search/raw_eccs.h"

namespace vk {

// Converts raw buckets into sorted, normalized ECCs: every class rendered,
// labelled canonically, and the classes sorted stably by the class order.
// Reports the classes labelled to the progress channel (SimplifyProgress).
ECCs simplify(const RawECCs& raw);

// The same, giving the map's storage back as it is read: the key index
// first, the classes as they are labelled, the stored circuits once every
// class is labelled (when no other map shares them). Their pages are kept
// for the sort and the result (core/page_pool.h) instead of going back to
// the system and being faulted in again. The map holds no classes
// afterwards, also when simplification fails.
ECCs simplify_and_clear(RawECCs& raw);

// The same as simplify, noting where the time went (wall seconds):
// rendering and labelling every class with its sort key, then sorting the
// keys and building the result in order.
struct SimplifyTimes {
  double label = 0;
  double build = 0;
};
ECCs simplify_timed(const RawECCs& raw, SimplifyTimes& times);

namespace detail {

// How the classes are cut for the pool: classes a run holds, runs a block
// holds (between blocks the calling thread polls for Ctrl-C and, when
// clearing, gives back the classes done).
struct RunLayout {
  std::size_t run = std::size_t{1} << 14;
  std::size_t block_runs = 64;
};
// simplify (or, with clear, simplify_and_clear) with other runs, for tests
// that cross their edges.
ECCs simplify_in_runs(RawECCs& raw, RunLayout layout, bool clear);

}  // namespace detail
}  // namespace vk
