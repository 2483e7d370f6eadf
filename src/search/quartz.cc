#include "search/quartz.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <streambuf>
#include <vector>

#include "core/abort.h"
#include "core/hooks.h"
#include "io/postcard.h"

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

// A stream buffer over a file descriptor. Interrupted writes are resumed; the
// first failure is kept so the caller can report the system's text.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
  int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    if (error_ != 0) return false;
    const char* p = pbase();
    std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    while (n > 0) {
      const ssize_t r = ::write(fd_, p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        error_ = r < 0 ? errno : EIO;
        return false;
      }
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    setp(buf_, buf_ + sizeof buf_);
    return true;
  }

  int fd_;
  int error_ = 0;
  char buf_[8192];
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; a failing close can mean data never reached the disk.
  int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return (r != 0 && errno != EINTR) ? errno : 0;
  }

 private:
  int fd_;
};

[[noreturn]] void write_failed(const std::string& text) { throw ValueFailure("Failed to write JSON: " + text); }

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
  if (path.find('\0') != std::string::npos) throw IoError(IoError::Kind::Create, "file name contains a NUL byte");
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) throw IoError(IoError::Kind::Create, std::strerror(errno));
  Fd fd(raw);
  FdBuf buf(fd.get());
  std::ostream out(&buf);
  try {
    out << doc;
    out.flush();
  } catch (const json::exception& ex) {
    write_failed(ex.what());
  }
  if (buf.error() != 0) write_failed(std::strerror(buf.error()));
  if (!out) write_failed("stream write failed");
  if (const int err = fd.close(); err != 0) write_failed(std::strerror(err));
}

}  // namespace vk
