import copy
import pickle
import threading

import vorn_core._native as native


def show_frame():
    print("abi_version():", native.abi_version(), " __abi__:", native.__abi__)

    # Flag scopes are per thread: a scope forced here is invisible elsewhere.
    native._flag_scope_set(native._FLAG_SEALED, True)
    seen = []
    t = threading.Thread(target=lambda: seen.append(native._flag_scope_get(native._FLAG_SEALED, "absent")))
    t.start()
    t.join()
    print("sealed here:", native._flag_scope_get(native._FLAG_SEALED, "absent"), " in another thread:", seen[0])
    native._flag_scope_del(native._FLAG_SEALED)

    missing = native.missing_value_singleton()
    clone = pickle.loads(pickle.dumps(missing))
    print("missing value:", missing, " json:", missing.to_json())
    print("pickled copy equal:", clone == missing, " same object:", clone is missing,
          " deepcopy equal:", copy.deepcopy(missing) == missing)
