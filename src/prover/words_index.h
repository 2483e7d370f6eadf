// The index of a store that keeps every member as a circuit's words (count,
// permutation word, instructions): a hash set of member numbers, looked up by
// member or by the words of any circuit without copying them. Store provides
// words_of(member).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include <absl/container/flat_hash_set.h>

#include "prover/identity_set.h"

namespace vk {

// A lookup by a circuit's words.
struct WordsProbe {
  std::span<const std::uint32_t> words;
};
// A lookup by a circuit's words whose circ_words_hash is known already.
struct HashedWordsProbe {
  std::span<const std::uint32_t> words;
  std::size_t hash;
};

template <class Store>
struct WordsHash {
  using is_transparent = void;
  const Store* s;
  std::size_t operator()(std::uint32_t m) const { return circ_words_hash(s->words_of(m)); }
  std::size_t operator()(WordsProbe p) const { return circ_words_hash(p.words); }
  std::size_t operator()(HashedWordsProbe p) const { return p.hash; }
};

template <class Store>
struct WordsEq {
  using is_transparent = void;
  const Store* s;
  std::span<const std::uint32_t> words(std::uint32_t m) const { return s->words_of(m); }
  static std::span<const std::uint32_t> words(WordsProbe p) { return p.words; }
  static std::span<const std::uint32_t> words(HashedWordsProbe p) { return p.words; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const auto x = words(a);
    const auto y = words(b);
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }
};

template <class Store>
using WordsIndex = absl::flat_hash_set<std::uint32_t, WordsHash<Store>, WordsEq<Store>>;

// An empty index over store.
template <class Store>
WordsIndex<Store> words_index(const Store* store) {
  return WordsIndex<Store>(0, WordsHash<Store>{store}, WordsEq<Store>{store});
}

}  // namespace vk
