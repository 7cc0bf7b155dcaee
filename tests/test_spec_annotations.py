"""The type annotation each kind of value spec stands for."""
import typing

import pytest

from spec_host import MISSING, Base, forward_target, fresh_name
from spec_kinds import needs_containers
from vorn import typing_bridge
from vorn_core import _native as n


@pytest.mark.parametrize("make, expected", [
    (lambda: n.Bool(), bool),
    (lambda: n.Int(), int),
    (lambda: n.Float(min_value=1.0), float),
    (lambda: n.Str(), str),
    (lambda: n.Str(regex="a+"), str),
    (lambda: n.Int(is_noneable=True), typing.Optional[int]),
    (lambda: n.Str(is_noneable=True), typing.Optional[str]),
    (lambda: n.Enum(["a", "b"]), str),
    (lambda: n.Enum([1, None]), typing.Optional[int]),
    (lambda: n.Any(annotation=int), int),
    (lambda: n.Any(annotation=typing.List[int]), typing.List[int]),
    (lambda: n.Object(Base), Base),
    (lambda: n.Object(Base, is_noneable=True), typing.Optional[Base]),
    (lambda: n.Type(Base), type[Base]),
    (lambda: n.Type(typing.Any), type[typing.Any]),
])
def test_leaf_annotations(make, expected):
    assert make().annotation == expected


def test_any_without_annotation_reports_the_missing_value_unwrapped():
    a = n.Any()
    assert a.is_noneable and a.annotation is MISSING


def test_enum_of_mixed_values_is_typing_any():
    assert n.Enum([1, "a"]).annotation is typing.Any


def test_forward_references_report_their_own_annotation():
    name = fresh_name("AnnotTarget")
    obj, typ = n.Object(name), n.Type(name)
    assert obj.annotation == typing.ForwardRef(name)
    assert typ.annotation == type[typing.ForwardRef(name)]
    with forward_target(name, Base):
        assert obj.annotation is Base
        assert typ.annotation == type[Base]


def test_annotation_errors_propagate():
    class Ref(typing_bridge.ForwardRef):
        def as_annotation(self):
            raise LookupError("no annotation")
    with pytest.raises(LookupError, match="no annotation"):
        n.Object(Ref("X")).annotation


@needs_containers
@pytest.mark.parametrize("make, expected", [
    (lambda: n.List(n.Int()), list[int]),
    (lambda: n.List(n.Any()), list[typing.Any]),
    (lambda: n.List(n.Int(is_noneable=True), is_noneable=True), typing.Optional[list[typing.Optional[int]]]),
    (lambda: n.Tuple([n.Int(), n.Str(is_noneable=True)]), tuple[int, typing.Optional[str]]),
    (lambda: n.Tuple([n.Int(), n.Any()]), tuple[int, typing.Any]),
    (lambda: n.Tuple(n.Int()), tuple[int, ...]),
    (lambda: n.Tuple(n.Any()), tuple[typing.Any, ...]),
    (lambda: n.Union([n.Int(), n.Str()]), typing.Union[int, str]),
    (lambda: n.Union([n.Int(), n.Str()], is_noneable=True), typing.Optional[typing.Union[int, str]]),
    (lambda: n.Dict(), dict[str, typing.Any]),
    (lambda: n.Callable([n.Int(), n.Str()], returns=n.Bool()), typing.Callable[[int, str], bool]),
    (lambda: n.Callable([n.Int()], kw=[("x", n.Int())], returns=n.Bool()), typing.Callable[..., bool]),
    (lambda: n.Callable([n.Any()]), typing.Callable[[typing.Any], None]),
    (lambda: n.Callable(), typing.Callable[[], None]),
    (lambda: n.Functor(), typing_bridge.Functor),
])
def test_container_annotations(make, expected):
    assert make().annotation == expected


def test_deeply_nested_specs_end_in_recursion_error_not_a_crash():
    # Properties read the same property of a child; without a recursion
    # count on attribute reads, a deep enough spec overflows the C stack.
    from conftest import run_python

    proc = run_python(
        """
        import copy
        import vorn.install
        vorn.install.install_all()
        from vorn_core import _native as n
        def nest():
            spec = n.Any()
            for i in range(50_000):
                spec = n.List(spec)
            return spec
        a, b = nest(), nest()
        for op in (lambda: a.annotation, lambda: repr(a), lambda: a == b, lambda: a.is_compatible(b),
                   lambda: copy.deepcopy(a), lambda: a.extend(b), lambda: a.to_json()):
            try:
                op()
            except RecursionError:
                pass
        print("ok")
        """
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "ok"
