"""The order in which the two programs run."""

ORDER_NAME = "ABBA/BAAB"
WARMUP_ROUNDS = 1


def round_order(index):
    """The order of round `index`: ABBA/BAAB over blocks of two rounds.

    Rounds go AB BA | BA AB | AB BA | ..., so over every four rounds each
    program runs first twice and its mean position in time equals the
    other's: a linear drift (heating, a background job winding down) hits
    both programs equally.
    """
    block, position = divmod(index, 2)
    return ("A", "B") if (block + position) % 2 == 0 else ("B", "A")


def schedule(rounds):
    """[(round number, (first label, second label))]: round 0 is the warm-up,
    measured rounds are numbered from 1."""
    return [(0, ("A", "B"))] + [(r, round_order(r - 1)) for r in range(1, rounds + 1)]
