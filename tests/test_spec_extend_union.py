"""Spec extension over a Union base: the receiver extends the candidate that
it accepts (get_candidate's answer), or else the first candidate that accepts
it, so a spec may narrow one candidate of the Union. The result must be what extending from
that candidate directly gives, by value, by spec and through fields."""
import pytest

from spec_kinds import needs_containers
from vorn_core import _native as n

pytestmark = needs_containers

NO_CANDIDATE = ": no compatible type found in Union."


def outcome(spec, base):
    """What spec.extend(base) gives: ("ok", repr, JSON form, spec) or ("error", type, message)."""
    try:
        out = spec.extend(base)
    except TypeError as e:
        return ("error", type(e), str(e))
    assert out is spec
    return ("ok", repr(out), out.to_json(), out)


def field_outcome(spec, base):
    """The same through Field.extend, for a field of `spec` over a field of `base`."""
    f = n.Field("x", spec)
    try:
        out = f.extend(n.Field("x", base))
    except TypeError as e:
        return ("error", type(e), str(e))
    assert out is f
    return ("ok", repr(f.value), f.value.to_json(), f)


def same(got, want):
    assert got[:3] == want[:3]
    if got[0] == "ok":
        assert got[3] == want[3]


# Rows: (receiver, Union base, index path of the candidate the result must
# equal extending from). The path walks `candidates` lists, so (1, 0) is the
# first candidate of the Union that is the base's second candidate.
EXTENDS_A_CANDIDATE = {
    # The receiver narrows a candidate that it does not accept itself.
    "narrower int": (lambda: n.Int(min_value=1), lambda: n.Union([n.Int(), n.Str()]), (0,)),
    "narrower int, both bounds": (lambda: n.Int(min_value=1, max_value=5),
                                  lambda: n.Union([n.Str(), n.Int(max_value=10)]), (1,)),
    "narrower float": (lambda: n.Float(min_value=0.5), lambda: n.Union([n.Int(), n.Float()]), (1,)),
    "narrower float, inside the bounds": (lambda: n.Float(min_value=0.0, max_value=1.0),
                                          lambda: n.Union([n.Float(min_value=-1.0), n.Str()]), (0,)),
    "narrower int over a noneable union": (lambda: n.Int(min_value=1),
                                           lambda: n.Union([n.Int(), n.Str()], is_noneable=True), (0,)),
    "narrower int over a noneable candidate": (lambda: n.Int(min_value=1),
                                               lambda: n.Union([n.Int(is_noneable=True), n.Str()]), (0,)),
    "noneable narrower int over a noneable candidate": (lambda: n.Int(min_value=1, is_noneable=True),
                                                        lambda: n.Union([n.Int(is_noneable=True), n.Str()]), (0,)),
    "narrower int in a nested union": (lambda: n.Int(min_value=1),
                                       lambda: n.Union([n.Str(), n.Union([n.Bool(), n.Int()])]), (1, 1)),
    "same class before a nested union": (lambda: n.Int(min_value=1),
                                         lambda: n.Union([n.Union([n.Int(max_value=10), n.Bool()]), n.Int()]), (1,)),
    # The receiver accepts the candidate: the candidate get_candidate finds.
    "equal int": (lambda: n.Int(), lambda: n.Union([n.Int(), n.Str()]), (0,)),
    "equal bounds": (lambda: n.Int(min_value=1), lambda: n.Union([n.Int(min_value=1), n.Str()]), (0,)),
    "wider int": (lambda: n.Int(), lambda: n.Union([n.Int(min_value=1), n.Str()]), (0,)),
    "wider int in a nested union": (lambda: n.Int(),
                                    lambda: n.Union([n.Str(), n.Union([n.Bool(), n.Int(max_value=3)])]), (1, 1)),
    "str with a pattern": (lambda: n.Str(regex="a+"), lambda: n.Union([n.Int(), n.Str()]), (1,)),
    "str under a pattern": (lambda: n.Str(), lambda: n.Union([n.Int(), n.Str(regex="b")]), (1,)),
    "str with its own pattern": (lambda: n.Str(regex="a+"), lambda: n.Union([n.Int(), n.Str(regex="b")]), (1,)),
    # Refusals of the candidate itself, as extending from it directly.
    "wider bound refused by the candidate": (lambda: n.Int(min_value=0),
                                             lambda: n.Union([n.Int(min_value=5), n.Str()]), (0,)),
    "wider float refused by the candidate": (lambda: n.Float(max_value=2.0),
                                             lambda: n.Union([n.Int(), n.Float(max_value=1.0)]), (1,)),
    "noneable receiver over a candidate that is not": (lambda: n.Int(is_noneable=True),
                                                       lambda: n.Union([n.Int(), n.Str()]), (0,)),
}


def candidate_at(union, path):
    for i in path:
        union = union.candidates[i]
    return union


@pytest.mark.parametrize("make_spec, make_base, path", EXTENDS_A_CANDIDATE.values(), ids=EXTENDS_A_CANDIDATE)
@pytest.mark.parametrize("run", [outcome, field_outcome], ids=["spec", "field"])
def test_union_base_extends_as_its_candidate(run, make_spec, make_base, path):
    base = make_base()
    before = (repr(base), base.to_json())
    got = run(make_spec(), base)
    want = run(make_spec(), candidate_at(make_base(), path))
    same(got, want)  # a refusal names the candidate that stood in for the Union
    assert (repr(base), base.to_json()) == before  # the base is only read


# Rows: (receiver, Union base) where no candidate is compatible either way.
NO_CANDIDATE_EITHER_WAY = {
    "str over int and bool": (lambda: n.Str(), lambda: n.Union([n.Int(), n.Bool()])),
    "float over int and str": (lambda: n.Float(min_value=1.0), lambda: n.Union([n.Int(), n.Str()])),
    "bool over int and float": (lambda: n.Bool(), lambda: n.Union([n.Int(), n.Float()])),
    "list over int and str": (lambda: n.List(n.Int()), lambda: n.Union([n.Int(), n.Str()])),
    "disjoint bounds": (lambda: n.Int(min_value=1), lambda: n.Union([n.Int(max_value=0), n.Str()])),
    "nested, other kinds": (lambda: n.Float(), lambda: n.Union([n.Str(), n.Union([n.Bool(), n.Int()])])),
    "noneable receiver over a noneable union": (lambda: n.Int(min_value=1, is_noneable=True),
                                                lambda: n.Union([n.Int(), n.Str()], is_noneable=True)),
    "noneable narrower receiver": (lambda: n.Int(min_value=1, is_noneable=True),
                                   lambda: n.Union([n.Int(), n.Str()])),
}


@pytest.mark.parametrize("make_spec, make_base", NO_CANDIDATE_EITHER_WAY.values(), ids=NO_CANDIDATE_EITHER_WAY)
@pytest.mark.parametrize("run", [outcome, field_outcome], ids=["spec", "field"])
def test_no_candidate_either_way_is_refused(run, make_spec, make_base):
    spec, base = make_spec(), make_base()
    before = repr(spec)
    assert run(spec, base) == ("error", TypeError, f"{before} cannot extend {base!r}{NO_CANDIDATE}")
    assert repr(spec) == before


class Wide(n.SpecBase):
    """A candidate whose compatibility answer comes from the test; it logs whom it was asked about."""

    def __init__(self, answer, name="Wide"):
        self.answer, self.name, self.asked = answer, name, []

    @property
    def _value_type(self):
        return self.name

    def is_compatible(self, other):
        self.asked.append(other)
        return self.answer(other) if callable(self.answer) else self.answer

    def __repr__(self):
        return self.name


def test_a_candidate_of_a_spec_subclass_answers_through_its_own_method():
    wide = Wide(True)
    spec = n.Int(min_value=1)
    base = n.Union([n.Str(), wide])
    with pytest.raises(TypeError) as info:
        spec.extend(base)
    # It stood in for the Union: the class check refuses the receiver against it.
    assert str(info.value) == "Int(min=1) cannot extend Wide: incompatible type."
    assert wide.asked == [spec]


def test_a_candidate_found_by_get_candidate_is_not_asked():
    wide = Wide(True)
    spec = n.Int()
    assert spec.extend(n.Union([wide, n.Int(max_value=3)])) is spec
    assert spec.max_value == 3 and wide.asked == []


def boom(other):
    raise LookupError("no answer")


@pytest.mark.parametrize("answer, error, text", [
    (1, TypeError, "'int' object is not an instance of 'bool'"),
    (boom, LookupError, "no answer"),
])
def test_errors_of_a_candidate_answer_propagate(answer, error, text):
    base = n.Union([n.Str(), n.Union([n.Bool(), Wide(answer)]), n.Float()])
    spec = n.Int(min_value=1)
    with pytest.raises(error, match=text):
        spec.extend(base)
    assert spec == n.Int(min_value=1)


@pytest.mark.parametrize("change, extends", [
    (lambda c: c.append(n.Int()), True),  # reached: the walk reads the list as it is
    (lambda c: c.clear(), False),
])
def test_a_candidate_list_changed_during_the_search(change, extends):
    base = n.Union([n.Str(), n.Bool()])
    base.candidates.insert(0, Wide(lambda other: change(base.candidates) or False))
    spec = n.Int(min_value=1)
    try:
        if extends:
            assert spec.extend(base) is spec and spec == n.Int(min_value=1)
        else:
            with pytest.raises(TypeError, match=NO_CANDIDATE):
                spec.extend(base)
    finally:
        base.candidates.clear()  # specs are not collected: break the loop through the closure


def test_a_union_that_contains_itself_ends_in_a_recursion_error():
    base = n.Union([n.Str(), n.Bool()])

    def close_loop(other):
        if not any(c is base for c in base.candidates):
            base.candidates.append(base)
        return False
    base.candidates.insert(0, Wide(close_loop))
    try:
        with pytest.raises(RecursionError):
            n.Int(min_value=1).extend(base)
    finally:
        base.candidates.clear()  # specs are not collected: break the loop


def test_the_union_candidate_rule_is_unchanged():
    # A Union receiver extends a Union base as a whole; it narrows no candidate of another class.
    spec = n.Union([n.Int(min_value=1), n.Str()])
    spec.extend(n.Union([n.Str(regex="a"), n.Int()]))
    assert spec.candidates[0] == n.Int(min_value=1) and spec.candidates[1].regex.pattern == "a"
