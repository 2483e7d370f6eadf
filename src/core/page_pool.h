// Memory pages handed on from large tables being given back to large arrays
// being built. A pass that turns one big structure into another (the class
// map into its simplified collection) frees about as much as it then
// allocates; returned to the system and asked for again, every page would be
// faulted in and cleared afresh (on a virtual machine that reports free
// memory to its host, fetched back from the host too). A pool keeps the
// freed mappings instead, and moves their pages into the new arrays by
// remapping them (mremap): no page is copied, cleared or faulted in.
//
// Only whole huge pages (2 MiB, aligned) that hold memory are kept; what a
// pool still holds when it goes is unmapped. The pages moved into an array
// hold whatever they held before: only arrays whose elements are all written
// before they are read take them (PodArray::resize_for_overwrite).
//
// A pool belongs to one thread. While a PagePool::Scope lives, the huge
// blocks (allocate_block) and mapped arrays (PodArray) released on its thread
// go to the pool instead of back to the system.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vk {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

inline std::size_t round_to_huge_pages(std::size_t bytes) {
  if (bytes > ~std::size_t{0} - kHugePage) throw std::bad_alloc();
  return (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

#if defined(__linux__)
// An anonymous mapping of round_to_huge_pages(bytes), aligned to a huge page
// and advised to use huge pages. Give it back with munmap (or to a pool).
inline void* map_huge_aligned(std::size_t bytes) {
  const std::size_t len = round_to_huge_pages(bytes == 0 ? 1 : bytes);
  if (len > ~std::size_t{0} - kHugePage) throw std::bad_alloc();
  void* q = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (q == MAP_FAILED) throw std::bad_alloc();
  // Trim the mapping to the aligned part.
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(q);
  const std::uintptr_t start = (at + kHugePage - 1) & ~(kHugePage - 1);
  if (start > at) ::munmap(q, start - at);
  if (const std::size_t tail = at + len + kHugePage - (start + len); tail != 0)
    ::munmap(reinterpret_cast<void*>(start + len), tail);
  void* p = reinterpret_cast<void*>(start);
#if defined(MADV_HUGEPAGE)
  ::madvise(p, len, MADV_HUGEPAGE);  // advice only: failure leaves ordinary pages
#endif
  return p;
}
#endif

class PagePool {
 public:
  PagePool() = default;
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;
  ~PagePool() {
    for (const Block& b : blocks_) unmap(b.p, b.bytes);
  }

  // Takes the mapping [p, p + bytes) (p page aligned, the range made by
  // mmap): the whole huge pages in it that mostly hold memory are kept, the
  // rest is unmapped at once.
  void give(void* p, std::size_t bytes) {
#if defined(__linux__)
    if (p == nullptr || bytes == 0) return;
    char* const begin = static_cast<char*>(p);
    char* const end = begin + bytes;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(begin);
    char* first = begin + (((at + kHugePage - 1) & ~(kHugePage - 1)) - at);
    char* last = first >= end ? first : first + (static_cast<std::size_t>(end - first) & ~(kHugePage - 1));
    if (first >= end || last <= first) {
      unmap(begin, bytes);
      return;
    }
    if (first > begin) unmap(begin, static_cast<std::size_t>(first - begin));
    if (end > last) unmap(last, static_cast<std::size_t>(end - last));
    // Which pages hold memory; a huge page counts when half of it does.
    constexpr std::size_t kSmall = 4096, kPer = kHugePage / kSmall;
    resident_.resize(static_cast<std::size_t>(last - first) / kSmall);
    if (::mincore(first, static_cast<std::size_t>(last - first), resident_.data()) != 0) {
      unmap(first, static_cast<std::size_t>(last - first));
      return;
    }
    char* run = nullptr;  // start of the run of kept huge pages being gathered
    for (char* h = first; h <= last; h += kHugePage) {
      bool keep = false;
      if (h < last) {
        const std::size_t base = static_cast<std::size_t>(h - first) / kSmall;
        std::size_t held = 0;
        for (std::size_t k = 0; k < kPer; ++k) held += resident_[base + k] & 1;
        keep = held * 2 >= kPer;
      }
      if (keep && run == nullptr) run = h;
      if (!keep && run != nullptr) {
        blocks_.push_back({run, static_cast<std::size_t>(h - run)});
        bytes_ += static_cast<std::size_t>(h - run);
        run = nullptr;
      }
      if (!keep && h < last) unmap(h, kHugePage);
    }
#else
    (void)p;
    (void)bytes;
#endif
  }

  // Moves kept pages into [dst, dst + bytes), from dst on, as far as the
  // pool reaches; dst is aligned to a huge page and bytes a multiple of one,
  // inside a mapping of the caller's. Returns the bytes filled; the rest of
  // the range is left as it was.
  std::size_t fill(void* dst, std::size_t bytes) {
    std::size_t done = 0;
#if defined(__linux__)
    char* const to = static_cast<char*>(dst);
    while (done < bytes && !blocks_.empty()) {
      Block& b = blocks_.back();
      const std::size_t len = std::min(b.bytes, bytes - done);
      // A block may span several mappings (an array filled from the pool
      // before): then it moves a huge page at a time.
      std::size_t moved = 0;
      if (move(b.p, to + done, len)) {
        moved = len;
      } else {
        while (moved < len && move(b.p + moved, to + done + moved, kHugePage)) moved += kHugePage;
      }
      done += moved;
      b.p += moved;
      b.bytes -= moved;
      bytes_ -= moved;
      if (moved < len) {
        // What does not move is of no use to the pool.
        unmap(b.p, b.bytes);
        bytes_ -= b.bytes;
        b.bytes = 0;
      }
      if (b.bytes == 0) blocks_.pop_back();
    }
#else
    (void)dst;
    (void)bytes;
#endif
    return done;
  }

  // Bytes the pool holds.
  std::size_t bytes() const { return bytes_; }

  // The pool that blocks and arrays released on this thread go to, if any.
  static PagePool* current() { return current_; }

  class Scope {
   public:
    explicit Scope(PagePool& pool) : outer_(current_) { current_ = &pool; }
    ~Scope() { current_ = outer_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    PagePool* outer_;
  };

 private:
  struct Block {
    char* p;
    std::size_t bytes;
  };
  static void unmap(void* p, std::size_t bytes) {
#if defined(__linux__)
    if (bytes != 0) ::munmap(p, bytes);
#else
    (void)p;
    (void)bytes;
#endif
  }
  static bool move(char* from, char* to, std::size_t bytes) {
#if defined(__linux__)
    return ::mremap(from, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED;
#else
    (void)from;
    (void)to;
    (void)bytes;
    return false;
#endif
  }

  std::vector<Block> blocks_;
  std::size_t bytes_ = 0;
  std::vector<unsigned char> resident_;
  static inline thread_local PagePool* current_ = nullptr;
};

#if defined(__linux__)
// Gives the page-aligned mapping [p, p + len) to the thread's open page pool,
// or unmaps it when none is open.
inline void release_mapping(void* p, std::size_t len) {
  if (PagePool* pool = PagePool::current()) {
    pool->give(p, len);
  } else {
    ::munmap(p, len);
  }
}
#endif

}  // namespace vk
