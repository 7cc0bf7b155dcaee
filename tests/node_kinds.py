"""The four kinds of symbolic node, for tests that run one node operation on
each: the symbolic dict, the symbolic list, the symbolic object and the
record, all classes of the stand-in host over the real module.

A `Kind` makes a node of its kind holding given children, either adopted
(the way the kind's own construction or write adopts them: each child gets
its key path and parent) or stored raw (nothing adopted); names the key a
child sits under; reads and writes the node-state roles (parent, path,
sealed flag, origin) past the public operations; makes a node of a class
declared without a tree; and tells which native properties the kind has.
`KINDS` holds one of each, `by_name` picks some.
"""
import symbolic_host
from symbolic_host import Dict, List, adopt_into
from vorn import object_bridge
from vorn.objects import host_class
from vorn.records import host_record_class
from vorn_core import _native as N

KeyPath = N.KeyPath

# Children an object or record node can hold: fields k0 .. k7, each any value.
SLOTS = 8

# The node-state roles as the object and record node functions number them.
ROLES = {"parent": 0, "path": 1, "sealed": 2, "origin": 5}
# The same roles as the containers' native properties.
ROLE_PROPS = {"parent": "_topo_parent", "path": "_topo_path", "sealed": "_sealed", "origin": "_sym_origin"}


def _fields():
    return [N.Field(f"k{i}", N.Any(default=None)) for i in range(SLOTS)]


class Kind:
    """One node kind; see the module text."""

    name = ""
    cls = None
    native = None    # the native class whose properties the kind has, if any
    ref_props = ()   # native properties that store any value, None unsetting
    flag_props = ()  # native properties that take bools only
    # Whether sealing stores the node's flag before sealing the children
    # (a child's refusal then leaves the node sealed).
    seals_flag_first = False

    def __repr__(self):
        return self.name

    def key(self, index):
        """The key of the child at `index`."""
        return f"k{index}"

    def path_of(self, index, root=None):
        """The key path of the child at `index` under a root at `root`."""
        return KeyPath(self.key(index), root)

    def make(self, children=(), path=None):
        """A node adopting `children` (one per key), with root path `path`."""
        raise NotImplementedError

    def raw(self, children=()):
        """A node storing `children` as they are: nothing adopted."""
        node = self.blank_raw()
        for i, value in enumerate(children):
            self.put(node, i, value)
        return node

    def blank_raw(self):
        """An empty node to store children in raw."""
        return self.make()

    def link(self):
        """An empty node with room for one child (k0), cheap to make by the
        hundred thousand: a link of a long chain."""
        return self.blank_raw()

    def put(self, node, index, value):
        """Stores `value` at `index` as it is."""
        raise NotImplementedError

    def flat(self):
        """A node of a class declared with `topo=False`, or None when the kind has none."""
        return None

    def flat_keypath(self, *args):
        """A key path of the class that `flat()` nodes take."""
        return KeyPath(*args)

    def child(self, node, index):
        """The value stored at `index`, as stored."""
        raise NotImplementedError

    def blank(self):
        """An instance made by `__new__` alone."""
        return self.cls.__new__(self.cls)

    def read(self, node, role):
        return getattr(node, ROLE_PROPS[role])

    def write(self, node, role, value):
        setattr(node, ROLE_PROPS[role], value)


class DictKind(Kind):
    name = "dict"
    cls = Dict
    native = N.SymDict
    ref_props = ("_topo_parent", "_topo_path", "_sym_origin", "_value_spec", "_onchange_callback")
    flag_props = ("_sealed", "_allow_partial", "_accessor_writable", "_as_object_attributes_container", "_wrap")

    def make(self, children=(), path=None):
        node = Dict()
        if path is not None:
            node.topo_setpath(path)
        for i, value in enumerate(children):
            adopt_into(node, self.key(i), value)
        return node

    def put(self, node, index, value):
        dict.__setitem__(node, self.key(index), value)

    def child(self, node, index):
        return dict.__getitem__(node, self.key(index))

    def flat(self):
        # Only the probe's copy of the dict can be switched off the tree.
        node = symbolic_host.ProbeDict()
        symbolic_host.probe.symdict_set(node, enable_topo=False)
        return node

    def flat_keypath(self, *args):
        return symbolic_host.PKeyPath(*args)


class ListKind(Kind):
    name = "list"
    cls = List
    native = N.SymList
    ref_props = DictKind.ref_props
    flag_props = ("_sealed", "_allow_partial", "_accessor_writable", "_wrap")

    def key(self, index):
        return index

    def make(self, children=(), path=None):
        return List(list(children), root_path=path)

    def blank_raw(self):
        return List(wrap=False)

    def put(self, node, index, value):
        if index < len(node):
            list.__setitem__(node, index, value)
        else:
            list.append(node, value)

    def child(self, node, index):
        return list.__getitem__(node, index)


class RoleKind(Kind):
    """A kind whose node state the node functions read by role."""

    link_cls = None

    def link(self):
        return self.link_cls()

    def make(self, children=(), path=None):
        return self.cls(**{self.key(i): v for i, v in enumerate(children)}, root_path=path)

    def read(self, node, role):
        return N._probe_node_get(node, ROLES[role])

    def write(self, node, role, value):
        N._probe_node_set(node, ROLES[role], value)


class ObjectKind(RoleKind):
    name = "object"
    cls = host_class(_fields(), name="Obj")
    flat_cls = host_class(_fields(), name="FlatObj", topo=False)
    link_cls = host_class(_fields()[:1], name="LinkObj")
    native = N.SymObject
    seals_flag_first = True
    ref_props = ("_topo_parent", "_topo_path", "_sym_origin")
    flag_props = ("_sealed", "_allow_partial", "_accessor_writable")

    def put(self, node, index, value):
        node.field_dict()[self.key(index)] = value

    def flat(self):
        return self.flat_cls()

    def child(self, node, index):
        return node.field_dict()[self.key(index)]


class RecordKind(RoleKind):
    name = "record"
    # The host's base hook: the record asks its class for it on every change.
    cls = host_record_class(_fields(), name="Rec", on_topo_parent_change=object_bridge.on_topo_parent_change)
    flat_cls = host_record_class(_fields(), name="FlatRec", topo=False)
    link_cls = host_record_class(_fields()[:1], name="LinkRec",
                                 on_topo_parent_change=object_bridge.on_topo_parent_change)

    def put(self, node, index, value):
        setattr(node, self.key(index), value)

    def flat(self):
        return self.flat_cls()

    def child(self, node, index):
        return getattr(node, self.key(index))


KINDS = (DictKind(), ListKind(), ObjectKind(), RecordKind())


def by_name(*names):
    """The kinds named, in `KINDS` order."""
    return [k for k in KINDS if k.name in names]


def with_props(*attrs):
    """(kind, property name) for every property in each kind's `attrs` lists."""
    return [(k, name) for k in KINDS for attr in attrs for name in getattr(k, attr)]


def kind_id(value):
    """Test ids: a kind by its name, anything else as pytest names it."""
    return value.name if isinstance(value, Kind) else None


__all__ = ["KINDS", "KeyPath", "Kind", "SLOTS", "by_name", "kind_id", "symbolic_host", "with_props"]
