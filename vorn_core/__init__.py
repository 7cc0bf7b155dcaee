"""The native core of vorn."""
