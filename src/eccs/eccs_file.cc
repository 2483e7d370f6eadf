#include "eccs/eccs_file.h"

#include <cstring>
#include <utility>

#include "core/abort.h"
#include "io/circ_records.h"
#include "io/postcard.h"

namespace vk {

namespace {

// Each circuit is encoded into one buffer and passed on whole.
template <class W>
void write_eccs(W& w, const ECCs& e) {
  CircRecordEncoder enc;
  w.count(e.size());
  for (std::size_t k = 0; k < e.size(); ++k) {
    w.count(e.class_size(k));
    for (std::size_t ci = 0; ci < e.class_size(k); ++ci) {
      const StoredCirc circ = e.circuit(k, ci);
      enc.record(circ.instrs, circ.perm.raw());
      enc.flush(w);
    }
  }
  w.u64(e.nqubits);
}

// Counts are bounded by the bytes left, and every class and circuit takes at
// least one byte, so what is allocated stays proportional to the input. The
// pool grows as circuits arrive (by remapping its pages, not copying them)
// and gives back its slack at the end.
template <class R>
ECCs read_eccs(R& r) {
  ECCs e;
  StoredGates gates;
  FastReader<R> f(r);
  const std::size_t nclasses = r.count();
  for (std::size_t k = 0; k < nclasses; ++k) {
    e.add_class();
    const std::size_t ncirc = f.count();
    for (std::size_t i = 0; i < ncirc; ++i) {
      const std::size_t n = f.count();
      for (std::size_t j = 0; j < n; ++j) e.push_instr(f.instr(gates));
      e.close_circuit(f.perm());
    }
  }
  e.nqubits = r.u64();
  e.shrink_to_fit();
  return e;
}

}  // namespace

void dump_postcard(const ECCs& e, const std::string& path) {
  write_postcard_file(path, [&](auto& w) { write_eccs(w, e); });
}

ECCs load_postcard_eccs(const std::string& path) {
  return read_postcard_file(path, [](auto& r) { return read_eccs(r); });
}

std::vector<std::uint8_t> eccs_to_bytes(const ECCs& e) {
  std::vector<std::uint8_t> out;
  VectorSink sink(out);
  PostcardWriter<VectorSink> w(sink);
  write_eccs(w, e);
  return out;
}

ECCs eccs_from_bytes(const std::vector<std::uint8_t>& bytes) {
  SpanSource src(bytes);
  PostcardReader<SpanSource> r(src);
  return read_eccs(r);
}

}  // namespace vk
