"""Stand-in for `vorn.topology`."""
