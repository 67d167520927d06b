// Replaces the test executable's global operator new (include it in one
// translation unit only) so that a test can make exactly one allocation fail
// with std::bad_alloc, as running out of memory would:
//
//   test_support::fail_allocation(n);   // the n-th allocation from now fails
//   ... code under test ...
//   test_support::stop_failing();       // returns how many were counted
//
// It counts the allocations through operator new of every thread, or only
// of the thread that arms it, or only of the others (Threads). libcurl and
// the C library allocate with malloc and are not counted: what fails here
// is our own code's C++ allocations, the ones that throw.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace test_support {

enum class Threads { kAll, kThisOne, kOthers };

inline std::atomic<long> allocations_left{0};  // 0: nothing is armed
inline std::atomic<long> allocations_counted{0};
inline std::atomic<Threads> counted_threads{Threads::kAll};
inline std::atomic<std::thread::id> arming_thread{};

inline void fail_allocation(long n, Threads threads = Threads::kAll) {
  allocations_counted = 0;
  counted_threads = threads;
  arming_thread = std::this_thread::get_id();
  allocations_left = n;
}

inline long stop_failing() {
  allocations_left = 0;
  return allocations_counted;
}

inline bool this_allocation_fails() {
  if (allocations_left.load(std::memory_order_relaxed) <= 0) return false;
  const Threads threads = counted_threads.load();
  if (threads != Threads::kAll && (std::this_thread::get_id() == arming_thread.load()) != (threads == Threads::kThisOne)) {
    return false;
  }
  allocations_counted.fetch_add(1, std::memory_order_relaxed);
  return allocations_left.fetch_sub(1) == 1;
}

inline void* allocate(std::size_t size) {
  if (this_allocation_fails()) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace test_support

void* operator new(std::size_t size) { return test_support::allocate(size); }
void* operator new[](std::size_t size) { return test_support::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return test_support::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
