"""The derived caches of a schema: the raw getters, the open plan and the
native text indexes (through the probe), recomputation, and walks over a
fields dict that changes underneath."""
import pytest

from vorn import install, typing_bridge
from vorn_core import _native
from schema_support import AnyKey, CKey, F, Spec, raises_internal, wildcard_key

import _vorn_probe as probe

install.install_all()
Schema = _native.Schema


@pytest.fixture(scope="module", autouse=True)
def probe_bridge():
    probe._install_typing_bridge(**typing_bridge.HANDLES)


def fields_dict(*fields):
    return {f.key: f for f in fields}


# As Python sees them.

def test_empty_schema_caches():
    s = Schema([])
    assert s._has_const_keys is False and s._has_nonconst_keys is False
    assert s._const_apply_fields == [] and s._const_bulk_check == ()
    c = probe.schema_caches({})
    assert c["const_text_set"] == frozenset() and c["const_key_groups"] == {}
    assert c["nonconst_keys"] == [] and c["open_plan"] is None


def test_all_constant_caches():
    a, b = F("a", Spec(int)), F("b", Spec(str))
    s = Schema([a, b])
    assert s._has_const_keys is True and s._has_nonconst_keys is False
    assert s._const_apply_fields == [("a", a, a.value), ("b", b, b.value)]
    entry = s._const_apply_fields[0]
    assert entry[0] is a.key.const_text and entry[1] is a and entry[2] is a.value
    assert s._const_bulk_check == (("a", int), ("b", str))
    # The getters hand out the stored objects.
    assert s._const_apply_fields is s._const_apply_fields
    assert s._const_bulk_check is s._const_bulk_check


def test_probe_all_constant_members():
    a, b = F("a"), F("b")
    c = probe.schema_caches(fields_dict(a, b))
    assert c["const_fields"] == [a, b] and c["index_size"] == 2
    assert c["const_text_set"] == frozenset({"a", "b"})
    groups = c["const_key_groups"]
    assert list(groups) == [a.key, b.key] and groups[a.key] == ["a"]
    assert groups[a.key][0] is a.key.text
    assert c["nonconst_keys"] == [] and c["open_plan"] is None


def test_validator_disables_bulk_check_only():
    f = F("a", validator=lambda v: None)
    s = Schema([f])
    assert s._const_bulk_check is None
    assert s._const_apply_fields == [("a", f, f.value)]


class Counting(F):
    """Counts reads of `validator`."""

    reads = 0

    @property
    def validator(self):
        Counting.reads += 1
        return self._validator

    @validator.setter
    def validator(self, v):
        self._validator = v


class CountingSpec(Spec):
    reads = 0

    @property
    def fast_apply_info(self):
        CountingSpec.reads += 1
        return super().fast_apply_info


def test_bulk_check_stops_reading_after_the_first_ineligible_field():
    first = F("a", CountingSpec())
    second = F("b", validator=len)
    third = Counting("c", CountingSpec())
    Counting.reads = CountingSpec.reads = 0
    s = Schema([first, second, third])
    assert s._const_bulk_check is None
    assert Counting.reads == 0 and CountingSpec.reads == 1
    assert [e[0] for e in s._const_apply_fields] == ["a", "b", "c"]


def test_ineligible_value_spec_disables_bulk_check():
    assert Schema([F("a"), F("b", Spec(eligible=False))])._const_bulk_check is None


def test_mixed_schema_with_a_plan():
    a, b, w, c = F("a"), F("b", enable_init=False), F(wildcard_key()), F("c")
    s = Schema([a, b, w, c], allow_nonconst_keys=True)
    assert s._has_const_keys is True and s._has_nonconst_keys is True
    assert s._const_apply_fields is None and s._const_bulk_check is None
    info = probe.schema_caches(fields_dict(a, b, w, c))
    assert info["const_fields"] == [] and info["index_size"] == 0
    assert info["const_text_set"] is None and info["const_key_groups"] is None
    assert info["nonconst_keys"] == [w.key]
    plan = info["open_plan"]
    assert plan["const_fields"] == [a, b, c]
    assert plan["const_init"] == [True, False, True]
    assert plan["const_value_specs"] == [("a", a.value), ("b", b.value), ("c", c.value)]
    assert plan["wildcard_field"] is w and plan["wildcard_value_spec"] is w.value
    assert plan["wildcard_pos"] == 2 and plan["wildcard_init"] is True


@pytest.mark.parametrize("keys", [
    pytest.param(lambda: [wildcard_key(regex="x.*")], id="regex"),
    pytest.param(lambda: [AnyKey()], id="other-class"),
    pytest.param(lambda: [wildcard_key(), AnyKey()], id="two-wildcards"),
])
def test_no_plan(keys):
    fields = fields_dict(F("a"), *[F(k) for k in keys()])
    info = probe.schema_caches(fields)
    assert info["open_plan"] is None and info["has_nonconst_keys"] is True


def test_only_a_nonconst_key():
    s = Schema([F(AnyKey())], allow_nonconst_keys=True)
    assert s._has_const_keys is False and s._has_nonconst_keys is True


def test_plan_with_the_wildcard_first_and_last():
    w = F(wildcard_key())
    first = probe.schema_caches(fields_dict(w, F("a")))["open_plan"]
    last = probe.schema_caches(fields_dict(F("a"), F("b"), w))["open_plan"]
    assert first["wildcard_pos"] == 0 and last["wildcard_pos"] == 2


def test_plan_needs_the_typing_bridge(subpython):
    out = subpython("""
        import sys
        sys.path.insert(0, 'tests')
        import _vorn_probe as probe
        from schema_support import F, AnyKey
        try:
            probe.schema_caches({AnyKey(): F(AnyKey())})
        except BaseException as e:
            print(type(e).__name__, e)
        print(probe.schema_caches({AnyKey(): F(AnyKey()), AnyKey('p'): F(AnyKey('p'))})["open_plan"])
    """)
    assert out.split("\n")[:2] == ["NativeInternalError typing bridge not installed", "None"]


# Errors of the computation.

class BadText(CKey):
    const_text = 3


class NoInfo(Spec):
    @property
    def fast_apply_info(self):
        raise AttributeError("fast_apply_info")


@pytest.mark.parametrize("fields, error, match", [
    (lambda: [F(BadText("a"))], TypeError, "'int' object is not an instance of 'str'"),
    (lambda: [F(BadText("a")), F(wildcard_key())], TypeError, "'int' object is not an instance of 'str'"),
    (lambda: [F("a", NoInfo())], AttributeError, "fast_apply_info"),
])
def test_computation_errors(fields, error, match):
    with pytest.raises(error, match=match):
        Schema(fields(), allow_nonconst_keys=True)


def test_lone_surrogate_text_is_refused_by_the_index():
    with pytest.raises(UnicodeEncodeError):
        Schema([F("\ud800")])


# The native text index.

@pytest.mark.parametrize("data, expected", [
    (b"", 0xcbf29ce484222325), (b"a", 0xaf63dc4c8601ec8c), (b"foobar", 0x85944171f73967e8),
])
def test_fnv1a64_vectors(data, expected):
    assert probe.schema_fnv1a64(data) == expected


def test_index_positions_by_text_and_utf8_bytes():
    fields = fields_dict(F("a"), F("größe"), F("c"))
    assert probe.schema_index_find(fields, "a") == (0, None)
    assert probe.schema_index_find(fields, "größe") == (1, None)
    assert probe.schema_index_find(fields, "größe".encode()) == (1, None)
    assert probe.schema_index_find(fields, "zz") == (None, None)
    assert probe.schema_index_find(fields, "\ud800") == (None, None)
    assert probe.schema_index_find(fields, 1) == (None, None)


def test_index_of_a_str_subclass_text():
    class S(str):
        pass
    fields = fields_dict(F(CKey(S("k"))))
    assert probe.schema_index_find(fields, "k") == (0, None)


def test_text_seen_twice_maps_to_its_last_position():
    class Twin(CKey):
        def __init__(self, text, tag):
            super().__init__(text)
            self.tag = tag

        def __hash__(self):
            return hash((self.text, self.tag))

        def __eq__(self, other):
            return self is other
    fields = fields_dict(F(Twin("a", 1)), F("b"), F(Twin("a", 2)))
    assert probe.schema_index_find(fields, "a") == (2, None)


def test_plan_index():
    fields = fields_dict(F("a"), F(wildcard_key()), F("b"))
    assert probe.schema_index_find(fields, "b") == (None, 1)
    assert probe.schema_index_find(fields, b"a") == (None, 0)


# Recomputation.

def test_recompute_after_a_validator_is_set():
    f = F("a")
    s = Schema([f])
    assert s._const_bulk_check == (("a", int),)
    f.validator = len
    assert s._const_bulk_check == (("a", int),)
    assert s._recompute_caches() is None
    assert s._const_bulk_check is None


def test_recompute_picks_up_a_field_added_through_the_property():
    s = Schema([F("a")])
    extra = F("b", Spec(str))
    s.fields[extra.key] = extra
    assert [e[0] for e in s._const_apply_fields] == ["a"]
    s._recompute_caches()
    assert [e[0] for e in s._const_apply_fields] == ["a", "b"]
    assert s._const_bulk_check == (("a", int), ("b", str))


def test_failed_recompute_keeps_the_old_caches():
    s = Schema([F("a")])
    before = s._const_apply_fields
    s.fields[BadText("b")] = F(BadText("b"))
    with pytest.raises(TypeError):
        s._recompute_caches()
    assert s._const_apply_fields is before


def test_recompute_switches_to_a_plan_and_back():
    s = Schema([F("a")], allow_nonconst_keys=True)
    w = F(wildcard_key())
    s.fields[w.key] = w
    s._recompute_caches()
    assert s._has_nonconst_keys is True and s._const_apply_fields is None
    del s.fields[w.key]
    s._recompute_caches()
    assert s._has_nonconst_keys is False and s._const_bulk_check == (("a", int),)


def test_recompute_does_not_change_the_dynamic_field():
    s = Schema([F("a")], allow_nonconst_keys=True)
    w = F(AnyKey())
    s.fields[w.key] = w
    s._recompute_caches()
    assert s.dynamic_field is None


# A fields dict that changes during a walk.

class Mutating(Spec):
    """A value spec whose `fast_apply_info` read runs `action` once."""

    def __init__(self, action):
        super().__init__()
        self.action = action

    @property
    def fast_apply_info(self):
        action, self.action = self.action, None
        if action:
            action()
        return super().fast_apply_info


def test_changed_size_during_recompute():
    s = Schema([F("a"), F("b")])
    d = s.fields
    spec = Mutating(lambda: d.__setitem__(CKey("z"), F("z")))
    d[CKey("a")] = F("a", spec)
    assert raises_internal(s._recompute_caches) == "dictionary changed size during iteration"


def test_keys_changed_during_recompute():
    s = Schema([F("a"), F("b")])
    d = s.fields

    def swap():
        del d["a"]
        d[CKey("c")] = F("c")
    d[CKey("a")] = F("a", Mutating(swap))
    assert raises_internal(s._recompute_caches) == "dictionary keys changed during iteration"


def test_value_replaced_during_a_walk_is_no_error():
    s = Schema([F("a"), F("b")])
    d = s.fields
    d[CKey("a")] = F("a", Mutating(lambda: d.__setitem__("b", F("b", Spec(str)))))
    s._recompute_caches()
    assert s._const_bulk_check == (("a", int), ("b", str))


def test_wildcard_lost_during_the_plan_walk():
    box = {}

    class Swapping(F):
        armed = False

        @property
        def enable_init(self):
            if Swapping.armed:
                Swapping.armed = False
                d = box["fields"]
                del d[box["wild"]]
                d[CKey("c")] = F("c")
            return True

        @enable_init.setter
        def enable_init(self, value):
            pass

    w = F(wildcard_key())
    s = Schema([Swapping("a"), w], allow_nonconst_keys=True)
    box.update(fields=s.fields, wild=w.key)
    Swapping.armed = True
    assert raises_internal(s._recompute_caches) == "nonconst had one entry, so fields carries it"


# Collection.

def _collected(build):
    import gc
    import weakref
    field = build()
    ref = weakref.ref(field)
    del field
    gc.collect()
    return ref() is None


def test_cycle_through_the_fields_is_collected():
    def build():
        f = F("a")
        f.back = Schema([f])
        return f
    assert _collected(build)


def test_cycle_through_the_caches_only_is_collected():
    def build():
        f = F("a")
        s = Schema([f])
        s.fields.clear()  # the caches are the field's only holder now
        f.back = s
        return f
    assert _collected(build)


def test_cycle_through_the_plan_is_collected():
    def build():
        f = F("a")
        s = Schema([f, F(wildcard_key())], allow_nonconst_keys=True)
        s.fields.clear()
        f.back = s
        return f
    assert _collected(build)


# Running out of memory.

def test_failed_native_allocation_in_the_caches_is_memory_error(subpython):
    out = subpython("""
        import sys
        sys.path.insert(0, 'tests')
        import _vorn_probe as probe
        from vorn import typing_bridge
        from schema_support import F, wildcard_key
        if not probe.native_alloc_fails():
            print("UNSUPPORTED")
            raise SystemExit(0)
        probe._install_typing_bridge(**typing_bridge.HANDLES)
        for fields in ([F("a"), F("b")], [F("a"), F(wildcard_key()), F("b")]):
            d = {f.key: f for f in fields}
            try:
                probe.fail_native_alloc(probe.schema_caches, d)
            except MemoryError:
                print("OK")
            print(len(probe.schema_caches(d)["const_text_set"] or ()) + bool(probe.schema_caches(d)["open_plan"]))
    """)
    if out.strip() != "UNSUPPORTED":
        assert out.split() == ["OK", "2", "OK", "1"]
