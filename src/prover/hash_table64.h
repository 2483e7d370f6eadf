// A map whose slots are addressed by a stable 64-bit hash of the key rather
// than by the key itself. The key is kept beside the value, so two different
// keys that share a hash are caught instead of silently merged. The hash is
// already well mixed (SipHash), so the table uses it as its own hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "core/abort.h"

namespace vk {

inline constexpr const char* kHashCollisionMessage = "Hash collision detected in HashTable64";

// The stable 64-bit hash of a key: its hash_value() (identity circuits) or
// its hash() (circuits).
template <class K>
struct StableHash64 {
  std::uint64_t operator()(const K& k) const {
    if constexpr (requires { k.hash_value(); }) {
      return k.hash_value();
    } else {
      return k.hash();
    }
  }
};

template <class K, class V, class Hash = StableHash64<K>>
class HashTable64 {
 public:
  struct Entry {
    K key;
    V value;
  };

 private:
  struct PassThrough {
    std::size_t operator()(std::uint64_t h) const { return static_cast<std::size_t>(h); }
  };
  using Map = absl::flat_hash_map<std::uint64_t, Entry, PassThrough>;

 public:
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  HashTable64() = default;
  explicit HashTable64(Hash hash) : hash_(std::move(hash)) {}

  // Files value under the key's hash. An entry with the same key gets the new
  // key and value and the old value is returned; an entry with the same hash
  // but a different key aborts with the collision message and leaves the
  // table as it was.
  std::optional<V> insert(K key, V value) {
    const std::uint64_t h = hash_(key);
    return insert_with_hash(h, std::move(key), std::move(value));
  }
  // The same with the key's hash computed by the caller (it must be the
  // table's hash of key).
  std::optional<V> insert_with_hash(std::uint64_t h, K key, V value) {
    auto it = map_.find(h);
    if (it == map_.end()) {
      map_.emplace(h, Entry{std::move(key), std::move(value)});
      return std::nullopt;
    }
    if (!(it->second.key == key)) abort_with(kHashCollisionMessage);
    it->second.key = std::move(key);
    return std::exchange(it->second.value, std::move(value));
  }

  // Takes the entry under h, or files (key, value) there. The caller's h is
  // trusted: an existing entry is returned as it is, without comparing keys.
  // The key and value are only copied in when an entry is created.
  template <class KArg, class VArg>
  Entry& get_or_insert_by_hash(std::uint64_t h, KArg&& key, VArg&& value) {
    auto it = map_.find(h);
    if (it != map_.end()) return it->second;
    return map_.emplace(h, Entry{K(std::forward<KArg>(key)), V(std::forward<VArg>(value))}).first->second;
  }

  Entry* find(std::uint64_t h) {
    auto it = map_.find(h);
    return it == map_.end() ? nullptr : &it->second;
  }
  const Entry* find(std::uint64_t h) const {
    auto it = map_.find(h);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool contains(std::uint64_t h) const { return map_.contains(h); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  // Iteration over (hash, entry) pairs, in the table's own order.
  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }

 private:
  Hash hash_;
  Map map_;
};

}  // namespace vk
