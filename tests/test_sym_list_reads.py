"""SymList reads: indexing, slicing and iteration resolve inferential
elements; the symbolic accessors give them as stored; the spec's element
field and maximum; reads while elements change the list."""
import pytest

import symbolic_host as h
from symbolic_host import List
from vorn_core import _native as n


def with_inferred():
    inferred = h.Inferential(value="v")
    lst = List(wrap=False)
    list.extend(lst, [1, inferred, 3])
    return lst, inferred


def test_user_reads_resolve_and_symbolic_reads_do_not():
    lst, inferred = with_inferred()
    assert lst[1] == "v" and lst[-2] == "v" and list(lst) == [1, "v", 3]
    assert lst._sym_getattr(1) is inferred and lst._sym_getattr(-2) is inferred
    assert list(lst.sym_values()) == [1, inferred, 3]
    assert list(lst.sym_items()) == [(0, 1), (1, inferred), (2, 3)]
    assert list(lst.sym_keys()) == [0, 1, 2]
    assert list.__getitem__(lst, 1) is inferred  # the sequence slot stays the base list's


@pytest.mark.parametrize("key", [slice(None), slice(None, None, -1), slice(1, 10, 3), slice(-2, None),
                                 slice(5, 1), slice(0, 3, 2)])
def test_slices_follow_python_rules_and_resolve(key):
    lst, _ = with_inferred()
    expected = [1, "v", 3][key]
    result = lst[key]
    assert type(result) is list and result == expected


def test_index_reads():
    lst, _ = with_inferred()
    assert lst[True] == "v" and lst[-1] == 3
    for key in (3, -4):
        with pytest.raises(IndexError) as e:
            lst[key]
        assert str(e.value) == "list index out of range"
    with pytest.raises(OverflowError):
        lst[2**64]
    with pytest.raises(TypeError) as e:
        lst["a"]
    assert str(e.value) == "list index must be an integer. Encountered 'a'."
    with pytest.raises(ValueError):
        lst[::0]


def test_raw_read_conversions():
    lst, inferred = with_inferred()

    class Index:
        def __index__(self):
            return 1

    assert lst._sym_getattr(Index()) is inferred
    with pytest.raises(TypeError):
        lst._sym_getattr("1")
    with pytest.raises(OverflowError):
        lst._sym_getattr(2**70)
    with pytest.raises(IndexError, match="list index out of range"):
        lst._sym_getattr(3)


def test_sym_hasattr():
    lst, _ = with_inferred()
    assert lst.sym_hasattr(-3) and not lst.sym_hasattr(3) and not lst.sym_hasattr("0")
    assert lst.sym_hasattr(True)
    with pytest.raises(OverflowError):
        lst.sym_hasattr(-(2**70))
    empty = List()
    assert not empty.sym_hasattr(0)
    assert list(empty.sym_keys()) == list(empty.sym_values()) == list(empty.sym_items()) == []


def test_an_iterator_is_a_snapshot():
    lst = List([1, 2])
    it = iter(lst)
    lst.append(3)
    assert list(it) == [1, 2]


def test_infer_errors_surface_from_the_read():
    lst = List(wrap=False)
    list.append(lst, h.Inferential(error=KeyError("no")))
    for read in (lambda: lst[0], lambda: iter(lst), lambda: lst[:]):
        with pytest.raises(KeyError):
            read()
    assert lst._sym_getattr(0).error is not None


def test_infer_shrinking_the_list_during_a_snapshot():
    lst = List(wrap=False)

    class Shrinks:
        def infer(self):
            list.clear(lst)
            return 0

    list.extend(lst, [Shrinks(), 1])
    with pytest.raises(IndexError):
        list(iter(lst))


def test_element_field_and_max_size():
    lst = List([1])
    assert lst.sym_attr_field(0) is None and lst.max_size is None
    spec = n.List(n.Int(), max_size=4)
    lst = List([1], value_spec=spec)
    assert lst.sym_attr_field(0) is lst.sym_attr_field("x") is spec.element
    assert lst.max_size == 4 and lst.value_spec is spec and lst._value_spec is spec
    assert List([1], value_spec=n.List(n.Int())).max_size is None


def test_value_spec_is_read_only():
    lst = List()
    with pytest.raises(AttributeError):
        lst.value_spec = None
    with pytest.raises(AttributeError):
        lst.max_size = 3
