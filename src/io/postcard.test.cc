#include "io/postcard.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "core/hooks.h"
#include "core/testing.h"
#include "io/testing.h"

namespace vk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory per test, removed with its files afterwards.
class PostcardFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "postcard_XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    for (const auto& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string path(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }
  std::string write_bytes(const std::string& name, const Bytes& b) {
    const std::string p = path(name);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return p;
  }
  static Bytes read_bytes(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// Runs f and returns the CodecError it throws (failing the test if none).
template <class F>
CodecError codec_error(F&& f) {
  try {
    f();
  } catch (const CodecError& e) {
    return e;
  }
  ADD_FAILURE() << "no CodecError thrown";
  return CodecError(CodecError::Kind::Write, "none");
}

template <class F>
IoError io_error(F&& f) {
  try {
    f();
  } catch (const IoError& e) {
    return e;
  }
  ADD_FAILURE() << "no IoError thrown";
  return IoError(IoError::Kind::Create, "none");
}

// ---- variable-length integers ------------------------------------------------

TEST(PostcardVarint, EncodesLowestGroupFirst) {
  struct Case {
    std::uint64_t v;
    Bytes want;
  };
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {65535, {0xFF, 0xFF, 0x03}},
      {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {0xFFFFFFFFFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_postcard_bytes<std::uint64_t>(c.v), c.want) << c.v;
    EXPECT_EQ(from_postcard_bytes<std::uint64_t>(c.want), c.v) << c.v;
    if (c.v <= 0xFFFFFFFFull) {
      EXPECT_EQ(to_postcard_bytes(static_cast<std::uint32_t>(c.v)), c.want) << c.v;
      EXPECT_EQ(from_postcard_bytes<std::uint32_t>(c.want), c.v) << c.v;
    }
    if (c.v <= 0xFFFF) {
      EXPECT_EQ(to_postcard_bytes(static_cast<std::uint16_t>(c.v)), c.want) << c.v;
      EXPECT_EQ(from_postcard_bytes<std::uint16_t>(c.want), c.v) << c.v;
    }
  }
}

// Too many bytes for the width, or a last byte carrying bits beyond it.
TEST(PostcardVarint, RejectsWhatDoesNotFitTheWidth) {
  struct Case {
    unsigned bits;
    Bytes in;
    bool ok;
    std::uint64_t v;
  };
  const Case cases[] = {
      {16, {0xFF, 0xFF, 0x03}, true, 65535},
      {16, {0xFF, 0xFF, 0x04}, false, 0},
      {16, {0x80, 0x80, 0x80, 0x00}, false, 0},
      {16, {0x80, 0x80, 0x00}, true, 0},  // padded zero groups are accepted
      {32, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true, 0xFFFFFFFFull},
      {32, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, false, 0},
      {32, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, 0},
      {64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, true, 1ull << 63},
      {64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, false, 0},
      {64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}, false, 0},
  };
  for (const auto& c : cases) {
    auto decode = [&]() -> std::uint64_t {
      switch (c.bits) {
        case 16: return from_postcard_bytes<std::uint16_t>(c.in);
        case 32: return from_postcard_bytes<std::uint32_t>(c.in);
        default: return from_postcard_bytes<std::uint64_t>(c.in);
      }
    };
    if (c.ok) {
      EXPECT_EQ(decode(), c.v);
    } else {
      const CodecError e = codec_error(decode);
      EXPECT_EQ(e.kind(), CodecError::Kind::Read);
      EXPECT_STREQ(e.what(), postcard::varint_overflow_text(c.bits));
      EXPECT_EQ(e.message(), "Failed to read postcard data: variable-length integer does not fit in " +
                                 std::to_string(c.bits) + " bits");
    }
  }
}

// ---- strings ------------------------------------------------------------------

TEST(PostcardString, LengthThenUtf8Bytes) {
  EXPECT_EQ(to_postcard_bytes(std::string()), Bytes{0x00});
  EXPECT_EQ(to_postcard_bytes(std::string("h")), (Bytes{0x01, 0x68}));
  for (const std::string& s :
       std::vector<std::string>{"", "rz(pi/3)", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", std::string(200, 'x')}) {
    EXPECT_EQ(from_postcard_bytes<std::string>(to_postcard_bytes(s)), s);
  }
}

TEST(PostcardString, RejectsInvalidUtf8) {
  const std::string bad[] = {
      "\x80",              // lone continuation byte
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\x80",      // overlong
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\xE2\x82",          // cut multi-byte sequence
      "ab\xFF",
  };
  for (const auto& s : bad) {
    const CodecError e = codec_error([&] { from_postcard_bytes<std::string>(to_postcard_bytes(s)); });
    EXPECT_STREQ(e.what(), postcard::kInvalidUtf8);
  }
}

// Strings go through a fixed 8192-byte scratch area; a longer one cannot be
// read even when all its bytes are present.
TEST(PostcardString, LongestReadableIsTheScratchSize) {
  const std::string fits(postcard::kMaxString, 'a');
  EXPECT_EQ(from_postcard_bytes<std::string>(to_postcard_bytes(fits)), fits);
  // A longer string written by hand (count, then the bytes) cannot be read...
  Bytes too_long = to_postcard_bytes(std::uint64_t{postcard::kMaxString + 1});
  too_long.insert(too_long.end(), postcard::kMaxString + 1, static_cast<std::uint8_t>('a'));
  const CodecError e = codec_error([&] { from_postcard_bytes<std::string>(too_long); });
  EXPECT_STREQ(e.what(), postcard::kUnexpectedEnd);
  // ...so the writer refuses to produce one.
  const CodecError w = codec_error([&] { to_postcard_bytes(fits + "a"); });
  EXPECT_EQ(w.kind(), CodecError::Kind::Write);
}

// ---- records and containers -------------------------------------------------

TEST(PostcardRecords, PermutationIsItsWordAsVarint) {
  // Identity of length 2 (word 33554440) and of length 1 (word 16777216).
  EXPECT_EQ(to_postcard_bytes(Permutation::from_raw(33554440)), (Bytes{0x88, 0x80, 0x80, 0x10}));
  EXPECT_EQ(to_postcard_bytes(Permutation::from_raw(16777216)), (Bytes{0x80, 0x80, 0x80, 0x08}));
  // Loading takes the word as stored, valid or not.
  EXPECT_EQ(from_postcard_bytes<Permutation>(to_postcard_bytes(Permutation::from_raw(0xFFFFFFFFu))).raw(), 0xFFFFFFFFu);
}

TEST(PostcardRecords, QArgsAreTwoRawBytes) {
  EXPECT_EQ(to_postcard_bytes(QArgs16{0, EMPTY_QUBIT}), (Bytes{0x00, 0xFF}));
  EXPECT_EQ(to_postcard_bytes(QArgs16{200, 7}), (Bytes{200, 7}));
  EXPECT_EQ(from_postcard_bytes<QArgs16>(Bytes{0xFF, 0x03}), (QArgs16{0xFF, 0x03}));
}

TEST(PostcardRecords, ContainersRoundTrip) {
  using Nested = std::vector<std::vector<std::pair<std::string, std::uint32_t>>>;
  const Nested v = {{}, {{"a", 1}, {"", 300}}, {{"xyz", 0xFFFFFFFFu}}};
  EXPECT_EQ(from_postcard_bytes<Nested>(to_postcard_bytes(v)), v);
  // Fixed arrays and u8 have no count and no varint form.
  const std::array<std::uint8_t, 3> a = {0x80, 0xFF, 0};
  EXPECT_EQ(to_postcard_bytes(a), (Bytes{0x80, 0xFF, 0}));
  EXPECT_EQ(to_postcard_bytes(std::vector<std::uint8_t>{0x80}), (Bytes{0x01, 0x80}));
}

// ---- gates and instructions ---------------------------------------------------

TEST(PostcardInstr, GateByDisplayNameThenRawQubitBytes) {
  EXPECT_EQ(to_postcard_bytes(Instr32(gates::h(), 0, EMPTY_QUBIT)), (Bytes{0x01, 0x68, 0x00, 0xFF}));
  const Gate16 rz = *lookup_by_display_name("rz(-pi/16)");
  const Bytes rz_bytes = to_postcard_bytes(Instr32(rz, 3, EMPTY_QUBIT));
  EXPECT_EQ(rz_bytes.front(), 10);
  EXPECT_EQ(std::string(rz_bytes.begin() + 1, rz_bytes.begin() + 11), "rz(-pi/16)");
  // Qubit bytes are taken as stored, even ones no valid instruction has.
  for (const Instr32 i : {Instr32(gates::cx(), 0, 1), Instr32(rz, 3, EMPTY_QUBIT), Instr32(gates::h(), 9, 9),
                          Instr32(gates::swap(), EMPTY_QUBIT, 4)}) {
    EXPECT_EQ(from_postcard_bytes<Instr32>(to_postcard_bytes(i)), i) << i.text();
  }
}

// The bytes of a collection with one class holding the empty circuit with the
// identity permutation of two qubits, then the qubit count.
TEST(PostcardInstr, CircuitFieldsInsideNestedSequences) {
  Bytes out;
  VectorSink sink(out);
  PostcardWriter<VectorSink> w(sink);
  w.count(1);
  w.count(1);
  write_circ_fields(w, {}, Permutation::identity(2));
  w.u64(2);
  EXPECT_EQ(out, (Bytes{0x01, 0x01, 0x00, 0x88, 0x80, 0x80, 0x10, 0x02}));

  // One sequence of one circuit h(0) h(0) with the identity of one qubit.
  out.clear();
  const Instr32 h0(gates::h(), 0, EMPTY_QUBIT);
  const std::vector<Instr32> instrs = {h0, h0};
  w.count(1);
  write_circ_fields(w, instrs, Permutation::identity(1));
  EXPECT_EQ(out, (Bytes{0x01, 0x02, 0x01, 0x68, 0x00, 0xFF, 0x01, 0x68, 0x00, 0xFF, 0x80, 0x80, 0x80, 0x08}));

  SpanSource src(std::span<const std::uint8_t>(out).subspan(1));
  PostcardReader<SpanSource> r(src);
  std::vector<Instr32> got;
  Permutation perm;
  read_circ_fields(r, got, perm);
  EXPECT_EQ(got, instrs);
  EXPECT_EQ(perm, Permutation::identity(1));
}

TEST(PostcardInstr, UnknownNameAbortsAndBadTextIsADecodingError) {
  Bytes in = to_postcard_bytes(std::string("no_such_gate(1)"));
  in.insert(in.end(), {0x00, 0xFF});
  EXPECT_EQ(abort_message([&] { from_postcard_bytes<Instr32>(in); }),
            "Failed to deserialize Gate16 from no_such_gate(1)");
  // Names are compared exactly: no trimming or case folding.
  in = to_postcard_bytes(std::string("H"));
  in.insert(in.end(), {0x00, 0xFF});
  EXPECT_EQ(abort_message([&] { from_postcard_bytes<Instr32>(in); }), "Failed to deserialize Gate16 from H");
  const Bytes not_utf8 = {0x02, 0x68, 0xFF, 0x00, 0xFF};
  EXPECT_STREQ(codec_error([&] { from_postcard_bytes<Instr32>(not_utf8); }).what(), postcard::kInvalidUtf8);
}

TEST(PostcardInstr, GateRegisteredAtRunTimeIsFoundByItsDisplayName) {
  DenseMatrix m{2, 2, {1, 0, 0, std::polar(1.0, 0.123)}};
  const Gate16 g = register_gate("pc_phase", {"0.123"}, m);
  const Bytes b = to_postcard_bytes(Instr32(g, 2, EMPTY_QUBIT));
  EXPECT_EQ(std::string(b.begin() + 1, b.end() - 2), "pc_phase(0.123)");
  EXPECT_EQ(from_postcard_bytes<Instr32>(b).gate(), g);
}

// ---- malformed input -----------------------------------------------------------

using Sample = std::pair<std::vector<std::pair<std::string, std::vector<std::uint64_t>>>, std::uint16_t>;

Sample sample_value() { return {{{"cx", {0, 1ull << 40, 127}}, {"", {}}, {"rz(pi/4)", {300}}}, 65535}; }

// Cutting a valid encoding anywhere fails cleanly; extra bytes are ignored.
TEST(PostcardMalformed, EveryTruncationFailsAndTrailingBytesAreIgnored) {
  const Bytes full = to_postcard_bytes(sample_value());
  for (std::size_t len = 0; len < full.size(); ++len) {
    const CodecError e =
        codec_error([&] { from_postcard_bytes<Sample>(std::span<const std::uint8_t>(full.data(), len)); });
    EXPECT_STREQ(e.what(), postcard::kUnexpectedEnd) << len;
  }
  Bytes longer = full;
  longer.insert(longer.end(), {0xFF, 0xFF, 0x00});
  EXPECT_EQ(from_postcard_bytes<Sample>(longer), sample_value());
}

// A count larger than the bytes left is refused before a single element is
// decoded or any memory is set aside for it.
TEST(PostcardMalformed, HugeCountInShortInputFailsAtOnce) {
  for (const std::uint64_t n : {std::uint64_t{11}, std::uint64_t{1} << 30, ~std::uint64_t{0}}) {
    Bytes in = to_postcard_bytes(n);
    in.insert(in.end(), 10, 0x00);
    SpanSource src(in);
    PostcardReader<SpanSource> r(src);
    std::size_t calls = 0;
    const CodecError e = codec_error([&] { r.seq([&](auto&) { ++calls; }); });
    EXPECT_STREQ(e.what(), postcard::kUnexpectedEnd);
    EXPECT_EQ(calls, 0u);
    EXPECT_THROW(from_postcard_bytes<std::vector<std::string>>(in), CodecError);
    EXPECT_THROW(from_postcard_bytes<std::vector<std::vector<std::uint64_t>>>(in), CodecError);
  }
  // Exactly as many elements as bytes left is fine.
  EXPECT_EQ(from_postcard_bytes<std::vector<std::uint8_t>>(Bytes{0x02, 0x05, 0x06}), (Bytes{0x05, 0x06}));
}

// ---- files ----------------------------------------------------------------------

TEST_F(PostcardFiles, RoundTripAcrossBufferBoundaries) {
  // Strings of every length around the buffer size, so values straddle the
  // point where the buffers are passed on and refilled.
  std::vector<std::string> v;
  for (std::size_t n = 8180; n <= 8192; ++n) v.push_back(std::string(n, static_cast<char>('a' + n % 26)));
  std::vector<std::uint64_t> ints;
  for (std::uint64_t i = 0; i < 5000; ++i) ints.push_back(i * 0x9E3779B97F4A7C15ull);
  const auto value = std::make_pair(v, ints);
  const std::string p = path("big.bin");
  save_postcard(p, value);
  EXPECT_EQ(read_bytes(p), to_postcard_bytes(value));
  EXPECT_EQ((load_postcard<std::pair<std::vector<std::string>, std::vector<std::uint64_t>>>(p)), value);
}

TEST_F(PostcardFiles, TruncatedAndPaddedFiles) {
  const Bytes full = to_postcard_bytes(sample_value());
  for (std::size_t len = 0; len < full.size(); ++len) {
    const std::string p = write_bytes("cut" + std::to_string(len), Bytes(full.begin(), full.begin() + len));
    const CodecError e = codec_error([&] { load_postcard<Sample>(p); });
    EXPECT_EQ(e.message(), "Failed to read postcard data: unexpected end of input") << len;
  }
  Bytes longer = full;
  longer.push_back(0x80);
  EXPECT_EQ(load_postcard<Sample>(write_bytes("longer", longer)), sample_value());
}

TEST_F(PostcardFiles, HugeCountInShortFileFailsAtOnce) {
  Bytes in = to_postcard_bytes(std::uint64_t{1} << 40);
  in.insert(in.end(), 10, 0x00);
  const std::string p = write_bytes("huge", in);
  std::size_t calls = 0;
  EXPECT_THROW(read_postcard_file(p, [&](auto& r) { return r.seq([&](auto&) { ++calls; }); }), CodecError);
  EXPECT_EQ(calls, 0u);
}

TEST_F(PostcardFiles, CreateAndOpenFailuresCarryTheSystemText) {
  const std::string missing_dir = dir_ + "/no/such/dir/f.bin";
  IoError e = io_error([&] { save_postcard(missing_dir, std::uint32_t{1}); });
  EXPECT_EQ(e.kind(), IoError::Kind::Create);
  EXPECT_STREQ(e.what(), std::strerror(ENOENT));
  EXPECT_EQ(e.message(), std::string("Failed to create file: ") + std::strerror(ENOENT));

  e = io_error([&] { load_postcard<std::uint32_t>(dir_ + "/missing.bin"); });
  EXPECT_EQ(e.kind(), IoError::Kind::Open);
  EXPECT_EQ(e.message(), std::string("Failed to open file: ") + std::strerror(ENOENT));

  // A directory is not a file: creating fails in the system, opening is refused.
  e = io_error([&] { save_postcard(dir_, std::uint32_t{1}); });
  EXPECT_EQ(e.message(), std::string("Failed to create file: ") + std::strerror(EISDIR));
  e = io_error([&] { load_postcard<std::uint32_t>(dir_); });
  EXPECT_EQ(e.message(), std::string("Failed to open file: ") + std::strerror(EISDIR));

  // An embedded NUL would otherwise silently name a different file.
  e = io_error([&] { save_postcard(dir_ + std::string("/a\0b", 4), std::uint32_t{1}); });
  EXPECT_EQ(e.kind(), IoError::Kind::Create);
  e = io_error([&] { load_postcard<std::uint32_t>(dir_ + std::string("/a\0b", 4)); });
  EXPECT_EQ(e.kind(), IoError::Kind::Open);
}

TEST_F(PostcardFiles, EmptyFileEndsEarly) {
  const CodecError e = codec_error([&] { load_postcard<std::uint64_t>(write_bytes("empty", {})); });
  EXPECT_EQ(e.kind(), CodecError::Kind::Read);
  EXPECT_STREQ(e.what(), postcard::kUnexpectedEnd);
}

TEST_F(PostcardFiles, SavingTruncatesAnExistingFile) {
  const std::string p = write_bytes("old", Bytes(100, 0xAA));
  save_postcard(p, std::uint16_t{300});
  EXPECT_EQ(read_bytes(p), (Bytes{0xAC, 0x02}));
}

// A failing system write shows as the buffer-full failure, both for the final
// transfer of a small value and in the middle of a large one.
TEST(PostcardWriteFailure, SystemWriteFailureIsBufferFull) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full not available";
  for (const std::size_t n : {std::size_t{10}, std::size_t{100000}}) {
    const CodecError e = codec_error([&] { save_postcard("/dev/full", Bytes(n, 1)); });
    EXPECT_EQ(e.kind(), CodecError::Kind::Write);
    EXPECT_EQ(e.message(), "Failed to write postcard data: The serialize buffer is full");
  }
}

// Ctrl-C reaches long reads and writes through the interrupt hook.
TEST_F(PostcardFiles, InterruptStopsFileWork) {
  const std::string p = path("int.bin");
  save_postcard(p, std::uint8_t{1});
  set_interrupt_hook([] { return true; });
  EXPECT_THROW(load_postcard<std::uint8_t>(p), Interrupted);
  EXPECT_THROW(save_postcard(p, Bytes(20000, 1)), Interrupted);
  set_interrupt_hook(nullptr);
}

// ---- interrupted system calls -----------------------------------------------------
// A signal handler installed without SA_RESTART makes blocking open/read/write
// on a FIFO fail with EINTR; the file layer must retry. The signals are sent
// while the main thread is (very likely) blocked; if one lands elsewhere the
// test still passes, it just proves less.

void ignore_signal(int) {}

class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction sa{};
    sa.sa_handler = ignore_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &old_);
    // If the side under test gives up early, the other must not die of SIGPIPE.
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, &old_pipe_);
  }
  ~SignalGuard() {
    ::sigaction(SIGUSR1, &old_, nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  }

 private:
  struct sigaction old_{};
  struct sigaction old_pipe_{};
};

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST_F(PostcardFiles, InterruptedReadsAreRetried) {
  const std::string p = path("fifo_r");
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  SignalGuard guard;
  const pthread_t reader = ::pthread_self();
  const Bytes data = to_postcard_bytes(sample_value());
  std::thread writer([&] {
    pause_ms(50);
    ::pthread_kill(reader, SIGUSR1);  // reader blocked in open
    FILE* f = std::fopen(p.c_str(), "wb");
    pause_ms(50);
    ::pthread_kill(reader, SIGUSR1);  // reader blocked in read
    pause_ms(50);
    std::fwrite(data.data(), 1, 3, f);
    std::fflush(f);
    pause_ms(50);
    ::pthread_kill(reader, SIGUSR1);  // blocked again, mid-value
    pause_ms(50);
    std::fwrite(data.data() + 3, 1, data.size() - 3, f);
    std::fclose(f);
  });
  Sample got;
  EXPECT_NO_THROW(got = load_postcard<Sample>(p));
  writer.join();
  EXPECT_EQ(got, sample_value());
}

TEST_F(PostcardFiles, InterruptedWritesAreRetried) {
  const std::string p = path("fifo_w");
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  SignalGuard guard;
  const pthread_t writer_thread = ::pthread_self();
  // Much more than a pipe holds, so the writer blocks until the reader drains.
  std::vector<std::string> value(200, std::string(4000, 'q'));
  const Bytes want = to_postcard_bytes(value);
  Bytes got;
  std::thread reader([&] {
    pause_ms(50);
    ::pthread_kill(writer_thread, SIGUSR1);  // writer blocked in open
    FILE* f = std::fopen(p.c_str(), "rb");
    for (int i = 0; i < 3; ++i) {
      pause_ms(50);
      ::pthread_kill(writer_thread, SIGUSR1);  // writer blocked on a full pipe
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) got.insert(got.end(), buf, buf + n);
    std::fclose(f);
  });
  EXPECT_NO_THROW(save_postcard(p, value));
  reader.join();
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vk
