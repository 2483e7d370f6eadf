#include "eccs/quartz.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/abort.h"
#include "core/hooks.h"
#include "io/file.h"

namespace vk {

namespace {

[[noreturn]] void write_failed(const std::string& text) { throw ValueFailure("Failed to write JSON: ", text); }
[[noreturn]] void file_write_failed(int err) { write_failed(std::strerror(err)); }

struct StringOut {
  std::string& s;
  void put(const char* p, std::size_t n) { s.append(p, n); }
};

// Writes the document into out (anything with put(const char*, size_t)).
template <class Out>
class QuartzWriter {
 public:
  QuartzWriter(const ECCs& e, Out& out, QuartzStyle style = QuartzStyle::Collection)
      : e_(e), out_(out), style_(style) {}

  RuleFileCounts run() {
    text(style_ == QuartzStyle::Legacy ? "[[],{" : "[[[0],[0]],{");
    // Keys are "<hex class>_<group>" in byte-wise order. Only classes of two
    // or more circuits are written (a few percent of a search's), so those
    // are found in one pass and sorted by their keys' text: each hex digit
    // becomes a 5-bit symbol (0-9 for 0-9, 11-16 for a-f) and "_" the symbol
    // 10, read from the highest bits down, so that comparing the numbers
    // compares the texts. Indices too large for such a number are visited in
    // key order one by one instead (the same order).
    const std::uint64_t n = e_.size();
    if (n <= (std::uint64_t{1} << 44)) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> keyed;
      for (std::uint64_t k = 0; k < n; ++k) {
        if ((k & 0xFFFFF) == 0) poll_interrupt();
        if (e_.class_size(k) >= 2) keyed.emplace_back(text_order(k), k);
      }
      std::sort(keyed.begin(), keyed.end());
      for (const auto& [order, k] : keyed) write_class(k);
    } else {
      for_each_in_key_order(n, [this](std::uint64_t k) { write_class(k); });
    }
    text("}]");
    return counts_;
  }

 private:
  // The hex text of k followed by "_", as 5-bit symbols from bit 59 down.
  static std::uint64_t text_order(std::uint64_t k) {
    unsigned digits = 1;
    while (digits < 11 && (k >> (4 * digits)) != 0) ++digits;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < digits; ++i) {
      const unsigned d = (k >> (4 * (digits - 1 - i))) & 0xF;
      v = v << 5 | (d < 10 ? d : d + 1);
    }
    v = v << 5 | 10;
    return v << (5 * (12 - digits - 1));
  }

  void write_class(std::uint64_t k) {
    if ((++visited_ & 1023) == 0) poll_interrupt();
    const std::size_t first = e_.class_begin(k), count = e_.class_size(k);
    if (count < 2) return;
    // One group per distinct permutation, numbered in order of first
    // appearance; group g reads every circuit relative to bases_[g].
    bases_.clear();
    covered_.assign(count, false);
    for (std::size_t i = 0; i < count; ++i) {
      if (covered_[i]) continue;
      const Permutation base = e_.circuit(first + i).perm;
      for (std::size_t j = i; j < count; ++j) {
        if (relative_perm(base, e_.circuit(first + j).perm).is_identity()) covered_[j] = true;
      }
      bases_.push_back(base);
    }
    // Group numbers in the byte-wise order of their decimal text.
    order_.resize(bases_.size());
    for (std::size_t g = 0; g < order_.size(); ++g) order_[g] = g;
    if (order_.size() > 10) {
      std::sort(order_.begin(), order_.end(),
                [](std::size_t a, std::size_t b) { return std::to_string(a) < std::to_string(b); });
    }
    char hex[24];
    const auto hex_end = std::to_chars(hex, hex + sizeof hex, k, 16).ptr;
    for (const std::size_t g : order_) {
      key_.assign(hex, hex_end);
      key_ += '_';
      key_ += std::to_string(g);
      text(first_group_ ? "\"" : ",\"");
      first_group_ = false;
      text(key_);
      text("\":[");
      // A rule set declares one qubit count for all circuits of a group: an
      // optimizer matches both sides of a rule on the same wires.
      unsigned width = 0;
      if (style_ != QuartzStyle::Collection) {
        for (std::size_t j = 0; j < count; ++j) width = std::max(width, entry_span(e_.circuit(first + j), bases_[g]));
      }
      ++counts_.classes;
      counts_.circuits += count;
      for (std::size_t j = 0; j < count; ++j) {
        if (j) text(",");
        circuit_entry(e_.circuit(first + j), bases_[g], width);
      }
      text("]");
    }
  }

  // The swaps of c's permutation read relative to base, into swaps_.
  void relative_swaps(const StoredCirc& c, Permutation base) {
    swaps_.clear();
    const Permutation rel = relative_perm(base, c.perm);
    if (!rel.is_identity()) {
      const Gate16 swap = gates::swap();
      for (const auto& [lo, hi] : rel.swap_decomposition()) swaps_.push_back(Instr32(swap, lo, hi));
    }
  }

  // 1 + the largest qubit of c's written instructions (an empty list still
  // names one qubit).
  unsigned entry_span(const StoredCirc& c, Permutation base) {
    relative_swaps(c, base);
    return std::max({1u, qubit_span(c.instrs.data(), c.instrs.size()), qubit_span(swaps_.data(), swaps_.size())});
  }

  // [[qubits, count], [gate entries]] of c's instructions followed by the
  // swaps of its permutation read relative to base; the qubit count is at
  // least width. The older form's header is [qubits, 0, 0, count, [key],
  // [0, 0]]: no parameters, the group's key as the circuit's hash, and no
  // fingerprint (readers of that form skip it).
  void circuit_entry(const StoredCirc& c, Permutation base, unsigned width) {
    const unsigned span = std::max(width, entry_span(c, base));
    text("[[");
    number(span);
    if (style_ == QuartzStyle::Legacy) text(",0,0");
    text(",");
    number(c.instrs.size() + swaps_.size());
    if (style_ == QuartzStyle::Legacy) {
      text(",[\"");
      text(key_);
      text("\"],[0.0,0.0]");
    }
    text("],[");
    bool first = true;
    for (const Instr32 x : c.instrs) gate_entry(x, first);
    for (const Instr32 x : swaps_) gate_entry(x, first);
    text("]]");
  }

  // ["name",["Q0","Q2"],["Q0","Q2"]], with the comma before it unless it
  // comes first. A collection uses a few distinct instructions over and
  // over, so each one's text is made once.
  void gate_entry(Instr32 x, bool& first) {
    if (!first) text(",");
    first = false;
    Cached& c = cache_[(x.raw() * 0x9E3779B1u) >> 24];
    if (!c.valid || c.raw != x.raw()) {
      c.text = gate_entry_text(x);
      c.raw = x.raw();
      c.valid = true;
    }
    out_.put(c.text.data(), c.text.size());
  }

  std::string gate_entry_text(Instr32 x) {
    qubits_.clear();
    qubits_ += '[';
    if (x.q0() != EMPTY_QUBIT) append_qubit(x.q0());
    if (x.q1() != EMPTY_QUBIT) {
      if (x.q0() != EMPTY_QUBIT) qubits_ += ',';
      append_qubit(x.q1());
    }
    qubits_ += ']';
    return "[" + gate_name(x.gate()) + "," + qubits_ + "," + qubits_ + "]";
  }

  void append_qubit(std::uint8_t q) {
    char buf[8];
    const auto end = std::to_chars(buf, buf + sizeof buf, q).ptr;
    qubits_ += "\"Q";
    qubits_.append(buf, end);
    qubits_ += '"';
  }

  // A gate's display name as a JSON string, escaped once per gate by the JSON
  // library (minimal escapes, UTF-8 as it stands; text that is not UTF-8 is
  // its failure).
  const std::string& gate_name(Gate16 g) {
    if (g >= names_.size()) names_.resize(std::size_t{g} + 1);
    std::string& s = names_[g];
    if (s.empty()) {
      try {
        s = nlohmann::json(gate_display_name(g)).dump();
      } catch (const nlohmann::json::exception& ex) {
        write_failed(ex.what());
      }
    }
    return s;
  }

  void number(std::uint64_t v) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out_.put(buf, static_cast<std::size_t>(end - buf));
  }
  void text(std::string_view s) { out_.put(s.data(), s.size()); }

  const ECCs& e_;
  Out& out_;
  QuartzStyle style_;
  RuleFileCounts counts_;
  std::string key_;
  std::uint64_t visited_ = 0;
  bool first_group_ = true;
  std::vector<Permutation> bases_;
  std::vector<bool> covered_;
  std::vector<std::size_t> order_;
  std::vector<Instr32> swaps_;
  std::string qubits_;
  std::vector<std::string> names_;
  struct Cached {
    bool valid = false;
    std::uint32_t raw = 0;
    std::string text;
  };
  std::vector<Cached> cache_ = std::vector<Cached>(256);
};

// Reading a circuit relative to another aborts on permutation words (read
// from a file) that claim more than 8 entries or differ in length. Checked
// against the first circuit of each class before anything is written, so such
// a value leaves no file behind.
void check_permutations(const ECCs& e) {
  for (std::size_t k = 0; k < e.size(); ++k) {
    if (e.class_size(k) < 2) continue;
    const Permutation p0 = e.circuit(k, 0).perm;
    for (std::size_t i = 0; i < e.class_size(k); ++i) (void)relative_perm(p0, e.circuit(k, i).perm);
  }
}

}  // namespace

std::string quartz_text(const ECCs& e) {
  std::string s;
  StringOut out{s};
  QuartzWriter<StringOut>(e, out).run();
  return s;
}

void dump_quartz(const ECCs& e, const std::string& path) { dump_quartz(e, path, QuartzStyle::Collection); }

std::string quartz_text(const ECCs& e, QuartzStyle style) {
  std::string s;
  StringOut out{s};
  QuartzWriter<StringOut>(e, out, style).run();
  return s;
}

RuleFileCounts dump_quartz(const ECCs& e, const std::string& path, QuartzStyle style) {
  check_permutations(e);
  FileSink sink(path, &file_write_failed);
  const RuleFileCounts counts = QuartzWriter<FileSink>(e, sink, style).run();
  sink.finish();
  return counts;
}

}  // namespace vk
