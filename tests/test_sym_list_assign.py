"""SymList item and slice assignment, item deletion, sort and reverse: the
positions written against a plain list's, validation and adoption of the new
values (once each), one notification per assignment, the gates and their
messages, and hostile callers."""
import itertools
import os

import pytest

import symbolic_host as h
from symbolic_host import KeyPath, List, Recorded, forced, updates_of
from vorn import symbolic
from vorn.symbolic import MISSING_VALUE, SharedHoldError, WritePermissionError
from vorn_core import _native as n

BOUNDS = [None, -7, -4, -2, -1, 0, 1, 2, 3, 4, 9]
BASE = ["a", "b", "c", "d"]


def plain_outcome(lst, key, values):
    """The plain list's result, or the type and text of its error."""
    try:
        lst[key] = values
    except (ValueError, TypeError) as exc:
        return type(exc), str(exc)
    return lst


def expected(key, values):
    """A plain list's result, except that a simple slice given fewer values
    than it covers keeps its length, the rest holding the missing value."""
    start, stop, step = key.indices(len(BASE))
    if step == 1 and stop - start > len(values):
        values = values + [MISSING_VALUE] * (stop - start - len(values))
    return plain_outcome(list(BASE), key, values)


@pytest.mark.parametrize("step", [None, 1, 2, 3, -1, -2, -5])
@pytest.mark.parametrize("count", [0, 1, 2, 3, 5])
def test_slice_assignment_writes_where_a_plain_list_writes(step, count):
    values = [f"v{i}" for i in range(count)]
    for start, stop in itertools.product(BOUNDS, BOUNDS):
        key = slice(start, stop, step)
        lst = Recorded(BASE)
        want = expected(key, values)
        got = plain_outcome(lst, key, values)
        assert (got if isinstance(got, tuple) else list(got)) == want, key
        # One notification per assignment, none for a refusal or no change.
        changed = not isinstance(want, tuple) and want != BASE
        assert len(lst.batches) == int(changed), key


def test_a_zero_step_is_refused_before_anything_changes():
    lst = Recorded(BASE)
    with pytest.raises(ValueError, match="^slice step cannot be zero$"):
        lst[::0] = []
    assert lst == BASE and lst.batches == []


@pytest.mark.parametrize(
    "key, values, result, keys",
    [
        (slice(1, 1), ["x", "y"], ["a", "x", "y", "b", "c"], [1, 2]),
        (slice(0, 2), ["x"], ["x", MISSING_VALUE, "c"], [0, 1]),
        (slice(None, None, 2), ["x", "y"], ["x", "b", "y"], [0, 2]),
        (slice(None, None, -1), ["x", "y", "z"], ["z", "y", "x"], [2, 1, 0]),
        (slice(2, 0, -1), ["x", "y"], ["a", "y", "x"], [2, 1]),
        (slice(3, 1), ["x"], ["a", "b", "c", "x"], [3]),
    ],
)
def test_slice_updates_carry_the_written_indices(key, values, result, keys):
    lst = Recorded(["a", "b", "c"], root_path=KeyPath("r"))
    lst[key] = values
    assert lst == result
    (batch,) = lst.batches
    assert [u.path for u in batch] == [KeyPath(["r", k]) for k in keys]


def test_an_inserted_value_reports_the_missing_value_as_old():
    lst = Recorded(["a", "b", "c"])
    lst[1:1] = ["x"]
    assert updates_of(lst) == [[(KeyPath([1]), MISSING_VALUE, "x")]]


def test_an_extended_slice_of_another_size_is_refused_with_the_plain_text():
    lst = Recorded(["a", "b", "c"])
    with pytest.raises(ValueError) as info:
        lst[::2] = ["x"]
    assert str(info.value) == "attempt to assign sequence of size 1 to extended slice of size 2"
    assert lst == ["a", "b", "c"] and lst.batches == []


def test_values_may_be_any_iterable_but_must_be_iterable():
    lst = Recorded([1, 2, 3])
    lst[0:1] = (x for x in "xy")
    assert lst == ["x", "y", 2, 3]
    with pytest.raises(TypeError, match="not iterable"):
        lst[0:1] = 5
    assert lst == ["x", "y", 2, 3]


class Backwards(list):
    """A list whose iteration runs backwards: a slice assignment takes its
    values by iterating, as a plain list's does."""

    def __iter__(self):
        return reversed(list(list.__iter__(self)))


class EmptiesValues(h.Node):
    """Empties the values of the assignment that adopts it (when they can be
    emptied) and adds one of its own to them."""

    values = None

    def topo_setparent(self, parent):
        super().topo_setparent(parent)
        if parent is not None and isinstance(self.values, list):
            list.clear(self.values)
            list.append(self.values, "late")


@pytest.mark.parametrize("make", [list, tuple, Backwards, lambda v: (x for x in v)],
                         ids=["list", "tuple", "list subclass", "generator"])
@pytest.mark.parametrize("key", [slice(1, 1), slice(0, 2), slice(None), slice(None, None, -1)])
def test_the_values_are_taken_as_they_are_when_the_assignment_begins(make, key):
    """What the assignment stores is what its values held when it began, read
    as a plain list reads them, whatever the adoption of one of them does to
    them meanwhile."""
    first = EmptiesValues()
    given = [first, "x", "y"]
    expected_values = list(make(given))
    values = make(given)
    first.values = values
    lst = Recorded(["a", "b", "c"])
    lst[key] = values
    want = ["a", "b", "c"]
    want[key] = expected_values
    assert list(list.__iter__(lst)) == want and len(lst.batches) == 1
    assert first._topo_parent is lst and "late" not in list.__iter__(lst)


def test_a_slice_assignment_of_the_list_itself():
    lst = Recorded([1, 2])
    lst[1:1] = lst
    assert lst == [1, 1, 2, 2]


# --- validation and adoption ------------------------------------------------------------


def test_new_values_are_validated_before_anything_is_stored():
    lst = Recorded([1, 2, 3], value_spec=n.List(n.Int()), root_path=KeyPath("r"))
    with pytest.raises(TypeError, match=r"path=r\[2\]"):
        lst[1:1] = [7, "x"]
    assert lst == [1, 2, 3] and lst.batches == []
    lst[1:1] = [7, 8]
    assert lst == [1, 7, 8, 2, 3] and len(lst.batches) == 1


def test_each_value_is_formalized_and_adopted_once_under_its_index():
    lst = Recorded([1, 2, 3], root_path=KeyPath("r"))
    child, plain = h.Dict(), {"p": 1}
    symbolic.wrap_calls = []
    try:
        lst[1:1] = [child, plain]
    finally:
        calls, symbolic.wrap_calls = symbolic.wrap_calls, None
    assert [c["value"] for c in calls] == [child, plain]
    assert lst[1] is child and child._topo_parent is lst and child._topo_path == KeyPath(["r", 1])


def test_a_child_moved_within_the_list_is_refused_as_held_at_another_index():
    child = h.Dict()
    lst = Recorded([child, 1])
    with pytest.raises(SharedHoldError):
        lst[1:2] = [child]
    assert lst == [child, 1] and child._topo_path == KeyPath([0])


def test_writing_the_stored_child_back_in_place_changes_nothing():
    child = h.Dict()
    lst = Recorded([child, 1])
    lst[0:1] = [child]
    assert lst[0] is child and lst.batches == []


def test_a_refused_value_gives_back_the_values_adopted_before_it():
    fresh, held = h.Node(path=KeyPath("own")), h.Node(parent=object(), path=KeyPath("elsewhere"))
    lst = Recorded([1, 2], root_path=KeyPath("r"))
    with pytest.raises(SharedHoldError):
        lst[0:0] = [fresh, held]
    assert lst == [1, 2] and lst.batches == []
    assert fresh._topo_parent is None and fresh._topo_path == KeyPath("own")
    assert held._topo_path == KeyPath("elsewhere")


def test_the_replaced_elements_are_detached_and_keep_their_paths():
    a, b = h.Node(), h.Node()
    lst = Recorded([a, b], root_path=KeyPath("r"))
    lst[0:2] = ["x", "y"]
    assert a._topo_parent is None and a._topo_path == KeyPath(["r", 0])
    assert b._topo_parent is None and b._topo_path == KeyPath(["r", 1])


def test_an_insertion_marker_among_the_values_is_inserted():
    lst = Recorded(["a", "b"])
    lst[0:1] = [h.Insertion("x")]
    assert lst == ["x", "a", "b"]


def test_the_element_spec_checks_slice_values():
    spec = n.List(n.Str(regex="^[a-z]$"))
    lst = Recorded(["a"], value_spec=spec)
    with pytest.raises(ValueError):
        lst[0:1] = ["ok"]
    assert lst == ["a"]


# --- item assignment and deletion ------------------------------------------------------


def abc(**kwargs):
    return Recorded(["a", "b", "c"], root_path=KeyPath("r"), **kwargs)


@pytest.mark.parametrize("key, index", [(1, 1), (-1, -1), (True, 1)])
def test_item_assignment_reports_the_key_as_given(key, index):
    lst = abc()
    lst[key] = "x"
    assert updates_of(lst) == [[(KeyPath(["r", index]), ["a", "b", "c"][index], "x")]]


@pytest.mark.parametrize(
    "key, exc, text",
    [
        (3, IndexError, "list assignment index out of range. Length=3, index=3"),
        (-4, IndexError, "list assignment index out of range. Length=3, index=-4"),
        ("k", TypeError, "list assignment index must be an integer. Encountered 'k'."),
        (1.0, TypeError, "list assignment index must be an integer. Encountered 1.0."),
        (2**70, OverflowError, None),
    ],
)
def test_item_assignment_refusals(key, exc, text):
    lst = abc()
    with pytest.raises(exc) as info:
        lst[key] = "x"
    if text:
        assert str(info.value) == text
    assert lst == ["a", "b", "c"] and lst.batches == []


def test_item_assignment_validates_and_writing_the_stored_object_is_silent():
    lst = Recorded([1, 2], value_spec=n.List(n.Int()))
    with pytest.raises(TypeError):
        lst[0] = "x"
    one = lst[0]
    lst[0] = one
    assert lst == [1, 2] and lst.batches == []


def test_del_item_reports_the_key_as_given():
    lst = abc()
    del lst[-1]
    assert lst == ["a", "b"] and updates_of(lst) == [[(KeyPath(["r", -1]), "c", MISSING_VALUE)]]


@pytest.mark.parametrize(
    "key, exc, text",
    [
        (3, IndexError, "list index out of range. Length=3, index=3"),
        (slice(0, 1), TypeError, "list index must be an integer. Encountered slice(0, 1, None)."),
        ("k", TypeError, "list index must be an integer. Encountered 'k'."),
    ],
)
def test_del_item_refusals(key, exc, text):
    lst = abc()
    with pytest.raises(exc) as info:
        del lst[key]
    assert str(info.value) == text and lst == ["a", "b", "c"]


def test_del_item_respects_the_minimum_size():
    lst = Recorded([1], value_spec=n.List(n.Int(), min_size=1))
    with pytest.raises(ValueError, match=r"min size \(1\) is reached"):
        del lst[0]


# --- gates ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "write, text",
    [
        (lambda l: l.__setitem__(0, "x"), "Cannot set item for a sealed List. (path=r)"),
        (lambda l: l.__setitem__(slice(0, 1), ["x"]), "Cannot set item for a sealed List. (path=r)"),
        (lambda l: l.__setitem__("bad", "x"), "Cannot set item for a sealed List. (path=r)"),
        (lambda l: l.__delitem__(0), "Cannot delete item from a sealed List."),
        (lambda l: l.__delitem__(99), "Cannot delete item from a sealed List."),
        (lambda l: l.sort(), "Cannot sort a sealed List."),
        (lambda l: l.reverse(), "Cannot reverse a sealed List."),
    ],
)
def test_a_sealed_list_refuses_before_any_index_check(write, text):
    lst = abc(sealed=True)
    with pytest.raises(WritePermissionError) as info:
        write(lst)
    assert str(info.value) == text and lst == ["a", "b", "c"] and lst.batches == []


def test_the_sealed_flag_scope_overrides_the_node():
    lst = abc()
    with forced(n._FLAG_SEALED, True), pytest.raises(WritePermissionError):
        lst[0] = "x"
    with forced(n._FLAG_SEALED, False):
        abc(sealed=True)[0] = "x"


SET_OFF = ("Cannot modify List item by __setitem__ while accessor_writable is set to False. Use 'sym_rebind' "
           "method instead. (path=r)")
DEL_OFF = "Cannot delete List item while accessor_writable is set to False. Use 'sym_rebind' method instead. (path=r)"


@pytest.mark.parametrize("how", ["node", "scope"])
def test_accessor_writes_off_refuse_item_writes_only(how):
    lst = abc(accessor_writable=how == "scope")
    with forced(n._FLAG_ACCESSOR_WRITABLE, False) if how == "scope" else forced(n._FLAG_SEALED, None):
        for write, text in [(lambda: lst.__setitem__(0, "x"), SET_OFF), (lambda: lst.__delitem__(0), DEL_OFF),
                            (lambda: lst.__setitem__(slice(0, 0), ["x"]), SET_OFF)]:
            with pytest.raises(WritePermissionError) as info:
                write()
            assert str(info.value) == text
        lst.append("d")
        lst.pop()
        lst.sort(reverse=True)
    assert lst == ["c", "b", "a"]


# --- sort and reverse -------------------------------------------------------------------


def test_sort_and_reverse_move_elements_without_updates_or_new_paths():
    nodes = [h.Dict(k=i) for i in range(3)]
    lst = Recorded(nodes, root_path=KeyPath("r"))
    lst.sort(key=lambda d: -d["k"])
    assert lst == [nodes[2], nodes[1], nodes[0]]
    lst.reverse()
    assert lst == nodes
    lst.sort(key=lambda d: d["k"], reverse=True)
    assert [d._topo_path for d in nodes] == [KeyPath(["r", i]) for i in range(3)] and lst.batches == []


@pytest.mark.parametrize("sealed", [False, True])
def test_sort_reverse_must_be_a_bool_even_when_sealed(sealed):
    lst = abc(sealed=sealed)
    with pytest.raises(TypeError, match="argument 'reverse'"):
        lst.sort(reverse=1)
    with pytest.raises(TypeError):
        lst.sort(None)


def test_sort_errors_propagate_unchanged():
    lst = Recorded([2, 1])
    with pytest.raises(ZeroDivisionError):
        lst.sort(key=lambda x: 1 / 0)
    with pytest.raises(TypeError, match="not supported"):
        Recorded([1, "a"]).sort()


# --- hostile callers --------------------------------------------------------------------


class Grabby(h.Node):
    """Empties the list that adopts it."""

    def topo_setparent(self, parent):
        super().topo_setparent(parent)
        if parent is not None:
            list.clear(parent)


def test_a_value_that_empties_the_list_during_formalization():
    lst = Recorded([1, 2, 3])
    lst[0:2] = [Grabby(), "y"]
    # Written at the positions planned from the first length: appended now.
    assert len(lst) == 2 and lst[1] == "y" and len(lst.batches) == 1


def test_a_subclass_notification_error_comes_after_the_writes():
    class Loud(List):
        def _notify_field_updates(self, updates):
            raise KeyError(len(updates))

    lst = Loud([1, 2, 3])
    with pytest.raises(KeyError) as info:
        lst[0:3] = ["x", "y", "z"]
    assert info.value.args == (3,) and lst == ["x", "y", "z"]


def test_a_subclass_setitem_override_is_not_bypassed_by_the_slot():
    class Counting(List):
        def __setitem__(self, key, value):
            self.seen = key
            super().__setitem__(key, value)

    lst = Counting([1, 2])
    lst[0:1] = [5]
    assert lst.seen == slice(0, 1) and lst == [5, 2]


def test_deeply_nested_values_are_assigned():
    deep = 0
    for _ in range(5000):
        deep = [deep]
    lst = Recorded([1])
    lst[0:1] = [deep]
    assert lst[0] is deep and len(lst.batches) == 1


class Reentrant(h.Node):
    """Writes into the list that adopts it, once."""

    def topo_setparent(self, parent):
        super().topo_setparent(parent)
        if parent is not None and not getattr(self, "done", False):
            self.done = True
            parent[0:0] = ["z"]


def test_a_value_that_writes_into_the_list_while_it_is_adopted():
    lst = Recorded([1, 2, 3])
    r = Reentrant()
    lst[1:2] = [r]
    # The inner write lands first; the outer one keeps its planned index.
    assert lst == ["z", r, 2, 3] and len(lst.batches) == 2


# --- a slice assignment that fails while it stores -------------------------------------------
# Every value is formalized before the first is stored; the stores then go
# in order, each settled (its binding checked, its update made) before the
# next counts as stored. A failure at any position keeps what was stored
# before it (the position whose update failed included) and gives back the
# nodes of the values not stored; nothing is notified. The positions as the
# plain model stores them one at a time.


def planned(n, key, values):
    """(index, inserted, value) for each position the assignment writes."""
    start, stop, step = key.indices(n)
    marked = [(isinstance(v, h.Insertion), v.value if isinstance(v, h.Insertion) else v) for v in values]
    if step != 1:
        return [(i, ins, v) for i, (ins, v) in zip(range(start, stop, step), marked)]
    size = max(stop - start, 0)
    slots = [(start + k, ins or k >= size, v) for k, (ins, v) in enumerate(marked)]
    return slots + [(start + k, False, MISSING_VALUE) for k in range(len(values), size)]


def stored_one_at_a_time(items, slots):
    lst = list(items)
    for index, inserted, value in slots:
        if index >= len(lst):
            lst.append(value)
        elif inserted:
            lst.insert(index, value)
        else:
            lst[index] = value
    return lst


# (slice, how many values; the values at the marked positions are insertion markers)
FAILING = [
    (slice(1, 1), 4, ()),
    (slice(0, 1), 4, ()),
    (slice(0, 0), 3, ()),
    (slice(4, 4), 3, ()),
    (slice(1, 3), 5, ()),
    (slice(1, 3), 1, ()),
    (slice(None, None, 2), 2, ()),
    (slice(0, 2), 4, (0,)),
    (slice(0, 3), 5, (1, 3)),
    (slice(1, 1), 3, (1,)),
]


class FailingUpdates:
    """Makes the host's field update fail on its `at`-th construction (0
    first), or run `meanwhile` then instead."""

    def __init__(self, monkeypatch, at, meanwhile=None):
        self.at, self.meanwhile, self.made = at, meanwhile, 0
        init = symbolic.FieldUpdate.__init__

        def counting(update, *args):
            made, self.made = self.made, self.made + 1
            if made == self.at:
                if self.meanwhile is None:
                    raise KeyError("update")
                self.meanwhile()
            init(update, *args)

        monkeypatch.setattr(symbolic.FieldUpdate, "__init__", counting)


def nodes_list(count, start=0):
    return [h.Dict(n=i) for i in range(start, start + count)]


def failing_case(key, count, markers):
    items, fresh = nodes_list(4), nodes_list(count, 10)
    values = [h.Insertion(v) if k in markers else v for k, v in enumerate(fresh)]
    return items, fresh, values, planned(len(items), key, values)


def check_prefix(lst, items, fresh, slots, stored):
    """`lst` holds the first `stored` positions written one at a time: each
    value stored is the list's child, each other fresh node is given back,
    each element replaced is detached, the others stay."""
    assert list(list.__iter__(lst)) == stored_one_at_a_time(items, slots[:stored])
    kept = [v for _, _, v in slots[:stored]]
    for node in fresh:
        assert node._topo_parent is (lst if any(node is v for v in kept) else None)
        if node._topo_parent is None:
            assert node._topo_path == KeyPath()
    held = list(list.__iter__(lst))
    for node in items:
        assert node._topo_parent is (lst if any(node is v for v in held) else None)
    h.check_one_place(lst)


@pytest.mark.parametrize("key, count, markers", FAILING)
def test_a_failed_update_at_any_position_keeps_the_values_stored_before_it(monkeypatch, key, count, markers):
    for at in range(len(planned(4, key, [None] * count))):
        items, fresh, values, slots = failing_case(key, count, markers)
        lst = Recorded(items)
        FailingUpdates(monkeypatch, at)
        with pytest.raises(KeyError, match="update"):
            lst[key] = values
        assert lst.batches == []
        check_prefix(lst, items, fresh, slots, at + 1)
        monkeypatch.undo()


@pytest.mark.parametrize("key, count, markers", FAILING)
def test_a_binding_changed_at_any_position_keeps_the_values_stored_before_it(monkeypatch, key, count, markers):
    positions = len(planned(4, key, [None] * count))
    for at in range(positions):
        items, fresh, values, slots = failing_case(key, count, markers)
        lst = Recorded(items)
        FailingUpdates(monkeypatch, at, meanwhile=lambda: lst.use_value_spec(n.List(n.Any()), allow_partial=True))
        if at == positions - 1:  # the last value's binding was checked before its update
            lst[key] = values
            check_prefix(lst, items, fresh, slots, positions)
        else:
            with pytest.raises(RuntimeError):
                lst[key] = values
            assert lst.batches == []
            check_prefix(lst, items, fresh, slots, at + 1)
        monkeypatch.undo()


SWEEP = """
import sys
sys.path.insert(0, {tests!r})
import _testcapi
import symbolic_host as h

done = failed = 0
for start in range(2000):
    items, fresh = [h.Dict(n=i) for i in range(4)], [h.Dict(n=i) for i in range(10, 14)]
    lst = h.List(items)
    _testcapi.set_nomemory(start, start + 1)
    try:
        lst[1:1] = fresh
    except MemoryError:
        failed += 1
        ok = True
    else:
        ok = False
    finally:
        _testcapi.remove_mem_hooks()
    held = list(list.__iter__(lst))
    stored = len(held) - 4
    assert held == items[:1] + fresh[:stored] + items[1:], (start, held)
    for node in fresh:
        assert node._topo_parent is (lst if node in fresh[:stored] else None), start
    h.check_one_place(lst)
    done = 0 if ok else done + 1
    if done == 50:
        break
print(failed, done)
"""


def test_a_slice_insertion_failing_at_any_allocation_keeps_a_prefix(subpython):
    failed, done = map(int, subpython(SWEEP.format(tests=os.path.dirname(os.path.abspath(__file__)))).split())
    assert failed > 10 and done == 50
