"""SymList element writes: the core write's three roads and their updates,
formalization, the named methods with their gates, limits and messages,
notification, adoption, the primitive clone, and hostile callers."""
import threading

import pytest

import symbolic_host as h
from symbolic_host import Insertion, KeyPath, List, Recorded, updates_of
from vorn.symbolic import EMPTY_KEY_PATH, MISSING_VALUE, WritePermissionError
from vorn_core import _native as n


def abc():
    a, b, c = h.Node(), h.Node(), h.Node()
    lst = Recorded([a, b, c], root_path=KeyPath("r"))
    return lst, a, b, c


# --- the core write ------------------------------------------------------------


def test_core_write_beyond_the_end_appends_under_the_old_length():
    lst, a, b, c = abc()
    v = h.Node()
    update = lst._set_item_without_permission_check(5, v)
    assert lst[3] is v and update.path == KeyPath(["r", 3]) and update.target is lst
    assert update.old_value is MISSING_VALUE and update.new_value is v and update.field is None
    assert v._topo_parent is lst and v._topo_path == KeyPath(["r", 3])
    assert lst.batches == []  # the core write never notifies


def test_core_write_replaces_and_detaches_keeping_the_old_path():
    lst, a, b, c = abc()
    v = h.Node()
    update = lst._set_item_without_permission_check(-1, v)
    assert list(lst) == [a, b, v]
    assert update.path == KeyPath(["r", -1]) and update.old_value is c
    assert c._topo_parent is None and c._topo_path == KeyPath(["r", 2])
    assert v._topo_path == KeyPath(["r", -1])


def test_core_write_of_the_stored_object_changes_nothing():
    lst, a, b, c = abc()
    a.calls.clear()
    assert lst._set_item_without_permission_check(0, a) is None and a.calls == []


def test_core_write_of_missing_beyond_the_end_stores_nothing():
    lst, *_ = abc()
    assert lst._set_item_without_permission_check(3, MISSING_VALUE) is None and len(lst) == 3


def test_core_write_inserts_a_marker_before_the_position():
    lst, a, b, c = abc()
    v = h.Node()
    update = lst._set_item_without_permission_check(-1, Insertion(v))
    assert list(lst) == [a, b, v, c] and update.path == KeyPath(["r", -1])
    assert update.old_value is MISSING_VALUE and c._topo_parent is lst


@pytest.mark.parametrize("key", [-4, -100])
def test_core_write_replace_outside_the_list(key):
    lst, *_ = abc()
    with pytest.raises(IndexError, match="list index out of range"):
        lst._set_item_without_permission_check(key, 1)


def test_an_insertion_below_minus_the_length_goes_first():
    lst = List([1, 2])
    lst.insert(-10, 0)
    assert lst == [0, 1, 2]


def test_a_detach_error_leaves_the_new_element_stored():
    class Stubborn(h.Node):
        def topo_setparent(self, parent):
            if parent is None:
                raise KeyError("stay")
            super().topo_setparent(parent)

    lst = Recorded([Stubborn()])
    with pytest.raises(KeyError):
        lst._set_item_without_permission_check(0, 5)
    assert lst == [5] and lst.batches == []


# --- formalization ---------------------------------------------------------------


def test_a_spec_less_primitive_is_stored_without_formalization(monkeypatch):
    calls = []
    lst = List()
    monkeypatch.setattr(h.symbolic, "wrap_value", lambda *a, **k: calls.append(a))
    lst.append(3)
    lst.append("x")
    assert lst == [3, "x"] and calls == []


def test_elements_are_validated_by_the_element_field():
    lst = List([1], value_spec=n.List(n.Int()), root_path=KeyPath("r"))
    with pytest.raises(TypeError, match=r"path=r\[1\]"):
        lst.append("x")
    assert lst == [1]
    lst.append(2)
    assert lst == [1, 2]


def test_formalized_value_and_assign_child_adopt_under_the_key():
    lst = List(root_path=KeyPath("r"))
    child = h.Dict()
    assert lst._formalized_value(7, child) is child
    assert child._topo_path == KeyPath(["r", 7]) and child._topo_parent is lst
    other = h.Dict()
    assert lst._assign_child("k", other) is other and other._topo_path == KeyPath(["r", "k"])
    with pytest.raises(TypeError, match="argument 'seen'"):
        lst._assign_child(0, h.Dict(), seen=[])
    assert lst == []


def test_assign_child_takes_the_element_fields_policy():
    held = h.Dict()
    owner = List([held])
    spec = n.List(n.Any())
    spec.element._assign = "clone"
    lst = List(value_spec=spec, assign="ref")
    clone = lst._assign_child(0, held)
    assert clone is not held and held._topo_parent is owner
    spec.element._assign = None
    assert lst._assign_child(0, held) is held  # the list's own "ref"


def test_a_held_child_is_refused_by_default():
    held = h.Dict()
    List([held])
    with pytest.raises(h.symbolic.SharedHoldError):
        List().append(held)


# --- the named methods -------------------------------------------------------------


def test_append_insert_extend_and_their_updates():
    lst = Recorded(root_path=KeyPath("r"))
    lst.append(1)
    lst.insert(0, 0)
    lst.insert(10, 9)
    lst.insert(-1, 8)
    lst.extend([5, MISSING_VALUE, 6])
    assert lst == [0, 1, 8, 9, 5, 6]
    assert updates_of(lst) == [
        [(KeyPath(["r", 0]), MISSING_VALUE, 1)],
        [(KeyPath(["r", 0]), MISSING_VALUE, 0)],
        [(KeyPath(["r", 2]), MISSING_VALUE, 9)],
        [(KeyPath(["r", -1]), MISSING_VALUE, 8)],
        [(KeyPath(["r", 4]), MISSING_VALUE, 5), (KeyPath(["r", 5]), MISSING_VALUE, 6)],
    ]


def test_append_missing_stores_and_reports_nothing_but_is_still_gated():
    lst = Recorded([1])
    assert lst.append(MISSING_VALUE) is None and lst == [1] and lst.batches == []
    lst._sealed = True
    with pytest.raises(WritePermissionError):
        lst.append(MISSING_VALUE)


def test_pop_and_remove_report_the_raw_element_and_keep_its_tree():
    inferred = h.SymbolicInferential(value="resolved")
    lst = Recorded([1, inferred, 3], root_path=KeyPath("r"))
    assert lst.pop(-2) == "resolved"
    assert updates_of(lst) == [[(KeyPath(["r", 1]), inferred, MISSING_VALUE)]]
    assert inferred._topo_parent is lst and inferred._topo_path == KeyPath(["r", 1])
    assert lst.pop() == 3 and lst == [1]
    lst.remove(1)
    assert lst == [] and updates_of(lst)[-1] == [(KeyPath(["r", 0]), 1, MISSING_VALUE)]


def test_remove_compares_with_the_element_on_the_left_and_deletes_the_first_match():
    seen = []

    class Eq:
        def __init__(self, tag):
            self.tag = tag

        def __eq__(self, other):
            seen.append(self.tag)
            return other == "x"

    first, second = Eq(1), Eq(2)
    lst = List([first, second], wrap=False)
    lst.remove("x")
    assert seen == [1] and lst == [second]


def test_clear_reports_nothing_and_detaches_nothing():
    child = h.Dict()
    lst = Recorded([child, 1])
    lst.clear()
    assert lst == [] and lst.batches == [] and child._topo_parent is lst


def test_methods_never_check_accessor_writes():
    lst = List([1, 2], accessor_writable=False)
    lst.append(3)
    lst.pop()
    lst.remove(2)
    assert lst == [1]


ERRORS = [
    (lambda l: l.pop(2), IndexError, "pop index out of range"),
    (lambda l: l.pop(-3), IndexError, "pop index out of range"),
    (lambda l: l.remove(5), ValueError, "5 not in list."),
    (lambda l: l.remove("a"), ValueError, "'a' not in list."),
    (lambda l: l.delete_and_notify(2), IndexError, "list index out of range"),
    (lambda l: l.pop("0"), TypeError, "argument 'index': 'str' object is not an instance of 'int'"),
    (lambda l: l.insert(2**63, 1), OverflowError, "argument 'index': int out of range for a signed 64-bit integer"),
]


@pytest.mark.parametrize("call, error, text", ERRORS)
def test_index_and_lookup_messages(call, error, text):
    lst = List([1, 2])
    with pytest.raises(error) as e:
        call(lst)
    assert str(e.value) == text and lst == [1, 2]


SEALED = [
    (lambda l: l.append(1), "Cannot append element on a sealed List."),
    (lambda l: l.insert(0, 1), "Cannot insert element into a sealed List."),
    (lambda l: l.extend([1]), "Cannot extend a sealed List."),
    (lambda l: l.pop(), "Cannot delete item from a sealed List."),
    (lambda l: l.remove(1), "Cannot delete item from a sealed List."),
    (lambda l: l.clear(), "Cannot clear a sealed List."),
]


@pytest.mark.parametrize("call, text", SEALED)
def test_sealed_messages_are_bare(call, text):
    lst = List([1], sealed=True, root_path=KeyPath("r"))
    with pytest.raises(WritePermissionError) as e:
        call(lst)
    assert str(e.value) == text and lst == [1]


@pytest.mark.parametrize("call, text", SEALED)
def test_the_sealed_scope_wins_over_the_flag(call, text):
    with h.forced(n._FLAG_SEALED, True), pytest.raises(WritePermissionError):
        call(List([1]))
    lst = List([1], sealed=True)
    with h.forced(n._FLAG_SEALED, False):
        try:
            call(lst)
        except WritePermissionError:
            pytest.fail("forced False lets the sealed list change")


def test_pop_on_an_empty_sealed_list_is_the_index_error():
    with pytest.raises(IndexError, match="pop index out of range"):
        List(sealed=True).pop()


LIMITS = [
    (dict(max_size=3), [1, 2, 3], lambda l: l.append(4), "List reached its max size 3."),
    (dict(max_size=3), [1, 2, 3], lambda l: l.insert(0, 4), "List reached its max size 3."),
    (dict(max_size=3), [1, 2], lambda l: l.extend([3, MISSING_VALUE]),
     "Cannot extend List: the number of elements (4) exceeds max size (3)."),
    (dict(min_size=2), [1, 2], lambda l: l.remove(1), "Cannot delete item: min size (2) is reached."),
    (dict(min_size=2), [1, 2], lambda l: l.pop(), "Cannot delete item: min size (2) is reached."),
    (dict(min_size=2), [1, 2, 3], lambda l: l.clear(), "List cannot be cleared: min size is 2."),
]


@pytest.mark.parametrize("sizes, items, call, text", LIMITS)
def test_size_limits(sizes, items, call, text):
    lst = List(items, value_spec=n.List(n.Int(), **sizes))
    with pytest.raises(ValueError) as e:
        call(lst)
    assert str(e.value) == text and lst == items


def full(_total):
    return "List reached its max size 3."


def over(total):
    return f"Cannot extend List: the number of elements ({total}) exceeds max size (3)."


# Every road that grows a list (`v` a node), with the length it gives [1, 2, 3]
# and its refusal when that list's maximum size is 3.
GROWING = [
    ("append", lambda l, v: l.append(v), 4, full),
    ("insert", lambda l, v: l.insert(0, v), 4, full),
    ("extend", lambda l, v: l.extend([v]), 4, over),
    ("empty slice", lambda l, v: l.__setitem__(slice(0, 0), [v]), 4, over),
    ("slice past the end", lambda l, v: l.__setitem__(slice(3, None), [v]), 4, over),
    ("more values than covered", lambda l, v: l.__setitem__(slice(0, 1), [7, 8, v]), 5, over),
    ("tail slice", lambda l, v: l.__setitem__(slice(2, None), [3, v]), 4, over),
    ("marker in a growing slice", lambda l, v: l.__setitem__(slice(0, 0), [Insertion(v)]), 4, over),
    ("marker by item", lambda l, v: l.__setitem__(0, Insertion(v)), 4, full),
    ("marker by negative item", lambda l, v: l.__setitem__(-1, Insertion(v)), 4, full),
    ("marker by slice", lambda l, v: l.__setitem__(slice(0, 1), [Insertion(v)]), 4, full),
    ("markers by slice", lambda l, v: l.__setitem__(slice(0, 2), [Insertion(v), Insertion(8)]), 5, full),
    ("marker by extended slice", lambda l, v: l.__setitem__(slice(None, None, 2), [Insertion(v), 9]), 4, full),
]
ROADS = dict(argvalues=GROWING, ids=[g[0] for g in GROWING])


def bounded(max_size=3):
    return Recorded([1, 2, 3], value_spec=n.List(n.Any(), max_size=max_size), root_path=KeyPath("r"))


@pytest.mark.parametrize("road, call, total, text", **ROADS)
def test_every_growing_road_holds_the_maximum_before_anything_is_stored(road, call, total, text):
    lst, v = bounded(), h.Node()
    with pytest.raises(ValueError) as e:
        call(lst, v)
    assert str(e.value) == text(total)
    # Nothing stored, adopted or reported.
    assert lst == [1, 2, 3] and lst.batches == [] and v.calls == []


@pytest.mark.parametrize("road, call, total, text", **ROADS)
def test_every_growing_road_fills_a_list_up_to_its_maximum(road, call, total, text):
    lst, v = bounded(max_size=total), h.Node()
    call(lst, v)
    assert len(lst) == total and v in lst and v._topo_parent is lst


# Writes that keep the length pass at the maximum.
KEEPING = [
    lambda l, v: l.__setitem__(0, v),
    lambda l, v: l.__setitem__(slice(0, 1), [v]),
    lambda l, v: l.__setitem__(slice(None), [7, 8, v]),
    lambda l, v: l.__setitem__(slice(None, None, 2), [v, 9]),
    lambda l, v: l.__setitem__(slice(None, None, -1), [v, 8, 7]),
]


@pytest.mark.parametrize("call", KEEPING)
def test_a_write_that_keeps_the_length_passes_at_the_maximum(call):
    lst, v = bounded(), h.Node()
    call(lst, v)
    assert len(lst) == 3 and v in lst and len(lst.batches) == 1


def test_an_unbound_list_grows_by_markers_without_limit():
    lst = Recorded([1])
    lst[0] = Insertion(0)
    lst[0:0] = [Insertion(-1), -2]
    assert lst == [-1, -2, 0, 1]


def test_a_list_above_its_minimum_shrinks():
    lst = List([1, 2, 3], value_spec=n.List(n.Int(), min_size=2))
    lst.remove(1)
    assert lst == [2, 3]


def test_an_empty_list_with_a_minimum_cannot_be_cleared():
    lst = List([1, 2], value_spec=n.List(n.Int(), min_size=2))
    list.clear(lst)
    with pytest.raises(ValueError, match="min size is 2"):
        lst.clear()


def test_extend_on_a_blank_list_does_nothing_at_all():
    lst = n.SymList.__new__(List)
    assert lst.extend(5) is None and lst == []


def test_extend_clones_what_another_parent_holds_and_reads_raw():
    a = h.Dict()
    inferred = h.SymbolicInferential(value=1)
    source = List([a, inferred])
    lst = List()
    lst.extend(source)
    assert lst[0] is not a and a._topo_parent is source
    assert lst._sym_getattr(1) is not inferred and isinstance(lst._sym_getattr(1), h.SymbolicInferential)
    own = List([h.Dict()])
    own.extend(own)
    assert len(own) == 2 and own._sym_getattr(1) is not own._sym_getattr(0)


def test_extend_stops_on_an_iteration_error_before_writing():
    def items():
        yield 1
        raise KeyError("stop")

    lst = Recorded([0])
    with pytest.raises(KeyError):
        lst.extend(items())
    assert lst == [0] and lst.batches == []


def test_extend_keeps_what_it_wrote_before_a_failing_item():
    lst = Recorded(value_spec=n.List(n.Int()))
    with pytest.raises(TypeError):
        lst.extend([1, "x", 3])
    assert lst == [1] and lst.batches == []


# --- notification ------------------------------------------------------------------


def test_notification_forced_off_changes_without_reporting():
    lst = Recorded([1, 2, 3])
    with h.forced(n._FLAG_CHANGE_NOTIFICATION, False):
        lst.append(4)
        lst.extend([5])
        lst.pop()
        lst.remove(1)
    assert lst == [2, 3, 4] and lst.batches == []


def test_a_notification_error_comes_after_the_change():
    class Loud(List):
        def _notify_field_updates(self, updates):
            raise KeyError("loud")

    lst = Loud([1])
    with pytest.raises(KeyError):
        lst.append(2)
    with pytest.raises(KeyError):
        lst.pop(0)
    assert lst == [2]


def test_a_bare_list_without_the_host_method_fails_after_the_change():
    lst = n.SymList([1])
    with pytest.raises(AttributeError):
        lst.append(2)
    assert lst == [1, 2]


# --- the primitive clone -------------------------------------------------------------


def test_clone_if_primitive_makes_an_unsealed_root_sharing_the_spec():
    spec = n.List(n.Any())
    lst = List([1, "a", None, True], value_spec=spec, root_path=KeyPath("r"), sealed=True, allow_partial=True)
    clone = lst._clone_if_primitive()
    assert type(clone) is List and clone == lst and clone is not lst
    assert clone._topo_path is EMPTY_KEY_PATH and not clone._sealed and clone._allow_partial
    assert clone.value_spec is spec and clone._sym_origin is None
    assert List([1, []])._clone_if_primitive() is None
    with h.forced(n._FLAG_ORIGIN_TRACKING, True):
        assert lst._clone_if_primitive()._sym_origin.tag == "__init__"


# --- hostile callers -------------------------------------------------------------------


class Shrinker:
    """Empties the list it sits in the first time it is compared."""

    def __init__(self, lst=None):
        self.lst = lst

    def __eq__(self, other):
        if self.lst is not None:
            list.clear(self.lst)
            self.lst = None
        return False

    __hash__ = object.__hash__


def test_an_element_emptying_the_list_during_remove():
    lst = List(wrap=False)
    list.extend(lst, [Shrinker(), 1, 2])
    lst._sym_getattr(0).lst = lst
    with pytest.raises(IndexError):
        lst.remove(2)
    assert lst == []


def test_an_element_growing_the_list_during_index_and_remove():
    lst = List(wrap=False)

    class Grower:
        def __eq__(self, other):
            list.append(lst, 0)
            return False

        __hash__ = object.__hash__

    list.extend(lst, [Grower(), Grower()])
    with pytest.raises(ValueError):
        lst.index("x")
    with pytest.raises(ValueError, match="not in list"):
        lst.remove("x")  # scans the length it started with


def test_a_callback_appending_during_extend():
    lst = Recorded([0])
    seen = []

    def grow(updates):
        seen.append(len(updates))
        if len(lst) < 10:
            lst.append(len(lst))

    lst._notify_field_updates = grow
    lst.extend([1, 2, 3])
    assert seen[0] == 3 and lst[:4] == [0, 1, 2, 3] and len(lst) == 10


def test_a_marker_whose_value_read_fails():
    class Bad(Insertion):
        def __init__(self):
            pass

        @property
        def value(self):
            raise KeyError("no value")

    lst = List([1])
    with pytest.raises(KeyError):
        lst._set_item_without_permission_check(0, Bad())
    assert lst == [1]


def test_two_threads_appending():
    lst = Recorded()
    delivered = []
    lock = threading.Lock()

    def keep(updates):
        with lock:
            delivered.extend(u.new_value for u in updates)

    lst._notify_field_updates = keep
    per_thread = 2000

    def work(base):
        for i in range(per_thread):
            lst.append(base + i)

    threads = [threading.Thread(target=work, args=(k * per_thread,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(lst) == list(range(2 * per_thread))
    assert sorted(delivered) == list(range(2 * per_thread))


# --- the element field's say ------------------------------------------------------------


def test_a_validator_sees_primitive_elements():
    spec = n.List(n.Int())
    seen = []
    spec.element._validator = seen.append
    lst = List([1], value_spec=spec)
    lst.append(2)
    assert lst == [1, 2] and 2 in seen


def test_an_int_element_of_a_float_list_is_widened():
    lst = List([0.5], value_spec=n.List(n.Float()))
    lst.append(1)
    assert lst == [0.5, 1.0] and type(lst[1]) is float


def test_the_maximum_is_read_from_the_element_key():
    spec = n.List(n.Int(), max_size=5)
    spec.element._key = n.ListKey(max_value=1)
    lst = List([1], value_spec=spec, pass_through=True)
    with pytest.raises(ValueError, match="List reached its max size 1."):
        lst.append(2)
    assert lst.max_size == 1
