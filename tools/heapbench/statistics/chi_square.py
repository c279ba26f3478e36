"""The chi-square distribution's upper tail, exactly, for any degrees of
freedom: the regularised upper incomplete gamma function Q(df / 2, x / 2)
(Abramowitz and Stegun, Handbook of Mathematical Functions, 26.4.19), by
its series below a + 1 and its continued fraction above (6.5.29, 6.5.31),
the fraction evaluated by the modified Lentz method (Press et al.,
Numerical Recipes, 3rd ed., section 6.2). A few blocks give a test one to
four degrees of freedom, where the cube-root approximation is poor in the
far tail."""

import math

from heapbench.statistics import inversion

_EPSILON = 1e-15
_TINY = 1e-300
_MAX_TERMS = 10000


def _lower_series(a: float, x: float) -> float:
    """P(a, x) by its series."""
    term = total = 1 / a
    n = a
    for _ in range(_MAX_TERMS):
        n += 1
        term *= x / n
        total += term
        if abs(term) < abs(total) * _EPSILON:
            break
    return total * math.exp(-x + a * math.log(x) - math.lgamma(a))


def _upper_fraction(a: float, x: float) -> float:
    """Q(a, x) by its continued fraction."""
    b = x + 1 - a
    c = 1 / _TINY
    d = 1 / b
    found = d
    for i in range(1, _MAX_TERMS):
        an = -i * (i - a)
        b += 2
        d = an * d + b
        d = 1 / (d if abs(d) > _TINY else _TINY)
        c = b + an / c
        c = c if abs(c) > _TINY else _TINY
        found *= d * c
        if abs(d * c - 1) < _EPSILON:
            break
    return math.exp(-x + a * math.log(x) - math.lgamma(a)) * found


def above(value: float, freedom: float) -> float:
    """P(chi-square with `freedom` degrees of freedom > `value`)."""
    if freedom <= 0:
        raise ValueError("degrees of freedom above 0, not %r" % (freedom,))
    if value <= 0:
        return 1.0
    a, x = freedom / 2, value / 2
    if x < a + 1:
        return 1 - _lower_series(a, x)
    return _upper_fraction(a, x)


def quantile(probability: float, freedom: float) -> float:
    """The value chi-square with `freedom` degrees of freedom stays below
    with `probability`, by bisection on `above`."""
    if not 0 < probability < 1:
        raise ValueError("a probability between 0 and 1, not %r" % (probability,))
    return inversion.where_tail_falls_to(lambda value: above(value, freedom), 1 - probability,
                                         0.0, max(1.0, freedom))
