"""Pieces of the host programs that the construct tests run in a subprocess:
a list class that logs its node setters and a topology-aware plain node that
logs its calls (and may run a hook when given a path). Both expect the
program to define `S` (the host's symbolic module), `LOG` and `tag`."""

RECORDING_LIST = """
class RecList(S.List):
    def topo_setpath(self, path):
        LOG.append(("list.setpath", str(path)))
        super().topo_setpath(path)

    def topo_setparent(self, parent):
        LOG.append(("list.setparent", tag(parent)))
        super().topo_setparent(parent)
"""

NODE = """
class Node:
    enable_topo = True

    def __init__(self, name, on_path=None):
        self.name, self.on_path = name, on_path
        self._topo_parent = self._topo_path = None

    def topo_setpath(self, path):
        LOG.append((self.name + ".setpath", str(path)))
        self._topo_path = path
        if self.on_path:
            self.on_path()

    def topo_setparent(self, parent):
        LOG.append((self.name + ".setparent", tag(parent)))
        self._topo_parent = parent

    def sym_clone(self, deep=False):
        LOG.append((self.name + ".clone",))
        return Node(self.name + "'")

    def __hash__(self):
        return id(self)
"""
