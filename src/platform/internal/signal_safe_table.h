// SignalSafeTable: a small fixed table of values that an interruption's handler reads while the
// rest of the program adds and removes them: the running children, the terminal modes to put
// back.
//
// add() and remove() may be called from any thread; forEach() also from a signal handler, since
// it takes no lock and calls nothing but the function it is given. A value is read only whole: a
// slot is claimed before it is written and released after it was read, and remove() waits for a
// reader of its slot to be done. Values must be trivially copyable.
//
// Internal to platform/. Header-only, so that each system's files take what they need.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <thread>
#include <type_traits>

namespace zel::platform {

template <typename T, std::size_t N>
class SignalSafeTable {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // Puts `value` into a free slot and returns the slot's number, or -1 when every slot is taken
  // (the value is then not covered; tables are sized well beyond what the program uses).
  int add(const T& value) {
    for (std::size_t i = 0; i < N; ++i) {
      int expected = kFree;
      if (slots_[i].state.compare_exchange_strong(expected, kWriting)) {
        slots_[i].value = value;
        slots_[i].state.store(kFull);
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  // Empties the slot add() returned; nothing for -1.
  void remove(int slot) {
    if (slot < 0) {
      return;
    }
    auto& state = slots_[static_cast<std::size_t>(slot)].state;
    for (int expected = kFull; !state.compare_exchange_weak(expected, kFree); expected = kFull) {
      // A handler on another thread is reading the value; it is done in a moment.
      std::this_thread::yield();
    }
  }

  // Calls `f` with each value in the table, from the last slot to the first, so that a value
  // added while an earlier one was still there usually comes first.
  template <typename F>
  void forEach(F&& f) {
    for (std::size_t i = N; i-- > 0;) {
      int expected = kFull;
      if (!slots_[i].state.compare_exchange_strong(expected, kReading)) {
        continue;
      }
      const T value = slots_[i].value;
      slots_[i].state.store(kFull);
      f(value);
    }
  }

 private:
  static_assert(std::atomic<int>::is_always_lock_free);
  enum : int { kFree, kWriting, kFull, kReading };
  struct Slot {
    std::atomic<int> state{kFree};
    T value{};
  };
  std::array<Slot, N> slots_{};
};

}  // namespace zel::platform
