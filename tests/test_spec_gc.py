"""Garbage-collection stress for the value-spec classes. Native specs are
not tracked by the collector; Python subclasses of SpecBase and Callable are,
and their cycles through the instance dict are collected."""
import copy
import gc

import pytest

import gc_stress
from gc_stress import Canary
from spec_host import MISSING, KeyPath
from vorn_core import _native as n

pytestmark = pytest.mark.no_refleak

needs_counters = pytest.mark.skipif(not gc_stress.can_measure_growth(),
                                    reason="the allocator counts no blocks (PYTHONMALLOC=malloc)")
HAVE_GC = 1 << 14


def _raises(exc, fn):
    try:
        fn()
    except exc:
        return
    raise AssertionError(f"{exc.__name__} not raised")


def _spec_ops():
    s = n.Int(min_value=0, max_value=10, default=3)
    t = n.Any(transform=lambda v: 1 / 0)
    path = KeyPath.parse("a.b")
    return [
        lambda: (n.Bool(), n.Str(regex="a+"), n.Int(gt=0), n.Float(ge=0.5), n.Enum(["a", None]),
                 n.Any(annotation=int), n.Object(int), n.Type(int), n.Object("NotDefinedE"), n.SpecBase()),
        lambda: (s.apply(5), s.apply(True), n.Float().apply(2), s(" 4"), s(), s._validate(None, 1),
                 s._apply(1, False, None, None)),
        lambda: _raises(ValueError, lambda: s.apply(11, root_path=path)),
        lambda: _raises(TypeError, lambda: s.apply("x")),
        lambda: _raises(ValueError, lambda: s.apply(MISSING)),
        lambda: _raises(ZeroDivisionError, lambda: t.apply(1, root_path=path)),
        lambda: (repr(s), str(s), s.format(compact=True, list_wrap_threshold=3), repr(n.Object(int))),
        lambda: (copy.copy(s), copy.deepcopy(s), copy.deepcopy(n.Any(default=[[1]])), t.skip_user_transform),
        lambda: (n.Int().set_default(1).set_strict(True).noneable().freeze(), n.Enum([1]).noneable(),
                 n.Int(default_factory=list).materialize_default(True), n.Any().annotate(int)),
        lambda: (n.Int[0, 1], n.Str["a"], n.Enum[1, 2], n.Object[int], n.Type[int]),
        lambda: (s.fast_apply_info, s.forward_refs, s.has_default, s.value_type, s._checked_leaf_type),
        lambda: (_raises(ValueError, lambda: n.Enum([1], default=2)), _raises(TypeError, lambda: n.Int(x=1)),
                 _raises(TypeError, lambda: n.List()), _raises(ValueError, lambda: n.Float(gt=0))),
    ]


@needs_counters
@pytest.mark.parametrize("index", range(len(_spec_ops())))
def test_spec_operations_do_not_grow(index):
    gc_stress.assert_no_growth(_spec_ops()[index])


def test_native_specs_are_not_tracked():
    for s in (n.Int(), n.Any(default=[1]), n.Object(int), n.SpecBase()):
        assert not gc.is_tracked(s)
    assert not n.Int.__flags__ & HAVE_GC and not n.Callable.__flags__ & HAVE_GC


def test_canaries_in_defaults_and_annotations_die_with_their_specs():
    def build():
        c = Canary("default")
        s = n.Any(default=[c], annotation=Canary("annotation"), transform=lambda v: v)
        return [s, copy.deepcopy(s), copy.copy(s), s.skip_user_transform, s.materialize_default()]

    gc_stress.churn(build)


class SubSpec(n.SpecBase):
    pass


class SubCallable(n.Callable):
    pass


def test_python_subclasses_are_collected_through_their_dict():
    assert SubSpec.__flags__ & HAVE_GC and SubCallable.__flags__ & HAVE_GC

    def build():
        s = SubSpec()
        assert gc.is_tracked(s)
        s.me = s
        s.canary = Canary("subclass")
        s.box = gc_stress.cycle(s, Canary("in a cycle"))
        return s.apply(3)

    with gc_stress.frequent_collections():
        gc_stress.churn(build)


def test_subclass_instance_keeps_a_working_engine():
    s = SubSpec()
    assert s.apply(None) is None and repr(s) == "Any()"
    s.set_default(5)
    assert s.default == 5 and s.materialize_default() == 5


# Specs, fields and key specs are untracked, so the interpreter's trashcan
# does not bound the freeing of a long chain of them: each free would free
# the next from inside its own dealloc.
@pytest.mark.parametrize(
    "build",
    [
        "spec = n.Int()\nfor i in range(200_000):\n    spec = n.Any(default=spec)",
        "spec = n.Any()\nfor i in range(60_000):\n    spec = n.List(spec)",
        "f = n.Field('k', n.Int())\nfor i in range(100_000):\n    f = n.Field('k', n.Any(default=f))",
        "spec = n.Int()\nfor i in range(100_000):\n    spec = n.Any(annotation=n.Tuple([spec]))",
    ],
    ids=["default chain", "list element chain", "field chain", "through tuples and fields"],
)
def test_long_chains_of_untracked_objects_free_without_recursion(build):
    from conftest import run_python

    proc = run_python(
        "import vorn.install\n"
        "vorn.install.install_all()\n"
        "from vorn_core import _native as n\n"
        f"{build}\n"
        "import sys\n"
        "try:\n"
        "    raise ValueError('kept')\n"
        "except ValueError:\n"
        "    del " + ("f" if "Field(" in build else "spec") + "\n"
        "    assert sys.exception().args == ('kept',)\n"
        "print('ok')\n"
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "ok"
