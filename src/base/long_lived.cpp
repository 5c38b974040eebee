#include "base/long_lived.h"

#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tarvine {
namespace {

thread_local int depth = 0;

// Blocks of 16 to 512 bytes in steps of 16; larger objects are rare among the survivors and go
// to malloc. Each run of 64 KiB holds blocks of one size only, so a block's size follows from its
// address. The address range is reserved once and costs nothing until a run is first used.
constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = 32;
constexpr std::size_t kLargest = kGrain * kClasses;
constexpr std::size_t kRunBytes = std::size_t(64) << 10;
constexpr std::size_t kReserved = std::size_t(1) << 30;
constexpr std::size_t kRuns = kReserved / kRunBytes;

struct FreeBlock {
  FreeBlock* next;
};

struct SizeClass {
  FreeBlock* free = nullptr;
  char* next = nullptr;  // the unused rest of this class's newest run
  char* end = nullptr;
};

class Heap {
 public:
  bool contains(const void* p) const {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto from = reinterpret_cast<std::uintptr_t>(base_);
    return base_ && at >= from && at - from < kReserved;
  }

  // A block for `n` bytes, or nullptr for a large object or when none is left.
  void* take(std::size_t n) {
    if (n > kLargest || !reserve()) return nullptr;
    const std::size_t c = n == 0 ? 0 : (n - 1) / kGrain;
    SizeClass& sc = classes_[c];
    if (FreeBlock* block = sc.free) {
      sc.free = block->next;
      return block;
    }
    const std::size_t size = (c + 1) * kGrain;
    if (sc.next + size > sc.end) {
      if (runsUsed_ == kRuns) return nullptr;
      runClass_[runsUsed_] = static_cast<uint8_t>(c);
      sc.next = base_ + runsUsed_ * kRunBytes;
      sc.end = sc.next + kRunBytes;
      ++runsUsed_;
    }
    void* block = sc.next;
    sc.next += size;
    return block;
  }

  // Takes back a block that `contains` holds.
  void give(void* p) {
    const auto run = static_cast<std::size_t>(static_cast<char*>(p) - base_) / kRunBytes;
    SizeClass& sc = classes_[runClass_[run]];
    sc.free = new (p) FreeBlock{sc.free};
  }

 private:
  bool reserve() {
    if (base_) return true;
    void* p = mmap(nullptr, kReserved, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    base_ = static_cast<char*>(p);
    return true;
  }

  char* base_ = nullptr;
  std::size_t runsUsed_ = 0;
  std::array<uint8_t, kRuns> runClass_{};
  std::array<SizeClass, kClasses> classes_{};
};

// Zero-initialized before anything runs and never destroyed, so that allocation works at any time
// of the program's life.
constinit Heap theHeap;

}  // namespace

LongLived::LongLived() {
  ++depth;
}

LongLived::~LongLived() {
  --depth;
}

bool LongLived::holds(const void* p) {
  return available() && theHeap.contains(p);
}

}  // namespace tarvine

#ifndef TARVINE_SANITIZED

// The program's allocation functions: in a LongLived scope a small object comes from the separate
// heap; everything else goes to malloc, as with the library's own. The other forms (arrays,
// nothrow, sized) reach these through the C++ library's defaults.
void* operator new(std::size_t n) {
  if (tarvine::depth > 0) {
    if (void* p = tarvine::theHeap.take(n)) return p;
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  if (tarvine::theHeap.contains(p)) {
    tarvine::theHeap.give(p);
  } else {
    std::free(p);
  }
}

void operator delete(void* p, std::size_t) noexcept {
  ::operator delete(p);
}

#endif
