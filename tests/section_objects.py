"""Small duck-typed sections and symbols shared by the size-attribution tests."""

from types import SimpleNamespace as NS


def sec(name, size=100, load=None, exe=None):
    return NS(name=name, size=size, load_region=load, execution_region=exe)


def sym(name, size, archive=None, object_file=None):
    return NS(name=name, size=size, archive=archive, object_file=object_file)


class Recorder:
    """Logs every attribute read into a shared list, then returns the stored value."""

    def __init__(self, log, tag, **attrs):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_tag", tag)
        object.__setattr__(self, "_attrs", attrs)

    def __getattr__(self, attr):
        self._log.append((self._tag, attr))
        try:
            return self._attrs[attr]
        except KeyError:
            raise AttributeError(attr) from None
