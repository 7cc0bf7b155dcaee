import copy
import pickle

import pytest

import vorn_core._native as native
from vorn_core._native import MissingValue, missing_value_singleton

KEY = "vorn.topology._missing.MissingValue"


def test_singleton_identity():
    assert missing_value_singleton() is missing_value_singleton()
    assert MissingValue() is not missing_value_singleton()
    assert MissingValue() == missing_value_singleton()
    assert isinstance(missing_value_singleton(), MissingValue)


@pytest.mark.parametrize("make", [
    copy.copy, copy.deepcopy, lambda m: pickle.loads(pickle.dumps(m)),
    lambda m: m.__deepcopy__(None), lambda m: MissingValue.from_json(m.to_json()),
])
def test_copies_are_new_equal_instances(make):
    m = missing_value_singleton()
    c = make(m)
    assert c is not m and c == m and hash(c) == hash(m) and type(c) is MissingValue


def test_hash_is_shared_and_salted_like_str():
    assert hash(MissingValue()) == hash("vorn.topology._missingMissingValue")
    assert hash(MissingValue()) == hash(missing_value_singleton())


@pytest.mark.parametrize("other, eq", [
    (None, False), (0, False), ("MISSING_VALUE", False), (object(), False),
])
def test_equality_is_by_exact_type(other, eq):
    m = MissingValue()
    assert (m == other) is eq
    assert (m != other) is (not eq)


def test_foreign_equality_is_never_consulted():
    class Greedy:
        def __eq__(self, other):
            return True
    assert (MissingValue() == Greedy()) is False


def test_ordering_is_not_supported():
    with pytest.raises(TypeError):
        MissingValue() < MissingValue()
    assert MissingValue().__lt__(1) is NotImplemented


def test_text_forms():
    m = MissingValue()
    assert str(m) == repr(m) == "MISSING_VALUE"
    assert m.format(compact=True, verbose=False) == "MISSING_VALUE"
    assert m.format(1, 2, markdown=True) == "MISSING_VALUE"
    assert bool(m) is True


def test_json_forms():
    m = MissingValue()
    a, b = m.to_json(anything=1), m.to_json()
    assert a == b == {"_type": KEY} and a is not b
    assert type(MissingValue.from_json(42)) is MissingValue
    assert type(MissingValue.from_json({"_type": "other.Class"}, x=1)) is MissingValue


def test_class_surface():
    assert MissingValue.__serialization_key__ == KEY
    assert MissingValue.__vorn_formattable__ is True
    assert MissingValue.__text_signature__ == "()"
    assert MissingValue.__doc__.startswith("Value placeholder for an unassigned symbolic field.")
    assert MissingValue().__reduce__() == (MissingValue, ())


def test_pickle_names_the_host_module():
    data = pickle.dumps(MissingValue())
    assert b"vorn.topology._missing" in data


@pytest.mark.parametrize("call", [
    lambda: MissingValue(1),
    lambda: MissingValue(x=1),
    lambda: MissingValue().__deepcopy__(),
    lambda: MissingValue.from_json(),
])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_immutable_and_final():
    with pytest.raises(AttributeError):
        MissingValue().x = 1
    with pytest.raises(TypeError):
        class Sub(MissingValue):
            pass
    assert native.MissingValue is MissingValue
