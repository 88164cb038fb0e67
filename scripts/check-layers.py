#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

The layers, lowest first: foundation, model, protocols, storage, mime, smtp, app, ui,
ui/qt. Each may include only its own headers and those of the layers below it. The
program's entry point (app/main) stands above them all.
"""
import os
import re
import sys

ORDER = ["foundation", "model", "protocols", "storage", "mime", "smtp", "app", "ui", "ui/qt"]
RANK = {name: i for i, name in enumerate(ORDER)}
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


def layer(path):
    if path.startswith("ui/qt/"):
        return "ui/qt"
    top = path.split("/")[0]
    return top if top in RANK else None


def main():
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    found = []
    for directory in ORDER:
        for root, _, files in os.walk(os.path.join(top, directory)):
            if os.path.relpath(root, top).startswith(os.path.join("app", "main")):
                continue
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(root, name), top)
                own = layer(path)
                with open(os.path.join(top, path), encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        target = layer(match.group(1)) if match else None
                        if target and RANK[target] > RANK[own]:
                            found.append(f"{path}:{number}: {own} includes {match.group(1)} from {target}")
    for line in found:
        print(line, file=sys.stderr)
    if found:
        print(f"{len(found)} includes reach up a layer", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
