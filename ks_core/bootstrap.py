"""Runs inside the embedded interpreter before the worker script. Written in
Python because it is import-system machinery (finders, loaders, marshal).
The build compiles it into the executable (scripts/compile-bootstrap): a
worker start does not compile it again."""


def _ks_bootstrap(frozen, front, back, archive, sdk_dir):
    # The import system's own frozen modules, not the importlib package: that
    # pulls in warnings, and importlib.abc would pull in importlib.resources
    # (pathlib, tempfile, zipfile...), costs every worker start would pay.
    # The import system asks only for the methods, not the base classes.
    import _frozen_importlib
    import _frozen_importlib_external
    import os
    import sys

    PathFinder = _frozen_importlib_external.PathFinder

    class SdkFinder:
        """Serves the SDK from the executable's own folder before any path
        entry, so that a plugin folder cannot replace it for itself."""

        def find_spec(self, fullname, path=None, target=None):
            if fullname != "ks_sdk":
                return None
            return PathFinder.find_spec(fullname, [sdk_dir])

    class ArchivedModule:
        HEADER = 16

        def __init__(self, archive, entry, package):
            self._archive = archive
            self._entry = entry
            self._package = package

        def get_code(self, fullname):
            import importlib.util
            import marshal
            import zipfile
            with zipfile.ZipFile(self._archive) as archive:
                data = archive.read(self._entry)
            magic = importlib.util.MAGIC_NUMBER
            if data[:len(magic)] != magic:
                raise ImportError(
                    f"{self._entry} in {self._archive} was compiled for another Python",
                    name=fullname)
            return marshal.loads(data[self.HEADER:])

        def get_source(self, fullname):
            return None

        def is_package(self, fullname):
            return self._package

        def create_module(self, spec):
            return None

        def exec_module(self, module):
            exec(self.get_code(module.__name__), module.__dict__)

    class LaidOutModules:
        """Last-resort importer of the standard-library archive, asked by
        full dotted name."""

        def __init__(self, archive):
            self.archive = archive
            entries = frozenset()
            if os.path.isfile(archive):
                import zipfile
                with zipfile.ZipFile(archive) as opened:
                    entries = frozenset(opened.namelist())
            self._entries = entries

        def find_spec(self, fullname, path=None, target=None):
            stem = fullname.replace(".", "/")
            for entry, package in ((stem + "/__init__.pyc", True), (stem + ".pyc", False)):
                if entry in self._entries:
                    return _frozen_importlib.ModuleSpec(
                        fullname, ArchivedModule(self.archive, entry, package), is_package=package)
            return None

    # The interpreter starts without `site` (its .pth files and
    # sitecustomize cost every worker start and are no plugin's business);
    # the folders and the builtins (exit, quit, help) it would have added
    # are still there.
    import site
    for entry in site.getsitepackages():
        if entry not in sys.path and os.path.isdir(entry):
            sys.path.append(entry)
    site.setquit()
    site.setcopyright()
    site.sethelper()

    if not any(type(f).__name__ == "SdkFinder" for f in sys.meta_path):
        at = next((i for i, f in enumerate(sys.meta_path)
                   if f is PathFinder), len(sys.meta_path))
        sys.meta_path.insert(at, SdkFinder())

    if not frozen:
        return
    sys.dont_write_bytecode = True
    for entry in back:
        if entry not in sys.path:
            sys.path.append(entry)
    for entry in reversed(front):
        if entry not in sys.path:
            sys.path.insert(0, entry)
    if archive and not any(type(f).__name__ == "LaidOutModules" for f in sys.meta_path):
        sys.meta_path.append(LaidOutModules(archive))
    try:
        import certifi
    except ImportError:
        return
    bundle = certifi.where()
    for variable in ("SSL_CERT_FILE", "REQUESTS_CA_BUNDLE"):
        if variable not in os.environ:
            os.environ[variable] = bundle
