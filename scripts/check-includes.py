#!/usr/bin/env python3
"""Checks that every #include across src/ folders follows the layers.

Each src/<sub>/ folder may include only its own headers and those of the
layers on its DEPS_<sub> line in CMakeLists.txt; a layer's DEPS name only
layers listed before it in VIGREL_LAYERS. Unit tests under tests/unit/<sub>/
may include their own layer and the layers it depends on. Exits non-zero
and names each file, line and include that breaks this.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_layers():
    text = (ROOT / "CMakeLists.txt").read_text()
    m = re.search(r"^set\(VIGREL_LAYERS ([^)]*)\)", text, re.M)
    if not m:
        sys.exit("check-includes: no VIGREL_LAYERS line in CMakeLists.txt")
    order = m.group(1).split()
    deps = {}
    for m in re.finditer(r"^set\(DEPS_(\w+)\s*([^)]*)\)", text, re.M):
        deps[m.group(1)] = [d for d in m.group(2).replace('"', " ").split() if d]
    return order, deps


def main():
    order, deps = read_layers()
    problems = []
    for sub in order:
        if sub not in deps:
            problems.append(f"CMakeLists.txt: layer {sub} has no DEPS_{sub} line")
            continue
        for d in deps[sub]:
            if d not in order:
                problems.append(f"CMakeLists.txt: DEPS_{sub} names {d}, which is not a layer")
            elif order.index(d) >= order.index(sub):
                problems.append(f"CMakeLists.txt: DEPS_{sub} names {d}, which is not below it")
    folders = {p.name for p in (ROOT / "src").iterdir() if p.is_dir()}
    for f in sorted(folders - set(order)):
        problems.append(f"src/{f}/: a folder that is not in VIGREL_LAYERS")

    def closure(sub):
        seen, todo = set(), [sub]
        while todo:
            s = todo.pop()
            if s in seen:
                continue
            seen.add(s)
            todo.extend(deps.get(s, []))
        return seen

    checks = [(ROOT / "src" / sub, sub, {sub, *deps.get(sub, [])}) for sub in order]
    checks += [(ROOT / "tests" / "unit" / sub, sub, closure(sub)) for sub in order]
    for base, sub, allowed in checks:
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in (".h", ".hpp", ".cpp", ".cc", ".inc"):
                continue
            for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m or "/" not in m.group(1):
                    continue
                layer = m.group(1).split("/", 1)[0]
                if layer in folders and layer not in allowed:
                    rel = path.relative_to(ROOT)
                    problems.append(f'{rel}:{n}: includes "{m.group(1)}", but {layer} is not a layer {sub} may use')
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check-includes: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
