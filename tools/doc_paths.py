#!/usr/bin/env python3
"""Lists the repository paths named in docs/ARCHITECTURE.md that do not exist.

Every `Base/…`, `Platform/…`, `Sonalith/…`, `Parlune/…`, `tests/…`, `benchmarks/…`, `tools/…`,
`cmake/…`, `docs/…` and `scripts/…` in backticks must name a file or folder of the repository (a name
without its extension counts when a file of that stem exists; `Name.*` stands for every extension;
names with `<…>` placeholders and the `X` of the folder rule are skipped). Exit 1 when any is missing.

  python3 tools/doc_paths.py [--document docs/ARCHITECTURE.md]
"""

import argparse
import glob
import pathlib
import re
import sys

TOPS = ("Base/", "Platform/", "Sonalith/", "Parlune/", "tests/", "benchmarks/", "tools/", "cmake/", "docs/",
        "scripts/")
RULE = {"tests/X/", "benchmarks/X/"}


def missing(root, text):
    out = []
    for token in sorted(set(re.findall(r"`([^`\s]+)`", text))):
        path = token.rstrip(".,:;")
        if not path.startswith(TOPS) or path in RULE or "<" in path:
            continue
        if path.endswith(".*"):
            path = path[:-2]
        full = root / path
        if "*" in path:
            found = glob.glob(str(full))
        else:
            found = full.exists() or glob.glob(glob.escape(str(full)) + ".*")
        if not found:
            out.append(token)
    return out


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--document", default=str(root / "docs/ARCHITECTURE.md"))
    args = parser.parse_args()
    gone = missing(root, pathlib.Path(args.document).read_text(encoding="utf-8"))
    for path in gone:
        print(f"doc_paths: {args.document} names {path}, which does not exist")
    return 1 if gone else 0


if __name__ == "__main__":
    sys.exit(main())
