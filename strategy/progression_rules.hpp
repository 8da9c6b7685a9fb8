// strategy/progression_rules.hpp: the parts of the live progression that touch no Python object:
// the colour tables of the single-zero wheel and the session's counters (pattern, wins, loss count,
// spins) with the rules that move them. Amounts live in progression.hpp, as Python objects.
#pragma once

#include <array>
#include <cstdint>

namespace strategy {

// In this order, as the session's lists `Red` and `Black`; 0 is in neither.
inline constexpr std::array<int, 18> kRedNumbers{1,  3,  5,  7,  9,  12, 14, 16, 18,
                                                 19, 21, 23, 25, 27, 30, 32, 34, 36};
inline constexpr std::array<int, 18> kBlackNumbers{2,  4,  6,  8,  10, 11, 13, 15, 17,
                                                   20, 22, 24, 26, 28, 29, 31, 33, 35};

// The result retry reads attempts from the first to kLastAttempt; a result still 0 then becomes
// kDefaultResult.
inline constexpr long kFirstRoundAttempt = 1;
inline constexpr long kLaterRoundAttempt = 2;
inline constexpr long kLastAttempt = 13;
inline constexpr long kDefaultResult = 3;

// Every tenth win resets the pattern and orders a pause.
inline constexpr std::int64_t kWinsPerPause = 10;

enum class Loss { kOrdinary, kLaPartageZero };

struct Counters {
  std::int64_t pattern = 1;      // odd: bet the colour of the last result ("S"); even: the other
  std::int64_t wins = 0;         // since the start or the last tenth-win reset
  std::int64_t cons_losses = 0;  // put back to 0 by a win and by the pattern step
  std::int64_t spin = 1;         // settled spins plus one

  // After a win. True on the tenth: the counters reset and a pause is due.
  constexpr bool count_win() {
    ++wins;
    cons_losses = 0;
    if (wins != kWinsPerPause) return false;
    wins = 0;
    pattern = 1;
    return true;
  }

  // After a loss: the loss count grows, then the pattern step moves the pattern. The first row's
  // condition that holds applies; the two kinds of loss differ only in the first row.
  constexpr void count_loss(Loss kind) {
    ++cons_losses;
    if (cons_losses == 2 && pattern == 1) {
      ++pattern;
      if (kind == Loss::kOrdinary) cons_losses = 0;
    } else if (cons_losses == 3 && pattern > 1) {
      pattern = 1;
      cons_losses = 0;
    } else if (1 <= cons_losses && cons_losses < 3 && pattern > 1) {
      ++pattern;
    }
  }
};

namespace detail {

// The pattern in force after each of ten ordinary losses from the start.
constexpr std::array<std::int64_t, 10> patterns_after_losses() {
  Counters c;
  std::array<std::int64_t, 10> seen{};
  for (auto& p : seen) {
    c.count_loss(Loss::kOrdinary);
    p = c.pattern;
  }
  return seen;
}

}  // namespace detail

static_assert(detail::patterns_after_losses() ==
              std::array<std::int64_t, 10>{1, 2, 3, 4, 1, 1, 2, 3, 4, 1});

}  // namespace strategy
