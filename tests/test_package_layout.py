"""The package's shape: its modules import one another without a cycle, and the rules
that rules.py defines are spelled nowhere else."""

import ast
import io
import tokenize
from pathlib import Path

PACKAGE = Path(__file__).resolve().parent.parent / "python" / "quendrilax_tools"
HEADER_KEYS = {"__NoteId", "__UNID", "__ModifyDate", "__ModifyDateText", "__Deleted",
               "__raw", "__names", "__Database", "__ViewPosition"}


def modules():
    """Module name -> source file (or stub), for every module of the package."""
    found = {}
    # A C++ module is known by its stub.
    for path in sorted(PACKAGE.rglob("*.pyi")) + sorted(PACKAGE.rglob("*.py")):
        parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        found[".".join(parts)] = path
    return found


def _is_type_checking(node):
    test = node.test
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING")


def imports(name, path, known):
    """The package's modules that `name` imports, at its top level or in a function
    (an import put off to a function still makes the two depend on each other); not
    those for type checkers only."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    targets = set()
    todo = list(ast.parse(path.read_text()).body)
    while todo:
        node = todo.pop()
        if isinstance(node, ast.If) and _is_type_checking(node):
            todo.extend(node.orelse)
            continue
        if isinstance(node, ast.Import):
            targets.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[:len(package.split(".")) - node.level + 1]
                base = ".".join(anchor + ([base] if base else []))
            targets.update(f"{base}.{alias.name}" for alias in node.names)
        else:
            todo.extend(ast.iter_child_nodes(node))
    # `from a.b import c` names module a.b.c, or a name of module a.b.
    return {target for target in targets if target in known and target != name} | {
        target.rpartition(".")[0] for target in targets
        if target not in known and target.rpartition(".")[0] in known
        and target.rpartition(".")[0] != name}


def test_no_module_imports_itself_through_others():
    known = modules()
    graph = {name: imports(name, path, known) for name, path in known.items()}
    cycles = []
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(graph[node]):
            if state.get(nxt) == "open":
                cycles.append(trail[trail.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for name in sorted(graph):
        if name not in state:
            visit(name, [name])
    assert cycles == []


def string_values(path):
    """(line, value) of every string literal in a module's code (docstrings included)."""
    for token in tokenize.generate_tokens(io.StringIO(path.read_text()).readline):
        if token.type == tokenize.STRING:
            try:
                value = ast.literal_eval(token.string)
            except (SyntaxError, ValueError):
                continue  # an f-string's parts
            yield token.start[0], value


def test_header_keys_are_spelled_in_rules_only():
    spelled = [(name, line, value) for name, path in modules().items()
               if name != "quendrilax_tools.rules"
               for line, value in string_values(path) if value in HEADER_KEYS]
    assert spelled == []


# The package's parts from the bottom up: a module imports modules of its own part and of
# the parts below it, never above (the package's __init__, the faces' door, is on top).
LAYERS = (
    ("rules", "disk", "locations", "time_text", "json_line", "options", "version",
     "identity", "manifest"),
    ("twins",),
    ("implementation", "_speedups"),
    ("calls",),
    ("formats",),
    ("run",),
    ("many",),
    ("faces", "__main__"),
    ("",),
)


def layer(name):
    part = name.split(".")[1] if "." in name else ""
    return next(i for i, parts in enumerate(LAYERS) if part in parts)


def test_each_part_imports_only_the_parts_below_it():
    known = modules()
    upward = sorted((name, target) for name, path in known.items()
                    for target in imports(name, path, known) if layer(target) > layer(name))
    assert upward == []
