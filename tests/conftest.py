import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The stand-in host package `vorn` and the built `vorn_core` package.
for p in (os.path.join(ROOT, "standin"), os.environ.get("VORN_CORE_PATH", ROOT)):
    if p not in sys.path:
        sys.path.insert(0, p)
