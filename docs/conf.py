"""Sphinx configuration of the manual of fennowick.quillmap.

Built from the installed package, not from the source folder: the compiled
modules exist only there, and the API pages are drawn from their docstrings.
scripts/test.sh builds it with warnings as errors, so that a broken link, a
reference to a name that no longer exists or a malformed docstring fails:

    .venv/bin/python -m sphinx -W --keep-going -b html docs build/docs
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "_ext"))
# Sphinx 9 documents a compiled module from its .pyi stub when one is beside
# it, and a stub has signatures but no docstrings: the reference is drawn
# from the compiled module itself, whose docstrings are the ones users read.
os.environ["SPHINX_AUTODOC_IGNORE_NATIVE_MODULE_TYPE_STUBS"] = "1"

project = "fennowick.quillmap"
author = "fennowick developers"
copyright = "fennowick developers"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "clihelp",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
# Pages that the benchmark writes for itself (results.json, the chart) are
# files beside benchmarks.md, not pages.
exclude_patterns = ["_build"]

# Headings get anchors, so that a link to page.md#a-heading is checked.
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

# Every reference to a Python object must resolve: a renamed or removed name
# fails the build. Builtins and typing names are not documented here.
nitpicky = True
nitpick_ignore_regex = [
    ("py:class", r"(builtins\.)?(str|bytes|int|float|bool|dict|list|tuple|object|type|None|Exception)"),
    ("py:class", r"(typing|collections\.abc|os|_io|multiprocessing)\..*"),
    ("py:class", r"(Any|Iterable|Iterator|Mapping|Callable|Sequence|PathLike|Optional|Self)"),
    ("py:class", r"argparse\..*"),
    # Private helpers that public signatures and bases name: the protocol of
    # what update() accepts, and the parts ClusterMap is assembled from.
    ("py:class", r"fennowick\.quillmap\._KeysAndGetItem"),
    ("py:(class|obj)", r"fennowick\.quillmap\._T"),   # the type variable of get_value and pop
    ("py:class", r"fennowick\.cluster\.(atomic\.AtomicOps|connection\.Connection)"),
]

# The class's docstring (what a quillmap is) followed by the constructor's
# (binding/quillmap_type.cpp, init_doc: every parameter), which is valid
# reStructuredText: a field list whose continuation lines are indented.
autoclass_content = "both"
autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "undoc-members": False, "show-inheritance": True}

html_theme = "alabaster"
html_title = "fennowick.quillmap"
html_static_path: list[str] = []


def _drop_self(app, what, name, obj, options, signature, return_annotation):
    """The compiled module's docstrings open with the signature as help()
    shows it, `self` included; the manual documents the class and its
    methods as they are called, without it."""
    if signature and what in ("class", "method"):
        if signature.startswith("(self, "):
            signature = "(" + signature[len("(self, "):]
        elif signature == "(self)":
            signature = "()"
    return signature, return_annotation


def setup(app):
    app.connect("autodoc-process-signature", _drop_self)
