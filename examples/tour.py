"""A short walk through what the native core does today.

Run it with `bash scripts/tour.sh`, which builds the module first.
"""
import importlib
import importlib.util
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# VORN_CORE_PATH picks another build of the module (the test suite's runs set it).
CORE = os.environ.get("VORN_CORE_PATH", ROOT)
sys.path[:0] = [os.path.join(ROOT, "standin"), CORE, os.path.dirname(os.path.abspath(__file__))]

from vorn.install import install_all  # noqa: E402


# Each section lives in tour_parts/; a section joins the tour once its module exists.
SECTIONS = [
    ("Module frame, flag scopes and the missing value", "frame", "show_frame"),
    ("Formatting", "format", "show_format"),
    ("Key paths", "keypath", "show_keypaths"),
    ("Value specs", "value_spec", "show_value_specs"),
    ("Container, union and callable specs", "container_specs", "show_container_specs"),
    ("Key specs and fields", "fields", "show_fields"),
    ("Schemas", "schema", "show_schemas"),
    ("Fast paths", "fast_paths", "show_fast_paths"),
    ("Symbolic dicts", "symbolic_dict", "show_symbolic_dicts"),
    ("Symbolic lists", "symbolic_list", "show_symbolic_lists"),
    ("Symbolic objects", "symbolic_object", "show_symbolic_objects"),
    ("Record types", "records", "show_records"),
    ("Symbolic trees from plain data, and their JSON", "symbolic_json", "show_symbolic_json"),
]


def sections():
    for title, module, fn in SECTIONS:
        if importlib.util.find_spec(f"tour_parts.{module}") is None:
            continue
        yield title, getattr(importlib.import_module(f"tour_parts.{module}"), fn)


def main():
    install_all()
    for title, show in sections():
        print(f"== {title} ==")
        show()
        print()


if __name__ == "__main__":
    main()
