"""Hostile construction and writes: hooks that re-enter the construction of
their own object, keyword dicts that change under the screening, children
that reshape the field dict during adoption, the clearing of phantom paths
or the seal, and deep chains of objects."""
import gc

import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from vorn.objects import host_class
from vorn_core import _native as N

F = N.Field


def test_hook_that_reconstructs_its_own_object():
    calls = []

    def bound(self):
        calls.append(self.x)
        if len(calls) == 1:
            self.__init__(x=2)

    cls = host_class([F("x", N.Int())], on_sym_bound=bound, _sym_bound_overridden=True)
    obj = cls(x=1)
    assert calls == [1, 2]
    assert obj.x == 2


def test_preinit_that_keeps_mutating_the_callers_dict():
    seen = []

    def pre(cls, kw):
        kw["y"] = "late"
        seen.append(kw)
        return kw

    cls = host_class([F("x", N.Int()), F("y", N.Str(default="d"))], on_sym_preinit=classmethod(pre),
                     _sym_preinit_overridden=True)
    kwargs = {"x": 1}
    obj = cls(**kwargs)
    assert obj.field_dict() == {"x": 1, "y": "late"}


class Growing(str):
    """A keyword whose hash adds keys to the dict being screened."""

    target = None

    def __hash__(self):
        if Growing.target is not None:
            Growing.target["k%d" % len(Growing.target)] = 0
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


@pytest.mark.parametrize("road", ["const", "open"])
def test_keyword_dict_that_grows_while_it_is_screened(road):
    """The screening deletes the unexpected keyword, whose hash adds keys to
    the very dict (the one `on_sym_preinit` returned): the keys added stay,
    the deleted one is gone, and the added ones are screened no more."""
    kwargs = {}

    def pre(cls, kw):
        kwargs.clear()
        kwargs.update(x=1)
        kwargs[Growing("zz")] = 1
        Growing.target = kwargs
        return kwargs

    fields = [F("x", N.Int())] if road == "const" else [F("x", N.Int()), F(N.StrKey(), N.Int())]
    cls = host_class(fields, __extra_ignore__=True, on_sym_preinit=classmethod(pre), _sym_preinit_overridden=True,
                     open_schema=road == "open")
    try:
        if road == "const":
            obj = cls()
            assert obj.field_dict() == {"x": 1}
            assert "zz" not in kwargs and len(kwargs) > 1
        else:
            assert cls().field_dict()["x"] == 1
    finally:
        Growing.target = None


def test_topo_setparent_that_changes_the_field_dict():
    class Reshaping:
        enable_topo = True
        _topo_parent = None
        _topo_path = None

        def sym_clone(self, deep=False):
            return Reshaping()

        def topo_setpath(self, path):
            self._topo_path = path

        def topo_setparent(self, parent):
            parent.field_dict()["extra"] = 1

    cls = host_class([F("a", N.Any()), F("b", N.Any(default=None))])
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        cls(a=Reshaping())


def add_field(obj):
    N._native_object_set_item_no_check(obj, "added", 1)


def replace_first_field(obj):
    fields = obj.field_dict()
    del fields[next(iter(fields))]
    fields["added"] = 1


CHANGES = [(add_field, "dictionary changed size during iteration"),
           (replace_first_field, "dictionary keys changed during iteration")]


class PhantomMember:
    """A parentless member whose parent read (during the clearing of phantom
    paths) runs `on_read` once with the object under construction."""

    enable_topo = True
    on_read = None
    _topo_path = None

    def sym_clone(self, deep=False):
        return self

    def topo_setpath(self, path):
        self._topo_path = path

    @property
    def _topo_parent(self):
        action, type(self).on_read = type(self).on_read, None
        if action:
            action()
        return None


@pytest.mark.parametrize("change, text", CHANGES, ids=["added", "replaced"])
def test_flat_member_that_changes_the_field_dict_while_phantom_paths_are_cleared(change, text):
    made = []

    def new(cls, **kwargs):
        made.append(N.SymObject.__new__(cls))
        return made[-1]

    cls = host_class([F("c", N.Any()), F("d", N.Any(default=2)), F(N.StrKey(), N.Any())], topo=False,
                     open_schema=True, __new__=new)
    PhantomMember.on_read = lambda: change(made[0])
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        cls(c=PhantomMember())


@pytest.mark.parametrize("change, text", CHANGES, ids=["added", "replaced"])
def test_child_seal_that_changes_the_field_dict(change, text):
    class Sealing:
        enable_topo = True

        def sym_clone(self, deep=False):
            return self

        def sym_seal(self, is_seal=True):
            change(obj)

    cls = host_class([F("c", N.Any()), F("d", N.Any(default=2)), F(N.StrKey(), N.Any())], open_schema=True)
    obj = cls(c=Sealing())
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        obj.sym_seal()
    assert obj._sealed and obj.field_dict()["added"] == 1


def test_object_held_by_its_own_field_is_a_cycle():
    cls = host_class([F("a", N.Any(default=None))], attr_write=True)
    obj = cls()
    with pytest.raises(ValueError, match="would create a cycle"):
        obj.a = obj


@pytest.mark.parametrize("topo", [False, True])
def test_deep_chain_is_freed(topo):
    cls = host_class([F("a", N.Any(default=None))], topo=topo, name="Chain")
    depth = 100_000 if not topo else 300  # re-pathing a growing chain is quadratic
    head = None
    for _ in range(depth):
        head = cls(a=head)
    del head
    gc.collect()


def test_deep_chain_pure_symbolic_scan_is_guarded():
    class Holder:
        pass

    cls = host_class([F("a", N.Any(default=None))], topo=False, _sym_validate_overridden=True,
                     on_sym_validate=lambda self: None)
    head = Holder()
    for _ in range(200):
        head = cls(a=head)
    assert cls(a=head).field_dict()["a"] is head
