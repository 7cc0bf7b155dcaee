"""Stand-in for `vorn.topology._missing`: pickles of the missing value name this module."""
from vorn_core._native import MissingValue, missing_value_singleton

MISSING_VALUE = missing_value_singleton()

__all__ = ["MissingValue", "MISSING_VALUE"]
