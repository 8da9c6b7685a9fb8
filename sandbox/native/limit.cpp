// sandbox/native/limit.cpp: the two loops of the sandbox's best-chance programme (sandbox/limit.py)
// over every balance: a policy's evaluation and the check of every valid stake against it. limit.py
// states both in numpy and scipy too, the reference that these are tested against.
//
// The balances are the lattice's indices 0 .. n-1 (n and above: at or above the target); a policy
// stakes stake[i] units at balance i (0: the session stops there), whose zero loses zero_loss[i]
// units. Out of 37 pockets 18 win (i + s), w lose (i - s) and z meet a La Partage zero (i - d).
//
// The evaluation. Each balance has four figures: the chance of reaching the target, the net result
// (in units), the total staked and the spins, the least solution of
//     37 V_i = c_i + 18 V(i + s) + w V(i - s) + z V(i - d),
// with c_i what one spin adds (37 s staked, 37 spins) and what a win at or above the target brings
// (18 to the chance, 18 times the net where it lands). A loss and a zero lead down, a win up. A
// sweep of Gauss-Seidel in increasing order follows every run of losses to its end at once; what
// it leaves to iterate is the wins. Balances whose stakes are equal along a residue class, where
// the win of one is the next one up and its loss the one below (a line: where the colour maximum
// holds the stake), are solved as the tridiagonal system they form, by Thomas's algorithm (the
// system is diagonally dominant: 37 > 18 + w), with what leads out of the line at its latest
// values. So a sweep settles a line at once, a bold stake's doubling in a sweep per doubling, and
// only what couples lines to each other is left to the sweeps. The four figures are four systems
// with the same matrix: the lines' pivots are laid out once, and each figure is swept on a thread
// of its own. A caller may sweep some figures only (policy iteration improves on the chance alone,
// and needs the others of the policy it ends with); those left out keep their values, bit for bit.
//
// The check. Every valid stake at every balance against 37 V + the tolerance, by branch and bound
// over the stakes: for a block of stake positions [lo, hi] the three terms of Q are at most
// 18 U(i + s_hi) + w U(i - s_lo) + z U(i - d_lo), where U is the running maximum of the chances
// (nondecreasing, at least the chance) and d_lo the least zero's loss from lo up; a block whose
// bound is at most the bar holds no better stake. Blocks of a few stakes are weighed stake by
// stake. Of the stakes that beat the bar, each balance keeps its best (the first of equals). The
// balances are weighed on a thread per core.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "capi/load.hpp"
#include "capi/module.hpp"
#include "sandbox/native/arrays.hpp"

namespace limit {
namespace {

using sandbox_native::as_count;
using sandbox_native::check_range;
using sandbox_native::Kind;
using sandbox_native::refuse_value;
using sandbox_native::View;

constexpr const char* kModuleName = "sandbox_limit";
constexpr capi::EntryName kInit{"init sandbox_limit", "sandbox/native/limit.cpp"};

constexpr double kPockets = 37.0;
constexpr double kWin = 18.0;
// The figures' columns, as limit.py numbers them.
constexpr std::size_t kFigures = 4;
constexpr std::size_t kChance = 0, kNet = 1, kStaked = 2, kSpins = 3;

double as_float(PyObject* obj, const char* what) {
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) throw capi::PythonError{};
  if (!std::isfinite(value) || value < 0.0) refuse_value(what);
  return value;
}

// ---- a policy ---------------------------------------------------------------------------------

struct Policy {
  const std::int64_t* stake;      // n: units staked (0: the session stops)
  const std::int64_t* zero_loss;  // n: what a zero loses of it, in units
  std::size_t n;
  double w, z;         // the loss's and the zero's pockets
  std::int64_t start;  // the initial balance's index: nets are counted from it
};

// The policy's arrays, checked: every stake fits (i - s >= 0) and every zero stays within it.
Policy policy_of(const View& stake, const View& zero_loss, PyObject* loss_weight,
                 PyObject* zero_weight, PyObject* start) {
  const std::size_t n = stake.size();
  if (zero_loss.size() != n) refuse_value("zero_loss must have one entry per balance");
  const std::int64_t* s = stake.ints();
  const std::int64_t* d = zero_loss.ints();
  for (std::size_t i = 0; i < n; ++i) {
    const auto index = static_cast<std::int64_t>(i);
    if (s[i] < 0 || s[i] > index) refuse_value("stake must fit each balance: 0 <= stake <= index");
    if (d[i] < 0 || d[i] > s[i]) refuse_value("zero_loss must lie between 0 and the stake");
  }
  const double w = as_float(loss_weight, "loss_weight must be 0 or more");
  const double z = as_float(zero_weight, "zero_weight must be 0 or more");
  if (kWin + w + z != kPockets) refuse_value("the weights must make 37 pockets with the win's 18");
  const std::int64_t at = as_count(start, "start must be 0 or more");
  return {s, d, n, w, z, at};
}

// What the equation of balance i adds to its constants, for each figure: the spin, and a win at
// or above the target. The win's term below the target is left to the caller.
void constants(const Policy& p, std::size_t i, double* c) {
  const std::int64_t s = p.stake[i];
  c[kChance] = 0.0;
  c[kNet] = 0.0;
  c[kStaked] = kPockets * static_cast<double>(s);
  c[kSpins] = kPockets;
  const std::int64_t up = static_cast<std::int64_t>(i) + s;
  if (up >= static_cast<std::int64_t>(p.n)) {
    c[kChance] += kWin;
    c[kNet] += kWin * static_cast<double>(up - p.start);
  }
}

// ---- the evaluation ---------------------------------------------------------------------------

// The lines of a policy, laid out once for the four figures' sweeps: where each line starts and
// ends, and the factors of Thomas's algorithm up it. Row k of a line reads
//     diag x_k - sub x_(k-1) - 18 x_(k+1) = r_k,
// and becomes x_k = R_k + G_k x_(k+1), with pivot_k = diag - sub G_(k-1), G_k = 18 / pivot_k
// (0 at the top) and R_k = (r_k + sub R_(k-1)) / pivot_k: the pivots depend on the policy alone.
// Each balance's row is 16 bytes, so that four sweeps at once read as little memory as may be.
class Lines {
 public:
  // The largest number of balances (and so of units in a stake) that a row's fields hold.
  static constexpr std::size_t kMost = std::size_t{1} << 26;

  struct Row {
    double scale;         // 1 / pivot
    std::uint32_t step;   // the stake, in units (0: the session stops)
    std::uint32_t coded;  // the zero's loss, in units, and the flags below
    std::size_t zero() const { return coded & kZero; }
    bool first() const { return coded & kFirst; }
    bool last() const { return coded & kLast; }
    bool zero_out() const { return coded & kZeroOut; }  // its term goes into r
    bool zero_in() const { return coded & kZeroIn; }    // it lands on the member below
  };

  explicit Lines(const Policy& p) : rows_(p.n, Row{0.0, 0, 0}) {
    for (std::size_t i = 0; i < p.n; ++i) {
      const std::int64_t s = p.stake[i];
      if (s == 0 || p.stake[i - static_cast<std::size_t>(s)] == s) continue;
      // A line starts here: its rows, up.
      const auto step = static_cast<std::size_t>(s);
      std::size_t length = 0;
      double gain = 0.0;
      for (std::size_t j = i;; j += step) {
        const std::int64_t d = p.zero_loss[j];
        double diagonal = kPockets, sub = length ? p.w : 0.0;
        std::uint32_t flags = length ? 0 : kFirst;
        if (p.z != 0.0) {
          if (d == 0) {
            diagonal -= p.z;  // a zero that gives the whole stake back
          } else if (d == s && length) {
            sub += p.z;  // a zero that lands on the line's balance below
            flags |= kZeroIn;
          } else {
            flags |= kZeroOut;
          }
        }
        const std::size_t up = j + step;
        const bool last = up >= p.n || p.stake[up] != s;
        if (last) flags |= kLast;
        const double pivot = diagonal - sub * gain;
        gain = last ? 0.0 : kWin / pivot;
        rows_[j] = {1.0 / pivot, static_cast<std::uint32_t>(s),
                    static_cast<std::uint32_t>(d) | flags};
        ++length;
        if (last) break;
      }
      longest_ = std::max(longest_, length);
    }
  }

  const Row& operator[](std::size_t i) const { return rows_[i]; }
  std::size_t longest() const { return longest_; }

 private:
  static constexpr std::uint32_t kZero = (std::uint32_t{1} << 26) - 1;
  static constexpr std::uint32_t kFirst = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kLast = std::uint32_t{1} << 30;
  static constexpr std::uint32_t kZeroOut = std::uint32_t{1} << 29;
  static constexpr std::uint32_t kZeroIn = std::uint32_t{1} << 28;

  std::vector<Row> rows_;
  std::size_t longest_ = 1;
};

// The sweeps of one figure: each figure's equations are a system of their own with the same
// matrix, so the four are swept side by side, a thread each.
class Column {
 public:
  Column(const Policy& p, const Lines& lines, std::size_t figure, double* values)
      : n_(p.n),
        start_(p.start),
        w_(p.w),
        z_(p.z),
        lines_(lines),
        figure_(figure),
        v_(values),
        right_(lines.longest()) {}

  // Sweeps up the balances until one moves no value by more than `settled` of the largest (at
  // least 1), or `budget` of them are made. Touches nothing of Python: it runs beside the other
  // figures.
  void run(std::int64_t budget, double settled) noexcept {
    for (std::int64_t k = 0; k < budget && !settled_; ++k) {
      change_ = largest_ = 0.0;
      sweep();
      ++made_;
      settled_ = change_ <= settled * std::max(1.0, largest_);
    }
  }
  bool settled() const { return settled_; }
  std::int64_t made() const { return made_; }

 private:
  void sweep() {
    for (std::size_t i = 0; i < n_; ++i) {
      const Lines::Row& row = lines_[i];
      if (row.step == 0) {
        settle(i,
               figure_ == kNet ? static_cast<double>(static_cast<std::int64_t>(i) - start_) : 0.0);
      } else if (row.first()) {
        solve_line(i);
      }
    }
  }

  void settle(std::size_t i, double fresh) {
    change_ = std::max(change_, std::abs(fresh - v_[i]));
    largest_ = std::max(largest_, std::abs(fresh));
    v_[i] = fresh;
  }

  // What the equation of balance i adds to its constant: the spin, and a win at or above the
  // target. The win's term below the target is left to the caller.
  double constant(std::size_t i, std::size_t step) const {
    const bool won = i + step >= n_;
    switch (figure_) {
      case kChance:
        return won ? kWin : 0.0;
      case kNet:
        return won ? kWin * static_cast<double>(static_cast<std::int64_t>(i + step) - start_) : 0.0;
      case kStaked:
        return kPockets * static_cast<double>(step);
      default:
        return kPockets;
    }
  }

  // The line from balance first up, with what leads out of it at its latest values.
  void solve_line(std::size_t first) {
    const std::size_t step = lines_[first].step;
    std::size_t count = 0;
    double previous = 0.0;
    for (std::size_t i = first;; i += step) {
      const Lines::Row& row = lines_[i];
      double r = constant(i, step);
      if (row.zero_out()) r += z_ * v_[i - row.zero()];
      double sub = 0.0;
      if (row.first()) {
        r += w_ * v_[i - step];  // the loss leaves the line
      } else {
        sub = row.zero_in() ? w_ + z_ : w_;
      }
      if (row.last() && i + step < n_) r += kWin * v_[i + step];  // the win leaves it
      previous = right_[count++] = (r + sub * previous) * row.scale;
      if (row.last()) break;
    }
    double above = 0.0;
    for (std::size_t k = count; k-- > 0;) {
      const std::size_t i = first + k * step;
      const double gain = k + 1 < count ? kWin * lines_[i].scale : 0.0;
      above = right_[k] + gain * above;
      settle(i, above);
    }
  }

  std::size_t n_;
  std::int64_t start_;
  double w_, z_;
  const Lines& lines_;
  std::size_t figure_;
  double* v_;  // the figure at every balance
  std::vector<double> right_;
  double change_ = 0.0, largest_ = 0.0;
  std::int64_t made_ = 0;
  bool settled_ = false;
};

// Each figure's sweeps, on a thread each (this one among them), without the GIL; a thread that
// cannot be started leaves its figure to this one.
void sweep_figures(std::vector<Column>& columns, std::int64_t budget, double settled) {
  PyThreadState* self = PyEval_SaveThread();
  std::vector<std::thread> helpers;
  std::size_t started = 0;
  try {
    helpers.reserve(columns.size());
    for (; started + 1 < columns.size(); ++started) {
      Column& column = columns[started + 1];
      helpers.emplace_back([&column, budget, settled] { column.run(budget, settled); });
    }
  } catch (...) {  // no thread to be had (or no memory for one): fewer threads
  }
  columns[0].run(budget, settled);
  for (std::size_t c = started + 1; c < columns.size(); ++c) columns[c].run(budget, settled);
  for (std::thread& helper : helpers) helper.join();
  PyEval_RestoreThread(self);
}

// The largest residual of each figure's equations, over 37, with the rounding of its own
// computation: every equation is 37 times the balance's, so no weight is rounded.
void residuals(const Policy& p, const double* v, double rounding, double* error) {
  std::fill(error, error + kFigures, 0.0);
  for (std::size_t i = 0; i < p.n; ++i) {
    const double* x = v + i * kFigures;
    double residual[kFigures], scale[kFigures];
    if (p.stake[i] == 0) {
      const double stop[kFigures] = {
          0.0, static_cast<double>(static_cast<std::int64_t>(i) - p.start), 0.0, 0.0};
      for (std::size_t f = 0; f < kFigures; ++f) {
        residual[f] = x[f] - stop[f];
        scale[f] = std::abs(x[f]) + std::abs(stop[f]);
      }
    } else {
      const auto step = static_cast<std::size_t>(p.stake[i]);
      const auto d = static_cast<std::size_t>(p.zero_loss[i]);
      double c[kFigures];
      constants(p, i, c);
      const double diagonal = kPockets - (d == 0 ? p.z : 0.0);
      const double* up = i + step < p.n ? v + (i + step) * kFigures : nullptr;
      const double* loss = v + (i - step) * kFigures;
      const double* zero = p.z != 0.0 && d != 0 ? v + (i - d) * kFigures : nullptr;
      for (std::size_t f = 0; f < kFigures; ++f) {
        double r = diagonal * x[f];
        double a = std::abs(diagonal * x[f]);
        if (up) {
          r -= kWin * up[f];
          a += kWin * std::abs(up[f]);
        }
        r -= p.w * loss[f];
        a += p.w * std::abs(loss[f]);
        if (zero) {
          r -= p.z * zero[f];
          a += p.z * std::abs(zero[f]);
        }
        residual[f] = r - c[f];
        scale[f] = a + std::abs(c[f]);
      }
    }
    for (std::size_t f = 0; f < kFigures; ++f) {
      error[f] = std::max(error[f], std::abs(residual[f]) + rounding * scale[f]);
    }
  }
  for (std::size_t f = 0; f < kFigures; ++f) error[f] /= kPockets;
}

struct EvaluateArgs {
  PyObject* stake;
  PyObject* zero_loss;
  PyObject* values;
  PyObject* loss_weight;
  PyObject* zero_weight;
  PyObject* start;
  PyObject* sweeps;
  PyObject* settled;
  PyObject* rounding;
  PyObject* figures;
};

constexpr capi::Signature<EvaluateArgs, 10> kEvaluate{
    "evaluate",
    {"sandbox_limit.evaluate", "sandbox/native/limit.cpp"},
    {{{"stake", &EvaluateArgs::stake},
      {"zero_loss", &EvaluateArgs::zero_loss},
      {"values", &EvaluateArgs::values},
      {"loss_weight", &EvaluateArgs::loss_weight},
      {"zero_weight", &EvaluateArgs::zero_weight},
      {"start", &EvaluateArgs::start},
      {"sweeps", &EvaluateArgs::sweeps},
      {"settled", &EvaluateArgs::settled},
      {"rounding", &EvaluateArgs::rounding},
      {"figures", &EvaluateArgs::figures}}}};

void check_values(const View& values, std::size_t n) {
  if (values.size(0) != n || values.size(1) != kFigures) {
    refuse_value("values must have one row of the 4 figures per balance");
  }
}

capi::Ref make_result(bool settled, std::int64_t sweeps, const double* error) {
  return capi::own_new(Py_BuildValue("(NL(dddd))", PyBool_FromLong(settled),
                                     static_cast<long long>(sweeps), error[0], error[1], error[2],
                                     error[3]));
}

capi::Ref evaluate(PyObject*, const EvaluateArgs& a) {
  const View stake(a.stake, "stake", Kind::kInt64, 1, false);
  const View zero_loss(a.zero_loss, "zero_loss", Kind::kInt64, 1, false);
  const View values(a.values, "values", Kind::kFloat64, 2, true);
  const Policy p = policy_of(stake, zero_loss, a.loss_weight, a.zero_weight, a.start);
  check_values(values, p.n);
  const std::int64_t budget = as_count(a.sweeps, "sweeps must be 0 or more");
  const double settled = as_float(a.settled, "settled must be 0 or more");
  const double rounding = as_float(a.rounding, "rounding must be 0 or more");
  const std::int64_t swept = as_count(a.figures, "figures must be 0 or more");
  if (swept == 0 || swept >= (std::int64_t{1} << kFigures)) {
    refuse_value("figures must name at least one of the 4 figures, a bit each");
  }

  // The figures swept, as columns of their own, so that the threads share no cache line.
  if (p.n > Lines::kMost) refuse_value("a policy of more than 2**26 balances is too large");
  const Lines lines(p);
  std::vector<std::vector<double>> figures(kFigures);
  std::vector<Column> columns;
  for (std::size_t f = 0; f < kFigures; ++f) {
    if (!((swept >> f) & 1)) continue;
    figures[f].resize(p.n);
    for (std::size_t i = 0; i < p.n; ++i) figures[f][i] = values.floats()[i * kFigures + f];
    columns.emplace_back(p, lines, f, figures[f].data());
  }
  // Rounds of sweeps, with a look at signals between two.
  constexpr std::int64_t kSweepsPerRound = 16;
  std::int64_t made = 0;
  bool done = false;
  while (made < budget && !done) {
    const std::int64_t round = std::min(kSweepsPerRound, budget - made);
    sweep_figures(columns, round, settled);
    made += round;
    done = std::all_of(columns.begin(), columns.end(), [](const Column& c) { return c.settled(); });
    capi::check_signals();
  }
  for (std::size_t f = 0; f < kFigures; ++f) {
    if (figures[f].empty()) continue;
    for (std::size_t i = 0; i < p.n; ++i) values.floats()[i * kFigures + f] = figures[f][i];
  }
  made = 0;
  for (const Column& column : columns) made = std::max(made, column.made());
  double error[kFigures];
  residuals(p, values.floats(), rounding, error);
  return make_result(done, made, error);
}

struct ResidualArgs {
  PyObject* stake;
  PyObject* zero_loss;
  PyObject* values;
  PyObject* loss_weight;
  PyObject* zero_weight;
  PyObject* start;
  PyObject* rounding;
};

constexpr capi::Signature<ResidualArgs, 7> kResiduals{
    "residuals",
    {"sandbox_limit.residuals", "sandbox/native/limit.cpp"},
    {{{"stake", &ResidualArgs::stake},
      {"zero_loss", &ResidualArgs::zero_loss},
      {"values", &ResidualArgs::values},
      {"loss_weight", &ResidualArgs::loss_weight},
      {"zero_weight", &ResidualArgs::zero_weight},
      {"start", &ResidualArgs::start},
      {"rounding", &ResidualArgs::rounding}}}};

capi::Ref residuals_of(PyObject*, const ResidualArgs& a) {
  const View stake(a.stake, "stake", Kind::kInt64, 1, false);
  const View zero_loss(a.zero_loss, "zero_loss", Kind::kInt64, 1, false);
  const View values(a.values, "values", Kind::kFloat64, 2, false);
  const Policy p = policy_of(stake, zero_loss, a.loss_weight, a.zero_weight, a.start);
  check_values(values, p.n);
  const double rounding = as_float(a.rounding, "rounding must be 0 or more");
  double error[kFigures];
  residuals(p, values.floats(), rounding, error);
  return capi::own_new(Py_BuildValue("(dddd)", error[0], error[1], error[2], error[3]));
}

// ---- the check --------------------------------------------------------------------------------

// Blocks of fewer than this many stakes are weighed stake by stake: the loop over them costs less
// than the bounds of their halves (measured: 4 takes a third less time than 16 or 2).
constexpr std::int64_t kLeaf = 4;
// The depth-first stack holds at most one block per halving and the block being split: stakes
// are fewer than 2**40 (checked), so 48 entries always do.
constexpr std::size_t kStack = 48;

class Check {
 public:
  Check(const double* chance, std::size_t n, const std::int64_t* stakes,
        const std::int64_t* zero_loss, std::size_t m, double w, double z, double tolerance)
      : chance_(chance),
        stakes_(stakes),
        zero_loss_(zero_loss),
        m_(m),
        w_(w),
        z_(z),
        tolerance_(tolerance) {
    const auto top = static_cast<std::size_t>(stakes[m - 1]);
    extended_.assign(chance, chance + n);
    extended_.resize(n + top + 1, 1.0);
    envelope_.resize(extended_.size());
    double running = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < extended_.size(); ++i) {
      running = std::max(running, extended_[i]);
      envelope_[i] = running;
    }
    least_zero_.resize(m);
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    for (std::size_t a = m; a-- > 0;) {
      least = std::min(least, zero_loss[a]);
      least_zero_[a] = least;
    }
  }

  // The balances [first, last): each one's best stake's position and Q where a stake beats the
  // bar, else -1 and 0. Touches nothing of Python: it runs on several threads at once.
  void balances(std::size_t first, std::size_t last, std::int64_t* best,
                double* best_q) const noexcept {
    // The largest stake position that fits balance first (stake <= first), then up from there.
    auto fits =
        static_cast<std::int64_t>(
            std::upper_bound(stakes_, stakes_ + m_, static_cast<std::int64_t>(first)) - stakes_) -
        1;
    for (std::size_t i = first; i < last; ++i) {
      while (fits + 1 < static_cast<std::int64_t>(m_) &&
             stakes_[static_cast<std::size_t>(fits + 1)] <= static_cast<std::int64_t>(i)) {
        ++fits;
      }
      best[i] = -1;
      best_q[i] = 0.0;
      if (fits >= 0) balance(i, fits, best[i], best_q[i]);
    }
  }

 private:
  struct Block {
    std::int64_t lo, hi;
  };

  // Balance i, whose largest fitting stake is at position fits.
  void balance(std::size_t i, std::int64_t fits, std::int64_t& best,
               double& best_q) const noexcept {
    const double bar = kPockets * chance_[i] + tolerance_;
    double top = bar;
    std::int64_t found = -1;
    Block stack[kStack];
    std::size_t depth = 0;
    stack[depth++] = {0, fits};
    while (depth) {
      const Block block = stack[--depth];
      if (block.hi - block.lo < kLeaf) {
        for (std::int64_t a = block.lo; a <= block.hi; ++a) {
          const double q = single(i, a);
          if (q > top || (q == top && found >= 0 && a < found)) {
            top = q;
            found = a;
          }
        }
        continue;
      }
      const double bound = kWin * envelope_[i + stake(block.hi)] +
                           w_ * envelope_[i - stake(block.lo)] +
                           z_ * envelope_[i - static_cast<std::size_t>(least_zero_[at(block.lo)])];
      // Below the bar, or below the best found (an equal one may yet come first).
      if (bound <= bar || bound < top) continue;
      const std::int64_t mid = block.lo + (block.hi - block.lo) / 2;
      stack[depth++] = {block.lo, mid};
      stack[depth++] = {mid + 1, block.hi};  // the larger stakes first
    }
    best = found;
    if (found >= 0) best_q = top;
  }

  static std::size_t at(std::int64_t a) { return static_cast<std::size_t>(a); }
  std::size_t stake(std::int64_t a) const { return static_cast<std::size_t>(stakes_[at(a)]); }

  double single(std::size_t i, std::int64_t a) const {
    const std::size_t s = stake(a);
    const auto d = static_cast<std::size_t>(zero_loss_[at(a)]);
    return kWin * extended_[i + s] + w_ * chance_[i - s] + z_ * chance_[i - d];
  }

  const double* chance_;
  const std::int64_t* stakes_;
  const std::int64_t* zero_loss_;
  std::size_t m_;
  double w_, z_, tolerance_;
  std::vector<double> extended_, envelope_;
  std::vector<std::int64_t> least_zero_;
};

// The balances between two looks at signals, and how many a thread takes at a time.
constexpr std::size_t kRound = std::size_t{1} << 17;
constexpr std::size_t kPortion = 512;

// Threads for a check of n balances: one per core, up to 16, and none beyond one per portion of
// work worth a thread's start.
unsigned threads_for(std::size_t n) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t useful = n / (8 * kPortion) + 1;
  return static_cast<unsigned>(std::min<std::size_t>({cores, 16, useful}));
}

// The balances [first, last) weighed on `threads` threads (this one among them), without the
// GIL. A thread that cannot be started leaves its part to the others.
void weigh(const Check& check, std::size_t first, std::size_t last, unsigned threads,
           std::int64_t* best, double* best_q) {
  std::atomic<std::size_t> next{first};
  auto work = [&]() noexcept {
    for (;;) {
      const std::size_t from = next.fetch_add(kPortion);
      if (from >= last) return;
      check.balances(from, std::min(last, from + kPortion), best, best_q);
    }
  };
  PyThreadState* self = PyEval_SaveThread();
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(threads);
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  } catch (...) {  // no thread to be had (or no memory for one): fewer threads
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  PyEval_RestoreThread(self);
}

struct CheckArgs {
  PyObject* chance;
  PyObject* stakes;
  PyObject* zero_loss;
  PyObject* loss_weight;
  PyObject* zero_weight;
  PyObject* tolerance;
  PyObject* best;
  PyObject* best_q;
};

constexpr capi::Signature<CheckArgs, 8> kCheck{"check",
                                               {"sandbox_limit.check", "sandbox/native/limit.cpp"},
                                               {{{"chance", &CheckArgs::chance},
                                                 {"stakes", &CheckArgs::stakes},
                                                 {"zero_loss", &CheckArgs::zero_loss},
                                                 {"loss_weight", &CheckArgs::loss_weight},
                                                 {"zero_weight", &CheckArgs::zero_weight},
                                                 {"tolerance", &CheckArgs::tolerance},
                                                 {"best", &CheckArgs::best},
                                                 {"best_q", &CheckArgs::best_q}}}};

capi::Ref check(PyObject*, const CheckArgs& a) {
  const View chance(a.chance, "chance", Kind::kFloat64, 1, false);
  const View stakes(a.stakes, "stakes", Kind::kInt64, 1, false);
  const View zero_loss(a.zero_loss, "zero_loss", Kind::kInt64, 1, false);
  const View best(a.best, "best", Kind::kInt64, 1, true);
  const View best_q(a.best_q, "best_q", Kind::kFloat64, 1, true);
  const double w = as_float(a.loss_weight, "loss_weight must be 0 or more");
  const double z = as_float(a.zero_weight, "zero_weight must be 0 or more");
  const double tolerance = as_float(a.tolerance, "tolerance must be 0 or more");
  if (kWin + w + z != kPockets) refuse_value("the weights must make 37 pockets with the win's 18");
  const std::size_t n = chance.size(), m = stakes.size();
  if (m == 0) refuse_value("stakes must hold a stake");
  check_range(stakes, 1, std::numeric_limits<std::int64_t>::max() / 4, true,
              "stakes must ascend from 1");
  if (zero_loss.size() != m) refuse_value("zero_loss must have one entry per stake");
  for (std::size_t k = 0; k < m; ++k) {
    if (zero_loss.ints()[k] < 0 || zero_loss.ints()[k] > stakes.ints()[k]) {
      refuse_value("zero_loss must lie between 0 and the stake");
    }
  }
  if (best.size() != n || best_q.size() != n) {
    refuse_value("best and best_q must have one entry per balance");
  }
  if (static_cast<std::size_t>(stakes.ints()[m - 1]) > (std::size_t{1} << 40)) {
    refuse_value("stakes must stay within 2**40 units");
  }

  const Check weighing(chance.floats(), n, stakes.ints(), zero_loss.ints(), m, w, z, tolerance);
  const unsigned threads = threads_for(n);
  for (std::size_t first = 0; first < n; first += kRound) {
    weigh(weighing, first, std::min(n, first + kRound), threads, best.writable_ints(),
          best_q.floats());
    capi::check_signals();
  }
  return capi::Ref::borrow(Py_None);
}

// ---- the entry --------------------------------------------------------------------------------

PyMethodDef g_methods[] = {
    capi::keywords_method<kEvaluate, evaluate>(
        "evaluate($module, stake, zero_loss, values, loss_weight, zero_weight, start, sweeps, "
        "settled, rounding, figures)\n--\n\n"
        "Sweeps of a policy's equations from values (in place), up to `sweeps` of them or until "
        "no figure moves by more than `settled` of its size, of the figures whose bits are set in "
        "`figures` (1: the chance, 2: the net, 4: the staked, 8: the spins; the others are left "
        "as they are): (settled, sweeps made, the largest residual of each figure over 37, "
        "rounding included)."),
    capi::keywords_method<kResiduals, residuals_of>(
        "residuals($module, stake, zero_loss, values, loss_weight, zero_weight, start, "
        "rounding)\n--\n\n"
        "The largest residual of each figure of a policy's equations over 37, rounding "
        "included."),
    capi::keywords_method<kCheck, check>(
        "check($module, chance, stakes, zero_loss, loss_weight, zero_weight, tolerance, best, "
        "best_q)\n--\n\n"
        "Every valid stake at every balance against 37 times its chance plus the tolerance: "
        "writes each balance's best stake that beats it (its position, -1 where none does) and "
        "its Q into best and best_q."),
};

void load(PyObject* module) { capi::publish(module, g_methods); }

constexpr capi::ModuleDescription kModule{kModuleName, kInit, load};

}  // namespace
}  // namespace limit

PyMODINIT_FUNC PyInit_sandbox_limit(void) { return capi::Definition<limit::kModule>::init(); }
