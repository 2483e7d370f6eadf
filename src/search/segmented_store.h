// Growable storage for the large tables of a search (circuit nodes, classes,
// the key index). Two properties matter there:
//   - growing never moves or copies what is stored (no doubling peak, no
//     invalidated references): segments double in size and stay put;
//   - large blocks are backed by 2 MiB pages where the system allows it, since
//     lookups hit the tables at random and would otherwise miss the TLB on
//     nearly every access.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "core/page_pool.h"

namespace vk {

// Blocks of at least one huge page are mappings of their own, huge-page
// aligned and advised as such; smaller ones come from the ordinary heap,
// aligned to `align` (a power of two). Release with release_block(p, bytes),
// which gives a mapped block to the thread's page pool when one is open
// (PagePool::Scope).
inline void* allocate_block(std::size_t bytes, std::size_t align = alignof(std::max_align_t)) {
#if defined(__linux__)
  if (bytes >= kHugePage) return map_huge_aligned(bytes);
#endif
  const std::size_t a = align < alignof(std::max_align_t) ? alignof(std::max_align_t) : align;
  void* p = std::aligned_alloc(a, bytes == 0 ? a : (bytes + a - 1) & ~(a - 1));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

inline void release_block(void* p, std::size_t bytes) {
#if defined(__linux__)
  if (bytes >= kHugePage) {
    release_mapping(p, round_to_huge_pages(bytes));
    return;
  }
#endif
  std::free(p);
}

// A standard allocator over allocate_block, for hash tables.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_block(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { release_block(p, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const BlockAllocator&, const BlockAllocator<U>&) {
    return true;
  }
};

// Append-only sequence in segments of 64, 64, 128, 256, ... elements (segment
// s >= 1 holds 64 << (s - 1)), so an index splits into segment and offset with
// one bit scan.
template <class T>
class SegmentedStore {
 public:
  static constexpr unsigned kFirstBits = 6;
  static constexpr unsigned kMaxSegments = 64 - kFirstBits;
  // Cache-line aligned segments: an element of 64 bytes then sits in one line.
  static constexpr std::size_t kAlign = alignof(T) > 64 ? alignof(T) : 64;

  SegmentedStore() = default;
  SegmentedStore(const SegmentedStore& o) {
    for (std::size_t i = 0; i < o.size(); ++i) emplace_back(o[i]);
  }
  SegmentedStore(SegmentedStore&& o) noexcept { swap(o); }
  SegmentedStore& operator=(SegmentedStore o) noexcept {
    swap(o);
    return *this;
  }
  ~SegmentedStore() { clear(); }

  void swap(SegmentedStore& o) noexcept {
    for (unsigned s = 0; s < kMaxSegments; ++s) std::swap(seg_[s], o.seg_[s]);
    std::swap(size_, o.size_);
    std::swap(released_, o.released_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](std::size_t i) { return at_split(i); }
  const T& operator[](std::size_t i) const { return const_cast<SegmentedStore*>(this)->at_split(i); }
  T& back() { return (*this)[size_ - 1]; }
  // Element i (below size()) and how many elements lie next to it in its
  // segment from it on, itself included (up to size()): a reader that walks
  // the elements in order finds a segment once, not once per element.
  std::pair<const T*, std::size_t> run_at(std::size_t i) const {
    const auto [s, off] = split(i);
    return {seg_[s] + off, std::min(segment_end(s), size_) - i};
  }

  template <class... A>
  T& emplace_back(A&&... args) {
    const auto [s, off] = split(size_);
    if (off == 0 && seg_[s] == nullptr) seg_[s] = static_cast<T*>(allocate_block(segment_len(s) * sizeof(T), kAlign));
    T* p = new (seg_[s] + off) T(std::forward<A>(args)...);
    ++size_;
    return *p;
  }

  // Makes room for `count` more elements at the end without constructing
  // them, and returns the index of the first: for writers that then construct
  // each one in place (construct_at), several threads at once. Until all are
  // constructed, nothing may read them and the store must not be destroyed,
  // copied or cleared. When memory runs out (std::bad_alloc) the size stays.
  std::size_t extend_uninitialized(std::size_t count) {
    const std::size_t first = size_;
    if (count == 0) return first;
    const unsigned last = split(first + count - 1).first;
    for (unsigned s = split(first).first; s <= last; ++s) {
      if (seg_[s] == nullptr) seg_[s] = static_cast<T*>(allocate_block(segment_len(s) * sizeof(T), kAlign));
    }
    size_ = first + count;
    return first;
  }
  template <class... A>
  void construct_at(std::size_t i, A&&... args) noexcept {
    static_assert(std::is_nothrow_constructible_v<T, A&&...>);
    new (&at_split(i)) T(std::forward<A>(args)...);
  }

  // Bytes reserved by the segments in use.
  std::size_t bytes() const {
    std::size_t b = 0;
    for (unsigned s = 0; s < kMaxSegments; ++s) {
      if (seg_[s] != nullptr) b += segment_len(s) * sizeof(T);
    }
    return b;
  }

  // Destroys the elements of every segment that lies wholly below i and gives
  // its memory back, for a reader that passes over the store once; those
  // elements must not be touched again (size() is unchanged).
  // With `emptied`, the caller has left every element below i holding no
  // resources (a moved-from or cleared state), so no destructor runs and the
  // elements are not read again.
  // The last segment goes too once i reaches size().
  void release_before(std::size_t i, bool emptied = false) {
    const std::size_t upto = std::min(i, size_);
    for (unsigned s = 0; s < kMaxSegments && segment_begin(s) < upto && std::min(segment_end(s), size_) <= upto; ++s) {
      if (seg_[s] == nullptr) continue;
      const std::size_t stored_end = std::min(segment_end(s), size_);
      if (!emptied) {
        for (std::size_t k = segment_begin(s); k < stored_end; ++k) (*this)[k].~T();
      }
      release_block(seg_[s], segment_len(s) * sizeof(T));
      seg_[s] = nullptr;
      released_ = stored_end;
    }
  }

  void clear() {
    for (std::size_t i = released_; i < size_; ++i) (*this)[i].~T();
    for (unsigned s = 0; s < kMaxSegments; ++s) {
      if (seg_[s] != nullptr) release_block(seg_[s], segment_len(s) * sizeof(T));
      seg_[s] = nullptr;
    }
    size_ = 0;
    released_ = 0;
  }

 private:
  static constexpr std::size_t segment_len(unsigned s) {
    return s == 0 ? std::size_t{1} << kFirstBits : std::size_t{1} << (kFirstBits + s - 1);
  }
  static constexpr std::size_t segment_begin(unsigned s) { return s == 0 ? 0 : std::size_t{1} << (kFirstBits + s - 1); }
  static constexpr std::size_t segment_end(unsigned s) { return std::size_t{1} << (kFirstBits + s); }
  static constexpr std::pair<unsigned, std::size_t> split(std::size_t i) {
    const std::size_t j = i >> kFirstBits;
    if (j == 0) return {0, i};
    const unsigned s = static_cast<unsigned>(std::bit_width(j));  // 1 for j == 1, ...
    return {s, i - (std::size_t{1} << (kFirstBits + s - 1))};
  }
  T& at_split(std::size_t i) {
    const auto [s, off] = split(i);
    return seg_[s][off];
  }

  T* seg_[kMaxSegments] = {};
  std::size_t size_ = 0;
  std::size_t released_ = 0;  // elements below this were destroyed by release_before
};

}  // namespace vk
