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
