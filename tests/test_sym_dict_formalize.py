"""SymDict formalization: `_formalized_value` and `_formalized_value_with_assign`
on their primitive and general roads, the wrap choice, default filling, the
assign policy and adoption."""
import pytest

from symbolic_host import Dict, KeyPath, Node, adopt_into
from vorn.topology._missing import MISSING_VALUE
from vorn_core import _native as N


class RecordingField:
    """A field as formalization reads it, recording its `apply` calls."""

    def __init__(self, value=None, key=None, enable_validation=True, assign=None, default_value=None,
                 validator=None, result=None):
        self.value = value if value is not None else N.Int()
        self.key = key if key is not None else N.ConstStrKey("x")
        self.enable_validation = enable_validation
        self.assign = assign
        self.default_value = default_value
        self.validator = validator
        self.result = result
        self.calls = []

    def apply(self, value, allow_partial=False, transform_fn=None, root_path=None):
        self.calls.append((value, allow_partial, transform_fn, root_path))
        return value if self.result is None else self.result


class SpecWithSymbolic:
    def __init__(self, symbolic):
        self.symbolic = symbolic


def test_primitive_without_field_is_returned_unchanged():
    d = Dict()
    v = 10**30
    assert d._formalized_value("k", None, v) is v


@pytest.mark.parametrize("value, applied", [(5, False), (True, True), ("s", True)])
def test_primitive_exact_leaf_type_skips_apply(value, applied):
    d = Dict()
    f = RecordingField(value=N.Int())
    assert d._formalized_value("x", f, value) is value
    assert bool(f.calls) is applied
    if applied:
        _, partial, transform, path = f.calls[0]
        assert (partial, transform, path) == (False, None, KeyPath("x"))


def test_primitive_with_validator_goes_through_apply():
    f = RecordingField(validator=lambda v: None)
    Dict()._formalized_value("x", f, 5)
    assert len(f.calls) == 1


def test_primitive_with_validation_off_is_kept_even_when_wrong():
    f = RecordingField(enable_validation=False)
    assert Dict()._formalized_value("x", f, "not an int") == "not an int"
    assert f.calls == []


def test_enable_validation_must_be_a_bool():
    f = RecordingField(enable_validation=1)
    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'"):
        Dict()._formalized_value("x", f, "s")


def test_missing_value_takes_the_default_and_validates_it():
    f = RecordingField(default_value=7)
    d = Dict()
    assert d._formalized_value("x", f, MISSING_VALUE) == 7
    assert f.calls[0][0] == 7
    assert f.calls[0][2] is not None  # the symbolic transform: wrap is on


def test_missing_value_with_validation_off_is_the_default_unchanged():
    sentinel = object()
    f = RecordingField(default_value=sentinel, enable_validation=False)
    assert Dict()._formalized_value("x", f, MISSING_VALUE) is sentinel


def test_plain_value_goes_through_apply_with_path_under_the_dict():
    d = Dict()
    d.topo_setpath(KeyPath("a"))
    f = RecordingField(value=N.Any())
    v = [1]
    assert d._formalized_value("x", f, v) is v
    (_, partial, transform, path), = f.calls
    assert path == KeyPath.parse("a.x")


def test_field_assign_must_be_a_str():
    f = RecordingField(value=N.Any(), assign=3)
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        Dict()._formalized_value("x", f, [1])


def test_argument_types_are_checked():
    d = Dict()
    with pytest.raises(TypeError, match="seen"):
        d._formalized_value("x", None, [1], seen=[])
    with pytest.raises(TypeError, match="assign_override"):
        d._formalized_value_with_assign("x", None, [1], None, 3)


def test_symbolic_child_is_adopted_with_its_path():
    d = Dict()
    n = Node()
    assert d._formalized_value("k", None, n) is n
    assert n._topo_parent is d and n._topo_path == KeyPath("k")


def test_assign_override_clones_a_held_child_and_field_policy_wins():
    held = Node()
    adopt_into(Dict(), "a", held)
    d = Dict()
    clone = d._formalized_value_with_assign("k", None, held, None, "adopt")
    assert clone is not held and clone._topo_parent is d
    f = RecordingField(value=N.Any(), assign="ref")
    assert d._formalized_value_with_assign("k", f, held, None, "adopt") is held


def test_unbuilt_cycle_is_refused():
    d = Dict()
    with pytest.raises(ValueError, match="would create a cycle"):
        d._formalized_value("k", None, d)


# --- the wrap choice and default filling, through the native entry -------------------

import _vorn_probe as probe  # noqa: E402
from symbolic_host import PKeyPath, ProbeDict, ReferenceLike  # noqa: E402
from vorn import symbolic  # noqa: E402


@pytest.fixture
def wraps(monkeypatch):
    calls = []
    monkeypatch.setattr(symbolic, "wrap_calls", calls)
    return calls


def formalize(value, field=None, **ctx):
    owner = ctx.pop("owner", None) or ProbeDict()
    return probe.formalize_field("k", field, value, None, owner, **ctx)


@pytest.mark.parametrize("spec_symbolic, is_const, ctx, wrapped", [
    (None, True, dict(wrap=True), True),
    (None, True, dict(wrap=False), False),
    (False, True, dict(wrap=True), False),
    (True, True, dict(wrap=False), True),
    (True, True, dict(wrap=True, auto_wrap=False), False),
    (None, True, dict(wrap=False, const_key_wrap=True), True),
    (None, False, dict(wrap=False, const_key_wrap=True), False),
    (None, True, dict(wrap=True, const_key_wrap=False), False),
    ("yes", True, dict(wrap=True), True),
])
def test_wrap_choice(wraps, spec_symbolic, is_const, ctx, wrapped):
    class Spec:
        symbolic = spec_symbolic

    class Key:
        pass

    key = Key()
    key.is_const = is_const
    field = RecordingField(value=Spec(), key=key)
    formalize([1], field, **ctx)
    assert wraps[0]["wrap"] is wrapped
    assert field.calls[0][2] is not None if wrapped else field.calls[0][2] is None


def test_wrap_without_field_follows_the_context(wraps):
    formalize([1], wrap=False)
    formalize([1], wrap=True, auto_wrap=False)
    formalize([1], wrap=True, path=PKeyPath("p"), allow_partial=True, assign="ref")
    assert [w["wrap"] for w in wraps] == [False, False, True]
    assert wraps[2]["root_path"] == PKeyPath.parse("p.k") and wraps[2]["allow_partial"] is True
    assert wraps[2]["assign"] == "ref"


def test_failing_symbolic_read_leaves_the_choice_open(wraps):
    class Spec:
        @property
        def symbolic(self):
            raise LookupError

    formalize([1], RecordingField(value=Spec()), wrap=False)
    assert wraps[0]["wrap"] is False


def test_without_default_fill_the_missing_value_is_wrapped(wraps):
    f = RecordingField(value=N.Any(), default_value=9)
    assert formalize(MISSING_VALUE, f, fill_default=False) is MISSING_VALUE
    assert wraps[0]["value"] is MISSING_VALUE
    wraps.clear()
    assert formalize(MISSING_VALUE, f) == 9
    assert wraps == []


# --- the wrap-node builder -------------------------------------------------------------


def test_build_wrap_node_state_and_children():
    spec = N.Dict(N.Schema([N.Field(N.StrKey(), N.Any())], allow_nonconst_keys=True))
    child, parent = Node(), Node()
    node = probe.symdict_build_wrap_node(ProbeDict, {"a": 1, "c": child}, spec, True, PKeyPath("w"), parent)
    assert type(node) is ProbeDict and dict(node) == {"a": 1, "c": child}
    assert node._value_spec is spec and node._allow_partial and node._wrap and not node._sealed
    assert node._topo_path == PKeyPath("w") and node._topo_parent is parent
    assert child._topo_parent is node and child._topo_path == PKeyPath.parse("w.c")
    assert ("parent", node) in child.calls


def test_build_wrap_node_clones_a_held_reference_like_child():
    held = ReferenceLike()
    ProbeDict()._assign_child("x", held)
    held._topo_parent = object()
    node = probe.symdict_build_wrap_node(ProbeDict, {"r": held}, None, False, PKeyPath(), None)
    assert node._sym_getattr("r") is not held and node._topo_parent is None


def test_build_wrap_node_failure_leaves_no_node():
    held = Node(parent=object(), path=PKeyPath("elsewhere"))
    with pytest.raises(symbolic.SharedHoldError):
        probe.symdict_build_wrap_node(ProbeDict, {"h": held}, None, False, PKeyPath(), None)
    with pytest.raises(TypeError, match="SymDict"):
        probe.symdict_build_wrap_node(dict, {}, None, False, PKeyPath(), None)


# --- the attributes container of a symbolic object ----------------------------------------

# The probe's object bridge is set once per process, and other test files
# install it with their own dict class: these run in a fresh interpreter.
ATTRS_PRELUDE = """
import _vorn_probe as probe
from vorn import install, object_bridge, symbolic
from vorn_core import _native as N
install.install_all()
PKeyPath = probe.KeyPath


class ProbeDict(symbolic.DictMethods, probe.SymDict):
    pass


class Node:
    enable_topo = True

    def __init__(self):
        self.calls, self._topo_parent, self._topo_path, self.sealed = [], None, None, None

    def topo_setpath(self, path):
        self.calls.append("path")
        self._topo_path = path

    def topo_setparent(self, parent):
        self.calls.append("parent")
        self._topo_parent = parent

    def sym_clone(self, deep=False):
        return Node()

    def sym_seal(self, is_seal=True):
        self.sealed = is_seal


probe._install_container_bridge(**dict(symbolic.HANDLES, keypath_cls=PKeyPath, empty_key_path=PKeyPath()))
probe._install_object_bridge(**dict(object_bridge.HANDLES, keypath_cls=PKeyPath, empty_key_path=PKeyPath(),
                                    dict_cls=ProbeDict))
"""


def test_build_object_attrs_pass_through_adopts_for_the_owner(subpython):
    out = subpython(ATTRS_PRELUDE + """
owner, child = Node(), Node()
attrs = probe.symdict_build_object_attrs({"c": child, "n": 1}, None, False, False, True, PKeyPath("o"),
                                         False, owner, None, True)
print(type(attrs).__name__, attrs._as_object_attributes_container, attrs._topo_path, attrs._topo_parent)
print(child._topo_path, child.calls)
""")
    assert out.splitlines() == ["ProbeDict True o None", "o.c ['path']"]


def test_build_object_attrs_refuses_a_node_in_use_that_the_dict_class_hands_out(subpython):
    prelude = ATTRS_PRELUDE.replace("class ProbeDict(symbolic.DictMethods, probe.SymDict):\n    pass", """
class ProbeDict(symbolic.DictMethods, probe.SymDict):
    handed_out = None

    def __new__(cls, *args, **kwargs):
        return cls.handed_out if cls.handed_out is not None else super().__new__(cls)""")
    out = subpython(prelude + """
parent = ProbeDict()
node = ProbeDict.__new__(ProbeDict)
node.topo_setpath(PKeyPath("k"))
node.topo_setparent(parent)
dict.__setitem__(node, "kept", 1)
ProbeDict.handed_out = node
try:
    probe.symdict_build_object_attrs({"n": 1}, None, False, False, True, PKeyPath("o"), False, None, None, False)
except TypeError as e:
    print(e)
print(node._topo_path, node._topo_parent is parent, dict(node))
""")
    assert out.splitlines() == [
        "ProbeDict.__new__ returned a node that is already in use (it has a parent or entries, or a container or a "
        "call holds it): let __new__ return a new instance (it may set that instance up), not one that is part of "
        "a tree.", "k True {'kept': 1}"]


def test_build_object_attrs_verbatim_stores_as_given(subpython):
    out = subpython(ATTRS_PRELUDE + """
child = Node()
spec = N.Dict(N.Schema([N.Field(N.StrKey(), N.Int())], allow_nonconst_keys=True))
attrs = probe.symdict_build_object_attrs({"c": child}, spec, True, True, True, None, True, None, None, False)
print(attrs._sym_getattr("c") is child, child.calls, child.sealed, attrs._value_spec is spec, attrs._sealed,
      attrs._allow_partial)
""")
    assert out.splitlines() == ["True [] True True True True"]
