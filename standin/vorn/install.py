"""Installs every bridge the stand-in host provides, once per process."""


def install_all():
    from vorn import typing_bridge
    typing_bridge.install()
    from vorn import object_bridge
    object_bridge.install()
    try:
        from vorn import formatting
    except ImportError:
        return
    formatting.install()
