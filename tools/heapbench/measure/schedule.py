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


def schedule(rounds, first=1):
    """(round number, (first label, second label)) for every slot, made as it
    is needed, so that any number of rounds takes constant memory: round 0
    is the warm-up, measured rounds are numbered from 1. A comparison taken
    up again from round `first` has no second warm-up: the programs were run
    and loaded already."""
    if first == 1:
        yield 0, ("A", "B")
    for r in range(first, rounds + 1):
        yield r, round_order(r - 1)
