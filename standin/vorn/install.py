"""Installs every bridge the stand-in host provides, once per process."""


def install_all():
    from vorn_core import _native
    from vorn import typing_bridge
    typing_bridge.install()
    if hasattr(_native, "_install_container_bridge"):
        from vorn import symbolic
        symbolic.install()
    try:
        from vorn import formatting
    except ImportError:
        return
    formatting.install()
