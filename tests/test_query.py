import collections

import pytest

from vorn_core._native import KeyPath

P = KeyPath.parse


class Sym:
    """A symbolic-like value: the walk goes through its sym_* methods."""

    def __init__(self, **fields):
        self.fields = fields
        self.calls = []

    def sym_hasattr(self, key):
        self.calls.append(("sym_hasattr", key))
        return key in self.fields

    def sym_getattr(self, key):
        self.calls.append(("sym_getattr", key))
        return self.fields[key]

    def sym_inferred(self, key):
        self.calls.append(("sym_inferred", key))
        v = self.fields[key]
        return v if isinstance(v, Sym) else ("inferred", v)


class SymDict(dict):
    """A dict subclass that is also symbolic-like: the sym_* road wins."""

    def sym_hasattr(self, key):
        return key == "virtual"

    def sym_getattr(self, key):
        return "from sym_getattr"


class Items:
    """Item access with length and containment."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]

    def __len__(self):
        return len(self.data)

    def __contains__(self, key):
        return key in self.data

    def __repr__(self):
        return f"Items({self.data!r})"


class OnlyGetItem:
    def __getitem__(self, key):
        return key

    def __repr__(self):
        return "OnlyGetItem()"


class Opaque:
    def __repr__(self):
        return "Opaque()"


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


class MissingKey(KeyError):
    pass


class RaisesMissing:
    def __getitem__(self, key):
        raise MissingKey(key)

    def __contains__(self, key):
        return True


TREE = {"a": {"b": 1}, "l": [10, 20], "t": (1, (2, 3)), "s": "xyz", "n": {0: "zero", 5: "five"}}


@pytest.mark.parametrize("path, src, expected", [
    ("a.b", TREE, 1),
    ("l[1]", TREE, 20),
    ("l[-1]", TREE, 20),
    ("l[-2]", TREE, 10),
    ("t[1][0]", TREE, 2),
    ("s[1]", TREE, "y"),                 # an index key on a str reads a character
    ("n[0]", TREE, "zero"),              # an index key on a dict is bounded by its length
    ("[1].x", [0, {"x": "y"}], "y"),
    ("a", Items({"a": 3}), 3),
    ("[1]", Items([7, 8]), 8),
    ("a.b", {"a": Items({"b": [4]})}, [4]),
    ("a.b", collections.OrderedDict(a={"b": 2}), 2),
])
def test_query(path, src, expected):
    assert P(path).query(src) == expected
    assert P(path).get(src) == expected
    assert P(path).exists(src) is True


def test_the_root_path_queries_to_src_itself():
    src = object()
    assert KeyPath().query(src) is src
    assert KeyPath().exists(None) is True


@pytest.mark.parametrize("path, src, message", [
    ("l[5]", TREE, "Path l[5] does not exist: key 5 is absent from innermost value [10, 20]."),
    ("l[2]", TREE, "Path l[2] does not exist: key 2 is absent from innermost value [10, 20]."),
    ("x", {"a": 1}, "Path x does not exist: key 'x' is absent from innermost value {'a': 1}."),
    ("a.x", {"a": [1]}, "Path a.x does not exist: key 'x' is absent from innermost value [1]."),
    ("n[5]", TREE, "Path n[5] does not exist: key 5 is absent from innermost value {0: 'zero', 5: 'five'}."),
    ("[a.b].c", {"a.b": {}}, "Path [a.b].c does not exist: key 'c' is absent from innermost value {}."),
    ("a.b", {"a": Items({})}, "Path a.b does not exist: key 'b' is absent from innermost value Items({})."),
    ("a.b", {"a": 5}, "Cannot query sub-key 'b' of object (5): '__getitem__' does not exist. (path=a)"),
    ("x", Opaque(), "Cannot query sub-key 'x' of object (Opaque()): '__getitem__' does not exist. (path=)"),
    ("[3]", OnlyGetItem(), "Cannot query index (3) on object (OnlyGetItem()): '__len__' does not exist."),
    ("k", OnlyGetItem(), "Cannot query key ('k') on object (OnlyGetItem()): '__contains__' does not exist."),
])
def test_absent_paths(path, src, message):
    with pytest.raises(KeyError) as e:
        P(path).query(src)
    assert e.value.args == (message,)
    assert P(path).get(src) is None
    assert P(path).get(src, "dflt") == "dflt"
    assert P(path).get(src, default_value=0) == 0
    assert P(path).exists(src) is False


def test_bool_keys_are_indices():
    assert KeyPath([True]).query([1, 2]) == 2
    assert KeyPath([False]).query((1, 2)) == 1
    with pytest.raises(KeyError) as e:
        KeyPath([True]).query({True: "x"})
    assert e.value.args == ("Path [True] does not exist: key True is absent from innermost value {True: 'x'}.",)


def test_negative_index_beyond_the_start_is_the_sequence_error():
    for src in ({"a": [10, 20]}, {"a": (10, 20)}):
        with pytest.raises(IndexError):
            P("a[-5]").query(src)
        with pytest.raises(IndexError):
            P("a[-5]").get(src)
        with pytest.raises(IndexError):
            P("a[-5]").exists(src)


def test_a_name_key_on_a_str_passes_containment_then_fails_item_access():
    with pytest.raises(TypeError, match="string indices must be integers"):
        P("s.y").get(TREE)


def test_dict_subclasses_are_walked_without_creating_entries():
    d = collections.defaultdict(list, a=1)
    with pytest.raises(KeyError, match="key 'b' is absent"):
        P("b").query(d)
    assert "b" not in d


def test_list_subclasses_go_through_the_item_protocol():
    class L(list):
        pass

    assert P("[1]").query(L([1, 2])) == 2
    with pytest.raises(KeyError, match="key 2 is absent"):
        P("[2]").query(L([1, 2]))


def test_symbolic_values():
    leaf = Sym(x=1)
    root = Sym(child=leaf)
    assert P("child.x").query(root) == 1
    assert root.calls == [("sym_hasattr", "child"), ("sym_getattr", "child")]
    assert P("child.x").query(root, use_inferred=True) == ("inferred", 1)
    assert P("child.x").query(Sym(child=Sym(x=1)), True) == ("inferred", 1)
    with pytest.raises(KeyError) as e:
        P("child.y").query(root)
    assert "key 'y' is absent from innermost value" in e.value.args[0]
    assert P("child.y").get(root, use_inferred=True, default_value=5) == 5
    assert P("child.x").exists(root) is True


def test_symbolic_index_keys_are_handed_over_as_ints():
    s = Sym(**{})
    s.fields = {0: "zero"}
    assert KeyPath([0]).query(s) == "zero"
    assert s.calls[0] == ("sym_hasattr", 0)


def test_the_symbolic_road_wins_over_the_container_type():
    d = SymDict(real=1)
    assert P("virtual").query(d) == "from sym_getattr"
    assert P("real").exists(d) is False


def test_errors_of_the_walked_values_pass_through():
    class Broken:
        def sym_hasattr(self, key):
            raise ValueError("boom")

    with pytest.raises(ValueError, match="boom"):
        P("a").get(Broken())
    with pytest.raises(RuntimeError, match="no repr"):
        P("x").query(BadRepr())   # no __getitem__: the message needs its repr
    with pytest.raises(RuntimeError, match="no repr"):
        P("x").get({"b": BadRepr()})   # the absent-key message needs the dict's repr


def test_key_errors_of_the_containers_count_as_absent():
    assert P("a").get(RaisesMissing(), "d") == "d"
    assert P("a").exists(RaisesMissing()) is False
    with pytest.raises(MissingKey):
        P("a").query(RaisesMissing())


def test_unhashable_key_on_a_dict():
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        KeyPath([[1]]).get({"a": 1})


def test_use_inferred_needs_a_bool():
    with pytest.raises(TypeError) as e:
        P("a").query({}, use_inferred=0)
    assert str(e.value) == "argument 'use_inferred': 'int' object is not an instance of 'bool'"
    with pytest.raises(TypeError, match="'None' is not an instance of 'bool'"):
        P("a").get({}, None, None)
    with pytest.raises(TypeError, match=r"KeyPath.exists\(\) takes 1 positional argument but 2 were given"):
        P("a").exists({}, False)


def test_the_walk_holds_no_borrow_while_python_code_runs():
    path = P("a.b")

    class Reentrant:
        def sym_hasattr(self, key):
            return True

        def sym_getattr(self, key):
            # Every read of the same path works during the walk.
            assert str(path) == "a.b" and path.exists({"a": {"b": 1}})
            return 2

    assert path.query({"a": Reentrant()}) == 2


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.exists({}, use_inferred=True), "KeyPath.exists() got an unexpected keyword argument 'use_inferred'"),
        (lambda p: p.query({}, True, 1), "KeyPath.query() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda p: p.get(), "KeyPath.get() missing 1 required positional argument: 'src'"),
    ],
)
def test_query_entries_bind_only_their_own_parameters(call, message):
    with pytest.raises(TypeError) as e:
        call(KeyPath("a"))
    assert str(e.value) == message
