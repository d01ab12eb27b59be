"""Small duck-typed sections and symbols shared by the size-attribution tests."""

from types import SimpleNamespace as NS


def sec(name, size=100, load=None, exe=None):
    return NS(name=name, size=size, load_region=load, execution_region=exe)


def sym(name, size, archive=None, object_file=None):
    return NS(name=name, size=size, archive=archive, object_file=object_file)

