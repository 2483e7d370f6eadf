// Python classes ECC and ECCs: read-only values without a Python constructor,
// made by simplify and by ECCs.from_postcard.
#include "eccs/eccs.h"

#include "eccs/eccs_file.h"
#include "eccs/exact.h"
#include "eccs/quartz.h"
#include "python/values.h"

namespace vk::py {
namespace {

std::vector<Circ::Instrs> ecc_circuits(const ECC& c) { return circuits_with_swaps(c); }
std::string ecc_str(const ECC& c) { return ecc_text(c); }

std::uint64_t nqubits(const ECCs& e) { return e.nqubits; }
std::size_t eccs_len(const ECCs& e) { return e.size(); }
std::vector<ECC> to_list(const ECCs& e) { return e.classes(); }
ECCs eccs_filter_single(const ECCs& e) { return filter_single(e); }
ECCs eccs_exact_classes(const ECCs& e) { return exact_classes(e); }
std::vector<ECC> check(const ECCs& e) { return check_classes(e); }
std::vector<IdentityRecord> identity_circuits(const ECCs& e) { return to_identity_circuits(e); }
void eccs_dump_quartz(const ECCs& e, bind::Path filepath) { dump_quartz(e, filepath.value); }
std::tuple<std::uint64_t, std::uint64_t> eccs_dump_quartz_rules(const ECCs& e, bind::Path filepath, bool legacy) {
  const RuleFileCounts c = dump_quartz(e, filepath.value, legacy ? QuartzStyle::Legacy : QuartzStyle::RuleSet);
  return {c.classes, c.circuits};
}
void eccs_dump_postcard(const ECCs& e, bind::Path filepath) { dump_postcard(e, filepath.value); }
ECCs from_postcard(bind::Path filepath) { return load_postcard_eccs(filepath.value); }
std::string eccs_str(const ECCs& e) { return eccs_text(e); }

}  // namespace

PyTypeObject* ecc_type() {
  static bind::Class<ECC> cls("ECC", nullptr, "One equivalence class of circuits.");
  return cls
      .method<&ecc_circuits>("circuits", {}, "($self)",
                             "Returns all circuits in this class with swap instructions materialized.")
      .str<&ecc_str>()
      .eq()
      .type();
}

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
      .str<&eccs_str>()
      .eq()
      .type();
}

}  // namespace vk::py
