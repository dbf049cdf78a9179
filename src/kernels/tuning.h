// Tuning constants of the kernels and of the blocked model steps, in one place.
//
// None of these changes a result: every blocked kernel keeps, per observation and per sum, the
// operation order of its plain reference, so a group, chunk or batch size only decides how much
// work runs side by side and what stays in cache. Stack blocks are sized by the limits below
// (kMaxBlockedVariables, kMaxTriangularVariables, kMaxReflectedVariables, kMaxRotatedVariables
// and kMaxRowWidth); larger problems take the plain in-order paths, except the rotated
// distances, which form their values again at each use instead. Above kMaxBlockedVariables
// the ellipsoidal kernels round differently from their plain references (the scatter factor's
// reflections by panels), and so does EEE from kMinPooledVariables on (its pooled fold) and
// from kMinSingleSolveVariables on (its single solves), for up to kMaxPooledComponents
// components; there too no size below decides anything beyond that rounding.
#ifndef ZELVAR_KERNELS_TUNING_H
#define ZELVAR_KERNELS_TUNING_H

#include "kernels/lanes.h"

// ZELVAR_SMALL_THRESHOLDS (a test build, CMake option of the same name) takes the second value
// of every size below: each blocked, batched and wide path then runs on inputs of a few rows,
// variables and components, where the sanitizers see every stack block filled to its bound.
// Nothing but the rounding above kMaxBlockedVariables depends on these sizes, so such a build
// gives the same bits as the default one except for the ellipsoidal and diagonal models beyond
// its kMaxBlockedVariables (4 variables).
#ifdef ZELVAR_SMALL_THRESHOLDS
#define ZELVAR_TUNED(value, small) (small)
#else
#define ZELVAR_TUNED(value, small) (value)
#endif

namespace zelvar::kernels {

/// Observations per group of every blocked log density (spherical, diagonal, triangular): two
/// lane groups, so that two independent sums per component hide the latency of an addition.
constexpr Index kDensityGroup = 2 * lanes::kLaneCount;
/// Components whose parameters one pass of the spherical and diagonal log densities holds; x
/// streams past once per batch.
constexpr Index kDensityBatch = ZELVAR_TUNED(32, 3);
/// Variables per block of those log densities above kMaxBlockedVariables: a group's block of
/// columns, n doubles apart, spans this many pages, which stay in the first-level TLB while
/// every component of the batch passes over them.
constexpr Index kDensityVariableBlock = ZELVAR_TUNED(16, 2);

/// Reciprocal scales the diagonal log densities above kMaxBlockedVariables keep on the stack
/// (32 KiB): the components of a batch are taken kStoredReciprocals / p at a time, one pass over
/// x each; beyond p = kStoredReciprocals each use forms its reciprocal again.
constexpr Index kStoredReciprocals = ZELVAR_TUNED(4096, 12);

/// Observations per chunk of the spherical M-step's squared distances, and components per
/// batch of them (the distances of a batch live on the stack: kDistanceBatch * kDistanceChunk).
constexpr Index kDistanceChunk = ZELVAR_TUNED(128, 37);
constexpr Index kDistanceBatch = ZELVAR_TUNED(8, 3);

/// Rows of x per transposed chunk of the observation sums (a multiple of the lane count).
constexpr Index kSumChunk = ZELVAR_TUNED(32, 8);
/// Rows per chunk of the observation sums when the components run across the lanes: x is read
/// straight from its columns, so a longer chunk gives each column a longer run of consecutive
/// lines (which the prefetchers follow) and fewer kernel calls; the chunk's transposed
/// memberships (four doubles a row, 16 KiB) live on the stack.
constexpr Index kSumColumnChunk = ZELVAR_TUNED(512, 12);
/// Row width of the observation sums' transposed block: the p variables, a column of ones,
/// zeros up to a multiple of four; p up to kMaxRowWidth - 1 is blocked (the chunk, 32 rows of
/// kMaxRowWidth doubles, 65 KiB, lives on the stack).
constexpr Index kMaxRowWidth = ZELVAR_TUNED(260, 12);
/// Accumulators stepped together over the rows of a chunk (with their centres, sixteen
/// registers' worth).
constexpr Index kSumGroupSlots = 8;
/// Accumulator slots (one component and four of its variables) and components per batch of the
/// observation sums; each batch is one pass over x, so more components cost more passes, never
/// more stack.
constexpr Index kSumMaxSlots = ZELVAR_TUNED(256, 6);
constexpr Index kSumMaxBatchComponents = ZELVAR_TUNED(32, 3);
/// Components per batch of the diagonal models' mean accumulation (its totals on the stack).
constexpr Index kMeanBatch = ZELVAR_TUNED(32, 3);

/// Largest p of the blocked scatter factor and triangular log density (their stack blocks are
/// sized by it); larger p takes the per-observation in-order paths.
constexpr Index kMaxBlockedVariables = ZELVAR_TUNED(64, 4);
/// Fewest variables for which the one-by-one fold of the scatter factor adds each projection's
/// eight partial sums pairwise (kernels/scatter_factor.cpp): from there on that is faster than
/// the running sum, whose rounding the smaller p keep.
constexpr Index kMinTreeVariables = ZELVAR_TUNED(9, 3);
/// Fewest variables for which the rotated distances of EEV and VEV come from one triangular
/// solve with the factor of D S^2 D' (kernels/rotated_density.h; p^2 flops per observation
/// instead of the rotation's 2 p^2) rather than from the rotation itself, whose bits the smaller
/// p keep. It serves up to kMaxReflectedVariables.
constexpr Index kMinRotatedSolveVariables = ZELVAR_TUNED(9, 5);
/// Largest p of the blocked triangular log density: its group's solutions, p by kDensityGroup
/// doubles (32 KiB at 256), live on the stack; larger p takes the per-observation path, which
/// runs the same operations.
constexpr Index kMaxTriangularVariables = ZELVAR_TUNED(256, 8);
/// Largest p of the blocked scatter factor by reflections (its block of kScatterBlockRows rows,
/// 64 KiB at 256, lives on the stack); larger p takes the rotations row by row. Above
/// kMaxBlockedVariables a block that has to be folded by rotations after all is undone
/// reflection by reflection instead of copied back.
constexpr Index kMaxReflectedVariables = ZELVAR_TUNED(256, 8);
/// Largest p whose centred group the rotated distances keep on the stack (p by kDensityGroup
/// doubles, 32 KiB at 256); beyond it each use forms the same difference again.
constexpr Index kMaxRotatedVariables = ZELVAR_TUNED(256, 8);
/// Most components whose common scatter from kMinPooledVariables on is folded as one pooled
/// factor (kernels/scatter_factor.h; its G by G factor lives on the stack).
constexpr Index kMaxPooledComponents = ZELVAR_TUNED(32, 3);
/// Fewest variables for which EEE folds its components' scatter as one pooled factor
/// (pools_components): from 16 on that is faster than G folds (at 12 the two are even, at 4 and
/// 8 the per-component folds are faster). The small-thresholds build starts just above its
/// kMaxBlockedVariables, as it did before.
constexpr Index kMinPooledVariables = ZELVAR_TUNED(16, 5);
/// Fewest variables for which EEE's log densities solve once per observation (solves_once):
/// one solve and G differences per observation cost less than G solves at every p (at p = 8
/// and G = 5 an EM iteration takes about 15% less), so every p does.
constexpr Index kMinSingleSolveVariables = 1;
/// Doubles of the EEE agglomeration's stack block of whitened group means (512 KiB): it sets
/// how many groups one slab holds (agglomeration/eee.cpp, slab_groups). The slab size decides
/// no result; the small-thresholds build lowers it so that the tests' few groups span several
/// slabs.
constexpr Index kWhitenedEntries = ZELVAR_TUNED(Index(1) << 16, 1024);
/// Weighted rows folded into a scatter factor per orthogonal block transformation.
constexpr Index kScatterBlockRows = 4 * lanes::kLaneCount;

/// Rows folded side by side into one triangular factor by fold_diagonals (two groups of four),
/// and the largest p for which callers keep those rows and their diagonals on the stack
/// (kFoldLanes p doubles each, 4 KiB at 64); larger p folds one row at a time.
constexpr Index kFoldLanes = 2 * lanes::kQuadWidth;
constexpr Index kMaxFoldVariables = kMaxBlockedVariables;
/// Largest p for which callers of union_diagonals keep its lane factors on the stack
/// (kFoldLanes p^2 doubles, 16 KiB at 16); larger p evaluates those unions one at a time.
constexpr Index kMaxUnionLaneVariables = ZELVAR_TUNED(16, 3);

/// Largest p and G for which the ellipsoidal M-steps fold the scatter of all components in one
/// pass over x (joint_scatter_factors: per component the same blocks and bits as one pass per
/// component); the components' next blocks are kept as observation numbers on the stack.
constexpr Index kMaxJointFoldVariables = 8;
constexpr Index kMaxJointFoldComponents = ZELVAR_TUNED(32, 3);
/// Rows per block of the posterior normalization: each of its steps (log terms and maxima,
/// exponentials and sums, scaling) runs over a block's rows of every column before the next,
/// so that many independent exponentials run side by side; the block's columns, maxima, sums
/// and reciprocals stay in the first-level cache (with 5 columns, 8 KiB). A multiple of the
/// lane count.
constexpr Index kPosteriorBlock = ZELVAR_TUNED(128, 16);
/// Columns whose log proportions the posterior normalization forms once per call and keeps on
/// the stack; with more columns they are formed per entry, with the library's own exp and log
/// like the stored ones (never the system's, whose rounding follows the processor). Kept the
/// same in every build, the small-sizes test build included.
constexpr Index kStoredColumns = 64;

// What the guards of the stack blocks rely on, whichever sizes are chosen.
static_assert(kMaxBlockedVariables <= kMaxTriangularVariables &&
                  kMaxBlockedVariables <= kMaxReflectedVariables &&
                  kMaxBlockedVariables <= kMaxRotatedVariables,
              "the wide paths start above the blocked ones");
static_assert(kMinRotatedSolveVariables >= 2 && kMinRotatedSolveVariables <= kMaxReflectedVariables,
              "the rotated distances solve from some p within the reflected sizes");
static_assert(kMinPooledVariables >= 2 && kMinPooledVariables <= kMaxBlockedVariables + 1,
              "EEE pools from some p up to the first wide one");
static_assert(kMinSingleSolveVariables >= 1 && kMinSingleSolveVariables <= kMinPooledVariables,
              "EEE solves once from some p on, at the latest where it pools");
static_assert(kMaxUnionLaneVariables <= kMaxFoldVariables,
              "union_diagonals keeps a lane row of kMaxFoldVariables variables");
static_assert(kMaxRowWidth % lanes::kQuadWidth == 0 && kMaxRowWidth >= lanes::kQuadWidth,
              "a padded row of p <= kMaxRowWidth - 1 variables and the ones fits the row width");
static_assert(kSumMaxSlots * lanes::kQuadWidth >= kMaxRowWidth,
              "a batch of the observation sums holds at least one component");
static_assert(kSumGroupSlots >= 1 && kSumGroupSlots <= 8,
              "the observation sums have kernels for groups of 1 to 8 slots");
static_assert(kSumChunk % lanes::kLaneCount == 0, "a chunk is whole lane groups");
static_assert(kDensityBatch >= 1 && kDistanceBatch >= 1 && kMeanBatch >= 1 &&
                  kSumMaxBatchComponents >= 1 && kMaxPooledComponents >= 1 && kStoredColumns >= 1 &&
                  kDensityVariableBlock >= 1 && kDistanceChunk >= 1 && kSumColumnChunk >= 1,
              "every batch and chunk takes at least one item");

}  // namespace zelvar::kernels

#undef ZELVAR_TUNED

#endif  // ZELVAR_KERNELS_TUNING_H
