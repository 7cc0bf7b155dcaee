"""The native core of vorn."""

from ._native import KeyPath

__all__ = ["KeyPath"]
