#include "prover/identity_set.h"

#include <algorithm>
#include <functional>

#include "core/abort.h"
#include "core/pod_array.h"
#include "prover/words_index.h"

namespace vk {

Circ CircView::circ() const {
  Circ::Instrs v(len());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = instr(i);
  return Circ(std::move(v), perm());
}

void append_circ_words(std::vector<std::uint32_t>& out, const Circ& c) {
  out.push_back(static_cast<std::uint32_t>(c.instrs.size()));
  out.push_back(c.perm.raw());
  for (const Instr32 x : c.instrs) out.push_back(x.raw());
}

std::uint64_t circ_words_hash(std::span<const std::uint32_t> words) {
  // Multiply-xorshift over the words; the index mixes the result again.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ words.size();
  for (const std::uint32_t w : words) {
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  }
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

namespace {

std::span<const std::uint32_t> words_of(const Circ& c, std::vector<std::uint32_t>& scratch) {
  scratch.clear();
  append_circ_words(scratch, c);
  return scratch;
}

}  // namespace

// ---- CircList ----------------------------------------------------------------

void CircList::push_back(const Circ& c) {
  offsets_.push_back(words_.size());
  append_circ_words(words_, c);
}

void CircList::push_back(CircView v) {
  offsets_.push_back(words_.size());
  words_.insert(words_.end(), v.words, v.words + v.word_count());
}

void CircList::append(const CircList& other) {
  const std::size_t base = words_.size();
  words_.insert(words_.end(), other.words_.begin(), other.words_.end());
  for (const std::size_t o : other.offsets_) offsets_.push_back(base + o);
}

// ---- IdentitySet -------------------------------------------------------------

struct IdentitySet::Store {
  // Grown in place (PodArray remaps large arrays), so a set of millions of
  // members never holds its words twice while it grows.
  PodArray<std::uint32_t> words;
  PodArray<std::uint64_t> offsets;
  WordsIndex<Store> index;
  std::size_t longest = 0;

  Store() : index(words_index(this)) {}

  std::span<const std::uint32_t> words_of(std::uint32_t m) const {
    const std::uint32_t* p = words.data() + offsets[m];
    return {p, 2 + static_cast<std::size_t>(p[0])};
  }

  bool contains(std::span<const std::uint32_t> w) const { return index.contains(WordsProbe{w}); }

  // One hash and one probe: the member is stored only when the index has
  // made room for it. The store grows first, so that nothing can fail once
  // the index has taken a slot for the member.
  bool insert(std::span<const std::uint32_t> w) {
    if (offsets.size() >= 0xFFFFFFFFu && !index.contains(WordsProbe{w})) {
      abort_with("IdentitySet: more than 2^32 - 1 members");
    }
    // Words read from this store would move as it grows.
    const std::less<const std::uint32_t*> before;
    if (!words.empty() && !before(w.data(), words.data()) && before(w.data(), words.data() + words.size())) {
      const std::vector<std::uint32_t> copy(w.begin(), w.end());
      return insert(copy);
    }
    // The growth of PodArray's own insertions: by half again, or by what is
    // added when that is more.
    if (words.capacity() - words.size() < w.size())
      words.reserve(words.size() + std::max(words.size() / 2 + 16, w.size()));
    if (offsets.size() == offsets.capacity()) offsets.reserve(offsets.size() + offsets.size() / 2 + 16);
    bool added = false;
    index.lazy_emplace(WordsProbe{w}, [&](const auto& make) {
      const auto m = static_cast<std::uint32_t>(offsets.size());
      offsets.push_back(words.size());
      words.append(w.data(), w.size());
      make(m);
      added = true;
    });
    if (added) longest = std::max<std::size_t>(longest, w[0]);
    return added;
  }
};

IdentitySet::IdentitySet() : store_(std::make_unique<Store>()) {}
IdentitySet::IdentitySet(const IdentitySet& other) : IdentitySet() { insert_all(other); }
IdentitySet& IdentitySet::operator=(const IdentitySet& other) {
  if (this != &other) {
    IdentitySet copy(other);
    *this = std::move(copy);
  }
  return *this;
}
IdentitySet::IdentitySet(IdentitySet&& other) noexcept : store_(std::move(other.store_)) {
  other.store_ = std::make_unique<Store>();
}
IdentitySet& IdentitySet::operator=(IdentitySet&& other) noexcept {
  std::swap(store_, other.store_);
  return *this;
}
IdentitySet::~IdentitySet() = default;

bool IdentitySet::contains(const Circ& c) const {
  std::uint32_t buf[2 + 64];
  if (c.instrs.size() <= 64) {
    buf[0] = static_cast<std::uint32_t>(c.instrs.size());
    buf[1] = c.perm.raw();
    for (std::size_t i = 0; i < c.instrs.size(); ++i) buf[2 + i] = c.instrs[i].raw();
    return store_->contains({buf, 2 + c.instrs.size()});
  }
  std::vector<std::uint32_t> scratch;
  return store_->contains(words_of(c, scratch));
}

bool IdentitySet::contains(CircView v) const { return store_->contains({v.words, v.word_count()}); }

bool IdentitySet::insert(const Circ& c) {
  std::vector<std::uint32_t> scratch;
  return store_->insert(words_of(c, scratch));
}

bool IdentitySet::insert(CircView v) { return store_->insert({v.words, v.word_count()}); }

void IdentitySet::insert_all(const IdentitySet& other) {
  if (&other == this) return;
  store_->index.reserve(size() + other.size());
  other.for_each([&](CircView v) { insert(v); });
}

void IdentitySet::reserve(std::size_t n) {
  store_->index.reserve(n);
  store_->offsets.reserve(n);
}

std::size_t IdentitySet::size() const { return store_->offsets.size(); }
std::size_t IdentitySet::longest_member() const { return store_->longest; }

CircView IdentitySet::view(std::size_t i) const {
  check_index(i, size(), "identity set member");
  return {store_->words.data() + store_->offsets[i]};
}

std::size_t IdentitySet::memory_bytes() const {
  const Store& s = *store_;
  return s.words.capacity() * sizeof(std::uint32_t) + s.offsets.capacity() * sizeof(std::uint64_t) +
         s.index.capacity() * (sizeof(std::uint32_t) + 1);
}

bool operator==(const IdentitySet& a, const IdentitySet& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0, n = a.size(); i < n; ++i) {
    if (!b.contains(a.view(i))) return false;
  }
  return true;
}

}  // namespace vk
