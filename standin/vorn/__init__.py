"""A minimal stand-in for the host package `vorn`.

The real host package is not available here. This package implements just
the handles the native core expects of it, so that the bridges can be
installed for the tour and the tests. Nothing outside tests and examples
imports it.
"""
