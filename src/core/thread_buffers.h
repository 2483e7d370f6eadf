// Per-thread working buffers that keep their room from one piece of work to
// the next, safe against nesting.
#pragma once

#include <memory>

namespace vk {

// Buffers of type T (with a busy flag) held for one piece of work: the
// thread's own set, reused from piece to piece, or a fresh set for a piece
// that starts while the thread's set is in use (a pool thread waiting for
// its tasks may run another pass, an export may start within an export).
template <class T>
class ThreadBuffers {
 public:
  ThreadBuffers() {
    thread_local T mine;
    if (mine.busy) own_ = std::make_unique<T>();
    s_ = own_ ? own_.get() : &mine;
    s_->busy = true;
  }
  ~ThreadBuffers() { s_->busy = false; }
  ThreadBuffers(const ThreadBuffers&) = delete;
  ThreadBuffers& operator=(const ThreadBuffers&) = delete;
  T& operator*() const { return *s_; }

 private:
  std::unique_ptr<T> own_;
  T* s_ = nullptr;
};

}  // namespace vk
