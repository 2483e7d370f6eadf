// Sets of identities kept as compact circuit words: each member is
// [instruction count, permutation word, instruction words...] in blocks of
// words that never move, and the hash index holds only the member's number.
// The prover's known set and the searches' visited sets grow to millions of
// members, so one heap vector per identity would cost more than the data.
// Members keep their insertion order, which makes iteration (and everything
// written from it) the same on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "identity/idcircuit.h"

namespace vk {

// A circuit read in place from a store: words[0] is the instruction count,
// words[1] the permutation word, then one word per instruction.
struct CircView {
  const std::uint32_t* words = nullptr;

  std::size_t len() const { return words[0]; }
  Permutation perm() const { return Permutation::from_raw(words[1]); }
  std::span<const std::uint32_t> instr_words() const { return {words + 2, len()}; }
  Instr32 instr(std::size_t i) const { return Instr32::from_raw(words[2 + i]); }
  std::size_t word_count() const { return 2 + len(); }
  Circ circ() const;
  IdentityCirc identity() const { return IdentityCirc::unchecked(circ()); }
};

// A circuit's words as CircView reads them, on the stack for circuits of up
// to kInline instructions (the lookups of the hot paths), on the heap beyond.
class CircWords {
 public:
  static constexpr std::size_t kInline = 64;
  explicit CircWords(const Circ& c);
  CircWords(const CircWords&) = delete;
  CircWords& operator=(const CircWords&) = delete;
  std::span<const std::uint32_t> words() const { return words_; }
  CircView view() const { return {words_.data()}; }

 private:
  std::uint32_t inline_[2 + kInline];
  std::vector<std::uint32_t> heap_;
  std::span<const std::uint32_t> words_;
};

// Appends the words of c (count, permutation, instructions) to out.
void append_circ_words(std::vector<std::uint32_t>& out, const Circ& c);
// A fast non-cryptographic hash of the words of a circuit.
std::uint64_t circ_words_hash(std::span<const std::uint32_t> words);

// An ordered list of circuits in one flat store (the output of a rewriting
// pass). Duplicates are kept.
class CircList {
 public:
  void clear() {
    words_.clear();
    offsets_.clear();
  }
  void push_back(const Circ& c);
  void push_back(CircView v);
  void append(const CircList& other);
  std::size_t size() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }
  CircView operator[](std::size_t i) const { return {words_.data() + offsets_[i]}; }

 private:
  std::vector<std::uint32_t> words_;
  std::vector<std::size_t> offsets_;
};

class IdentitySet {
 public:
  IdentitySet();
  IdentitySet(const IdentitySet& other);
  IdentitySet& operator=(const IdentitySet& other);
  IdentitySet(IdentitySet&&) noexcept;
  IdentitySet& operator=(IdentitySet&&) noexcept;
  ~IdentitySet();

  bool contains(const Circ& c) const;
  bool contains(const IdentityCirc& id) const { return contains(id.inner()); }
  bool contains(CircView v) const;
  // The member's number (its place in insertion order), or none.
  std::optional<std::size_t> find(const Circ& c) const;
  std::optional<std::size_t> find(CircView v) const;
  // The same, for a circuit's words (as in CircView) whose circ_words_hash
  // the caller has computed.
  std::optional<std::size_t> find(std::span<const std::uint32_t> words, std::uint64_t hash) const;
  // True when the circuit was not a member yet.
  bool insert(const Circ& c);
  bool insert(const IdentityCirc& id) { return insert(id.inner()); }
  bool insert(CircView v);
  // Inserts every member of other, in other's order.
  void insert_all(const IdentitySet& other);
  // Room in the index for n members, so that growing to them rehashes
  // nothing (a loader that knows the count).
  void reserve(std::size_t n);
  // While shared reads are on, other threads may look members up and read
  // them (contains, view, size, longest_member) while one thread inserts: a
  // reader that has seen size() == n finds every member below n. The indexes
  // that growth replaces are kept until end_shared_reads(), which the
  // inserting thread calls when no reader is left.
  void begin_shared_reads();
  void end_shared_reads();
  // The number of indexes growth has replaced so far. A reader that read
  // generation() == g before its lookups never uses an index replaced
  // earlier, so once every reader still at work started at g or later the
  // inserting thread may release_indexes_before(g).
  std::size_t generation() const;
  void release_indexes_before(std::size_t oldest);
  // Whether a member numbered since or later may have words whose
  // circ_words_hash is hash: true for every such member, and (rarely) for
  // one that shares only 32 bits of the hash.
  bool may_hold_since(std::uint64_t hash, std::size_t since) const;

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The most instructions any member has (0 when empty).
  std::size_t longest_member() const;
  // The member inserted i-th (0-based), read in place.
  CircView view(std::size_t i) const;
  // Calls f(CircView) for every member in insertion order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0, n = size(); i < n; ++i) f(view(i));
  }
  // Bytes held by the store and the index.
  std::size_t memory_bytes() const;

  friend bool operator==(const IdentitySet& a, const IdentitySet& b);

 private:
  struct Store;
  std::unique_ptr<Store> store_;  // heap-held so the index's functors keep a stable address
};

}  // namespace vk
