// sandbox/native/elimination.cpp: the chain-by-chain elimination of the sandbox's float grid
// (sandbox/fast_live.py, "the elimination"), in one call: the loop over the chains and the back
// substitution, on the arrays that fast_live lays out. fast_live's numpy statement of the same loop
// is the reference that this one is tested against.
//
// Every cell's row holds its constants (the figures' columns), one coefficient per pending first
// cell (the slots' columns) and the coefficient of the first cell of the chain one first stake up
// (the last column, `next`). A chain is solved in place:
//   1. each zero that falls to a lower chain adds that chain's row, brought to this frame, times
//      the zero's factor;
//   2. the recurrence down the chain: row_j += b_j row_(j-1), where b_j is the loss's factor;
//   3. where the chain holds its own first cell F (slot r), F = f . (the rest) with
//      f = last / (1 - last[r]), f[r] = 0, is put into every row, and slot r takes the `next`
//      column; where it does not, slot r takes the `next` column at once;
//   4. the rows that later zeros fall to go into the ring.
// Rows in the ring are in the frame of the chain that wrote them. Rather than map each of them at
// every chain, the ring keeps, per tag, the product of the chains' maps since the rows of that tag
// were written (one rank-one update per chain and tag), and maps every row once per segment of
// chains, after which the products start again from the identity.
//
// Once the top chain is solved no slot is pending, so the slots are 0 in the last frame; from the
// top down each chain's f gives its first cell in the frame before it, and each row gives its
// cell's figures from the slots' values in its chain's frame.
//
// solve_forward runs the same loop for the expected visits of sandbox/distribution.py, whose
// chains are taken keys down: there a chain's first cell is not its last row but the sum of the
// rows that `collect` weights (the visits of its cells whose win goes on), which the chain a
// first stake up took as `next`; a zero's row is written by the cell it falls from and read by
// the one it falls to.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "capi/load.hpp"
#include "capi/module.hpp"
#include "sandbox/native/arrays.hpp"

namespace elimination {
namespace {

using sandbox_native::as_count;
using sandbox_native::check_range;
using sandbox_native::Kind;
using sandbox_native::refuse_value;
using sandbox_native::View;

constexpr const char* kModuleName = "sandbox_elimination";
constexpr capi::EntryName kInit{"init sandbox_elimination", "sandbox/native/elimination.cpp"};

// The grid as the loop reads it, every index checked against the arrays it indexes.
struct Grid {
  double* rows;                     // count x stride: constants, slots, next
  double* values;                   // count x figures
  const double* loss;               // count: the loss's factor b_j
  const std::int64_t* starts;       // chains + 1: each chain's first row, then count
  const std::int64_t* slot;         // chains: the column of the chain's slot
  const std::int64_t* holds_first;  // chains: whether the chain's last row is its first cell
  const std::int64_t* states;       // chains: the states the chain's cells stand for
  const std::int64_t* fall_cell;    // falls: the rows whose zero falls to a lower chain
  const std::int64_t* fall_from;    // falls: the ring position that the zero reads
  const double* fall_factor;        // falls: the zero's factor
  const std::int64_t* write_cell;   // writes: the rows that later zeros fall to
  const std::int64_t* write_to;     // writes: their ring positions
  const double* collect;            // count, or null: the rows whose sum is a chain's first cell
  std::size_t count, stride, width, figures, slots, chains, falls, writes, ring_size;
};

// ---- the ring ---------------------------------------------------------------------------------

// The rows that zeros fall to, each in the frame of the chain that wrote it, with a product of
// maps per tag. A map x -> x + x[r] change leaves the constants' part of a row as it is, so a
// product's constant rows are the identity's: only its slots' rows are kept.
class Ring {
 public:
  Ring(std::size_t size, std::size_t width, std::size_t figures)
      : size_(size),
        width_(width),
        figures_(figures),
        slots_(width - figures),
        // A refresh costs the ring's rows, each chain the segment's products: balanced where the
        // segment is about the square root of twice the rows.
        segment_(std::clamp<std::size_t>(
            static_cast<std::size_t>(std::sqrt(2.0 * static_cast<double>(size))), 1, 4096)),
        rows_(size * width),
        tag_(size),
        products_((segment_ + 1) * slots_ * width),
        scratch_(width) {
    set_identity(0);
  }

  // out = the row at pos brought to the current frame.
  void read(std::size_t pos, double* out) const {
    const double* x = &rows_[pos * width_];
    const double* p = product(tag_[pos]);
    std::fill(out, out + width_, 0.0);
    std::copy(x, x + figures_, out);
    for (std::size_t s = 0; s < slots_; ++s) {
      const double a = x[figures_ + s];
      if (a == 0.0) continue;
      const double* p_row = p + s * width_;
      for (std::size_t k = 0; k < width_; ++k) out[k] += a * p_row[k];
    }
  }

  // The map x -> x + x[r] change, applied to every product in use.
  void map(std::size_t r, const double* change) {
    if (!size_) return;
    for (std::size_t t = 0; t < used_; ++t) {
      double* p = product(t);
      for (std::size_t s = 0; s < slots_; ++s) {
        double* p_row = p + s * width_;
        const double a = p_row[r];
        if (a == 0.0) continue;
        for (std::size_t k = 0; k < width_; ++k) p_row[k] += a * change[k];
      }
    }
  }

  // A fresh tag for the rows that a chain is about to write; at the end of a segment, every row
  // is mapped to the current frame first.
  void begin_writing() {
    if (used_ == segment_ + 1) refresh();
    set_identity(used_);
    writing_ = used_++;
  }

  void write(std::size_t pos, const double* row) {
    std::copy(row, row + width_, &rows_[pos * width_]);
    tag_[pos] = writing_;
  }

 private:
  double* product(std::size_t t) { return &products_[t * slots_ * width_]; }
  const double* product(std::size_t t) const { return &products_[t * slots_ * width_]; }

  void set_identity(std::size_t t) {
    double* p = product(t);
    std::fill(p, p + slots_ * width_, 0.0);
    for (std::size_t s = 0; s < slots_; ++s) p[s * width_ + figures_ + s] = 1.0;
  }

  void refresh() {
    for (std::size_t pos = 0; pos < size_; ++pos) {
      read(pos, scratch_.data());
      std::copy(scratch_.begin(), scratch_.end(), &rows_[pos * width_]);
      tag_[pos] = 0;
    }
    set_identity(0);
    used_ = 1;
  }

  std::size_t size_, width_, figures_, slots_, segment_;
  std::vector<double> rows_;
  std::vector<std::size_t> tag_;
  std::vector<double> products_;
  std::vector<double> scratch_;
  std::size_t used_ = 1;
  std::size_t writing_ = 0;
};

// ---- the loop ---------------------------------------------------------------------------------

constexpr std::size_t kChainsPerTick = 256;  // chains between two looks at signals and progress

// Tells progress (None or a callable) the states solved since it was last told; raises what a
// signal handler raises.
void tick(PyObject* progress, std::int64_t& pending) {
  capi::check_signals();
  if (progress == Py_None || pending == 0) return;
  capi::Ref states = capi::own_new(PyLong_FromLongLong(pending));
  pending = 0;
  capi::own_new(PyObject_CallOneArg(progress, states.get()));
}

// Solves every chain in place and gives each chain's f (stride entries) where it holds its first
// cell: first_cell[c] is its index in maps, or -1.
void eliminate(const Grid& g, PyObject* progress, std::vector<double>& maps,
               std::vector<std::int64_t>& first_cell) {
  const std::size_t width = g.width, stride = g.stride, next = g.width;
  Ring ring(g.ring_size, width, g.figures);
  std::vector<double> current(width), f(stride), change(width), collected(stride);
  std::size_t fall = 0, write = 0;
  std::int64_t pending = 0;
  for (std::size_t c = 0; c < g.chains; ++c) {
    const auto first = static_cast<std::size_t>(g.starts[c]);
    const auto end = static_cast<std::size_t>(g.starts[c + 1]);
    const auto r = static_cast<std::size_t>(g.slot[c]);
    auto row = [&](std::size_t i) { return g.rows + i * stride; };

    for (; fall < g.falls && static_cast<std::size_t>(g.fall_cell[fall]) < end; ++fall) {
      ring.read(static_cast<std::size_t>(g.fall_from[fall]), current.data());
      double* x = row(static_cast<std::size_t>(g.fall_cell[fall]));
      const double factor = g.fall_factor[fall];
      for (std::size_t k = 0; k < width; ++k) x[k] += factor * current[k];
    }

    for (std::size_t i = first + 1; i < end; ++i) {
      const double b = g.loss[i];
      if (b == 0.0) continue;  // the loss stops the session
      double* x = row(i);
      const double* above = row(i - 1);
      for (std::size_t k = 0; k < stride; ++k) x[k] += b * above[k];
    }

    if (g.holds_first[c]) {
      const double* last = row(end - 1);
      if (g.collect) {  // the first cell is the sum of the rows that collect weights
        std::fill(collected.begin(), collected.end(), 0.0);
        for (std::size_t i = first; i < end; ++i) {
          const double w = g.collect[i];
          if (w == 0.0) continue;
          const double* x = row(i);
          for (std::size_t k = 0; k < stride; ++k) collected[k] += w * x[k];
        }
        last = collected.data();
      }
      const double pivot = 1.0 - last[r];
      for (std::size_t k = 0; k < stride; ++k) f[k] = last[k] / pivot;
      f[r] = 0.0;
      for (std::size_t i = first; i < end; ++i) {
        double* x = row(i);
        const double a = x[r];
        if (a != 0.0) {
          for (std::size_t k = 0; k < stride; ++k) x[k] += a * f[k];
        }
        x[r] = x[next];
      }
      std::copy(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(width), change.begin());
      change[r] = f[next] - 1.0;
      ring.map(r, change.data());
      first_cell[c] = static_cast<std::int64_t>(maps.size() / stride);
      maps.insert(maps.end(), f.begin(), f.end());
    } else {
      for (std::size_t i = first; i < end; ++i) row(i)[r] += row(i)[next];
    }

    if (write < g.writes && static_cast<std::size_t>(g.write_cell[write]) < end) {
      ring.begin_writing();
      for (; write < g.writes && static_cast<std::size_t>(g.write_cell[write]) < end; ++write) {
        ring.write(static_cast<std::size_t>(g.write_to[write]),
                   row(static_cast<std::size_t>(g.write_cell[write])));
      }
    }

    pending += g.states[c];
    if (c % kChainsPerTick == kChainsPerTick - 1) tick(progress, pending);
  }
  tick(progress, pending);
}

// From the top chain down: each cell's figures from its row and the slots' values in its chain's
// frame (0 after the top), then the chain's first cell in the frame before it.
void back_substitute(const Grid& g, const std::vector<double>& maps,
                     const std::vector<std::int64_t>& first_cell) {
  const std::size_t figures = g.figures, slots = g.slots, width = g.width, stride = g.stride;
  std::vector<double> window(slots * figures, 0.0), fresh(figures);
  for (std::size_t c = g.chains; c-- > 0;) {
    const auto first = static_cast<std::size_t>(g.starts[c]);
    const auto end = static_cast<std::size_t>(g.starts[c + 1]);
    for (std::size_t i = first; i < end; ++i) {
      const double* x = g.rows + i * stride;
      double* out = g.values + i * figures;
      std::copy(x, x + figures, out);
      for (std::size_t s = 0; s < slots; ++s) {
        const double a = x[figures + s];
        if (a == 0.0) continue;
        for (std::size_t j = 0; j < figures; ++j) out[j] += a * window[s * figures + j];
      }
    }
    if (first_cell[c] < 0) continue;
    const double* f = &maps[static_cast<std::size_t>(first_cell[c]) * stride];
    const std::size_t mine = static_cast<std::size_t>(g.slot[c]) - figures;
    for (std::size_t j = 0; j < figures; ++j) {
      double v = f[j];
      for (std::size_t s = 0; s < slots; ++s) v += f[figures + s] * window[s * figures + j];
      fresh[j] = v + f[width] * window[mine * figures + j];
    }
    std::copy(fresh.begin(), fresh.end(),
              window.begin() + static_cast<std::ptrdiff_t>(mine * figures));
  }
}

// ---- the entry --------------------------------------------------------------------------------

struct SolveArgs {
  PyObject* rows;
  PyObject* values;
  PyObject* loss_factor;
  PyObject* chain_starts;
  PyObject* chain_slot;
  PyObject* holds_first;
  PyObject* chain_states;
  PyObject* fall_cell;
  PyObject* fall_from;
  PyObject* fall_factor;
  PyObject* write_cell;
  PyObject* write_to;
  PyObject* ring_size;
  PyObject* figures;
  PyObject* progress;
};

constexpr capi::Signature<SolveArgs, 15> kSolve{
    "solve",
    {"sandbox_elimination.solve", "sandbox/native/elimination.cpp"},
    {{{"rows", &SolveArgs::rows},
      {"values", &SolveArgs::values},
      {"loss_factor", &SolveArgs::loss_factor},
      {"chain_starts", &SolveArgs::chain_starts},
      {"chain_slot", &SolveArgs::chain_slot},
      {"holds_first", &SolveArgs::holds_first},
      {"chain_states", &SolveArgs::chain_states},
      {"fall_cell", &SolveArgs::fall_cell},
      {"fall_from", &SolveArgs::fall_from},
      {"fall_factor", &SolveArgs::fall_factor},
      {"write_cell", &SolveArgs::write_cell},
      {"write_to", &SolveArgs::write_to},
      {"ring_size", &SolveArgs::ring_size},
      {"figures", &SolveArgs::figures},
      {"progress", &SolveArgs::progress}}}};

bool overlap(const View& a, const View& b) {
  const auto* a0 = static_cast<const char*>(a.begin());
  const auto* b0 = static_cast<const char*>(b.begin());
  return a0 < b0 + b.bytes() && b0 < a0 + a.bytes();
}

// Both directions' entries: collect (None for the figures) as solve_forward takes it.
capi::Ref run(const SolveArgs& a, PyObject* collect_obj) {
  const View rows(a.rows, "rows", Kind::kFloat64, 2, true);
  const View values(a.values, "values", Kind::kFloat64, 2, true);
  const View loss(a.loss_factor, "loss_factor", Kind::kFloat64, 1, false);
  const View starts(a.chain_starts, "chain_starts", Kind::kInt64, 1, false);
  const View slot(a.chain_slot, "chain_slot", Kind::kInt64, 1, false);
  const View holds_first(a.holds_first, "holds_first", Kind::kInt64, 1, false);
  const View states(a.chain_states, "chain_states", Kind::kInt64, 1, false);
  const View fall_cell(a.fall_cell, "fall_cell", Kind::kInt64, 1, false);
  const View fall_from(a.fall_from, "fall_from", Kind::kInt64, 1, false);
  const View fall_factor(a.fall_factor, "fall_factor", Kind::kFloat64, 1, false);
  const View write_cell(a.write_cell, "write_cell", Kind::kInt64, 1, false);
  const View write_to(a.write_to, "write_to", Kind::kInt64, 1, false);
  const std::int64_t ring_size = as_count(a.ring_size, "ring_size must be 0 or more");
  const std::int64_t figures = as_count(a.figures, "figures must be 0 or more");
  if (a.progress != Py_None && !PyCallable_Check(a.progress)) {
    capi::raise(PyExc_TypeError, "progress must be None or a callable");
  }

  const std::size_t count = rows.size(0), stride = rows.size(1);
  const auto f = static_cast<std::size_t>(figures);
  // At least one slot and the `next` column beside the constants.
  if (f == 0 || stride < f + 2) refuse_value("rows need the figures, a slot and the next column");
  if (values.size(0) != count || values.size(1) != f) {
    refuse_value("values must have one row of figures per row of rows");
  }
  if (overlap(rows, values)) refuse_value("rows and values must not share memory");
  if (loss.size() != count) refuse_value("loss_factor must have one entry per row");
  if (starts.size() < 1) refuse_value("chain_starts must end with the number of rows");
  const std::size_t chains = starts.size() - 1;
  if (starts.ints()[0] != 0 || static_cast<std::size_t>(starts.ints()[chains]) != count) {
    refuse_value("chain_starts must run from 0 to the number of rows");
  }
  check_range(starts, 0, static_cast<std::int64_t>(count) + 1, true,
              "chain_starts must ascend through the rows");
  if (slot.size() != chains || holds_first.size() != chains || states.size() != chains) {
    refuse_value("chain_slot, holds_first and chain_states must have one entry per chain");
  }
  const auto width = static_cast<std::int64_t>(stride - 1);
  check_range(slot, figures, width, false, "chain_slot must name a slot's column");
  if (fall_from.size() != fall_cell.size() || fall_factor.size() != fall_cell.size()) {
    refuse_value("fall_cell, fall_from and fall_factor must have one entry per fall");
  }
  if (write_to.size() != write_cell.size()) {
    refuse_value("write_cell and write_to must have one entry per write");
  }
  const auto rows_end = static_cast<std::int64_t>(count);
  check_range(fall_cell, 0, rows_end, true, "fall_cell must ascend through the rows");
  check_range(write_cell, 0, rows_end, true, "write_cell must ascend through the rows");
  check_range(fall_from, 0, ring_size, false, "fall_from must name ring positions");
  check_range(write_to, 0, ring_size, false, "write_to must name ring positions");

  std::optional<View> collect;
  if (collect_obj) {
    collect.emplace(collect_obj, "collect", Kind::kFloat64, 1, false);
    if (collect->size() != count) refuse_value("collect must have one entry per row");
  }

  const Grid g{.rows = rows.floats(),
               .values = values.floats(),
               .loss = loss.floats(),
               .starts = starts.ints(),
               .slot = slot.ints(),
               .holds_first = holds_first.ints(),
               .states = states.ints(),
               .fall_cell = fall_cell.ints(),
               .fall_from = fall_from.ints(),
               .fall_factor = fall_factor.floats(),
               .write_cell = write_cell.ints(),
               .write_to = write_to.ints(),
               .collect = collect ? collect->floats() : nullptr,
               .count = count,
               .stride = stride,
               .width = stride - 1,
               .figures = f,
               .slots = stride - 1 - f,
               .chains = chains,
               .falls = fall_cell.size(),
               .writes = write_cell.size(),
               .ring_size = static_cast<std::size_t>(ring_size)};
  std::vector<double> maps;
  std::vector<std::int64_t> first_cell(chains, -1);
  eliminate(g, a.progress, maps, first_cell);
  back_substitute(g, maps, first_cell);
  return capi::Ref::borrow(Py_None);
}

capi::Ref solve(PyObject*, const SolveArgs& a) { return run(a, nullptr); }

// The visits' direction (sandbox/distribution.py): the same arrays and a weight per row, the
// rows whose weighted sum is each chain's first cell in place of its last row.
struct ForwardArgs : SolveArgs {
  PyObject* collect;
};

constexpr capi::Signature<ForwardArgs, 16> kSolveForward{
    "solve_forward",
    {"sandbox_elimination.solve_forward", "sandbox/native/elimination.cpp"},
    {{{"rows", &ForwardArgs::rows},
      {"values", &ForwardArgs::values},
      {"loss_factor", &ForwardArgs::loss_factor},
      {"chain_starts", &ForwardArgs::chain_starts},
      {"chain_slot", &ForwardArgs::chain_slot},
      {"holds_first", &ForwardArgs::holds_first},
      {"chain_states", &ForwardArgs::chain_states},
      {"fall_cell", &ForwardArgs::fall_cell},
      {"fall_from", &ForwardArgs::fall_from},
      {"fall_factor", &ForwardArgs::fall_factor},
      {"write_cell", &ForwardArgs::write_cell},
      {"write_to", &ForwardArgs::write_to},
      {"ring_size", &ForwardArgs::ring_size},
      {"figures", &ForwardArgs::figures},
      {"progress", &ForwardArgs::progress},
      {"collect", &ForwardArgs::collect}}}};

capi::Ref solve_forward(PyObject*, const ForwardArgs& a) { return run(a, a.collect); }

PyMethodDef g_methods[] = {
    capi::keywords_method<kSolve, solve>(
        "solve($module, rows, values, loss_factor, chain_starts, chain_slot, holds_first, "
        "chain_states, fall_cell, fall_from, fall_factor, write_cell, write_to, ring_size, "
        "figures, progress)\n--\n\n"
        "Solves the chains of the float grid in place in rows and writes every cell's figures "
        "into values."),
    capi::keywords_method<kSolveForward, solve_forward>(
        "solve_forward($module, rows, values, loss_factor, chain_starts, chain_slot, "
        "holds_first, chain_states, fall_cell, fall_from, fall_factor, write_cell, write_to, "
        "ring_size, figures, progress, collect)\n--\n\n"
        "As solve, with each chain's first cell the sum of its rows that collect weights."),
};

void load(PyObject* module) { capi::publish(module, g_methods); }

constexpr capi::ModuleDescription kModule{kModuleName, kInit, load};

}  // namespace
}  // namespace elimination

PyMODINIT_FUNC PyInit_sandbox_elimination(void) {
  return capi::Definition<elimination::kModule>::init();
}
