import copy
import gc
import os
import textwrap
import weakref

import pytest

import vorn_core._native as native
from conftest import run_python
from vorn_core._native import KeyPath, KeyPathSet

P = KeyPath.parse
M = {"$": True}


def paths(s):
    return [str(p) for p in s]


def internal_error(excinfo):
    e = excinfo.value
    assert type(e).__name__ == "NativeInternalError" and not isinstance(e, Exception)
    return str(e)


# Building and member order.

@pytest.mark.parametrize("added, members, trie", [
    (["a.b", "a", "c"], ["a.b", "a", "c"], {"a": {"b": M, "$": True}, "c": M}),
    (["a", "a.b", "c"], ["a", "a.b", "c"], {"a": {"$": True, "b": M}, "c": M}),
    (["a.b"], ["a.b"], {"a": {"b": M}}),
    ([""], [""], M),
    (["a[0]", "a[1]"], ["a[0]", "a[1]"], {"a": {0: M, 1: M}}),
    (["[a.b]", "a.b"], ["[a.b]", "a.b"], {"a.b": M, "a": {"b": M}}),
    ([KeyPath([1]), KeyPath([1.0]), KeyPath([True])], ["[1]"], {1: M}),  # equal key objects share a child
    ([3, "3"], ["[3]", "3"], {3: M, "3": M}),
])
def test_members_and_trie(added, members, trie):
    s = KeyPathSet(added)
    assert paths(s) == members
    assert s._trie == trie
    assert all(isinstance(p, KeyPath) for p in s)


def test_include_intermediate():
    s = KeyPathSet(["a.b.c"], include_intermediate=True)
    assert s._trie == {"a": {"b": {"c": M, "$": True}, "$": True}, "$": True}
    # Each member entry is stored right after the child whose creation marks it.
    assert list(s._trie) == ["a", "$"] and list(s._trie["a"]["b"]) == ["c", "$"]
    assert paths(s) == ["a.b.c", "a.b", "a", ""]
    assert s.add("a.b.d") is True
    assert paths(s) == ["a.b.c", "a.b", "a.b.d", "a", ""]

    t = KeyPathSet(["a.b"])
    assert t.add("a.c", include_intermediate=True) is True
    assert paths(t) == ["a.b", "a.c", "a"]   # the root's child existed: the root is not marked


def test_add_and_remove():
    s = KeyPathSet()
    assert s.add("a.b") is True
    assert s.add(P("a.b")) is False
    assert s._trie == {"a": {"b": M}}
    assert s.remove("a") is False          # a prefix that is not a member
    assert s.remove("x.y") is False
    assert s.remove("a.b") is True
    assert s._trie == {}
    s = KeyPathSet(["a.b", "a.c"])
    assert s.remove("a.b") is True
    assert s._trie == {"a": {"c": M}}
    s = KeyPathSet(["a", "a.b"])
    assert s.remove("a") is True and s._trie == {"a": {"b": M}}


def test_membership():
    s = KeyPathSet(["a.b", 3])
    assert "a.b" in s and P("a.b") in s and 3 in s and "[3]" in s
    assert "a" not in s and "3" not in s and "a.b.c" not in s
    with pytest.raises(ValueError) as e:
        1.5 in s
    assert str(e.value) == "1.5 is not a valid KeyPath equivalence."
    with pytest.raises(ValueError, match="unmatched close bracket"):
        "a]" in s


def test_has_prefix():
    assert KeyPathSet().has_prefix("") is True
    assert KeyPathSet(["a.b"]).has_prefix("a") is True
    assert KeyPathSet(["a.b"]).has_prefix("a.b") is True
    assert KeyPathSet(["ab"]).has_prefix("a") is False
    assert KeyPathSet(["a.b"]).has_prefix("a.b.c") is False


def test_constructor_arguments():
    assert paths(KeyPathSet("a.b")) == ["a", "", "b"]     # a str iterates by character
    assert paths(KeyPathSet(0)) == [] and paths(KeyPathSet([])) == [] and paths(KeyPathSet(None)) == []
    assert paths(KeyPathSet(paths=("x", "y"))) == ["x", "y"]
    assert paths(KeyPathSet({"k": 1})) == ["k"]
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        KeyPathSet(5)
    with pytest.raises(TypeError, match=r"KeyPathSet\(\) takes from 0 to 1 positional arguments but 2 were given"):
        KeyPathSet(["a"], True)
    with pytest.raises(TypeError) as e:
        KeyPathSet(["a"], include_intermediate=1)
    assert str(e.value) == "argument 'include_intermediate': 'int' object is not an instance of 'bool'"
    with pytest.raises(ValueError, match=r"^\[1\] is not a valid KeyPath equivalence\.$"):
        KeyPathSet(["a", [1]])


# The reserved key "$": refused by the equality the trie's lookups use.

class DollarStr(str):
    pass


class Dollar:
    """Equal to "$" with the same hash, as the trie's dict lookups see it."""

    def __eq__(self, other):
        return other == "$"

    def __hash__(self):
        return hash("$")

    def __str__(self):
        return "dollar"


class HashesLikeDollar:
    def __hash__(self):
        return hash("$")

    def __str__(self):
        return "like"


@pytest.mark.parametrize("build, text", [
    (lambda: KeyPathSet(["a", "b.$"]), "b.$"),
    (lambda: KeyPathSet.from_value(("$",)), "$"),
    (lambda: KeyPathSet(["x", KeyPath(["a", "$", 0])], include_intermediate=True), "a.$[0]"),
    (lambda: KeyPathSet([KeyPath([P("$")])]), "[$]"),
    (lambda: KeyPathSet(["", KeyPath(["a", P("$")])]), "a[$]"),
    (lambda: KeyPathSet([KeyPath(["a", DollarStr("$")])]), "a.$"),
    (lambda: KeyPathSet(["a", KeyPath(["a", Dollar(), 1])]), "a[dollar][1]"),
])
def test_dollar_key_is_refused_on_construction(build, text):
    with pytest.raises(ValueError) as e:
        build()
    assert str(e.value) == f"Key '$' is reserved in KeyPathSet. Encountered: {text}."


REFUSED = ["a.$", "$", KeyPath(["b", "$", "c"]), KeyPath([P("$")]), KeyPath(["a", P("$")]),
           KeyPath(["b", DollarStr("$")]), KeyPath([Dollar()]), KeyPath(["a", Dollar(), "x"])]


@pytest.mark.parametrize("bad", REFUSED, ids=repr)
def test_dollar_key_is_refused_and_the_set_kept(bad):
    s = KeyPathSet(["", "a", "b.c"])
    before = copy.deepcopy(s._trie)
    for kwargs in ({}, {"include_intermediate": True}):
        with pytest.raises(ValueError, match=r"^Key '\$' is reserved in KeyPathSet\. Encountered: "):
            s.add(bad, **kwargs)
    with pytest.raises(ValueError, match="reserved"):
        s.rebase(KeyPath(["x"]) + bad)
    with pytest.raises(ValueError, match="reserved"):
        KeyPath.from_value(bad) + s
    assert s._trie == before
    # A path holding "$" is never a member and has no node, whatever its parent is.
    assert bad not in s
    assert s.remove(bad) is False and s.has_prefix(bad) is False and s.subtree(bad) is None
    assert s._trie == before


def test_a_dollar_inside_a_longer_key_is_fine():
    s = KeyPathSet(["a.$x", "[$.y]"])
    assert paths(s) == ["a.$x", "[$.y]"]
    # A key with the hash of "$" that does not equal it is an ordinary key.
    like = HashesLikeDollar()
    s = KeyPathSet(["", KeyPath([like]), KeyPath(["a", like])])
    assert paths(s) == ["", "[like]", "a[like]"]
    assert KeyPath([like]) in s and s.subtree(KeyPath(["a", like])) == KeyPathSet([""])


# Subtrees, rebase, clear and copies.

def test_subtree_shares_its_node():
    s = KeyPathSet(["a", "a.b", "c"])
    assert s.subtree("") is s and s.subtree(KeyPath()) is s
    assert s.subtree("x") is None
    sub = s.subtree("a")
    assert paths(sub) == ["", "b"]
    sub.add("c")
    assert "a.c" in s
    s.add("a.d")
    assert "d" in sub
    sub.remove("b"), sub.remove(""), sub.remove("c"), sub.remove("d")
    assert s._trie == {"a": {}, "c": M}   # emptying the subtree leaves its node behind
    assert bool(s) and paths(s) == ["c"]


def test_clear():
    s = KeyPathSet(["a.b", "a.c", "x"])
    sub = s.subtree("a")
    inner = sub.subtree("b")
    sub.clear()
    assert s._trie == {"a": {}, "x": M}
    assert paths(inner) == [""]            # a subtree taken earlier keeps its node
    assert s.clear() is None and s._trie == {}


def test_rebase():
    s = KeyPathSet(["x", ""])
    assert s.rebase("a[0]") is None
    assert s._trie == {"a": {0: {"x": M, "$": True}}}
    assert paths(s) == ["a[0].x", "a[0]"]
    s.rebase("")
    assert paths(s) == ["a[0].x", "a[0]"]
    empty = KeyPathSet()
    empty.rebase("a.b")
    assert empty._trie == {"a": {"b": {}}}
    assert bool(empty) and paths(empty) == [] and empty != KeyPathSet()


def test_keypath_plus_keypathset():
    s = KeyPathSet(["x", "y.z"])
    r = P("a[0]") + s
    assert isinstance(r, KeyPathSet) and paths(r) == ["a[0].x", "a[0].y.z"]
    assert list(r._trie["a"]) == [0] and type(list(r._trie["a"])[0]) is int
    assert paths(s) == ["x", "y.z"]
    assert (KeyPath() + s) == s and (KeyPath() + s) is not s
    r._trie["a"][0]["y"]["w"] = M
    assert paths(s) == ["x", "y.z"]        # the copy shares no node


@pytest.mark.parametrize("make_copy", [
    lambda s: s.copy(), lambda s: copy.copy(s), lambda s: copy.deepcopy(s), lambda s: s.__deepcopy__(None),
])
def test_copies_are_deep(make_copy):
    s = KeyPathSet(["a.b", "c"])
    c = make_copy(s)
    assert c == s and c is not s
    c.add("a.z")
    assert paths(s) == ["a.b", "c"]


class Key:
    def __init__(self, v):
        self.v = v

    def __eq__(self, other):
        return isinstance(other, Key) and other.v == self.v

    def __hash__(self):
        return hash(self.v)


def test_deep_copy_copies_other_keys_only():
    k = Key(1)
    s = KeyPathSet([KeyPath(["name", 5, k])])
    c = s.copy()
    (name,) = c._trie
    (five,) = c._trie[name]
    (kk,) = c._trie[name][five]
    assert name is next(iter(s._trie)) and five == 5
    assert kk == k and kk is not k
    with pytest.raises(TypeError, match="no deep"):
        class NoCopy:
            def __hash__(self):
                return 1

            def __deepcopy__(self, memo):
                raise TypeError("no deep copy")

        KeyPathSet([KeyPath([NoCopy()])]).copy()


# Algebra.

def test_union():
    s, t = KeyPathSet(["b"]), KeyPathSet(["a", "b.c"])
    assert s.union(t) is s
    assert paths(s) == ["b", "b.c", "a"]
    assert list(s._trie) == ["b", "a"]
    assert s._trie["a"] is not t._trie["a"]   # merged nodes are copies
    s2 = KeyPathSet(["b"])
    r = s2.union(t, copy=True)
    assert r is not s2 and paths(s2) == ["b"] and paths(r) == ["b", "b.c", "a"]
    s2.update(t)
    assert paths(s2) == ["b", "b.c", "a"]
    assert s2.update(KeyPathSet()) is None


def test_plus():
    s, t = KeyPathSet(["a"]), KeyPathSet(["b"])
    r = s + t
    assert paths(r) == ["a", "b"] and paths(s) == ["a"] and paths(t) == ["b"]
    with pytest.raises(TypeError):
        s + ["b"]
    with pytest.raises(TypeError):
        ["b"] + s
    with pytest.raises(TypeError):
        s + "b"


def test_intersection_and_difference():
    left = {"a": {"$": True, "b": M}}
    right = {"a": {"b": M}}

    def sets():
        s, t = KeyPathSet(), KeyPathSet()
        s._trie.update(copy.deepcopy(left))
        t._trie.update(copy.deepcopy(right))
        return s, t

    s, t = sets()
    assert s.intersection(t)._trie == {"a": {"b": M}} and s._trie == left
    assert s.difference(t)._trie == {"a": M} and s._trie == left
    assert s.difference(s)._trie == {}
    assert s.intersection(s)._trie == left
    assert s.intersection_update(t) is None and s._trie == {"a": {"b": M}}
    s, t = sets()
    assert s.difference_update(t) is None and s._trie == {"a": M}
    s, _ = sets()
    s.difference_update(s)
    assert s._trie == {}


@pytest.mark.parametrize("a, b, inter, diff", [
    (["a.b", "a.c", "x"], ["a.b", "x.y"], ["a.b"], ["a.c", "x"]),
    (["a", "a.b"], ["a"], ["a"], ["a.b"]),
    ([""], ["", "a"], [""], []),
    (["a[0]", "a[1]"], ["a[1]", "a[2]"], ["a[1]"], ["a[0]"]),
])
def test_algebra_on_whole_paths(a, b, inter, diff):
    s, t = KeyPathSet(a), KeyPathSet(b)
    assert paths(s.intersection(t)) == inter
    assert paths(s.difference(t)) == diff
    assert paths(s) == a and paths(t) == b


# The in-place algebra against sets that share nodes with the receiver: a
# subtree of it at each depth, a set it is a subtree of, itself. Each gives
# what its copying form gives on copies taken before the call.

SHARED_BASE = ["a", "a.a", "a.a.b", "a.b.a", "a.a.a.a", "b.a", "a.a.a", "b", "a.b", "c.a.a.b", "a.c", "a.a.c"]

IN_PLACE = {
    "update": lambda s, o: s.union(o, copy=True),
    "union": lambda s, o: s.union(o, copy=True),
    "intersection_update": KeyPathSet.intersection,
    "difference_update": KeyPathSet.difference,
}

# (receiver, argument) from a fresh set built from SHARED_BASE.
ARGUMENT_KINDS = {
    "disjoint": lambda t: (t, KeyPathSet(["a.a", "a.c.d", "b.a.x", "d", ""])),
    "itself": lambda t: (t, t),
    "subtree depth 1": lambda t: (t, t.subtree("a")),
    "subtree depth 2": lambda t: (t, t.subtree("a.a")),
    "subtree depth 3": lambda t: (t, t.subtree("a.a.a")),
    "inside at depth 1": lambda t: (t.subtree("a"), t),
    "inside at depth 2": lambda t: (t.subtree("a.a"), t),
    "sibling subtrees": lambda t: (t.subtree("a"), t.subtree("a.a")),
    "subtree rebased to its own place": lambda t: (t, rebased(t.subtree("a"), "a")),
    "subtree rebased elsewhere": lambda t: (t, rebased(t.subtree("a.a"), "b")),
}


def rebased(s, prefix):
    s.rebase(prefix)
    return s


@pytest.mark.parametrize("kind", ARGUMENT_KINDS)
@pytest.mark.parametrize("method", IN_PLACE)
def test_in_place_algebra_equals_the_copying_form(method, kind):
    receiver, argument = ARGUMENT_KINDS[kind](KeyPathSet(SHARED_BASE))
    expected = IN_PLACE[method](receiver.copy(), argument.copy())
    result = getattr(receiver, method)(argument)
    assert result is (receiver if method == "union" else None)
    assert paths(receiver) == paths(expected)
    assert receiver._trie == expected._trie


@pytest.mark.parametrize("added, method, root_path, members", [
    (["a.a"], "update", "a", ["a.a", "a"]),
    (["a.a.b", "a.b.a"], "update", "a", ["a.a.b", "a.b.a", "a.b", "b.a"]),
    (["a.a", "b.a", "a.b.a"], "intersection_update", "a", ["b.a"]),
    (["a.a", "a.a.a", "a"], "difference_update", "a", ["a.a.a"]),
])
def test_in_place_algebra_with_an_own_subtree(added, method, root_path, members):
    s = KeyPathSet(added)
    getattr(s, method)(s.subtree(root_path))
    assert paths(s) == members


@pytest.mark.parametrize("method", IN_PLACE)
def test_in_place_algebra_against_a_grafted_node(method):
    # Python code can hang a node of the receiver anywhere in another trie.
    s = KeyPathSet(SHARED_BASE)
    other = KeyPathSet(["x.y", "a.b"])
    other._trie["a"]["a"] = s._trie["a"]["a"]
    other._trie["b"] = s._trie["a"]
    expected = IN_PLACE[method](s.copy(), other.copy())
    getattr(s, method)(other)
    assert paths(s) == paths(expected) and s._trie == expected._trie


@pytest.mark.parametrize("method", IN_PLACE)
def test_in_place_algebra_on_a_held_root(method):
    # A root that Python code holds is not shared, but may be: same result.
    s, other = KeyPathSet(SHARED_BASE), KeyPathSet(["a.a", "d"])
    held = s._trie
    expected = IN_PLACE[method](s.copy(), other)
    getattr(s, method)(other)
    assert held is s._trie and s._trie == expected._trie and paths(other) == ["a.a", "d"]


@pytest.mark.parametrize("method", [
    "update", "union", "difference", "difference_update", "intersection", "intersection_update",
])
def test_other_must_be_a_set(method):
    s = KeyPathSet(["a"])
    with pytest.raises(TypeError) as e:
        getattr(s, method)(["a"])
    assert str(e.value) == "argument 'other': 'list' object is not an instance of 'KeyPathSet'"
    with pytest.raises(TypeError) as e:
        getattr(s, method)(None)
    assert str(e.value) == "argument 'other': 'None' is not an instance of 'KeyPathSet'"


def test_union_copy_must_be_a_bool():
    with pytest.raises(TypeError) as e:
        KeyPathSet().union(KeyPathSet(), copy=1)
    assert str(e.value) == "argument 'copy': 'int' object is not an instance of 'bool'"


# from_value, equality, truth and the type's surface.

def test_from_value():
    s = KeyPathSet(["a"])
    assert KeyPathSet.from_value(s) is s
    assert KeyPathSet.from_value(s, include_intermediate=True) is s
    assert paths(KeyPathSet.from_value(("a.b", "c"))) == ["a.b", "c"]
    assert paths(KeyPathSet.from_value(["a.b"], True)) == ["a.b", "a", ""]
    assert paths(KeyPathSet.from_value({"x"})) == ["x"]

    class L(list):
        pass

    assert paths(KeyPathSet.from_value(L(["q"]))) == ["q"]
    with pytest.raises(TypeError, match="argument 'include_intermediate'"):
        KeyPathSet.from_value(s, 1)


@pytest.mark.parametrize("value, text", [
    (frozenset({"a"}), "frozenset({'a'})"), ("a.b", "'a.b'"), (None, "None"), (1, "1"),
])
def test_from_value_refuses(value, text):
    with pytest.raises(ValueError) as e:
        KeyPathSet.from_value(value)
    assert str(e.value) == f"Cannot convert {text} to KeyPathSet. Expected a list, set, tuple, or KeyPathSet."


def test_equality():
    assert KeyPathSet(["a", "b.c"]) == KeyPathSet(["b.c", "a"])
    assert KeyPathSet(["a"]) != KeyPathSet(["a", "b"])
    assert KeyPathSet(["a"]) != [P("a")] and not (KeyPathSet(["a"]) == [P("a")])
    assert KeyPathSet() == KeyPathSet()
    assert KeyPathSet().__eq__(1) is False
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(KeyPathSet(), op)(KeyPathSet()) is NotImplemented
    with pytest.raises(TypeError):
        KeyPathSet() < KeyPathSet()


def test_truth_is_not_a_member_count():
    assert not KeyPathSet() and KeyPathSet([""])
    s = KeyPathSet()
    s._trie["a"] = {}
    assert bool(s) and paths(s) == [] and s != KeyPathSet()


def test_unhashable_and_unsized():
    s = KeyPathSet(["a"])
    with pytest.raises(TypeError):
        hash(s)
    with pytest.raises(TypeError):
        len(s)
    assert KeyPathSet.__hash__ is None


def test_type_surface():
    assert KeyPathSet.__module__ == "vorn_core._native"
    assert KeyPathSet.__vorn_formattable__ is True
    assert KeyPathSet.__doc__.startswith("A trie-backed set of `KeyPath`s.")
    assert KeyPathSet.__text_signature__ == "(paths=None, *, include_intermediate=False)"
    assert KeyPathSet.add.__text_signature__ == "($self, path, include_intermediate=False)"
    assert KeyPathSet.from_value.__text_signature__ == "($cls, value, include_intermediate=False)"
    with pytest.raises(TypeError):
        type("Sub", (KeyPathSet,), {})
    with pytest.raises(AttributeError):
        KeyPathSet()._trie = {}
    with pytest.raises(AttributeError):
        KeyPathSet().extra = 1


def test_iteration_is_a_snapshot():
    s = KeyPathSet(["a", "b"])
    it = iter(s)
    s.add("c")
    s.remove("a")
    assert paths(it) == ["a", "b"]


def test_trie_is_live():
    s = KeyPathSet(["a"])
    s._trie["b"] = {"$": True}
    assert "b" in s and paths(s) == ["a", "b"]


@pytest.mark.parametrize("bad, name", [(5, "'int' object"), (None, "'None'")])
def test_non_dict_nodes(bad, name):
    s = KeyPathSet(["a"])
    s._trie["x"] = bad
    expected = f"{name} is not an instance of 'dict'"
    for action in (lambda: "x.y" in s, lambda: s.add("x.y"), lambda: list(s), lambda: s.remove("x.y"),
                   lambda: s.has_prefix("x.y"), lambda: s.subtree("x.y"), lambda: s.copy() + KeyPathSet(["x.y"]),
                   lambda: KeyPathSet(["x.y"]).intersection(s), lambda: KeyPathSet(["x.y"]).difference(s)):
        with pytest.raises(TypeError) as e:
            action()
        assert str(e.value) == expected


# Holds and native guards.

class Hook:
    """A key object that runs `fn` whenever it is hashed."""

    fn = None

    def __hash__(self):
        if Hook.fn:
            fn, Hook.fn = Hook.fn, None
            fn()
        return 7

    def __eq__(self, other):
        return other is self


def test_rebase_holds_the_set_exclusively():
    s, t = KeyPathSet(["a"]), KeyPathSet(["a"])
    seen = []

    def during():
        # The held receiver answers NotImplemented; the other side then meets
        # the hold on its argument.
        seen.append(s.__eq__(t))
        seen.append(s == s)
        with pytest.raises(BaseException) as e:
            s == t
        seen.append(internal_error(e))
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            s.add("b")
        with pytest.raises(BaseException) as e:
            s.union(t)
        seen.append(internal_error(e))

    Hook.fn = during
    s.rebase(KeyPath([Hook()]))
    assert seen == [NotImplemented, True] + ["Already mutably borrowed: HoldConflictError"] * 2
    assert paths(s) == ["[" + str(next(iter(s._trie))) + "].a"]


def test_a_trie_changed_during_a_walk_is_an_internal_error():
    s = KeyPathSet()

    class Grow:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            if other == "$":
                s._trie["late"] = {"$": True}
            return False

    s._trie[Grow()] = {"$": True}
    s._trie["x"] = {"$": True}
    with pytest.raises(BaseException) as e:
        list(s)
    assert internal_error(e) == "dictionary changed size during iteration"


def test_a_trie_nested_into_itself_is_a_recursion_error():
    # Without a depth guard the recursive walks ran off the C stack.
    s = KeyPathSet()
    s._trie["x"] = s._trie
    for action in (lambda: list(s), s.copy, lambda: KeyPathSet().update(s), lambda: s.difference_update(s),
                   lambda: s.intersection(s), lambda: KeyPathSet(["x"]) + s, lambda: str(s)):
        with pytest.raises(RecursionError):
            action()
    s._trie.clear()


def run_limited(code, gib=1):
    """Runs `code` in a fresh interpreter whose address space is capped, so a
    walk that eats memory fails there instead of taking the machine."""
    # AddressSanitizer reserves terabytes of address space for its shadow.
    limited = "asan" not in os.environ.get("LD_PRELOAD", "")
    prelude = "import resource\nresource.setrlimit(resource.RLIMIT_AS, (%d << 30, %d << 30))\n" % (gib, gib)
    proc = run_python((prelude if limited else "") + textwrap.dedent(code))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# Each action runs on a set whose root node is reachable from inside itself,
# with members on the way, so a walk that never stops builds ever longer paths.
LOOP_ACTIONS = {
    "iter": "list(s)",
    "str": "str(s)",
    "repr": "repr(s)",
    "format": "s.format(compact=False)",
    "copy": "s.copy()",
    "deepcopy": "copy.deepcopy(s)",
    "prefixed": "KeyPath('p') + s",
    "update": "KeyPathSet(['q']).update(s)",
    "union": "KeyPathSet(['q']).union(s)",
    "union_copy": "s.union(t, copy=True)",
    "plus": "t + s",
    "intersection": "s.intersection(t)",
    "intersection_update": "s.intersection_update(t)",
    "difference": "s.difference(t)",
    "difference_update": "s.difference_update(t)",
    "equality": "s == looped()",
}


@pytest.mark.parametrize("entry", ["root", "inner"])
def test_a_looped_trie_is_refused_at_once(entry):
    # A raised recursion limit does not let the walk go on either.
    out = run_limited(
        """
        import copy, sys
        from vorn_core._native import KeyPath, KeyPathSet

        sys.setrecursionlimit(200_000)

        def looped():
            s = KeyPathSet(["a", "b.c", "x.a"])
            s._trie["x"]["back"] = s._trie if %r == "root" else s._trie["x"]
            return s

        for name, action in %r.items():
            s, t = looped(), KeyPathSet(["a", "x.back.a"])
            try:
                eval(action)
            except RecursionError as e:
                print(name, "loop" if str(e) == "KeyPathSet trie loops back on itself" else "deep")
            else:
                print(name, "passed")
        """ % (entry, LOOP_ACTIONS)
    )
    # Equality is the interpreter's comparison of the two root dicts.
    expected = {name: "loop" for name in LOOP_ACTIONS}
    expected["equality"] = "deep"
    assert dict(line.split() for line in out.splitlines()) == expected


def test_a_shared_node_is_not_a_loop():
    s = KeyPathSet(["a.b", "c"])
    s._trie["d"] = s._trie["a"]
    assert paths(s) == ["a.b", "c", "d.b"] == paths(s.copy())
    assert paths(KeyPathSet(["z"]).union(s)) == ["z", "a.b", "c", "d.b"]
    assert paths(s.intersection(KeyPathSet(["d.b"]))) == ["d.b"]


def test_a_deep_trie_is_walked_in_linear_memory():
    # 30,000 levels: the walks keep one prefix and one set of the nodes on
    # the way; a prefix copied at each level would need gigabytes. The walks
    # run on a thread with a large stack, as sanitizer builds use wide frames.
    out = run_limited(
        """
        import copy, sys, threading
        from vorn_core._native import KeyPath, KeyPathSet

        sys.setrecursionlimit(200_000)
        deep = KeyPath(["k"] * 30_000)
        s = KeyPathSet([deep, "k.k"])
        t = KeyPathSet([deep])
        results = []

        def walks():
            results.append([p.depth for p in s])
            results.append(str(s).count("k"))
            results.append(s.copy() == s and copy.deepcopy(s) == s)
            results.append(KeyPathSet().union(s) == s and (t + s) == s)
            results.append(list(s.intersection(t)) == [deep])
            results.append([str(p) for p in s.difference(t)])
            u = s.copy()
            u.difference_update(t)
            results.append([str(p) for p in u])

        threading.stack_size(512 << 20)
        th = threading.Thread(target=walks)
        th.start()
        th.join()
        print(results)
        """, gib=2
    )
    assert out == str([[30_000, 2], 30_002, True, True, True, ["k.k"], ["k.k"]]) + "\n"


def test_sets_in_reference_cycles_are_collected():
    class Node:
        def __hash__(self):
            return 1

    n = Node()
    s = KeyPathSet([KeyPath([n])])
    n.owner = s
    ref = weakref.ref(n)
    del s, n
    gc.collect()
    assert ref() is None


# Text forms.

def test_text_forms():
    s = KeyPathSet(["a.b", "c"])
    assert repr(s) == "KeyPathSet([a.b, c])"
    assert s.format() == s.format(1, 2) == "KeyPathSet([a.b, c])"
    assert str(s) == "KeyPathSet(\n  [a.b, c]\n)"
    assert s.format(compact=False) == str(s)
    assert s.format(compact=False, root_indent=1) == "KeyPathSet(\n    [a.b, c]\n  )"
    for empty in (repr(KeyPathSet()), str(KeyPathSet()), KeyPathSet().format(compact=False)):
        assert empty == "KeyPathSet()"


def test_text_forms_through_the_formatter():
    s = KeyPathSet(["a.b", "c"])
    assert native.format(s) == str(s)
    assert native.format(s, compact=True) == repr(s)
    assert native.format({"k": s, "p": P("x[0]")}, compact=True) == "{'k': KeyPathSet([a.b, c]), 'p': x[0]}"
    assert native.format(P("a[0]"), compact=False, markdown=True) == "`a[0]`"
    # The renderer wraps a long member list by its own threshold.
    long = KeyPathSet([f"some.long.path.number{i}" for i in range(8)])
    assert "\n" not in repr(long)
    assert str(long).splitlines()[:3] == ["KeyPathSet(", "  [", "    some.long.path.number0,"]


def test_label_keyword_is_refused():
    for call in (lambda s: s.format(label="X"), lambda s: s.format(compact=False, label=None)):
        with pytest.raises(TypeError) as e:
            call(KeyPathSet(["a"]))
        assert str(e.value) == "format() got multiple values for keyword argument 'label'"
