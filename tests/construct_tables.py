"""Construction cases shared by both object layouts: the dict layout
(`host_class`) and the record layout (`host_record_class`) must fail the
same way on the same arguments."""
from vorn.objects import host_class
from vorn.records import host_record_class
from vorn_core import _native as N

F = N.Field

LAYOUTS = {"object": host_class, "record": host_record_class}


def fields_xy():
    return [F("x", N.Int()), F("y", N.Str(default="d")), F("n", N.Int(default=0), enable_init=False)]


# (fields, keywords, exception, message)
FAILURES = {
    "one unexpected": (fields_xy, dict(x=1, z=2), TypeError, "P.__init__() got unexpected keyword argument: z"),
    "two unexpected, dict order": (fields_xy, dict(w=0, x=1, z=2), TypeError,
                                   "P.__init__() got unexpected keyword arguments: w, z"),
    "non-init field is unexpected": (fields_xy, dict(x=1, n=3), TypeError,
                                     "P.__init__() got unexpected keyword argument: n"),
    "unexpected before invalid": (fields_xy, dict(x="bad", z=1), TypeError, "unexpected keyword argument: z"),
    "missing": (fields_xy, {}, TypeError, "P.__init__() missing 1 required argument: x."),
    "missing two in field order": (lambda: [F("a", N.Int()), F("b", N.Int()), F("c", N.Int(default=0))],
                                   dict(c=1), TypeError, "P.__init__() missing 2 required arguments: a, b."),
    "invalid wins over missing": (lambda: [F("a", N.Int()), F("b", N.Int())], dict(a="bad"), TypeError,
                                  "Expect <class 'int'> but encountered <class 'str'>"),
    "sealed not a bool": (fields_xy, dict(x=1, sealed=1), TypeError, "argument 'sealed'"),
    "explicit_init not a bool": (fields_xy, dict(x=1, explicit_init=None), TypeError, "argument 'explicit_init'"),
}

# (fields, keywords, expected field values)
SUCCESSES = {
    "default filled": (fields_xy, dict(x=1), dict(x=1, y="d")),
    "all given": (fields_xy, dict(x=1, y="e"), dict(x=1, y="e")),
    "options are not fields": (fields_xy, dict(x=1, sealed=None, root_path=None, explicit_init=False),
                               dict(x=1, y="d")),
}


# --- keywords on every construct road ---------------------------------------------------
#
# A road makes a class named P from (fields, class attributes) and returns it
# with a function that constructs an instance from a keyword dict (passed on
# as it is, not copied into a new one).


def _by_call(cls):
    return cls, lambda kwargs: cls(**kwargs)


def _compiled(fields, **attrs):
    return _by_call(host_class(fields, name="P", **attrs))


def _validating(fields, **attrs):
    # A default made by a factory leaves the class without a compiled fill.
    return _by_call(host_class(fields + [F("_made", N.List(N.Int(), default_factory=list))], name="P", **attrs))


def _open(fields, **attrs):
    # No init-field table: the schema screens, with an empty alias map.
    attrs.setdefault("aliases", {})
    return _by_call(host_class(fields, name="P", open_schema=True, **attrs))


def _record(fields, **attrs):
    return _by_call(host_record_class(fields, name="P", **attrs))


def _record_seam(fields, **attrs):
    # As a record class with a user-written `__init__` constructs.
    cls = host_record_class(fields, name="P", **attrs)
    names = list(cls.__slot_field_names__)

    def construct(kwargs):
        rec = cls.__new__(cls)
        N._slot_record_init_node_state(rec)
        N._slot_record_construct(rec, names, kwargs)
        return rec
    return cls, construct


ROADS = {"object, compiled fill": _compiled, "object, validation": _validating, "object, open schema": _open,
         "record": _record, "record, construct seam": _record_seam}


def stored(obj):
    """The field values a construct stored, under their keys."""
    if isinstance(obj, N.SymObject):
        return {k: v for k, v in obj.field_dict().items() if k != "_made"}
    return N._slot_record_inline_fields(obj, list(type(obj).__slot_field_names__))


class KEq(str):
    """A keyword whose equality answers False, even to itself."""

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class KHash(str):
    """A keyword whose hash is not its text's."""

    def __hash__(self):
        return 7


def no_init_fields():
    return [F("n", N.Int(default=0), enable_init=False)]


def fields_accented():
    return [F("\u00e9", N.Int()), F("x", N.Int(default=0))]


def fields_required_optional():
    return [F("x", N.Int()), F("y", N.Int(default=0))]


# A wide class: each keyword is matched against many fields.
WIDE = 300


def fields_wide():
    return [F(f"f{i}", N.Int(default=-1)) for i in range(WIDE)]


def wide(**changed):
    return {f"f{i}": changed.get(f"f{i}", -1) for i in range(WIDE)}


# (fields, class attributes, keywords, the stored values or the TypeError's message)
KEYWORDS = {
    "non-ASCII, no init field": (no_init_fields, {}, {"\u00e9": 1},
                                 "P.__init__() got unexpected keyword argument: \u00e9"),
    "non-ASCII after ASCII, no init field": (no_init_fields, {}, {"zz": 2, "\u4e2d": 3},
                                             "P.__init__() got unexpected keyword arguments: zz, \u4e2d"),
    "non-ASCII, no field at all": (list, {}, {"\u00e9": 1}, "P.__init__() got unexpected keyword argument: \u00e9"),
    "non-ASCII field": (fields_accented, {}, {"\u00e9": 1}, {"\u00e9": 1, "x": 0}),
    "non-ASCII field and a non-ASCII stranger": (fields_accented, {}, {"\u00e9": 1, "\u00fc": 2},
                                                 "P.__init__() got unexpected keyword argument: \u00fc"),
    "non-ASCII stranger ignored": (fields_accented, dict(__extra_ignore__=True), {"\u00e9": 1, "\u00fc": 2},
                                   {"\u00e9": 1, "x": 0}),
    "KEq, required field": (fields_required_optional, {}, {KEq("x"): 1}, {"x": 1, "y": 0}),
    "KEq, optional field": (fields_required_optional, {}, {"x": 1, KEq("y"): 2}, {"x": 1, "y": 2}),
    "KHash, required field": (fields_required_optional, {}, {KHash("x"): 1}, {"x": 1, "y": 0}),
    "KHash, optional field": (fields_required_optional, {}, {"x": 1, KHash("y"): 2}, {"x": 1, "y": 2}),
    "KEq, non-ASCII field": (fields_accented, {}, {KEq("\u00e9"): 1}, {"\u00e9": 1, "x": 0}),
    "KHash refused by its field": (fields_required_optional, {}, {"x": 1, KHash("y"): "bad"},
                                   "Expect <class 'int'> but encountered <class 'str'>"),
    "KEq refused by its field": (fields_required_optional, {}, {KEq("x"): "bad"},
                                 "Expect <class 'int'> but encountered <class 'str'>"),
    "KEq stranger": (fields_required_optional, {}, {"x": 1, KEq("zz"): 2},
                     "P.__init__() got unexpected keyword argument: zz"),
    "KEq without a UTF-8 form": (fields_required_optional, {}, {"x": 1, KEq("\ud800"): 2},
                                 "P.__init__() got unexpected keyword argument: \ud800"),
    "KEq beside its own text": (fields_required_optional, {}, {"x": 1, KEq("x"): 2},
                                "P.__init__() got multiple values for keyword argument 'x'"),
    "KHash beside KEq of one text": (fields_required_optional, {}, {KHash("y"): 1, KEq("y"): 2, "x": 0},
                                     "P.__init__() got multiple values for keyword argument 'y'"),
    "wide, every field given": (fields_wide, {}, {f"f{i}": i for i in range(WIDE)},
                                {f"f{i}": i for i in range(WIDE)}),
    "wide, the last field by KEq and the first by KHash": (fields_wide, {}, {KHash("f0"): 5, KEq(f"f{WIDE - 1}"): 7},
                                                           wide(f0=5, **{f"f{WIDE - 1}": 7})),
    "wide, strangers between fields": (fields_wide, {}, {"f3": 1, "f30": 2, "g3": 3, f"f{WIDE}": 4, "f299": 5},
                                       f"P.__init__() got unexpected keyword arguments: g3, f{WIDE}"),
    "wide, strangers ignored": (fields_wide, dict(__extra_ignore__=True), {"f1": 1, "f01": 2, KEq("F1"): 3},
                                wide(f1=1)),
    "KEq alias, ignored strangers": (fields_required_optional, dict(__extra_ignore__=True, aliases={"xx": "x"}),
                                     {"x": 1, KEq("xx"): 2},
                                     "P.__init__() got keyword argument 'xx', which is reserved as the alias of "
                                     "field 'x'."),
}
