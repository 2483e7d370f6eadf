// Python classes ECC and ECCs: read-only values without a Python constructor,
// made by simplify and by ECCs.from_postcard.
#include "eccs/eccs.h"

#include "eccs/eccs_file.h"
#include "eccs/exact.h"
#include "eccs/quartz.h"
#include "python/values.h"

namespace vk::py {
namespace {

// Permutations come out as trailing swaps read relative to the first circuit's. Indexing the class
// gives the stored circuits instead, each with its own permutation.
std::vector<Circ::Instrs> ecc_circuits(const ECC& c) { return circuits_with_swaps(c); }
// A class without circuits has no representative to read the others against, so this aborts.
std::string ecc_str(const ECC& c) { return ecc_text(c); }

std::uint64_t nqubits(const ECCs& e) { return e.nqubits; }
std::size_t eccs_len(const ECCs& e) { return e.size(); }
// Takes every class out of the pool at once, so the whole collection exists twice while the list
// lives. Iterating through eccs_item avoids that.
std::vector<ECC> to_list(const ECCs& e) { return e.classes(); }
ECCs eccs_filter_single(const ECCs& e) { return filter_single(e); }
ECCs eccs_exact_classes(const ECCs& e) { return exact_classes(e); }
std::vector<ECC> check(const ECCs& e) { return check_classes(e); }
std::vector<IdentityRecord> identity_circuits(const ECCs& e) { return to_identity_circuits(e); }
void eccs_dump_quartz(const ECCs& e, bind::Path filepath) { dump_quartz(e, filepath.value); }
// The counts describe what was written, not what the collection holds: a class with several
// permutations is written once for each, so both numbers can exceed the collection's own.
std::tuple<std::uint64_t, std::uint64_t> eccs_dump_quartz_rules(const ECCs& e, bind::Path filepath, bool legacy) {
  const RuleFileCounts c = dump_quartz(e, filepath.value, legacy ? QuartzStyle::Legacy : QuartzStyle::RuleSet);
  return {c.classes, c.circuits};
}
void eccs_dump_postcard(const ECCs& e, bind::Path filepath) { dump_postcard(e, filepath.value); }
ECCs from_postcard(bind::Path filepath) { return load_postcard_eccs(filepath.value); }
// Classes with fewer than two circuits leave no trace in the text, so a collection made only of
// those prints as an empty string.
std::string eccs_str(const ECCs& e) { return eccs_text(e); }

// Sequence access: a negative index counts from the end; an index outside
// raises IndexError, which also ends iteration over the sequence.
std::size_t sequence_index(std::int64_t index, std::size_t n, const char* what) {
  // The length is made signed first: adding an unsigned length to a negative index would wrap
  // around instead of going below zero. For length 5, index -1 becomes 4, while -6 becomes -1 and
  // is refused, as is 5.
  const auto len = static_cast<std::int64_t>(n);
  const std::int64_t k = index < 0 ? index + len : index;
  if (k < 0 || k >= len) {
    // The message quotes the index as the caller gave it, before the length was added.
    bind::raise(PyExc_IndexError, std::string(what) + " index " + std::to_string(index) + " out of range for length " +
                                      std::to_string(n));
  }
  // Here k lies in [0, len), so the conversion loses nothing.
  return static_cast<std::size_t>(k);
}

std::size_t ecc_len(const ECC& c) { return c.circuits.size(); }
// Returns a copy, so the Python object does not depend on the class staying alive.
Circ ecc_item(const ECC& c, std::int64_t index) {
  return c.circuits[sequence_index(index, c.circuits.size(), "circuit")];
}

// One class out of the pool at a time: iterating a collection never holds
// more than the class in hand.
ECC eccs_item(const ECCs& e, std::int64_t index) { return e.class_at(sequence_index(index, e.size(), "class")); }
// Each size is the difference of two neighbouring end offsets, so no circuit is read or copied:
// ends 2 and 5 give sizes 2 and 3. The sizes add up to the number of circuits in the collection.
std::vector<std::uint64_t> class_sizes(const ECCs& e) {
  std::vector<std::uint64_t> out(e.size());
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = e.class_size(k);
  return out;
}
// The copy into a string only changes the element type to char; zero bytes survive because the
// length comes from the iterators, not from a terminator.
bind::Bytes to_bytes(const ECCs& e) {
  const std::vector<std::uint8_t> v = eccs_to_bytes(e);
  return {std::string(v.begin(), v.end())};
}
// Converting char back to an unsigned byte is modulo 256, so values from 0x80 up survive even
// where char is signed. Bytes after the end of the encoded value are ignored, while input that
// stops early fails to decode.
ECCs from_bytes(bind::Bytes data) {
  return eccs_from_bytes(std::vector<std::uint8_t>(data.data.begin(), data.data.end()));
}

}  // namespace

// The class object is static because the returned type is used long after this call. Iteration
// goes through ecc_item, so it stops at the IndexError that sequence_index raises one past the
// last circuit.
PyTypeObject* ecc_type() {
  static bind::Class<ECC> cls("ECC", nullptr, "One equivalence class of circuits.");
  return cls
      .method<&ecc_circuits>("circuits", {}, "($self)",
                             "Returns all circuits in this class with swap instructions materialized.")
      .str<&ecc_str>()
      .len<&ecc_len>()
      .getitem<&ecc_item>("index",
                          "The stored circuit at `index` (negative counts from the end), with its own permutation.")
      .iterable<&ecc_item>()
      .eq()
      .type();
}

// The length is the number of classes, not of circuits or qubits. Indexing and iteration share
// eccs_item and hand out independent ECC values, so a class taken out stays usable after the
// collection is gone. The two static methods are the ways to make a collection here without an
// existing one; filter_single and exact_classes return new collections and leave the receiver as
// it was.
PyTypeObject* eccs_type() {
  static bind::Class<ECCs> cls("ECCs", nullptr, "Collection of equivalence classes for a fixed number of qubits.");
  return cls.property<&nqubits>("nqubits")
      .len<&eccs_len>()
      .method<&to_list>("to_list", {}, "($self)", "Returns all classes as a Python list.")
      .method<&eccs_filter_single>("filter_single", {}, "($self)", "Removes classes with only one circuit.")
      .method<&eccs_exact_classes>(
          "exact_classes", {}, "($self)",
          "Splits every class by trailing permutation into classes of exactly equal circuits.\n\n"
          "Circuits of one class with the same trailing permutation are equal as operators up to\n"
          "global phase; those with different ones only up to a wire permutation. Each class becomes\n"
          "one class per distinct permutation (in order of first appearance), holding the circuits with\n"
          "that permutation in stored order, the permutation replaced by the identity. Classes keep the\n"
          "collection's order; those of a single circuit are left out; qubit labels are kept.")
      .method<&check>("check", {}, "($self)", "Returns classes that fail randomized equivalence checks.")
      .method<&identity_circuits>("to_identity_circuits", {}, "($self)",
                                  "Converts classes into canonical identities plus witness circuit pairs.")
      .method<&eccs_dump_quartz>("dump_quartz", {"filepath"}, "($self, filepath)",
                                 "Exports ECCs to Quartz JSON format.")
      .method<&eccs_dump_quartz_rules>(
          "dump_quartz_rules", {"filepath", "legacy"}, "($self, filepath, legacy)",
          "Exports ECCs as a Quartz rule set: every circuit of a class declares the same qubit count.\n\n"
          "With `legacy` false the layout is that of `dump_quartz`; with `legacy` true it is the older form\n"
          "`[[], {key: [[[qubits, 0, 0, gates, [key], [0.0, 0.0]], [gate entries]], ...]}]`. A class whose\n"
          "circuits carry different permutations is written once per permutation, spelled with swap gates\n"
          "(exact classes have none). Returns `(classes, circuits)` as written to the file.")
      .method<&eccs_dump_postcard>("dump_postcard", {"filepath"}, "($self, filepath)", "Saves ECCs as postcard.")
      .static_method<&from_postcard>("from_postcard", {"filepath"}, "(filepath)", "Loads ECCs from a postcard file.")
      .method<&class_sizes>("class_sizes", {}, "($self)", "Number of circuits of every class, in class order.")
      .method<&to_bytes>("to_bytes", {}, "($self)", "The binary ECC file's bytes, in memory.")
      .static_method<&from_bytes>("from_bytes", {"data"}, "(data)", "Reads ECCs from the bytes of a binary ECC file.")
      .getitem<&eccs_item>("index", "The class at `index` (negative counts from the end), taken out on its own.")
      .iterable<&eccs_item>()
      .str<&eccs_str>()
      .eq()
      .type();
}

}  // namespace vk::py
