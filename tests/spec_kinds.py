"""Whether the container spec classes (and schemas that apply) can be built
yet, for tests that need List, Tuple, Dict, Union, Callable or Functor specs."""
import pytest

import spec_host  # noqa: F401  (installs the typing bridge)
from vorn_core import _native


def _can_build(make):
    try:
        make()
    except TypeError as e:
        if "is not available yet" in str(e):
            return False
        raise
    except NotImplementedError:
        return False
    return True


CONTAINERS = _can_build(lambda: _native.List(_native.Int()))
# A Dict with a schema derives its default through the schema's `apply`.
SCHEMAS = CONTAINERS and hasattr(getattr(_native, "Schema", None), "apply")

needs_containers = pytest.mark.skipif(not CONTAINERS, reason="container specs are not built yet")
needs_schemas = pytest.mark.skipif(not SCHEMAS, reason="schemas are not built yet")
