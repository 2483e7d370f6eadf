// A growable array of trivially copyable values for the large pools of the
// system (a collection's instructions, circuits and classes). Unlike
// std::vector it can grow without copying and be sized without being
// written:
//   - large arrays live in their own memory mapping, which grows and shrinks
//     in place or moves by remapping its pages (mremap), so doubling and the
//     final trim cost page-table updates, not copies of the data;
//   - resize_for_overwrite leaves new elements unwritten, so that threads can
//     fill disjoint parts (and take the page faults) side by side;
//   - large mappings are advised to use 2 MiB pages where the system allows;
//   - an array can be sized into pages another structure gave back to a
//     page pool (core/page_pool.h), and a mapping released while a pool's
//     scope is open goes to that pool.
// Small arrays use the ordinary heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "core/page_pool.h"

namespace vk {

template <class T>
class PodArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using value_type = T;

  PodArray() = default;
  PodArray(const PodArray& o) { assign(o.data(), o.size()); }
  PodArray(PodArray&& o) noexcept { swap(o); }
  PodArray& operator=(const PodArray& o) {
    if (this != &o) {
      size_ = 0;
      assign(o.data(), o.size());
    }
    return *this;
  }
  PodArray& operator=(PodArray&& o) noexcept {
    PodArray(std::move(o)).swap(*this);
    return *this;
  }
  ~PodArray() { release(p_, cap_); }

  void swap(PodArray& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  T* data() { return p_; }
  const T* data() const { return p_; }
  T* begin() { return p_; }
  T* end() { return p_ + size_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + size_; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  T& back() { return p_[size_ - 1]; }
  const T& back() const { return p_[size_ - 1]; }
  operator std::span<const T>() const { return {p_, size_}; }

  void clear() { size_ = 0; }
  void push_back(T v) {
    if (size_ == cap_) grow(size_ + 1);
    p_[size_++] = v;
  }
  void append(const T* src, std::size_t n) {
    if (n > cap_ - size_) grow(size_ + n);
    if (n != 0) std::memcpy(p_ + size_, src, n * sizeof(T));
    size_ += n;
  }
  void assign(const T* src, std::size_t n) {
    size_ = 0;
    append(src, n);
  }
  void reserve(std::size_t n) {
    if (n > cap_) reallocate(n);
  }
  // Sets the size to n; elements beyond the old size are left unwritten.
  void resize_for_overwrite(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  // The same, growing into pages taken from pool (as far as it reaches) when
  // the array gets a mapping of its own: the elements beyond the old size
  // then hold whatever those pages held, so every one must be written before
  // it is read.
  void resize_for_overwrite(std::size_t n, PagePool* pool) {
#if defined(__linux__)
    if (pool != nullptr && n > cap_ && mapped(bytes_of(n)) && pool->bytes() != 0) {
      const std::size_t len = round_to_huge_pages(bytes_of(n));
      T* q = static_cast<T*>(map_huge_aligned(len));
      pool->fill(q, len);
      if (size_ != 0) std::memcpy(q, p_, size_ * sizeof(T));
      release(p_, cap_);
      p_ = q;
      cap_ = len / sizeof(T);
    }
#else
    (void)pool;
#endif
    resize_for_overwrite(n);
  }
  void shrink_to_fit() {
    if (cap_ > size_) reallocate(size_);
  }

  friend bool operator==(const PodArray& a, const PodArray& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.p_, b.p_, a.size_ * sizeof(T)) == 0);
  }

 private:
  // Arrays of at least this many bytes get their own mapping.
  static constexpr std::size_t kMapBytes = std::size_t{1} << 20;
  static constexpr std::size_t kPage = 4096;

  static std::size_t bytes_of(std::size_t n) {
    if (n > (~std::size_t{0} - kPage) / sizeof(T)) throw std::bad_alloc();
    return n * sizeof(T);
  }
  static bool mapped(std::size_t bytes) { return bytes >= kMapBytes; }
  static std::size_t rounded(std::size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

  void grow(std::size_t need) { reallocate(std::max(need, cap_ + cap_ / 2 + 16)); }

  // Moves the elements into room for exactly n (n >= size_).
  void reallocate(std::size_t n) {
    const std::size_t old_bytes = bytes_of(cap_), new_bytes = bytes_of(n);
#if defined(__linux__)
    if (mapped(old_bytes) && mapped(new_bytes)) {
      // A mapping filled from a page pool is several mappings side by side,
      // which cannot grow in place: such an array is copied below.
      void* q = ::mremap(p_, rounded(old_bytes), rounded(new_bytes), MREMAP_MAYMOVE);
      if (q != MAP_FAILED) {
        p_ = static_cast<T*>(q);
        cap_ = rounded(new_bytes) / sizeof(T);
        return;
      }
    }
#endif
    T* q = n == 0 ? nullptr : static_cast<T*>(acquire(new_bytes));
    if (size_ != 0) std::memcpy(q, p_, size_ * sizeof(T));
    release(p_, cap_);
    p_ = q;
    cap_ = q == nullptr ? 0 : (mapped(new_bytes) ? rounded(new_bytes) / sizeof(T) : n);
  }

  static void* acquire(std::size_t bytes) {
#if defined(__linux__)
    if (mapped(bytes)) {
      void* q = ::mmap(nullptr, rounded(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (q == MAP_FAILED) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
      ::madvise(q, rounded(bytes), MADV_HUGEPAGE);  // advice only
#endif
      return q;
    }
#endif
    void* q = std::malloc(bytes);
    if (q == nullptr) throw std::bad_alloc();
    return q;
  }
  static void release(T* p, std::size_t cap) {
    if (p == nullptr) return;
#if defined(__linux__)
    if (mapped(cap * sizeof(T))) {
      release_mapping(p, rounded(cap * sizeof(T)));
      return;
    }
#endif
    std::free(p);
  }

  T* p_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace vk
