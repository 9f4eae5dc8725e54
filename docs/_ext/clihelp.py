"""``.. quillmap-help::`` renders the help of the command line, as argparse
prints it, for the whole program and each subcommand: the manual shows what
``quillmap --help`` says, and a renamed option changes it with the code."""

import argparse

from docutils import nodes
from sphinx.util.docutils import SphinxDirective


def _subparsers(parser: argparse.ArgumentParser):
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            yield from action.choices.items()


class QuillmapHelp(SphinxDirective):
    has_content = False

    def run(self):
        from fennowick.cli import build_parser

        parser = build_parser()
        out = []
        for name, sub in [("quillmap", parser), *_subparsers(parser)]:
            section = nodes.section(ids=[f"quillmap-{name}-help"])
            title = "quillmap" if name == "quillmap" else f"quillmap {name}"
            section += nodes.title(text=title)
            section += nodes.literal_block(text=sub.format_help().replace("cli.py", "quillmap"))
            out.append(section)
        return out


def setup(app):
    app.add_directive("quillmap-help", QuillmapHelp)
    return {"parallel_read_safe": True}
