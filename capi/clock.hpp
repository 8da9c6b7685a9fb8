// capi/clock.hpp: the monotonic clock of the native loops. The C++ library's steady_clock, except
// under libstdc++ for Windows built with win32 threads, whose steady_clock reads the wall clock (it
// has no monotonic clock_gettime there): the performance counter stands in, as for MSVC's.
#pragma once

#include <chrono>
#include <cstdint>

#if defined(_WIN32) && defined(__GLIBCXX__) && !defined(_GLIBCXX_USE_CLOCK_MONOTONIC)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace capi {

struct MonotonicClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;

  // Runs no Python code. Both calls succeed on every Windows since XP. The count is split in
  // whole seconds and the rest, so that no product overflows for a frequency below 9 GHz.
  static time_point now() noexcept {
    LARGE_INTEGER count;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    constexpr std::int64_t kNanoseconds = 1'000'000'000;
    const std::int64_t ticks = count.QuadPart;
    const std::int64_t hertz = frequency.QuadPart;
    return time_point(
        duration(ticks / hertz * kNanoseconds + ticks % hertz * kNanoseconds / hertz));
  }
};

}  // namespace capi
#else
namespace capi {

using MonotonicClock = std::chrono::steady_clock;

}  // namespace capi
#endif
