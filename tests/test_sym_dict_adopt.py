"""Capability markers and child adoption: policies, values held elsewhere, the
seen set of one pass, the cycle guard and the detach of a replaced child."""
import pytest

import symbolic_host as h
from symbolic_host import Dict, KeyPath, PKeyPath, ProbeDict, adopt_into, probe
from vorn.symbolic import SharedHoldError


class IntEnumLike(int):
    pass


class StrSub(str):
    pass


class HasCloneAttr:
    def __init__(self):
        self.sym_clone = lambda: None


MARKER_NAMES = ["is_primitive_type", "is_symbolic", "is_inferential", "is_reference_like",
                "is_topology_aware", "child_enable_topo"]

# value factory: the markers that hold (child_enable_topo holds unless listed as off)
MARKERS = [
    (lambda: None, {"is_primitive_type"}),
    (lambda: True, {"is_primitive_type"}),
    (lambda: 7, {"is_primitive_type"}),
    (lambda: 1.5, {"is_primitive_type"}),
    (lambda: "s", {"is_primitive_type"}),
    (lambda: b"", {"is_primitive_type"}),
    (lambda: IntEnumLike(1), set()),
    (lambda: StrSub("x"), set()),
    (h.Plain, set()),
    (HasCloneAttr, set()),
    (h.Symbolic, {"is_symbolic"}),
    (h.Inferential, {"is_inferential", "is_reference_like"}),
    (h.TopoAware, {"is_topology_aware"}),
    (h.Node, {"is_symbolic", "is_topology_aware"}),
    (h.ReferenceLike, {"is_symbolic", "is_topology_aware", "is_reference_like"}),
    (h.SymbolicInferential, {"is_symbolic", "is_topology_aware", "is_inferential", "is_reference_like"}),
    (Dict, {"is_symbolic", "is_topology_aware"}),
    (ProbeDict, {"is_symbolic", "is_topology_aware"}),
]


@pytest.mark.parametrize("make, holds", MARKERS)
def test_marker_table(make, holds):
    got = probe.symbolic_markers(make())
    assert got == {name: name in holds or name == "child_enable_topo" for name in MARKER_NAMES}


@pytest.mark.parametrize("make, holds", MARKERS)
def test_markers_decide_primitive_clone_and_adoption(make, holds):
    value = make()
    d = Dict()
    dict.__setitem__(d, "k", value)
    assert (d._clone_if_primitive() is not None) is ("is_primitive_type" in holds)
    family = ProbeDict if isinstance(value, ProbeDict) else Dict
    stored = family()._assign_child("k", value)
    assert stored is value
    if "is_topology_aware" in holds:
        path = value._topo_path if hasattr(value, "_topo_path") else value.calls[0][1]
        assert path == (PKeyPath if family is ProbeDict else KeyPath)("k")


class ChildFlag(h.Plain):
    def __init__(self, flag):
        if flag != "missing":
            self.enable_topo = flag


class BrokenFlag:
    @property
    def enable_topo(self):
        raise RuntimeError("no flag")


@pytest.mark.parametrize("value, enabled", [
    (ChildFlag(True), True), (ChildFlag(False), False), (ChildFlag(1), True), (ChildFlag(0), True),
    (ChildFlag("missing"), True), (BrokenFlag(), True),
])
def test_tolerant_enable_test(value, enabled):
    assert probe.symbolic_markers(value)["child_enable_topo"] is enabled


class NeedsTopo(h.Inferential):
    def __init__(self, answer):
        super().__init__()
        self.answer = answer

    def needs_topo(self):
        return self.answer


@pytest.mark.parametrize("value, needed", [
    (h.Inferential(), True), (NeedsTopo(0), False), (NeedsTopo([]), False), (NeedsTopo([1]), True),
])
def test_inferential_needs_topo(value, needed):
    assert probe.inferential_needs_topo(value) == needed


def test_marker_lookup_errors_propagate():
    class Meta(type):
        def __getattr__(cls, name):
            raise KeyError(name)

    value = Meta("Odd", (), {})()
    with pytest.raises(KeyError):
        probe.symbolic_markers(value)
    assert probe.symbolic_markers(None)["is_inferential"] is False


# --- adoption ---------------------------------------------------------------------


def held_elsewhere(cls=h.Node):
    other = Dict()
    return cls(parent=other, path=KeyPath("elsewhere")), other


def container_with_policy(policy, key="k"):
    d = Dict()
    d._topo_path = KeyPath("root")
    d._value_spec = h.SpecStandIn(h.SchemaStandIn({key: policy}))
    return d


def test_a_parentless_child_gets_its_path_and_parent():
    d = Dict()
    d._topo_path = KeyPath("root")
    child = h.Node()
    assert d._assign_child("k", child) is child
    assert child.calls == [("path", KeyPath(["root", "k"])), ("parent", d)]


@pytest.mark.parametrize("cls, policy, outcome", [
    (h.Node, None, "refused"),
    (h.ReferenceLike, None, "cloned"),
    (h.Node, "adopt", "cloned"),
    (h.Node, "adopt_ref", "shared"),
    (h.Node, "ref", "shared"),
    (h.Node, "clone", "cloned"),
    (h.Node, "unknown", "refused"),
    (h.Node, "Adopt", "refused"),
])
def test_a_value_another_parent_holds(cls, policy, outcome):
    d = container_with_policy(policy)
    value, other = held_elsewhere(cls)
    if outcome == "refused":
        with pytest.raises(SharedHoldError, match="already held by another parent"):
            d._assign_child("k", value)
        return
    stored = d._assign_child("k", value)
    assert value._topo_parent is other and value._topo_path == KeyPath("elsewhere")
    if outcome == "shared":
        assert stored is value and value.calls == []
    else:
        assert stored is not value and type(stored) is cls
        assert stored._topo_parent is d and stored._topo_path == KeyPath(["root", "k"])


@pytest.mark.parametrize("policy", ["ref", "clone"])
def test_ref_and_clone_policies_skip_inferential_values(policy):
    d = container_with_policy(policy)
    value = h.SymbolicInferential()
    assert d._assign_child("k", value) is value
    assert value._topo_parent is d
    held, _ = held_elsewhere(h.SymbolicInferential)
    assert d._assign_child("k", held) is not held  # reference-like: cloned


def test_clone_policy_clones_a_parentless_value():
    d = container_with_policy("clone")
    value = h.Node()
    stored = d._assign_child("k", value)
    assert stored is not value and value.calls == [] and stored._topo_parent is d


def test_policy_of_the_field_wins_over_the_containers():
    d = ProbeDict()
    probe.symdict_set(d, assign="adopt_ref")
    value, _ = held_elsewhere()
    assert d._assign_child("k", value) is value
    d._value_spec = h.SpecStandIn(h.SchemaStandIn({"k": None, "j": "adopt"}))
    assert d._assign_child("k", value) is value
    assert d._assign_child("j", value) is not value


def test_a_failing_schema_read_means_no_schema():
    class BadSpec:
        @property
        def schema(self):
            raise RuntimeError("unreadable")

    d = ProbeDict()
    probe.symdict_set(d, assign="adopt_ref")
    d._value_spec = BadSpec()
    value, _ = held_elsewhere()
    assert d._assign_child("k", value) is value


def test_a_non_str_field_policy_is_a_type_error():
    d = container_with_policy(5)
    with pytest.raises(TypeError):
        d._assign_child("k", h.Node())


def test_readopting_in_place_and_moving_within_the_container():
    d = Dict()
    child = h.Node()
    adopt_into(d, "a", child)
    child.calls.clear()
    assert d._assign_child("a", child) is child
    assert child.calls == [("path", KeyPath("a")), ("parent", d)]
    with pytest.raises(SharedHoldError, match="another parent"):
        d._assign_child("b", child)


def test_readopting_in_place_passes_none_as_parent():
    d = Dict()
    d._as_object_attributes_container = True
    child = h.Node(parent=d, path=KeyPath("a"))
    dict.__setitem__(d, "a", child)
    d._assign_child("a", child)
    assert child.calls == [("path", KeyPath("a")), ("parent", None)]
    fresh = h.Node()
    d._assign_child("b", fresh)
    assert fresh.calls == [("path", KeyPath("b"))]


def test_seen_set_of_one_pass():
    d = Dict()
    d._as_object_attributes_container = True  # children stay parentless during the pass
    seen = set()
    value = h.Node()
    assert d._assign_child("a", value, seen) is value and value in seen
    with pytest.raises(SharedHoldError, match="earlier in this pass"):
        d._assign_child("b", value, seen)
    ref_like = h.ReferenceLike()
    d._assign_child("a", ref_like, seen)
    assert d._assign_child("b", ref_like, seen) is not ref_like


def test_adopt_ref_does_not_share_a_value_met_in_the_same_pass():
    d = container_with_policy("adopt_ref", key="b")
    d._as_object_attributes_container = True
    seen = set()
    value = h.Node()
    d._assign_child("a", value, seen)
    with pytest.raises(SharedHoldError, match="earlier in this pass"):
        d._assign_child("b", value, seen)


def test_seen_must_be_a_set():
    with pytest.raises(TypeError, match="argument 'seen'"):
        Dict()._assign_child("a", 1, [])
    assert Dict()._assign_child("a", 1, None) == 1


def test_an_unhashable_value_fails_when_added_to_seen():
    class Unhashable(Dict):
        __hash__ = None

    seen = set()
    with pytest.raises(TypeError, match="unhashable"):
        Dict()._assign_child("a", Unhashable(), seen)


def test_a_failing_membership_test_counts_as_not_seen():
    class Seen(set):
        def __contains__(self, item):
            raise RuntimeError("no membership")

    d = Dict()
    d._as_object_attributes_container = True
    value = h.Node()
    seen = Seen()
    d._assign_child("a", value, seen)
    assert set.__contains__(seen, value)


def test_skip_setparent_sets_the_path_only():
    owner = Dict()
    value = h.Node()
    stored = probe.assign_child_impl("k", value, True, PKeyPath("o"), owner, owner, None, True, None)
    assert stored is value and value.calls == [("path", PKeyPath(["o", "k"]))]


def test_topology_aware_values_that_are_not_symbolic():
    d = Dict()
    value = h.TopoAware()
    assert d._assign_child("k", value) is value
    assert value.calls == [("path", KeyPath("k")), ("parent", d)]
    d._as_object_attributes_container = True
    value = h.TopoAware()
    d._assign_child("k", value)
    assert value.calls == [("path", KeyPath("k")), ("parent", None)]


class FlaggedNode(h.Node):
    def __init__(self, flag):
        super().__init__()
        if flag == "missing":
            self.enable_topo = property()  # shadowed below
            del self.enable_topo
        else:
            self.enable_topo = flag


class NoFlagNode(h.Node):
    enable_topo = property(lambda self: (_ for _ in ()).throw(AttributeError("enable_topo")))


def test_symbolic_values_without_a_tree():
    d = Dict()
    value = FlaggedNode(False)
    assert d._assign_child("k", value) is value and value.calls == []
    with pytest.raises(TypeError):
        d._assign_child("k", FlaggedNode(1))
    with pytest.raises(AttributeError):
        d._assign_child("k", NoFlagNode())


def test_a_dict_without_a_tree_is_stored_untouched_even_into_itself():
    d = ProbeDict()
    probe.symdict_set(d, enable_topo=False)
    assert d._assign_child("k", d) is d
    assert ProbeDict()._assign_child("k", d) is d


# --- containers without a tree -----------------------------------------------------------


@pytest.mark.parametrize("parent, path, reset", [
    (None, PKeyPath(["p", "k"]), True),
    (None, PKeyPath(["p", "j"]), False),
    ("other", PKeyPath(["p", "k"]), False),
    (None, None, False),
    (None, PKeyPath(), False),
    (None, "", False),
])
def test_unstamp_a_phantom_path(parent, path, reset):
    d = ProbeDict()
    d._topo_path = PKeyPath("p")
    probe.symdict_set(d, enable_topo=False)
    value = h.Node(parent=Dict() if parent else None, path=path)
    assert d._assign_child("k", value) is value
    assert value.calls == ([("path", PKeyPath())] if reset else [])


def test_untreed_container_leaves_non_symbolic_values():
    d = ProbeDict()
    probe.symdict_set(d, enable_topo=False)
    value = h.TopoAware()
    assert d._assign_child("k", value) is value and value.calls == []


# --- the cycle guard --------------------------------------------------------------------


def test_storing_a_dict_into_itself():
    d = Dict()
    with pytest.raises(ValueError) as e:
        d._assign_child("k", d)
    assert str(e.value) == ("Inserting 'Dict' at path 'k' would create a cycle: the target container "
                            "belongs to the inserted value's own symbolic tree.")


def test_storing_a_dict_into_its_descendant():
    root = h.tree({"a": {"b": {}}})
    with pytest.raises(ValueError, match=r"Inserting 'Dict' at path 'a\.b\.x' would create a cycle"):
        root["a"]["b"]._assign_child("x", root)


@pytest.mark.parametrize("length", [1, 2, 3, 5, 8])
def test_a_cyclic_parent_chain_ends_the_walk(length):
    nodes = [h.Node() for _ in range(length)]
    for i, n in enumerate(nodes):
        n._topo_parent = nodes[(i + 1) % length]
    d = Dict()
    d._topo_parent = nodes[0]
    value = Dict()
    assert d._assign_child("k", value) is value
    probe.guard_no_cycle(nodes[0], h.Node(), KeyPath("x"))


def test_a_dict_that_is_its_own_parent():
    d = Dict()
    d._topo_parent = d
    value = Dict()
    assert d._assign_child("k", value) is value and value._topo_parent is d


def test_an_ancestor_before_the_loop_is_still_a_cycle():
    loop = [h.Node(), h.Node()]
    loop[0]._topo_parent, loop[1]._topo_parent = loop[1], loop[0]
    value = h.Node(parent=None)
    owner = Dict()
    owner._topo_parent = h.Node(parent=value)
    value._topo_parent = None
    probe.guard_no_cycle(owner, h.Node(), KeyPath("x"))
    with pytest.raises(ValueError, match="would create a cycle"):
        probe.guard_no_cycle(owner, value, KeyPath("x"))
    value2 = h.Node()
    owner2 = Dict()
    owner2._topo_parent = h.Node(parent=value2)
    value2._topo_parent = loop[0]
    with pytest.raises(ValueError, match="would create a cycle"):
        probe.guard_no_cycle(owner2, value2, KeyPath("x"))


# --- detach and the shared helpers ------------------------------------------------------


def detach(value, owner, key="k", storage=None):
    """Detaches `value`, replaced at `key` of `owner` (root path), whose
    storage now is `storage`."""
    probe.detach_old_child(value, {} if storage is None else storage, key, None, owner)


@pytest.mark.parametrize("flag, detached", [(True, True), (False, False), (1, True), ("missing", True)])
def test_detach_old_child(flag, detached):
    value = FlaggedNode(flag) if flag != "missing" else NoFlagNode()
    detach(value, None)
    assert value.calls == ([("parent", None), ("path", PKeyPath())] if detached else [])


def test_detach_releases_only_a_child_of_the_container_that_stood_at_the_key():
    owner, other = h.Node(), h.Node()
    mine, shared = h.Node(parent=owner, path="k"), h.Node(parent=other, path="x")
    elsewhere, stale = h.Node(parent=owner, path="j"), h.Node(parent=owner, path="j")
    detach(mine, owner)
    detach(shared, owner)
    detach(elsewhere, owner, storage={"j": elsewhere})
    detach(stale, owner, storage={"j": h.Node()})
    assert mine.calls == [("parent", None), ("path", PKeyPath())] and shared.calls == []
    assert shared._topo_parent is other and shared._topo_path == "x"
    # Held under the key its path names: it stays; held nowhere: it goes.
    assert elsewhere.calls == [] and elsewhere._topo_parent is owner
    assert stale.calls == [("parent", None), ("path", PKeyPath())]
    # A value that cannot tell its parent is released as the container's.
    blind = h.TopoAware()
    detach(blind, owner)
    assert blind.calls == [("parent", None), ("path", PKeyPath())]


def test_detach_releases_a_child_with_no_parent():
    free = h.Node(path="k")
    detach(free, h.Node(), storage={"j": free})
    assert free.calls == [("parent", None), ("path", PKeyPath())] and free._topo_path == PKeyPath()


def test_detach_leaves_values_that_are_not_topology_aware():
    for value in (1, h.Plain(), h.Symbolic()):
        detach(value, None)


@pytest.mark.parametrize("value, needed", [
    (h.Plain(), False), (h.TopoAware(), True), (h.Node(), True), (FlaggedNode(False), False), (Dict(), True),
])
def test_needs_parenting(value, needed):
    assert probe.needs_parenting(value) == needed


def test_strict_enable_test():
    assert probe.strict_child_enable_topo(Dict()) == 1
    d = ProbeDict()
    probe.symdict_set(d, enable_topo=False)
    assert probe.strict_child_enable_topo(d) == 0
    with pytest.raises(TypeError):
        probe.strict_child_enable_topo(FlaggedNode(1))
    with pytest.raises(AttributeError):
        probe.strict_child_enable_topo(h.Plain())


def test_field_assign_and_class_field_assign():
    schema = h.SchemaStandIn({"a": "ref", "b": None})
    assert probe.field_assign(schema, "a", "clone") == "ref"
    assert probe.field_assign(schema, "b", "clone") == "clone"
    assert probe.field_assign(schema, "z", None) is None
    assert probe.field_assign(None, "a", "adopt") == "adopt"

    class WithSchema:
        __schema__ = schema

    class NoneSchema:
        __schema__ = None

    assert probe.class_field_assign(WithSchema(), "a") == "ref"
    assert probe.class_field_assign(WithSchema(), "b") is None
    assert probe.class_field_assign(NoneSchema(), "a") is None
    assert probe.class_field_assign(h.Plain(), "a") is None
