"""The words the tools share, each an enumeration: a misspelt phase or
verdict fails where it is written (an AttributeError for Phase.DELETMAX, a
ValueError for Phase("deletemax")) instead of reading as something else.

Members are also the strings they stand for, so that they print, compare,
key a dict and go into JSON as the text of the reports and files always had.
"""

import enum


class Word(str, enum.Enum):
    """A member that formats as its own text."""

    def __str__(self) -> str:
        return self.value

    def __format__(self, how: str) -> str:
        return format(self.value, how)


class Phase(Word):
    INSERT = "Insert"
    DELETEMAX = "DeleteMax"
    TOTAL = "Total"  # Insert + DeleteMax of the same run


class Verdict(Word):
    """What an interval of B/A supports (stats.verdict)."""

    FASTER = "faster"  # B takes less time
    SLOWER = "slower"
    EQUIVALENT = "equivalent"  # within the margin
    INCONCLUSIVE = "inconclusive"

    @property
    def is_difference(self) -> bool:
        return self in (Verdict.FASTER, Verdict.SLOWER)


PHASES = tuple(Phase)
VERDICTS = tuple(Verdict)
# The phases a program times itself, and that counting splits; Total is their sum.
MEASURED_PHASES = (Phase.INSERT, Phase.DELETEMAX)
