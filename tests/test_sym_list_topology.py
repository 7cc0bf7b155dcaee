"""SymList node state of the list's own: the gates and their flag scopes,
the cycle check between lists, and the dict adopting a list child. What
every node kind shares is in test_node_kinds.py."""
import pytest

import symbolic_host as h
from symbolic_host import KeyPath, List
from vorn_core import _native as n


# --- gates ---------------------------------------------------------------------


@pytest.mark.parametrize("flag, prop, method, args", [
    (n._FLAG_SEALED, "_sealed", "append", (1,)),
])
def test_forced_none_is_the_nodes_flag(flag, prop, method, args):
    lst = List(sealed=True)
    with h.forced(flag, None), pytest.raises(h.symbolic.WritePermissionError):
        getattr(lst, method)(*args)


def test_the_partial_scope_reaches_the_element_field():
    lst = h.Recorded([1], value_spec=n.List(n.Int()))
    with h.forced(n._FLAG_ALLOW_PARTIAL, True):
        lst.use_value_spec(n.List(n.Int()))
    (_, kwargs), = lst.hooks
    # the hook saw the scope differ from the node's flag, so it proceeded under
    # it; the list keeps the flag its own binding stored
    assert kwargs["allow_partial"] is True and lst._allow_partial is False


# --- parents ------------------------------------------------------------------


def test_a_list_in_a_list_is_cycle_checked():
    root = List()
    child = List()
    root.append(child)
    with pytest.raises(ValueError, match="would create a cycle"):
        child.append(root)
    with pytest.raises(ValueError, match="would create a cycle"):
        root.append(root)


def test_the_dict_reads_a_list_child_natively():
    lst = List()
    d = h.Dict()
    h.adopt_into(d, "l", lst)
    assert lst._topo_parent is d and lst._topo_path == KeyPath("l")
    with pytest.raises(h.symbolic.SharedHoldError):
        h.adopt_into(h.Dict(), "x", lst)
