"""Student's t distribution, for intervals whose variance is itself estimated:
its distribution function and quantile for any positive degrees of freedom,
fractional ones included (Welch-Satterthwaite's), in pure Python.

The distribution function is the regularised incomplete beta function,
P(|T| > t) = I_x(df / 2, 1 / 2) with x = df / (df + t^2) (Abramowitz and
Stegun, Handbook of Mathematical Functions, 26.7.1 and 26.5.27), evaluated
by its continued fraction (26.5.8) with the modified Lentz method (Press
et al., Numerical Recipes, 3rd ed., section 6.4). The quantile bisects it:
the study asks for a few quantiles per pair, so exactness matters more than
speed, and each (level, df) is kept once found.
"""

import functools
import math
import statistics
from typing import NamedTuple, Optional, Sequence, Tuple

from heapbench.statistics import inversion

_TINY = 1e-300
_EPSILON = 1e-15
_MAX_TERMS = 10000


def _beta_fraction(a: float, b: float, x: float) -> float:
    """The continued fraction of I_x(a, b), without its prefactor."""
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1)
    d = 1 / (d if abs(d) > _TINY else _TINY)
    found = d
    for m in range(1, _MAX_TERMS):
        for numerator in (m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                          -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))):
            d = 1 + numerator * d
            d = 1 / (d if abs(d) > _TINY else _TINY)
            c = 1 + numerator / c
            c = c if abs(c) > _TINY else _TINY
            found *= c * d
        if abs(c * d - 1) < _EPSILON:
            break
    return found


def _regularised_beta(a: float, b: float, x: float) -> float:
    """I_x(a, b) for 0 <= x <= 1."""
    if x <= 0:
        return 0.0
    if x >= 1:
        return 1.0
    log_front = (math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b)
                 + a * math.log(x) + b * math.log1p(-x))
    # The fraction converges fast on this side of the mean; the other side
    # is read through the symmetry I_x(a, b) = 1 - I_(1-x)(b, a).
    if x < (a + 1) / (a + b + 2):
        return math.exp(log_front) * _beta_fraction(a, b, x) / a
    return 1 - math.exp(log_front) * _beta_fraction(b, a, 1 - x) / b


def two_sided_tail(t: float, df: float) -> float:
    """P(|T| > t) for T with `df` degrees of freedom; the normal's for df = inf."""
    if math.isinf(df):
        return 2 * statistics.NormalDist().cdf(-abs(t))
    return _regularised_beta(df / 2, 0.5, df / (df + t * t))


def cdf(t: float, df: float) -> float:
    """P(T <= t)."""
    tail = two_sided_tail(t, df) / 2
    return 1 - tail if t > 0 else tail


@functools.lru_cache(maxsize=4096)
def quantile(confidence: float, df: float) -> float:
    """The t with P(|T| <= t) = `confidence`: the multiplier of a standard
    error for a two-sided interval at that level. The normal's for df = inf
    (and beyond a million degrees of freedom, where the two agree to 1e-6)."""
    if not 0 < confidence < 1:
        raise ValueError("a confidence in (0, 1), not %r" % (confidence,))
    if not df > 0:
        raise ValueError("degrees of freedom above 0, not %r" % (df,))
    normal = statistics.NormalDist().inv_cdf((1 + confidence) / 2)
    if df > 1e6:
        return normal
    # t's tails are heavier than the normal's: its quantile lies above.
    return inversion.where_tail_falls_to(lambda t: two_sided_tail(t, df), 1 - confidence,
                                         normal, normal)


def summed(parts: Sequence[Tuple[float, float]]) -> Tuple[float, float]:
    """(the sum, its degrees of freedom) of independent variances, each
    (variance, the degrees of freedom it was read with): Welch and
    Satterthwaite's approximation, inf where every part is known."""
    variance = sum(part for part, _ in parts)
    spread = sum(part ** 2 / df for part, df in parts if math.isfinite(df))
    return variance, variance ** 2 / spread if spread else math.inf


class Difference(NamedTuple):
    """mean(second) - mean(first), with its interval and degrees of freedom."""

    estimate: float
    low: float
    high: float
    df: float


def welch(first: Sequence[float], second: Sequence[float], confidence: float
          ) -> Optional[Difference]:
    """The difference of two samples' means with Welch's t interval (Welch,
    "The generalization of 'Student's' problem when several different
    population variances are involved", Biometrika 34, 1947): each side's
    variance its own, the degrees of freedom Satterthwaite's. Blocks under
    a busy machine may spread more than blocks under an idle one, so no
    common variance is assumed. None with fewer than two values on a side,
    or no spread on either."""
    if len(first) < 2 or len(second) < 2:
        return None
    variance, df = summed([(statistics.variance(side) / len(side), len(side) - 1)
                           for side in (first, second)])
    if not variance > 0:
        return None
    estimate = statistics.fmean(second) - statistics.fmean(first)
    spread = quantile(confidence, df) * math.sqrt(variance)
    return Difference(estimate, estimate - spread, estimate + spread, df)
