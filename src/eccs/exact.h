// Exact classes. Within a class of a collection, circuits with the same
// trailing permutation are equal as operators (up to global phase); circuits
// with different ones are equal only up to a wire permutation at the output.
// An optimizer that has no trailing permutations can only use the former as
// rewrite rules, so exact_classes regroups every class by permutation.
#pragma once

#include "eccs/eccs.h"

namespace vk {

// Every class of e split by trailing permutation word: one class per distinct
// permutation, in order of its first appearance in the class, holding the
// circuits with that permutation in their stored order, each with the
// permutation replaced by the identity of the same length. Classes come in
// the order of the classes they were split from; those with a single circuit
// are left out. Qubit labels are kept, so a circuit reads exactly as it is
// stored in e. Aborts on a permutation word that claims more than 8 entries.
ECCs exact_classes(const ECCs& e);

}  // namespace vk
