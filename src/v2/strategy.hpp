// Every mode's settings, in one table: the version-2 encoder's stages read
// the strategy they are given and never test the mode themselves. Mode fast
// takes the first choice that is good enough; mode small searches further and
// writes a few candidates where they can differ. Internal to the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/common/format.hpp"
#include "src/v2/options.hpp"

namespace tolvarine::v2 {

struct Strategy {
  // Coders: the sections' own (0 in the options: this one), and whether the
  // value coder's stream is written beside the table coder's and kept where
  // it saves more than `table_allowance` of the bytes.
  std::uint8_t section_coder;
  bool values_beside_table;
  double table_allowance;

  // Max bounds, the wavelet path: base steps tried at these logs of the
  // bound (the smaller estimate kept), or, when none are listed, a
  // golden-section search of `golden_trials` trials.
  std::span<const double> step_logs;
  int golden_trials;
  // Corrections estimated on long signals from every stride-th sample
  // (true), or from runs of samples one run in a stride (false).
  bool corrections_from_single_samples;

  // RMS bounds: quantisers tried (of kRmsQuantisers), bisections of the step
  // on a signal, and refinements on the signal of a pilot's step.
  std::size_t rms_quantisers;
  int rms_bisections;
  int rms_refinements;

  // Predicted streams: the fixed predictors' orders, the highest order a
  // fitted one takes (fitted to the views too, or only to their differences
  // and then only at `only_fitted_order`), finalists the coder's estimate
  // decides among (the best by the rough measure: six, which on the
  // recordings measured chose as the full comparison did), exact residuals
  // ranked by a sample of a long segment.
  unsigned lowest_fixed_order;
  unsigned highest_fixed_order;
  unsigned highest_fitted_order;
  bool fit_views;
  unsigned only_fitted_order;  // 0: every order up to the highest
  std::size_t finalists;
  bool rank_by_sample;
  // Segments of the short length too, and mode fast's stream, kept if smaller.
  bool more_segmentations;
  // Within a bound in counts, the exact stream too, kept if smaller.
  bool exact_beside_quantum;

  // Grids: the share of samples on a grid from which the grid's indices are
  // coded without trying the samples' bits too; and whether, where at least
  // `near_grid_share` of the samples lie on a grid and the bound is within
  // `near_grid_half_steps` half steps of it, the exact stream is tried beside
  // the wavelet stream. The mode's own exact stream is at most a few per
  // cent smaller than mode fast's (8.3 % at most on the recordings
  // measured), at several times its cost: where `exact_share` of mode fast's
  // is no smaller than the wavelet stream, the mode's own is not tried.
  double grid_alone;
  bool grid_beside_bits;
  bool exact_near_grid;
  double near_grid_share;
  double near_grid_half_steps;
  double exact_share;
};

inline constexpr double kFastStepLogs[] = {1.5, 3.5};

inline constexpr Strategy kFastStrategy{
    .section_coder = kSectionTable,
    .values_beside_table = false,
    .table_allowance = 0.03,
    .step_logs = kFastStepLogs,
    .golden_trials = 0,
    .corrections_from_single_samples = true,
    .rms_quantisers = 1,
    .rms_bisections = 4,
    .rms_refinements = 2,
    .lowest_fixed_order = 1,
    .highest_fixed_order = 3,
    .highest_fitted_order = 8,
    .fit_views = false,
    .only_fitted_order = 8,
    .finalists = 1,
    .rank_by_sample = false,
    .more_segmentations = false,
    .exact_beside_quantum = false,
    .grid_alone = 0.9,
    .grid_beside_bits = false,
    .exact_near_grid = false,
    .near_grid_share = 0,
    .near_grid_half_steps = 0,
    .exact_share = 0,
};

inline constexpr Strategy kSmallStrategy{
    .section_coder = kSectionValues,
    .values_beside_table = true,
    .table_allowance = 0.03,
    .step_logs = {},
    .golden_trials = 9,
    .corrections_from_single_samples = false,
    .rms_quantisers = 2,
    .rms_bisections = 6,
    .rms_refinements = 4,
    .lowest_fixed_order = 0,
    .highest_fixed_order = 4,
    .highest_fitted_order = 31,
    .fit_views = true,
    .only_fitted_order = 0,
    .finalists = 6,
    .rank_by_sample = true,
    .more_segmentations = true,
    .exact_beside_quantum = true,
    .grid_alone = 0.99,
    .grid_beside_bits = true,
    .exact_near_grid = true,
    .near_grid_share = 0.99,
    .near_grid_half_steps = 8,
    .exact_share = 0.9,
};

inline const Strategy& strategy_for(BoundMode mode) {
  return mode == BoundMode::Fast ? kFastStrategy : kSmallStrategy;
}

}  // namespace tolvarine::v2
