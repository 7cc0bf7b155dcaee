"""A repeat of a symbolic list (`*`, its reflection and `*=`) is judged before
anything is built: more elements than memory or the bound maximum size allow
are refused at once, as the base list refuses its own repeat, with no element
stored, no extend called and the operand left as it was."""
import pytest

import symbolic_host as h  # noqa: F401  (installs the stand-in host)
from vorn.symbolic import List
from vorn_core import _native as n


class NoExtend(List):
    """A list whose every `extend` by name is a test failure: a repeat that
    is refused up front never calls it."""

    def extend(self, other):
        raise AssertionError("extend called")


def bounded(items, max_size):
    return NoExtend(items, value_spec=n.List(n.Any(), max_size=max_size))


def mul(lst, count):
    return lst * count


def rmul(lst, count):
    return count * lst


def imul(lst, count):
    lst *= count
    return lst


REPEATS = [mul, rmul, imul]


@pytest.mark.parametrize("repeat", REPEATS)
@pytest.mark.parametrize("items, count", [([1], 10**18), ([1, "a"], 2**58), ([[1]], 10**17)])
def test_a_repeat_beyond_memory_fails_at_once(repeat, items, count):
    lst = NoExtend(items)
    with pytest.raises(MemoryError):
        repeat(lst, count)
    with pytest.raises(MemoryError):
        items * count  # the base list judges the same
    assert lst == items


@pytest.mark.parametrize("repeat", REPEATS)
@pytest.mark.parametrize("make, max_size, count", [(lambda: [1], 3, 10**6), (lambda: [1, 2], 3, 2),
                                                    (lambda: [h.Dict(x=1)], 1, 10**5)],
                         ids=["one", "two", "node"])
def test_a_repeat_beyond_the_maximum_size_is_refused_before_anything_is_built(repeat, make, max_size, count):
    items = make()
    lst = bounded(items, max_size)
    total = len(items) * count
    with pytest.raises(ValueError, match=rf"Cannot repeat List: the number of elements \({total}\) exceeds max "
                                         rf"size \({max_size}\)\."):
        repeat(lst, count)
    assert lst == items and lst._value_spec.element.key.max_value == max_size
    assert all(x._topo_parent is lst for x in lst if isinstance(x, h.Dict))


@pytest.mark.parametrize("repeat", REPEATS)
def test_a_repeat_within_the_maximum_size_still_builds(repeat):
    lst = List([1], value_spec=n.List(n.Int(), max_size=3))
    r = repeat(lst, 3)
    assert r == [1, 1, 1] and r._value_spec is lst._value_spec
