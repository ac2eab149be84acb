"""The documentation's reader recipes, taken from it and run on an output folder: each is
the Python block after a `<!-- recipe: NAME -->` line, reading the folder `out`, and
leaves the current documents in `current` (a DuckDB result or a polars frame)."""

from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def documentation():
    """The README and every page under docs/, as one text."""
    pages = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    return "\n".join(page.read_text() for page in pages)


def recipe(name):
    text = documentation()
    marker = f"<!-- recipe: {name} -->"
    assert text.count(marker) == 1, f"the documentation has no recipe {name!r}, or two"
    return text.split(marker)[1].split("```python\n")[1].split("```")[0]


def run_recipe(name, folder):
    """The rows the recipe gives for `folder`, as dictionaries."""
    code = recipe(name)
    for quote in ('"', "'"):
        code = code.replace(f"{quote}out/", f"{quote}{folder}/").replace(
            f"{quote}out{quote}", f"{quote}{folder}{quote}")
    namespace = {}
    exec(compile(code, f"README recipe {name}", "exec"), namespace)
    current = namespace["current"]
    if hasattr(current, "to_dicts"):   # polars
        return current.to_dicts()
    if hasattr(current, "columns"):     # a DuckDB relation
        columns = current.columns
    else:                               # a DuckDB result
        columns = [d[0] for d in current.description]
    return [dict(zip(columns, row)) for row in current.fetchall()]
