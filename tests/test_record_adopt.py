"""Record adoption (paths first, parents second), the `_sym_attributes` view
built once (also from hooks that run mid-construction), re-pathing over the
cells and record sealing."""
import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from symbolic_host import KeyPath, Node
from vorn.records import host_record_class
from vorn.symbolic import Dict
from vorn_core import _native as N

F = N.Field


def rec_cls(topo=True, **kw):
    return host_record_class([F("a", N.Any()), F("b", N.Any(default=None)), F("k", N.Int(default=0))],
                             name="Q", topo=topo, **kw)


def parent_calls(node):
    return [c for c in node.calls if c[0] == "parent"]


def test_children_get_path_then_parent():
    a = Node()
    r = rec_cls()(a=a, root_path=KeyPath("r"))
    assert a._topo_path == KeyPath("a", KeyPath("r")) and a._topo_parent is r
    assert [c[0] for c in a.calls] == ["path", "parent"]
    assert not N._slot_record_is_materialized(r)


def test_topo_false_leaves_children_unadopted():
    a = Node()
    rec_cls(topo=False)(a=a)
    assert a.calls == [] and a._topo_parent is None


def test_the_same_child_for_two_fields_is_refused_and_cells_keep_the_raw_values():
    from vorn.symbolic import SharedHoldError
    a = Node()
    cls = rec_cls()
    r = cls.__new__(cls)
    N._slot_record_init_node_state(r)
    N._slot_record_construct(r, ["a", "b", "k"], dict(a=a, b=a))
    with pytest.raises(SharedHoldError, match="already held earlier in this pass"):
        N._slot_record_adopt_children(r, ["a", "b"])
    assert N._slot_record_inline_fields(r, ["a", "b"]) == {"a": a, "b": a}


def test_a_reference_like_child_held_elsewhere_is_cloned():
    from symbolic_host import ReferenceLike
    child = ReferenceLike(parent=object(), path=KeyPath("elsewhere"))
    r = rec_cls()(a=child)
    assert r.a is not child and r.a._topo_parent is r


def test_materialize_once_and_share_the_children():
    a = Node()
    r = rec_cls()(a=a)
    view = r._sym_attributes
    assert isinstance(view, Dict) and view["a"] is a and r.a is a
    assert N._slot_record_is_materialized(r)
    assert N._slot_record_materialize(r, ["a", "b", "k"]) is view
    assert a._topo_parent is r


def test_view_copies_the_record_flags():
    r = rec_cls()(a=1, sealed=True, allow_partial=True)
    view = r._sym_attributes
    assert view._sealed is True and view._allow_partial is True


class Materializing(Node):
    """Reads the record's view from inside its parent link."""

    def topo_setparent(self, parent):
        super().topo_setparent(parent)
        if parent is not None:
            self.seen_view = dict(parent._sym_attributes)


def test_a_hook_materializing_mid_adoption_sees_a_full_view_and_each_child_is_parented_once():
    a, b = Materializing(), Materializing()
    r = rec_cls()(a=a, b=b)
    assert a.seen_view == {"a": a, "b": b, "k": 0}
    assert parent_calls(a) == [("parent", r)] and parent_calls(b) == [("parent", r)]
    assert r._sym_attributes["b"] is b


class Repathing(Node):
    """Moves its parent while being linked."""

    def topo_setparent(self, parent):
        super().topo_setparent(parent)
        if parent is not None and parent._topo_path == KeyPath():
            parent.topo_setpath(KeyPath("moved"))


def test_a_hook_re_pathing_mid_adoption():
    a, b = Repathing(), Node()
    r = rec_cls()(a=a, b=b)
    assert r._topo_path == KeyPath("moved")
    assert b._topo_path == KeyPath("b", KeyPath("moved")) and b._topo_parent is r


def test_materialize_on_a_small_region_quotes_its_count():
    cls = host_record_class([F("a", N.Any())], name="Small", reserved=6)
    r = cls(a=1)
    with pytest.raises(RuntimeError) as info:
        r._sym_attributes
    assert str(info.value) == (
        "slot record: materialize requires the full production reserved region (9 slots \u2014 the node-state roles "
        "plus the __weakref__ cell); 'Small' carries 6 \u2014 a kernel probe Record has no view slot (#461)")
    assert not N._slot_record_is_materialized(r)


def test_materialize_a_blank_record():
    cls = rec_cls()
    with pytest.raises(AttributeError, match="'Q' object has no attribute '_sym_attributes'"):
        N._slot_record_materialize(cls.__new__(cls), ["a"])


def test_repath_over_the_cells_and_through_the_view():
    a, off = Node(), Node()
    off.enable_topo = False
    r = rec_cls()(a=a, b=off)
    N._node_setpath(r, KeyPath("z"))
    assert a._topo_path == KeyPath("a", KeyPath("z")) and off._topo_path != KeyPath("b", KeyPath("z"))
    assert r._sym_attributes["a"] is a
    N._slot_record_repath_children(r, KeyPath("w"))
    assert a._topo_path == KeyPath("a", KeyPath("w"))


@pytest.mark.parametrize("path", [None, "x", KeyPath])
def test_repath_needs_a_key_path(path):
    r = rec_cls()(a=1)
    with pytest.raises(AssertionError) as info:
        N._slot_record_repath_children(r) if path is None else N._slot_record_repath_children(r, path)
    assert info.value.args == ()


def test_repath_of_a_topo_false_record_does_nothing():
    a = Node()
    r = rec_cls(topo=False)(a=a)
    N._slot_record_repath_children(r, KeyPath("z"))
    assert a.calls == []


def test_node_setpath_on_a_record_re_paths_its_children():
    a = Node()
    r = rec_cls()(a=a)
    N._node_setpath(r, KeyPath("p"))
    assert r._topo_path == KeyPath("p") and a._topo_path == KeyPath("a", KeyPath("p"))


@pytest.mark.parametrize("materialized", [False, True])
def test_record_seal_reaches_children_and_stores_the_flag_last(materialized):
    a = Node()
    r = rec_cls()(a=a)
    if materialized:
        r._sym_attributes
    N._node_seal(r, True)
    assert r._sealed is True and (r._sym_attributes._sealed if materialized else a.sealed) is True


def test_record_seal_keeps_the_old_flag_when_a_child_fails():
    class Refusing(Node):
        def sym_seal(self, is_seal=True):
            raise LookupError("no")

    r = rec_cls()(a=Refusing())
    with pytest.raises(LookupError):
        N._node_seal(r, True)
    assert r._sealed is False


def test_sealed_construction_seals_the_children():
    a = Node()
    rec_cls()(a=a, sealed=True)
    assert a.sealed is True


def test_adopt_seam_argument_errors():
    r = rec_cls()(a=1)
    with pytest.raises(TypeError, match="field_names"):
        N._slot_record_adopt_children(r, "a")
    assert N._slot_record_is_materialized(object()) is False


class AskedSchema(N.Schema):
    """A Python schema: the class is asked for every policy through it."""

    asked = []
    refuse = False

    def get_field(self, key):
        type(self).asked.append(key)
        if type(self).refuse:
            raise LookupError(key)
        return super().get_field(key)


@pytest.mark.parametrize("python_schema", [False, True])
def test_builtin_values_need_no_policy_unless_a_python_schema_answers(python_schema, monkeypatch):
    fields = [F("a", N.Any()), F("b", N.Any(default=None)), F("k", N.Int(default=0))]
    monkeypatch.setattr(AskedSchema, "asked", [])
    schema = (AskedSchema if python_schema else N.Schema)(fields)
    cls = host_record_class(fields, name="Q", __schema__=schema)
    a = Node()
    r = cls(a=a, b=2, root_path=KeyPath("r"))
    assert (r.a, r.b) == (a, 2) and a._topo_parent is r and a._topo_path == KeyPath("a", KeyPath("r"))
    assert AskedSchema.asked == (["a", "b"] if python_schema else [])
    monkeypatch.setattr(AskedSchema, "refuse", True)
    if python_schema:
        with pytest.raises(LookupError, match="^b$"):
            N._slot_record_adopt_children(r, ["b"])
    else:
        N._slot_record_adopt_children(r, ["b"])
