"""Exception classes that are both an OSError and the type raised before.

``MapFileNotFoundError`` (FileNotFoundError and RuntimeError) is what opening a
missing map file raises; ``Mapping<OSError subclass>`` (with MemoryError) what a
file that cannot be opened, made or mapped raises, ``MappingPermissionError``
for one this user may not write.

A failure of the operating system is raised as the OSError subclass its errno
selects and as the type such failures were raised as before, through a class
derived from both, made on first use. The classes are made here, in a plain
module that imports nothing of the package, so that a process that has never
made one can still unpickle one (a pool worker's exception crosses back to its
parent). The extension module hands itself in (``_home``) when it loads, and
every class made here is then published as its attribute: this module never
imports it.
"""

_classes = {}
_home = None  # fennowick.quillmap once it has loaded


def _publish(name, cls):
    if _home is not None:
        setattr(_home, name, cls)


def _make(os_type, old_type, plain, name):
    key = (os_type, old_type, bool(plain))
    cls = _classes.get(key)
    if cls is not None:
        return cls
    body = {"__module__": "fennowick.quillmap",
            "__reduce__": lambda self: (_rebuild_os_error, (os_type, old_type, bool(plain), name, self.args,
                                                            self.errno, self.strerror, self.filename))}
    if plain:
        body["__str__"] = BaseException.__str__
        body["__repr__"] = lambda self: old_type.__name__ + (
            "(%r)" % self.args[0] if len(self.args) == 1 else repr(self.args))
    cls = type(name, (os_type, old_type), body)
    _classes[key] = cls
    _publish(name, cls)
    if plain:  # the name these classes had before (MapFileNotFoundErrorRuntimeError)
        _publish(name + old_type.__name__, cls)
    return cls


def _rebuild_os_error(os_type, old_type, plain, name, args, errno, strerror, filename):
    e = _make(os_type, old_type, plain, name)(*args)
    e.errno, e.strerror, e.filename = errno, strerror, filename
    return e


def _attach(module):
    """Called by the extension module as it loads: publish every class made so far on it."""
    global _home
    _home = module
    _make(FileNotFoundError, RuntimeError, True, "MapFileNotFoundError")
    _make(PermissionError, RuntimeError, True, "MapPermissionError")
    for (os_type, old_type, plain), cls in list(_classes.items()):
        _publish(cls.__name__, cls)
        if plain:
            _publish(cls.__name__ + old_type.__name__, cls)
