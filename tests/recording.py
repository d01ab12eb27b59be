"""Recording host objects shared by the module tests.

`Recorder(log, tag, **attrs)` stands in for any host object the native code
reads attributes from: each read appends `(tag, attr)` to the shared `log`,
then gives the stored value; a name it was not given raises AttributeError,
as a missing attribute does.  One log shared by several recorders shows the
order of reads across objects.
"""


class Recorder:
    def __init__(self, log, tag, **attrs):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_tag", tag)
        object.__setattr__(self, "_attrs", attrs)

    def __getattr__(self, attr):
        object.__getattribute__(self, "_log").append((object.__getattribute__(self, "_tag"), attr))
        try:
            return object.__getattribute__(self, "_attrs")[attr]
        except KeyError:
            raise AttributeError(attr) from None

    def __repr__(self):
        return f"<{object.__getattribute__(self, '_tag')}>"


def dotted(log):
    """The log with each read written as 'tag.attr'; other entries as they are."""
    return [f"{e[0]}.{e[1]}" if isinstance(e, tuple) and len(e) == 2 else e for e in log]
