"""The refusal an operation meets while another thread's `__init__` holds
the node's binding claim names `__init__`, not `apply`; a claim that an
apply holds keeps the apply's text."""
import pytest

import _vorn_probe as probe
from symbolic_host import plain  # (installs the stand-in host)
from test_symbolic_claims_threads import CONFLICT, INIT_CONFLICT, Paused, pausing
from vorn.symbolic import Dict, List
from vorn_core import _native as N

KINDS = {
    "dict": (Dict, lambda t: N.Dict([("x", N.Int())], transform=t), {"x": 1}),
    "list": (List, lambda t: N.List(N.Dict([("k", N.Int())]), transform=t), [{"k": 1}]),
}

# What holds the claim while the other thread meets it: (the call, its text).
HOLDERS = {
    "__init__ again": (lambda node, spec, content: node.__init__(content, value_spec=spec), INIT_CONFLICT),
    "apply": (lambda node, spec, content: spec.apply(node), CONFLICT),
}

MEETS = {
    "applies the spec": lambda node, spec: spec.apply(node),
    "binds it": lambda node, spec: node.use_value_spec(spec),
    "initialises it again": lambda node, spec: node.__init__(plain(node)),
}


@pytest.mark.parametrize("meets", MEETS)
@pytest.mark.parametrize("holder", HOLDERS)
@pytest.mark.parametrize("kind", KINDS)
def test_the_refusal_names_the_operation_that_holds_the_claim(kind, holder, meets):
    cls, make, content = KINDS[kind]
    paused = Paused()
    spec = make(paused)
    node = cls(plain(content))
    call, text = HOLDERS[holder]
    with pausing(paused, lambda: call(node, spec, plain(content))) as outcome:
        assert probe.claim_pending(node)
        with pytest.raises(RuntimeError) as raised:
            MEETS[meets](node, spec)
        assert str(raised.value) == text
    assert outcome == ["done"] and node._value_spec is spec
