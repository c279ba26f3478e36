"""What was made of an object, kept for the objects asked of last: a study
reads the same parsed documents and the same blocks of rounds again and
again (its pools, each pair's p-value and interval, its report), and
reading them once each is most of what makes a report fast.

An entry is found by the object's identity (with what else the answer
depends on), and holds the object itself: so its id cannot be reused by
another object while the entry is kept. The objects must not be changed in
place once read: a new object takes the place of one that changes."""

import collections
from typing import Any, Generic, Hashable, Optional, Tuple, TypeVar

T = TypeVar("T")


class ByIdentity(Generic[T]):
    """At most `size` answers, the least recently asked for going first."""

    def __init__(self, size: int) -> None:
        self.size = size
        self._kept: "collections.OrderedDict[Tuple[int, Hashable], Tuple[Any, T]]" = \
            collections.OrderedDict()

    def get(self, of: object, also: Hashable = ()) -> Optional[T]:
        """What was kept for `of` (and `also`), or None."""
        key = (id(of), also)
        found = self._kept.get(key)
        if found is None or found[0] is not of:
            return None
        self._kept.move_to_end(key)
        return found[1]

    def keep(self, of: object, value: T, also: Hashable = ()) -> T:
        """Keeps `value` for `of` (and `also`); `value`."""
        key = (id(of), also)
        self._kept[key] = (of, value)
        self._kept.move_to_end(key)
        while len(self._kept) > self.size:
            self._kept.popitem(last=False)
        return value
