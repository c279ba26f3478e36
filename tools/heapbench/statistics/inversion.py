"""Where a decreasing tail probability falls to a given value: the one
inversion the t and chi-square quantiles share."""

from typing import Callable


def where_tail_falls_to(tail: Callable[[float], float], target: float, low: float,
                        high: float) -> float:
    """The x at which `tail`, decreasing in x, falls to `target`: `low` is a
    point where the tail is above it; `high` is doubled until the tail is at
    most `target`, and the two bisected to 1e-12 relative."""
    while tail(high) > target:
        high *= 2
    for _ in range(200):
        middle = (low + high) / 2
        if tail(middle) > target:
            low = middle
        else:
            high = middle
        if high - low <= 1e-12 * high:
            break
    return (low + high) / 2
