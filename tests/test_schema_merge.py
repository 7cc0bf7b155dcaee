"""Schema.merge, base-schema merging and extend."""
import pytest

from vorn import install, schema_host
from vorn_core import _native
from schema_support import AnyKey, CKey, F, Spec, held_exclusively, raises_internal

install.install_all()
Schema = _native.Schema


class A:
    pass


class B(A):
    pass


class C:
    pass


def keys_of(schema):
    return [str(k) for k in schema.fields]


# Schema.merge: the earliest field wins unless the newer one's origin is a subclass.

@pytest.mark.parametrize("first, second, later_wins", [
    (A, B, True), (A, A, True), (B, A, False), (A, C, False),
    (None, A, False), (A, None, False), (None, None, False),
])
def test_merge_origin_rule(first, second, later_wins):
    x1, x2 = F("x", origin=first), F("x", origin=second)
    s1, s2 = Schema([F("a"), x1]), Schema([x2, F("b")])
    m = Schema.merge([s1, s2])
    assert keys_of(m) == ["a", "x", "b"]
    assert m.fields["x"] is (x2 if later_wins else x1)


def test_merge_origins_that_are_not_classes():
    s1, s2 = Schema([F("x", origin=1)]), Schema([F("x", origin=2)])
    with pytest.raises(TypeError, match="issubclass"):
        Schema.merge([s1, s2])


def test_merge_keeps_the_first_nonconst_field_after_all_constants():
    w1, w2 = F(AnyKey("one")), F(AnyKey("two"))
    s1 = Schema([w1, F("a")], allow_nonconst_keys=True)
    s2 = Schema([F("b"), w2], allow_nonconst_keys=True)
    m = Schema.merge([s1, s2])
    assert keys_of(m) == ["a", "b", "AnyKey(one)"]
    assert m.dynamic_field is w1 and w2 not in m.fields.values()


def test_merged_schema_defaults():
    s = Schema([F("a")], "n", description="d", metadata={"k": 1})
    m = Schema.merge([s])
    assert m.allow_nonconst_keys is True and m.metadata == {}
    assert m.name is None and m.description is None
    named = Schema.merge([s], "N", "D")
    assert named.name == "N" and named.description == "D"
    # The same field objects, not copies.
    assert m.fields["a"] is s.fields["a"]


def test_merge_of_nothing_and_through_a_subclass():
    class Sub(Schema):
        pass
    m = Sub.merge([])
    assert type(m) is Schema and m.fields == {}


def test_merge_accepts_any_iterable_of_schema_like_objects():
    class Like:
        def __init__(self, fields):
            self.fields = fields
    f = F("a")
    m = Schema.merge(iter([Like({f.key: f})]))
    assert m.fields == {"a": f}


@pytest.mark.parametrize("fields, message", [
    ([F("a")], "'list' object is not an instance of 'dict'"),
    (None, "'None' is not an instance of 'dict'"),
])
def test_merge_refuses_non_dict_fields(fields, message):
    class Like:
        pass
    like = Like()
    like.fields = fields
    with pytest.raises(TypeError) as e:
        Schema.merge([like])
    assert str(e.value) == message


def test_merge_reports_an_inherit_left():
    class Like:
        fields = {CKey("x"): F("x", schema_host.INHERIT)}
    with pytest.raises(TypeError, match=r"^Field CKey\('x'\): `vn.typing.Inherit` requires a parent field"):
        Schema.merge([Schema([F("a")]), Like()])


def test_merge_iteration_error_propagates():
    def gen():
        yield Schema([F("a")])
        raise LookupError("stop")
    with pytest.raises(LookupError):
        Schema.merge(gen())


def test_merge_walk_sees_a_changing_dict():
    d = {}

    class Growing(CKey):
        @property
        def is_const(self):
            d[CKey("late")] = F("late")
            return True

    class Like:
        fields = d
    d[Growing("a")] = F("a")
    assert raises_internal(Schema.merge, [Like()]) == "dictionary changed size during iteration"


# extend.

def test_extend_returns_self_and_merges_in_place():
    s = Schema([F("a"), F("c")], "name", description="desc", metadata={"own": 1})
    base = Schema([F("b"), F("a", Spec(str))])
    own_a = s.fields["a"]
    assert s.extend(base) is s
    assert keys_of(s) == ["b", "a", "c"] and s.fields["a"] is own_a
    assert s.name == "name" and s.description == "desc" and s.allow_nonconst_keys is False
    assert s.metadata == {"own": 1}
    assert [e[0] for e in s._const_apply_fields] == ["b", "a", "c"]


def test_extend_resolves_inherit_and_recomputes_caches():
    s = Schema([F("a")])
    base_x = F("x", Spec(str))
    s.fields[CKey("x")] = F("x", schema_host.INHERIT)
    s.extend(Schema([base_x]))
    assert s.fields["x"] is base_x
    assert s._const_bulk_check == (("x", str), ("a", int))


def test_extend_passes_the_flag_and_the_base_name():
    s = Schema([F(AnyKey())], allow_nonconst_keys=True)
    schema_host.MERGE_FN_CALLS.clear()
    s.extend(Schema([F("b")], "base name"))
    assert schema_host.MERGE_FN_CALLS == [(True, "base name")]


def test_extend_keeps_the_dynamic_field():
    own = F(AnyKey("own"))
    s = Schema([own], allow_nonconst_keys=True)
    s.extend(Schema([F(AnyKey("base"))], allow_nonconst_keys=True))
    assert s.dynamic_field is own and len(s.fields) == 2


def test_extend_finds_a_dynamic_field_from_the_base():
    wild = F(AnyKey())
    s = Schema([F("a")])
    s.extend(Schema([wild], allow_nonconst_keys=True))
    # No non-constant check on extend: the base's wildcard comes in.
    assert s.dynamic_field is wild and s._has_nonconst_keys is True


def test_extend_with_a_schema_like_object():
    class Like:
        name = "like"
        fields = {CKey("z"): F("z")}
        metadata = {"m": 1}
    s = Schema([F("a")])
    s.extend(Like())
    assert keys_of(s) == ["z", "a"] and s.metadata == {"m": 1}


class Partial:
    def __init__(self, log):
        self.log = log

    @property
    def name(self):
        self.log.append("name")
        return None

    @property
    def fields(self):
        self.log.append("fields")
        return {}


def test_extend_failure_leaves_the_schema_unchanged():
    log = []
    s = Schema([F("a")], metadata={"k": 1})
    before = (s.fields, s.metadata, s.dynamic_field, s._const_apply_fields)
    with pytest.raises(AttributeError):
        s.extend(Partial(log))
    assert log == ["name", "fields"]
    assert (s.fields, s.metadata, s.dynamic_field, s._const_apply_fields) == before
    assert s.fields is before[0] and s._const_apply_fields is before[3]


MUTATION_MESSAGE = (
    "Cannot mutate this object while another operation holds it (e.g. a re-entrant call from "
    "`custom_apply` / a transform during its own `apply`): mutate it after `apply` returns.")


def test_extend_refused_while_another_operation_holds_the_schema():
    box = {}

    class Watching(AnyKey):
        def match(self, key):
            try:
                box["schema"].extend(Schema([F("zz")]))
            except RuntimeError as e:
                box["error"] = str(e)
            return True

    s = box["schema"] = Schema([F("a"), F(Watching())], allow_nonconst_keys=True)
    before = s.fields
    assert s.get_field("anything") is not None
    assert box["error"] == MUTATION_MESSAGE
    assert s.fields is before and "zz" not in s.fields


def test_extend_while_held_exclusively_is_an_internal_error():
    done, message = held_exclusively(lambda s: raises_internal(s.extend, Schema([])))
    assert done == "ok" and message.startswith("Already mutably borrowed")


def test_interleaved_extends_commit_whole():
    s = Schema([F("a")])
    inner_base = Schema([F("inner")])

    class Reentrant:
        name = None
        metadata = {}

        @property
        def fields(self):
            s.extend(inner_base)
            return {CKey("outer"): F("outer")}

    s.extend(Reentrant())
    # The outer extend read the state before the inner one and commits last.
    assert keys_of(s) == ["outer", "a"]


def test_extend_needs_the_typing_bridge(subpython):
    out = subpython("""
        import sys
        sys.path.insert(0, 'tests')
        from vorn_core import _native
        from schema_support import F
        s = _native.Schema([F("a")])
        try:
            s.extend(_native.Schema([]))
        except BaseException as e:
            print(type(e).__name__, e, list(s.fields) == ["a"])
        try:
            _native.Schema([F("a")], base_schema_list=[s])
        except BaseException as e:
            print(type(e).__name__, e)
    """)
    assert out.splitlines() == ["NativeInternalError typing bridge not installed True",
                                "NativeInternalError typing bridge not installed"]
