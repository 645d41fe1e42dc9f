// The heap a call takes, counted by the sanitizer allocator's hooks: what was allocated less what
// was released while it ran, at its highest. The hooks only count, so they are safe wherever an
// allocation happens. One thread at a time.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "check.h"

namespace fuzz_heap {

inline bool measuring = false;
inline std::int64_t growth = 0;
inline std::int64_t peak = 0;

inline void onAllocation(const volatile void*, std::size_t size) {
  if (measuring) {
    growth += static_cast<std::int64_t>(size);
    peak = std::max(peak, growth);
  }
}

inline void onRelease(const volatile void* pointer) {
  if (measuring) {
    growth -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer));
  }
}

// Installs the hooks, once for the process: each pair installed counts every allocation again.
inline void installHooks() {
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(onAllocation, onRelease);
  FUZZ_CHECK(hooked);
}

// Runs `call` and returns the most heap it held at once, in bytes.
template <class Call>
std::int64_t peakOf(Call&& call) {
  installHooks();
  growth = peak = 0;
  measuring = true;
  call();
  measuring = false;
  return peak;
}

}  // namespace fuzz_heap
