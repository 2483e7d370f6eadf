// The process-wide gate registry: the 23-gate catalogue followed by gates
// registered at run time. A gate's identity is its matrix fingerprint, so
// registering a known matrix returns the existing id. Entries are append-only
// and immutable except for the adjoint cache, which is written once.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

using Gate16 = std::uint16_t;

// Dense complex matrix stored column by column: element (r, c) is data[c * rows + r].
struct DenseMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<std::complex<double>> data;

  std::complex<double>& at(std::size_t r, std::size_t c) { return data[c * rows + r]; }
  const std::complex<double>& at(std::size_t r, std::size_t c) const { return data[c * rows + r]; }
  DenseMatrix adjoint() const;
};

// SipHash-1-3 over rows, cols (u64) and the quantised entries, column-major.
std::uint64_t gate_fingerprint(const DenseMatrix& m);

Gate16 register_gate(std::string name, std::vector<std::string> params, DenseMatrix matrix);

struct GateSpec {
  std::string name;
  std::vector<std::string> params;
  DenseMatrix matrix;
};
// Registers every gate of `specs` or none: when the gates not yet registered
// (counted once each, by matrix) would not all fit, aborts with "Gate
// registry is full (65536 gates): N new gates do not fit, M ids are free" and
// leaves the registry as it was. Ids in the order of specs.
std::vector<Gate16> register_gates(std::vector<GateSpec> specs);
std::optional<Gate16> lookup_by_display_name(std::string_view text);
// The gate a file or a Python record names by display name; aborts with
// "Failed to deserialize Gate16 from NAME" when there is none.
Gate16 gate_from_stored_name(std::string_view name);
Gate16 gate_adjoint(Gate16 id);
unsigned gate_arity(Gate16 id);
std::size_t registry_size();

std::string gate_name(Gate16 id);
std::vector<std::string> gate_params(Gate16 id);
DenseMatrix gate_matrix(Gate16 id);
// Entries never move or change once appended, so this reference stays valid
// for the life of the process (taken under the shared lock).
const DenseMatrix& gate_matrix_ref(Gate16 id);
std::string gate_display_name(Gate16 id);
// The same in place, valid for the life of the process like gate_matrix_ref.
std::string_view gate_display_name_ref(Gate16 id);
// "Gate(9 -> cx)"
std::string gate_debug(Gate16 id);

// Ids of the named catalogue gates, looked up once by display name.
namespace gates {
Gate16 h();
Gate16 x();
Gate16 z();
Gate16 t();
Gate16 tdg();
Gate16 s();
Gate16 sdg();
Gate16 swap();
Gate16 cx();
}  // namespace gates

}  // namespace vk
