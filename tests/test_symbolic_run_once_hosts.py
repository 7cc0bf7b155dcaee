"""Every value a symbolic container stores meets its field's user transforms
and validators once, under every host configuration: a symbolic transform
that is None, an identity marked as leaving scalars alone, the same identity
unmarked, or a binder of plain containers; a `wrap_value` that makes nodes of
plain containers or keeps them plain; the allow-partial flag scope left
alone or forced either way. The fields are not idempotent and count their
calls (see run_once_roads.py), so a second run shows in the stored value as
well as in the tally; what a road stores equals the plain apply of the same
spec to the same input, and a container keeps the flag its own binding
stored, whatever the scope."""
import contextlib

import pytest

import symbolic_host  # noqa: F401  (installs the stand-in host)
from run_once_roads import APPLY, ROADS, refusal_case, run_case
from symbolic_host import forced
from vorn import symbolic

ALLOW_PARTIAL = 2  # the allow-partial flag scope

TRANSFORMS = ("none", "marked", "unmarked", "binder")
SCOPES = {"scope unforced": None, "scope forced partial": True, "scope forced strict": False}
CONFIGURATIONS = [(t, wrap, scope) for t in TRANSFORMS for wrap in (False, True) for scope in SCOPES]


def configuration_id(configuration):
    transform, wrap, scope = configuration
    return f"transform {transform}, {'wrapping' if wrap else 'plain'} wrap_value, {scope}"


def sampled(configurations):
    """The configurations as fixture params, of which the slow suites (the
    sanitizer suite and the reference-leak hunt) run one scope per pair of
    transform and wrapping, the scopes taking turns so that each one runs:
    the whole table there would take a large part of their time."""
    scopes = list(SCOPES)
    pairs = [(t, wrap) for t in TRANSFORMS for wrap in (False, True)]
    repeated = {(t, wrap, scopes[i % len(scopes)]) for i, (t, wrap) in enumerate(pairs)}
    return [pytest.param(c, id=configuration_id(c), marks=() if c in repeated else pytest.mark.sampled_out)
            for c in configurations]


@pytest.fixture(params=sampled(CONFIGURATIONS))
def configuration(request, monkeypatch):
    """The stand-in host switched to one configuration; gives the forced
    scope value (None: not forced)."""
    transform, wrap, scope = request.param
    binder = transform == "binder"
    monkeypatch.setattr(symbolic, "transform_kind", "marked" if binder else transform)
    monkeypatch.setattr(symbolic, "bind_containers", binder)
    monkeypatch.setattr(symbolic, "wrap_containers", wrap)
    return SCOPES[scope]


@pytest.mark.parametrize("road, shapes", ROADS, ids=[road.name for road, _ in ROADS])
def test_each_stored_value_meets_its_field_once(configuration, road, shapes):
    scope = configuration
    failures = []
    with contextlib.nullcontext() if scope is None else forced(ALLOW_PARTIAL, scope):
        for kind, shape in road.cases(shapes):
            problem = run_case(road, kind, shape, scope)
            if problem is not None:
                failures.append(f"{kind.name} / {shape.name}: {problem}")
    assert not failures, "\n".join(failures)


# A road that stores what its setup made first puts the refused value at
# another place than the plain apply of the input alone.
REFUSING_ROADS = [(road, shapes) for road, shapes in ROADS if road.expect == APPLY and not road.kept]


@pytest.mark.parametrize("road, shapes", REFUSING_ROADS, ids=[road.name for road, _ in REFUSING_ROADS])
def test_a_refusing_validator_refuses_on_every_road(configuration, road, shapes):
    """A field's validator that refuses, an element's and an open key's among
    them, refuses the value on every road that validates, as the plain apply
    does, having run once."""
    scope = configuration
    failures = []
    with contextlib.nullcontext() if scope is None else forced(ALLOW_PARTIAL, scope):
        for kind, shape in road.cases(shapes):
            if not kind.validated:
                continue
            problem = refusal_case(road, kind, shape, scope)
            if problem is not None:
                failures.append(f"{kind.name} / {shape.name}: {problem}")
    assert not failures, "\n".join(failures)
