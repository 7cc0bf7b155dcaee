"""SymDict writes and constructs against hostile callbacks: validators and
transforms that write to or seal the dict being written, callbacks that
delete what was just written, values whose comparisons raise, holds taken by
another operation, and a long run of kept updates."""
import gc
import tracemalloc
import weakref

import pytest

import _vorn_probe as probe
from symbolic_host import Dict, ProbeDict
from vorn.symbolic import WritePermissionError
from vorn_core import _native as N


def open_spec(x_spec):
    return N.Dict(N.Schema([N.Field("x", x_spec), N.Field(N.StrKey(), N.Any())], allow_nonconst_keys=True))


def test_validator_that_writes_to_the_same_dict():
    log = []
    d = Dict(onchange_callback=log.extend)
    # Through a weak reference: fields and specs do not report their
    # validators and transforms to the collector, so a strong one would
    # make a cycle that is never freed.
    target = weakref.ref(d)

    def validator(value):
        target()["seen"] = value

    spec = open_spec(N.Int(default=0))
    spec.schema.get_field("x").set_validator(validator)
    d.use_value_spec(spec)
    log.clear()
    d["x"] = 5
    assert d["x"] == 5 and d["seen"] == 5
    assert [str(u.path) for u in log] == ["seen", "x"]


def test_transform_that_seals_the_dict_mid_write():
    target = []  # a weak reference to the dict the transform seals, once armed

    def seal_then_keep(value):
        if target:
            target[0]().sym_seal(True)
        return value

    d = Dict(x=1, value_spec=open_spec(N.Any(default=0, transform=seal_then_keep)))
    target.append(weakref.ref(d))
    d["x"] = 3  # the gate ran before the transform sealed the dict
    assert d["x"] == 3 and d._sealed
    with pytest.raises(WritePermissionError):
        d["x"] = 4
    # A binding whose apply seals the dict refuses its own write-back.
    e = Dict(y=1)
    target[0] = weakref.ref(e)
    with pytest.raises(WritePermissionError):
        e.use_value_spec(open_spec(N.Any(default=0, transform=seal_then_keep)))


def test_callback_that_deletes_the_key_just_written():
    log = []

    def undo(updates):
        log.extend(updates)
        for u in updates:
            if not isinstance(u.new_value, N.MissingValue):
                del d[str(u.path)]

    d = Dict(onchange_callback=undo)
    d["a"] = 1
    assert "a" not in d
    assert [(u.old_value, u.new_value) for u in log][0] == (N.MissingValue(), 1)
    assert isinstance(log[1].new_value, N.MissingValue) and log[1].old_value == 1


class RaisingEq:
    def __eq__(self, other):
        raise RuntimeError("no comparisons")

    __hash__ = object.__hash__


def test_value_whose_eq_raises_is_written_and_rewritten():
    log = []
    d = Dict(onchange_callback=log.extend)
    v = RaisingEq()
    d["a"] = v
    d["a"] = v  # identity: nothing compared, nothing reported
    del d["a"]
    assert len(log) == 2
    assert Dict(a=v)._sym_getattr("a") is v


def test_write_while_another_operation_holds_the_dict():
    d = ProbeDict()
    d["a"] = 1
    with pytest.raises(BaseException, match="Already mutably borrowed"):
        probe.symdict_held(d, True, lambda: d.__setitem__("a", 2))
    # A reader's shared hold does not stop a write.
    probe.symdict_held(d, False, lambda: d.__setitem__("a", 3))
    assert d["a"] == 3


def test_construct_while_the_dict_is_held():
    d = ProbeDict()
    with pytest.raises(BaseException, match="Already borrowed"):
        probe.symdict_held(d, False, lambda: d.__init__(a=1))


def test_many_kept_updates_are_all_released():
    tracemalloc.start()
    try:
        log = []
        d = Dict(value_spec=open_spec(N.Int(default=0)), onchange_callback=log.extend)
        ref = weakref.ref(d)
        base = tracemalloc.get_traced_memory()[0]
        for i in range(1, 100_001):
            d["x"] = i
        assert len(log) == 100_000 and log[-1].new_value == 100_000
        del log, d
        gc.collect()
        assert ref() is None
        assert tracemalloc.get_traced_memory()[0] - base < 200_000
    finally:
        tracemalloc.stop()


class HashOnce(str):
    """A str key whose hash fails after the first time (the store's second hash)."""

    def __hash__(self):
        if getattr(self, "hashed", False):
            raise ArithmeticError("hash once")
        self.hashed = True
        return str.__hash__(self)

    __eq__ = str.__eq__


@pytest.mark.parametrize("make", [
    lambda key, child: Dict({key: child}),
    lambda key, child: Dict({key: child}, value_spec=N.Dict(N.Schema([N.Field(N.StrKey(), N.Any())],
                                                                       allow_nonconst_keys=True))),
    lambda key, child: Dict({key: child}, pass_through=True,
                            value_spec=N.Dict(N.Schema([N.Field(N.StrKey(), N.Any())], allow_nonconst_keys=True))),
])
def test_failed_store_leaves_no_child_claiming_the_dict(make):
    from symbolic_host import Node

    child = Node()
    with pytest.raises(ArithmeticError):
        make(HashOnce("k"), child)
    assert child._topo_parent is None


def test_failed_write_store_detaches_the_new_child():
    from symbolic_host import Node

    child = Node()
    d = Dict()
    with pytest.raises(ArithmeticError):
        d[HashOnce("k")] = child
    assert child._topo_parent is None and dict(d) == {}
