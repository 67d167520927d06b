#!/usr/bin/env python3
"""Fails when a source includes a layer above its own.

The report client's folders are layers in the order an event flows through
them; a file may include its own layer and the layers it is built on, as
its folder's CMakeLists.txt links them. The command sits on top and reaches
the client through its public headers. Prints one line
per offending include, with file and line, and exits 1 when there is one.

    python3 scripts/check-layers.py [TREE]
"""

import pathlib
import re
import sys

# Each layer and the layers it builds on directly, lowest first.
LAYERS = {
    "base": [],
    # The seam to the system: the one way up here to its state and calls.
    "platform": ["base"],
    "json": ["base"],
    "event": ["json"],
    "protocol": ["event"],
    "stack": ["event", "platform"],
    "transport": ["protocol", "platform"],
    "client": ["transport", "stack"],
}


def below(layer: str) -> list[str]:
    """The layer and every layer under it."""
    found = [layer]
    for lower in LAYERS[layer]:
        found += [name for name in below(lower) if name not in found]
    return found


# What each folder outside report/ may include, besides itself.
OUTSIDE = {
    "command": ["report/" + layer for layer in below("client")],
    # The fuzz targets read outside bytes with the wire-format layers alone.
    "fuzz": ["report/" + layer for layer in below("protocol")] + ["command"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = ("*.h", "*.cc", "*.c", "*.in")


def allowed_for(path: pathlib.Path) -> tuple[str, list[str]] | None:
    """The folder that names the rule for `path`, and what it may include."""
    parts = path.parts
    if parts[0] == "report" and len(parts) > 2 and parts[1] in LAYERS:
        return parts[1], ["report/" + layer for layer in below(parts[1])]
    if parts[0] == "report":
        return "report", []  # a source outside every layer folder
    if parts[0] in OUTSIDE:
        return parts[0], [parts[0]] + OUTSIDE[parts[0]]
    return None


def check(tree: pathlib.Path) -> list[str]:
    problems = []
    for folder in ["report", *OUTSIDE]:
        for pattern in SOURCES:
            for file in sorted((tree / folder).rglob(pattern)):
                relative = file.relative_to(tree)
                rule = allowed_for(relative)
                if rule is None:
                    continue
                name, allowed = rule
                lines = file.read_text(encoding="utf-8", errors="replace").splitlines()
                for number, line in enumerate(lines, start=1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    # Only the tree's own headers are ruled; a generated or
                    # system header in quotes is left alone.
                    if not (target.startswith("report/") or target.startswith("command/")):
                        continue
                    if any(target.startswith(prefix + "/") for prefix in allowed):
                        continue
                    what = ", ".join(sorted(p.removeprefix("report/") for p in allowed)) or "no layer"
                    problems.append(f"{relative}:{number}: includes {target}, but {name} may include only {what}")
    return problems


def check_links(tree: pathlib.Path) -> list[str]:
    """Each layer's library links exactly the layers LAYERS names for it."""
    library = {layer: "report_" + layer for layer in LAYERS}
    library["client"] = "report"
    layer_of = {name: layer for layer, name in library.items()}
    problems = []
    for layer, lower in LAYERS.items():
        cmake = tree / "report" / layer / "CMakeLists.txt"
        text = cmake.read_text(encoding="utf-8") if cmake.exists() else ""
        call = re.search(r"logreport_library\(\s*" + library[layer] + r"\b(.*?)\)", text, re.S)
        if call is None:
            problems.append(f"{cmake.relative_to(tree)}: no logreport_library({library[layer]} ...)")
            continue
        deps = re.search(r"\bDEPS\b(.*)", call.group(1), re.S)
        linked = {layer_of[word] for word in (deps.group(1).split() if deps else []) if word in layer_of}
        if linked != set(lower):
            problems.append(f"{cmake.relative_to(tree)}: {library[layer]} links "
                            f"{sorted(linked) or 'no layer'}, the layers say {sorted(lower) or 'no layer'}")
    return problems


def main() -> int:
    tree = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = check_links(tree) + check(tree)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} break(s) of the layering")
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
