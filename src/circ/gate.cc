/*
 * Keeps one process-wide table of gates in which a gate's id is its position and its quantised
 * matrix decides whether it is new. Registration checks the shape and hashes the matrix before
 * locking, then searches and appends under one exclusive lock, so two threads cannot both add the
 * same matrix. Readers take the shared lock, and range-check the id when they are given one.
 * Adjoints are ordinary gates, registered on first request and then remembered both in the entry
 * and in a lock-free array. The catalogue is added when the table is first used, which fixes its
 * ids.
 */
#include "circ/gate.h"

#include <array>
#include <atomic>
#include <bit>
#include <deque>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/abort.h"
#include "core/quantize.h"
#include "core/siphash13.h"

namespace vk {

// Conjugate transpose: the shape is swapped and element (r, c) of the result is the conjugate of
// (c, r) here. For y, the -i at (0, 1) becomes i at (1, 0).
DenseMatrix DenseMatrix::adjoint() const {
  DenseMatrix out;
  out.rows = cols;
  out.cols = rows;
  out.data.resize(data.size());
  for (std::size_t r = 0; r < out.rows; ++r) {
    for (std::size_t c = 0; c < out.cols; ++c) out.at(r, c) = std::conj(at(c, r));
  }
  return out;
}

// Entries are quantised before hashing, so matrices that differ only by tiny rounding errors can
// share a fingerprint and count as one gate. The shape goes in first, which keeps a 1x4 and a 2x2
// matrix with the same data apart.
std::uint64_t gate_fingerprint(const DenseMatrix& m) {
  if (m.data.size() != m.rows * m.cols) abort_with("Matrix data does not match its shape");
  SipHasher13 h;
  h.write_u64(m.rows);
  h.write_u64(m.cols);
  for (const auto& z : m.data) {  // column-major storage is the hashing order
    h.write_i64(quantize(z.real()));
    h.write_i64(quantize(z.imag()));
  }
  return h.finish();
}

namespace {

struct GateEntry {
  std::string name;
  std::vector<std::string> params;
  DenseMatrix matrix;
  // Derived once at append; entries never change apart from the adjoint cache.
  std::uint64_t fingerprint = 0;
  std::string display_name;
  unsigned arity = 0;
  std::optional<Gate16> adjoint;  // guarded by the registry lock
};

// Builds the string that lookup_by_display_name compares exactly, so the comma and space are part
// of the format. "rz" with {"pi/3"} gives "rz(pi/3)", "u" with {"a", "b"} gives "u(a, b)", and no
// parameters give the bare name.
std::string format_display_name(const std::string& name, const std::vector<std::string>& params) {
  if (params.empty()) return name;
  std::string s = name + "(";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) s += ", ";
    s += params[i];
  }
  s += ")";
  return s;
}

GateEntry make_entry(std::string name, std::vector<std::string> params, DenseMatrix matrix, std::uint64_t fingerprint) {
  GateEntry e;
  // Must come before name and params are moved away below.
  e.display_name = format_display_name(name, params);
  e.name = std::move(name);
  e.params = std::move(params);
  // The row count is a power of two, so its trailing zero bits are its base-2 logarithm: 4 rows
  // give arity 2, and 1 row gives 0.
  e.arity = static_cast<unsigned>(std::countr_zero(matrix.rows));
  e.matrix = std::move(matrix);
  e.fingerprint = fingerprint;
  return e;
}

using C = std::complex<double>;

// Catalogue matrices are written row by row, as they read on paper.
DenseMatrix from_rows(std::size_t n, std::initializer_list<C> row_major) {
  DenseMatrix m;
  m.rows = n;
  m.cols = n;
  m.data.resize(n * n);
  std::size_t k = 0;
  for (const C& z : row_major) {
    // k counts along rows: for n = 2, k = 1 is row 0, column 1, which at() stores in data[2].
    m.at(k / n, k % n) = z;
    ++k;
  }
  return m;
}

DenseMatrix diag(std::initializer_list<C> d) {
  const std::size_t n = d.size();
  DenseMatrix m;
  m.rows = n;
  m.cols = n;
  m.data.assign(n * n, C{0, 0});
  std::size_t k = 0;
  for (const C& z : d) {
    m.at(k, k) = z;
    ++k;
  }
  return m;
}

// Ids are 16-bit: the registry holds at most this many gates.
constexpr std::size_t kRegistryCapacity = std::size_t{std::numeric_limits<Gate16>::max()} + 1;

// A power of two is required because the arity is derived from the row count. That test runs
// first, so a 3x4 matrix is reported for its rows and not for being non-square.
void check_shape(const DenseMatrix& matrix) {
  if (matrix.rows == 0 || !std::has_single_bit(matrix.rows)) {
    abort_with("Matrix must have a number of rows that is a power of two");
  }
  if (matrix.rows != matrix.cols) abort_with("Matrix must be squared");
}

struct Registry {
  std::shared_mutex mu;
  // A deque keeps element addresses stable on append, so references handed out
  // by gate_matrix_ref stay valid for the life of the process.
  std::deque<GateEntry> entries;
  // Fingerprint -> the first id registered with it.
  absl::flat_hash_map<std::uint64_t, Gate16> by_fingerprint;

  // Caller holds the lock exclusively.
  std::optional<Gate16> find_locked(std::uint64_t fp) const {
    const auto it = by_fingerprint.find(fp);
    if (it == by_fingerprint.end()) return std::nullopt;
    return it->second;
  }
  Gate16 append_locked(std::string name, std::vector<std::string> params, DenseMatrix matrix, std::uint64_t fp) {
    // The id is the position the new entry will take. The cast keeps its value only while the
    // table is below capacity, which both registration functions check before they call this.
    const auto id = static_cast<Gate16>(entries.size());
    entries.push_back(make_entry(std::move(name), std::move(params), std::move(matrix), fp));
    // try_emplace leaves an existing mapping alone, which keeps the first id for a fingerprint.
    by_fingerprint.try_emplace(fp, id);
    return id;
  }

  // The order of the add calls fixes the catalogue ids: "i" is 0, "cx" is 9 and "rz(-pi/16)" is
  // 22. Inserting a gate in the middle would shift the ones after it. No lock is taken, because
  // the object is still being constructed and no other thread can reach it.
  Registry() {
    constexpr double r = 0.7071067811865476;
    const C i{0, 1};
    auto add = [this](const char* name, std::vector<std::string> params, DenseMatrix m) {
      // Hashed in a statement of its own: inside the call below, m could already have been moved
      // from.
      const std::uint64_t fp = gate_fingerprint(m);
      append_locked(name, std::move(params), std::move(m), fp);
    };
    auto phase = [](double re, double im) { return diag({1, C{re, im}}); };
    add("i", {}, from_rows(2, {1, 0, 0, 1}));
    add("h", {}, from_rows(2, {r, r, r, -r}));
    add("x", {}, from_rows(2, {0, 1, 1, 0}));
    add("z", {}, from_rows(2, {1, 0, 0, -1}));
    add("y", {}, from_rows(2, {0, -i, i, 0}));
    add("s", {}, diag({1, i}));
    add("sdg", {}, diag({1, -i}));
    add("t", {}, phase(r, r));
    add("tdg", {}, phase(r, -r));
    add("cx", {}, from_rows(4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0}));
    add("cz", {}, diag({1, 1, 1, -1}));
    add("cy", {}, from_rows(4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, -i, 0, 0, i, 0}));
    add("cs", {}, diag({1, 1, 1, i}));
    add("csdg", {}, diag({1, 1, 1, -i}));
    add("swap", {}, from_rows(4, {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
    add("t1/2", {}, phase(0.9238795325112867, 0.3826834323650898));
    add("tdg1/2", {}, phase(0.9238795325112867, -0.3826834323650898));
    add("rz", {"pi/3"}, phase(0.5000000000000001, 0.8660254037844386));
    add("rz", {"-pi/3"}, phase(0.5000000000000001, -0.8660254037844386));
    add("rz", {"pi/5"}, phase(0.8090169943749475, 0.5877852522924731));
    add("rz", {"-pi/5"}, phase(0.8090169943749475, -0.5877852522924731));
    add("rz", {"pi/16"}, phase(0.9807852804032304, 0.19509032201612825));
    add("rz", {"-pi/16"}, phase(0.9807852804032304, -0.19509032201612825));
  }
};

Registry& registry() {
  static Registry reg;  // created once, even under concurrent first use; never freed
  return reg;
}

// Caller holds the lock (shared or exclusive).
const GateEntry& entry_locked(Registry& reg, Gate16 id) {
  check_index(id, reg.entries.size(), "gate id");
  return reg.entries[id];
}

}  // namespace

// Returns the existing id when the matrix is known, and the given name and params are then
// dropped. Only a new matrix takes up an id, so a full registry still accepts known ones.
Gate16 register_gate(std::string name, std::vector<std::string> params, DenseMatrix matrix) {
  check_shape(matrix);
  const std::uint64_t fp = gate_fingerprint(matrix);

  Registry& reg = registry();
  std::unique_lock lock(reg.mu);
  if (const auto id = reg.find_locked(fp)) return *id;
  // Ids are 16-bit; refuse rather than wrap onto an existing gate.
  if (reg.entries.size() >= kRegistryCapacity) abort_with("Gate registry is full (65536 gates)");
  return reg.append_locked(std::move(name), std::move(params), std::move(matrix), fp);
}

// Works in three passes: validate and hash every spec, count the new matrices, then append. The
// lock is held from the count to the last append, so no other thread can use up the free ids in
// between.
std::vector<Gate16> register_gates(std::vector<GateSpec> specs) {
  std::vector<std::uint64_t> fps;
  fps.reserve(specs.size());
  for (const GateSpec& g : specs) {
    check_shape(g.matrix);
    fps.push_back(gate_fingerprint(g.matrix));
  }
  Registry& reg = registry();
  std::unique_lock lock(reg.mu);
  // Count before registering anything, so that a refusal changes nothing.
  absl::flat_hash_set<std::uint64_t> fresh;
  // A set, so that a new matrix occurring twice in the batch needs one id and not two.
  for (const std::uint64_t fp : fps) {
    if (!reg.find_locked(fp)) fresh.insert(fp);
  }
  const std::size_t free_ids = kRegistryCapacity - reg.entries.size();
  if (fresh.size() > free_ids) {
    abort_with("Gate registry is full (65536 gates): " + std::to_string(fresh.size()) + " new gates do not fit, " +
               std::to_string(free_ids) + " ids are free");
  }
  std::vector<Gate16> ids;
  ids.reserve(specs.size());
  for (std::size_t k = 0; k < specs.size(); ++k) {
    // Searched again because an earlier spec of this same batch may have added the matrix.
    if (const auto id = reg.find_locked(fps[k])) {
      ids.push_back(*id);
    } else {
      GateSpec& g = specs[k];
      ids.push_back(reg.append_locked(std::move(g.name), std::move(g.params), std::move(g.matrix), fps[k]));
    }
  }
  return ids;
}

// Scans from id 0 and stops at the first match, so when display names repeat the lowest id wins.
// The cost grows with the registry.
std::optional<Gate16> lookup_by_display_name(std::string_view text) {
  Registry& reg = registry();
  std::shared_lock lock(reg.mu);
  for (std::size_t id = 0; id < reg.entries.size(); ++id) {
    if (reg.entries[id].display_name == text) return static_cast<Gate16>(id);
  }
  return std::nullopt;
}

Gate16 gate_from_stored_name(std::string_view name) {
  const std::optional<Gate16> id = lookup_by_display_name(name);
  if (!id) abort_with("Failed to deserialize Gate16 from " + std::string(name));
  return *id;
}

// Each gate's adjoint once known, as its id + 1 (0: not known yet), read
// without the registry's lock: searches on many threads take adjoints all
// the time, and a shared lock taken by all of them is one contended line.
std::array<std::atomic<std::uint32_t>, kRegistryCapacity> g_adjoints{};

// Copies what it needs under the shared lock, registers the adjoint with no lock held, then
// records the answer. Only the slot for id is filled; the reverse direction is worked out when it
// is first asked for.
Gate16 gate_adjoint(Gate16 id) {
  // The array has a slot for every 16-bit value, so this read is in bounds even for an
  // unregistered id. Such an id finds 0 here and aborts in entry_locked.
  if (const std::uint32_t a = g_adjoints[id].load(std::memory_order_acquire); a != 0) {
    return static_cast<Gate16>(a - 1);
  }
  Registry& reg = registry();
  std::string name;
  std::vector<std::string> params;
  DenseMatrix matrix;
  {
    std::shared_lock lock(reg.mu);
    const GateEntry& e = entry_locked(reg, id);
    // Reached when another thread has filled the entry but its store to the array has not been
    // seen yet.
    if (e.adjoint) {
      g_adjoints[id].store(*e.adjoint + 1u, std::memory_order_release);
      return *e.adjoint;
    }
    // This name is used only if the adjoint matrix is new. The adjoint of "s" is found as "sdg"
    // and keeps that name.
    name = e.name + "\xE2\x80\xA0";
    params = e.params;
    matrix = e.matrix.adjoint();
  }
  // No lock is held here: register_gate takes the write lock itself. Two
  // threads racing on the same id both find the same gate by fingerprint.
  const Gate16 adj = register_gate(std::move(name), std::move(params), std::move(matrix));
  {
    std::unique_lock lock(reg.mu);
    // Needs no second range check, since id was checked above and entries are never removed.
    // Racing threads write the same value.
    reg.entries[id].adjoint = adj;
  }
  g_adjoints[id].store(adj + 1u, std::memory_order_release);
  return adj;
}

unsigned gate_arity(Gate16 id) {
  Registry& reg = registry();
  std::shared_lock lock(reg.mu);
  return entry_locked(reg, id).arity;
}

std::size_t registry_size() {
  Registry& reg = registry();
  std::shared_lock lock(reg.mu);
  return reg.entries.size();
}

std::string gate_name(Gate16 id) {
  Registry& reg = registry();
  std::shared_lock lock(reg.mu);
  return entry_locked(reg, id).name;
}

std::vector<std::string> gate_params(Gate16 id) {
  Registry& reg = registry();
  std::shared_lock lock(reg.mu);
  return entry_locked(reg, id).params;
}

DenseMatrix gate_matrix(Gate16 id) {
  Registry& reg = registry();
  std::shared_lock lock(reg.mu);
  return entry_locked(reg, id).matrix;
}

const DenseMatrix& gate_matrix_ref(Gate16 id) {
  Registry& reg = registry();
  std::shared_lock lock(reg.mu);
  return entry_locked(reg, id).matrix;
}

std::string gate_display_name(Gate16 id) { return std::string(gate_display_name_ref(id)); }

std::string_view gate_display_name_ref(Gate16 id) {
  Registry& reg = registry();
  std::shared_lock lock(reg.mu);
  return entry_locked(reg, id).display_name;
}

std::string gate_debug(Gate16 id) { return "Gate(" + std::to_string(id) + " -> " + gate_display_name(id) + ")"; }

namespace gates {
namespace {
// The first call also creates the registry through the lookup. Since the lowest id wins, a gate
// registered later under the same name does not replace the catalogue one.
Gate16 builtin(const char* display_name) {
  const auto id = lookup_by_display_name(display_name);
  if (!id) abort_with(std::string("Built-in gate not found: ") + display_name);
  return *id;
}
}  // namespace

// clang-format off
Gate16 h() { static const Gate16 id = builtin("h"); return id; }
Gate16 x() { static const Gate16 id = builtin("x"); return id; }
Gate16 z() { static const Gate16 id = builtin("z"); return id; }
Gate16 t() { static const Gate16 id = builtin("t"); return id; }
Gate16 tdg() { static const Gate16 id = builtin("tdg"); return id; }
Gate16 s() { static const Gate16 id = builtin("s"); return id; }
Gate16 sdg() { static const Gate16 id = builtin("sdg"); return id; }
Gate16 swap() { static const Gate16 id = builtin("swap"); return id; }
Gate16 cx() { static const Gate16 id = builtin("cx"); return id; }
// clang-format on
}  // namespace gates

}  // namespace vk
