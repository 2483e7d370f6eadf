#include "search/quartz.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <ostream>
#include <streambuf>
#include <vector>

#include "core/abort.h"
#include "core/hooks.h"
#include "io/file.h"

namespace vk {

namespace {

using json = nlohmann::json;

std::string qubit_name(std::uint8_t q) {
  std::string name(1, 'Q');  // appended, not "Q" + ..., which trips a false -Wrestrict in GCC 12
  name += std::to_string(q);
  return name;
}

json circuit_entry(const Circ::Instrs& instrs) {
  // An empty list still names one qubit.
  const unsigned nq = std::max(1u, qubit_span(instrs.data(), instrs.size()));
  json gates = json::array();
  for (const Instr32 x : instrs) {
    json qubits = json::array();
    if (x.q0() != EMPTY_QUBIT) qubits.push_back(qubit_name(x.q0()));
    if (x.q1() != EMPTY_QUBIT) qubits.push_back(qubit_name(x.q1()));
    gates.push_back(json::array({gate_display_name(x.gate()), qubits, qubits}));
  }
  return json::array({json::array({nq, instrs.size()}), std::move(gates)});
}

std::string group_key(std::size_t class_index, std::size_t group) {
  char hex[2 * sizeof(std::size_t) + 1];
  std::snprintf(hex, sizeof hex, "%zx", class_index);
  return std::string(hex) + "_" + std::to_string(group);
}

// A stream buffer over the file layer, for the JSON writer's ostream. The
// sink buffers on its own; a failure it throws is kept here (a stream would
// swallow it) and thrown again once the writer returns.
class SinkBuf : public std::streambuf {
 public:
  explicit SinkBuf(FileSink& sink) : sink_(sink) {}
  void rethrow() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    if (failure_) return 0;
    try {
      sink_.put(p, static_cast<std::size_t>(n));
      return n;
    } catch (...) {
      failure_ = std::current_exception();
      return 0;
    }
  }

 private:
  FileSink& sink_;
  std::exception_ptr failure_;
};

[[noreturn]] void write_failed(const std::string& text) { throw ValueFailure("Failed to write JSON: ", text); }
[[noreturn]] void file_write_failed(int err) { write_failed(std::strerror(err)); }

}  // namespace

json quartz_document(const ECCs& e) {
  // std::map orders the keys byte-wise, as written.
  json groups = json::object();
  for (std::size_t k = 0; k < e.classes.size(); ++k) {
    const std::vector<Circ>& cs = e.classes[k].circuits;
    if ((k & 1023) == 0) poll_interrupt();
    if (cs.size() < 2) continue;
    std::vector<bool> covered(cs.size(), false);
    std::size_t group = 0;
    for (std::size_t i = 0; i < cs.size(); ++i) {
      if (covered[i]) continue;
      // Every circuit read relative to circuit i.
      const Permutation base = cs[i].perm;
      json entries = json::array();
      for (std::size_t j = 0; j < cs.size(); ++j) {
        if (relative_perm(base, cs[j].perm).is_identity()) covered[j] = true;
        entries.push_back(circuit_entry(instrs_with_relative_swaps(cs[j], base)));
      }
      groups[group_key(k, group)] = std::move(entries);
      ++group;
    }
  }
  return json::array({json::array({json::array({0}), json::array({0})}), std::move(groups)});
}

std::string quartz_text(const ECCs& e) {
  try {
    return quartz_document(e).dump();
  } catch (const json::exception& ex) {
    write_failed(ex.what());
  }
}

void dump_quartz(const ECCs& e, const std::string& path) {
  const json doc = quartz_document(e);
  FileSink sink(path, &file_write_failed);
  SinkBuf buf(sink);
  std::ostream out(&buf);
  try {
    out << doc;
  } catch (const json::exception& ex) {
    write_failed(ex.what());
  }
  buf.rethrow();
  if (!out) write_failed("stream write failed");
  sink.finish();
}

}  // namespace vk
