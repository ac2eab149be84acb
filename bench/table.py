"""The benchmark table: one row a comparison, as every bench script prints it."""

import os
import platform


def header(repeats):
    return (f"machine: {platform.machine()}, {os.cpu_count()} cores, Python "
            f"{platform.python_version()}, median of {repeats}")


def format_table(rows):
    """rows: (name, measured, reference, ratio, target, met) with met a bool."""
    width = max(len(r[0]) for r in rows)
    lines = [f"{'benchmark':<{width}}  {'measured':>10}  {'reference':>10}  {'ratio':>7}  "
             f"{'target':<14} result"]
    for name, measured, reference, ratio, target, met in rows:
        lines.append(f"{name:<{width}}  {measured:>10}  {reference:>10}  {ratio:>7.2f}  "
                     f"{target:<14} {'met' if met else 'NOT met'}")
    return "\n".join(lines)
