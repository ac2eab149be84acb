"""The README and the pages under docs/ hold together: every link leads to a file that
exists and, with an anchor, to a heading of that page; every quendrilax-export command
they show is one the command accepts; every Python block compiles, and the names it
takes from the package and the module exist."""

import ast
import re
import shlex
import textwrap
from pathlib import Path

import pytest

import Quendrilax
import quendrilax_tools
from quendrilax_tools.faces import cli

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^ *```(\w*)\n(.*?)^ *```$", re.M | re.S)


def page_id(page):
    return str(page.relative_to(ROOT))


def without_blocks(text):
    return FENCE.sub("", text)


def anchors(page):
    """GitHub's anchors of the page's headings."""
    found = set()
    for heading in re.findall(r"^#+ (.+)$", without_blocks(page.read_text()), re.M):
        found.add(re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-"))
    return found


def blocks(language):
    return [(page, textwrap.dedent(code)) for page in PAGES
            for lang, code in FENCE.findall(page.read_text()) if lang == language]


def test_the_readme_links_every_page_under_docs():
    linked = {(ROOT / target).resolve() for target in LINK.findall(PAGES[0].read_text())}
    assert set(PAGES[1:]) <= linked


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_every_link_leads_somewhere(page):
    for target in LINK.findall(without_blocks(page.read_text())):
        if re.match(r"\w+://", target):
            continue
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        assert linked.exists(), f"{page_id(page)}: {target} leads to no file"
        if anchor:
            assert anchor in anchors(linked), f"{page_id(page)}: {target} names no heading"


def export_commands():
    """Each quendrilax-export command of a shell block, as its words."""
    found = []
    for page, code in blocks("sh"):
        for line in code.replace("\\\n", " ").splitlines():
            if line.lstrip().startswith("quendrilax-export "):
                words = shlex.split(line, comments=True)
                cut = words.index("|") if "|" in words else len(words)
                found.append((page_id(page), words[1:cut]))
    return found


def test_the_documentation_shows_export_commands():
    assert len({page for page, _ in export_commands()}) > 1


@pytest.mark.parametrize("page, words", export_commands(),
                         ids=[f"{page}: {' '.join(words)}" for page, words in export_commands()])
def test_a_shown_export_command_is_accepted(page, words):
    try:
        cli.check(cli.build_parser().parse_args(words))
    except cli.UsageError as e:
        pytest.fail(f"{page}: quendrilax-export {shlex.join(words)}: {e}")


def python_blocks():
    return [(page_id(page), code) for page, code in blocks("python")]


@pytest.mark.parametrize("page, code", python_blocks(),
                         ids=[f"{page} block {n}" for n, (page, _) in enumerate(python_blocks())])
def test_a_python_block_names_what_exists(page, code):
    tree = ast.parse(code, page)
    aliases = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for name in node.names:
                if name.name in ("quendrilax_tools", "Quendrilax"):
                    aliases[name.asname or name.name] = __import__(name.name)
        elif isinstance(node, ast.ImportFrom) and node.module.split(".")[0] == "quendrilax_tools":
            module = __import__(node.module, fromlist=["_"])
            for name in node.names:
                assert hasattr(module, name.name), f"{page}: {node.module} has no {name.name}"
    for node in ast.walk(tree):
        if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
                and node.value.id in aliases):
            module = aliases[node.value.id]
            assert hasattr(module, node.attr), f"{page}: {module.__name__} has no {node.attr}"


def test_the_blocks_name_the_package_and_the_module():
    named = " ".join(code for _, code in python_blocks())
    assert quendrilax_tools.__name__ in named and Quendrilax.__name__ in named
