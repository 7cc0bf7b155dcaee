"""SymDict.use_value_spec: binding a Dict spec through the spec's own apply
and the dict's custom_apply, refusals, re-applying, and unbinding."""
import pytest

from symbolic_host import Dict, KeyPath
from vorn_core import _native as N


class Watching(Dict):
    """Records the custom_apply calls and the arguments of the transform factory's result."""

    def custom_apply(self, path, value_spec, allow_partial, child_transform=None):
        self.__dict__.setdefault("seen", []).append((path, value_spec, allow_partial, child_transform))
        return super().custom_apply(path, value_spec, allow_partial, child_transform)


def int_spec(default=None):
    x = N.Int() if default is None else N.Int(default=default)
    return N.Dict(N.Schema([N.Field("x", x), N.Field(N.StrKey(), N.Any())], allow_nonconst_keys=True))


def test_binding_applies_the_spec_and_records_it():
    d = Watching(x=1, y=[2])
    spec = int_spec()
    assert d.use_value_spec(spec) is d
    assert d._value_spec is spec
    (path, given, partial, transform), = d.seen
    assert given is spec and partial is False and callable(transform)
    assert path is None or path == KeyPath()


def test_binding_validates_the_entries():
    d = Dict(x="text")
    with pytest.raises(TypeError):
        d.use_value_spec(int_spec())


def test_binding_fills_defaults():
    d = Dict(y=1)
    d.use_value_spec(int_spec(default=3))
    assert dict(d) == {"x": 3, "y": 1}


@pytest.mark.parametrize("spec", [N.List(N.Int()), 3, int])
def test_non_dict_spec_is_refused(spec):
    d = Dict(root_path=KeyPath("r"))
    with pytest.raises(ValueError) as info:
        d.use_value_spec(spec)
    assert str(info.value) == f"Value spec for dict must be a `vn.typing.Dict` object. Encountered: {spec!r} (path=r)"
    assert d._value_spec is None


def test_a_different_spec_is_refused_and_an_equal_one_reapplies():
    a, b = int_spec(), N.Dict(N.Schema([N.Field("z", N.Int(default=1))]))
    d = Watching(x=1)
    d.use_value_spec(a)
    with pytest.raises(RuntimeError) as info:
        d.use_value_spec(b)
    assert str(info.value) == f"Dict is already bound with a different value spec: {a}. New value spec: {b}."
    assert d._value_spec is a and len(d.seen) == 1
    d.use_value_spec(int_spec())  # equal to a
    assert len(d.seen) == 2 and d._value_spec is a


def test_incompatible_spec_from_custom_apply():
    d = Dict(x=1, value_spec=int_spec())
    narrow = N.Dict(N.Schema([N.Field("x", N.Int(min_value=5)), N.Field(N.StrKey(), N.Any())],
                             allow_nonconst_keys=True))
    with pytest.raises(ValueError, match=r"cannot be assigned to an incompatible field"):
        d.custom_apply(None, narrow, False)


def test_allow_partial_is_stored_before_the_apply_and_changes_reapply():
    d = Watching()
    d.use_value_spec(int_spec(), allow_partial=True)
    assert d._allow_partial is True and "x" in d
    assert d.seen[-1][2] is True
    N._flag_scope_set(N._FLAG_ALLOW_PARTIAL, False)
    try:
        with pytest.raises(ValueError):
            d.use_value_spec(int_spec(), allow_partial=True)
    finally:
        N._flag_scope_del(N._FLAG_ALLOW_PARTIAL)
    assert d.seen[-1][2] is False


def test_allow_partial_must_be_a_bool():
    with pytest.raises(TypeError, match="allow_partial"):
        Dict().use_value_spec(int_spec(), allow_partial=1)


def test_wrap_off_passes_no_child_transform():
    d = Watching(x=1, wrap=False)
    d.use_value_spec(int_spec())
    assert d.seen[0][3] is None


def test_root_path_is_passed():
    d = Watching(x=1, root_path=KeyPath("r"))
    d.use_value_spec(int_spec())
    assert d.seen[0][0] == KeyPath("r")


def test_unbinding_reopens_accessor_writes_and_keeps_entries():
    d = Dict(x=1, value_spec=int_spec(), accessor_writable=False, sealed=True)
    assert d.use_value_spec(None) is d
    assert d._value_spec is None and d._accessor_writable and d._sealed and dict(d) == {"x": 1}


def test_writes_through_the_apply_are_gated_writes():
    # The schema writes a changed value back with item assignment, which
    # reports it to the change callback.
    log = []
    d = Dict(x=True, onchange_callback=log.append)
    spec = N.Dict(N.Schema([N.Field("x", N.Float())]))
    d.use_value_spec(spec)
    assert d["x"] == 1.0 and type(d["x"]) is float
    assert [u.new_value for (u,) in log] == [1.0]
