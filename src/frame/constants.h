// Constants shared by every entry point. The decimal literals are part of the library's results
// (they enter log densities and sentinels bit for bit), so they are written out, not computed.
#ifndef ZELVAR_FRAME_CONSTANTS_H
#define ZELVAR_FRAME_CONSTANTS_H

#include <limits>

namespace zelvar {

/// The largest finite double: failure sentinel, initial relative change and initial minimum.
inline constexpr double kBig = 1.7976931348623157e308;
/// kBig / 2: the previous log-likelihood assumed before the first EM/ME iteration.
inline constexpr double kHalfBig = 8.988465674311579e307;
/// log(2 pi) as this literal, two units in the last place below the double nearest log(2 pi).
inline constexpr double kLog2Pi = 1.837877066409345;
/// 1 + log(2 pi), as this literal; used by the single-Gaussian log-likelihoods.
inline constexpr double kLog2PiPlus1 = 2.837877066409345;
/// Posterior terms more than 708 below their row maximum are set to 0 (exp(-708) is normal).
inline constexpr double kExpCutoff = -708.0;
/// kBig cut to 14 significant digits; a different value from kBig, used only by the VVV
/// agglomeration.
inline constexpr double kNearBig = 1.7976931348623e308;

static_assert(kBig == std::numeric_limits<double>::max());
static_assert(kHalfBig == kBig / 2);
static_assert(kNearBig < kBig);

}  // namespace zelvar

#endif  // ZELVAR_FRAME_CONSTANTS_H
