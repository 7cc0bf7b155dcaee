"""Stand-in inferential values: values that resolve to another value through
`infer()` on every read, and say through `needs_topo` whether resolving them
walks the symbolic tree (a type without `needs_topo` always does)."""


class Lazy:
    def __init__(self, value=None):
        self.value = value

    def infer(self):
        return ("inferred", self.value)


class LazyNoTree(Lazy):
    def needs_topo(self):
        return False


class LazyTree(Lazy):
    def needs_topo(self):
        return True
