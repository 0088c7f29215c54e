"""Join the compile commands of several build folders for `make tidy`.

Usage: tidy_commands.py SOURCE_DIR OUT_DIR BUILD_DIR...

Writes OUT_DIR/compile_commands.json with one entry for every C++ file of
the tree's own folders (under SOURCE_DIR, outside every build folder and
fetched dependency), taken from the first BUILD_DIR that compiles it: the
program's build has the libraries, the tests and the benchmarks, the
extension module's build adds python/src, the fuzz build adds fuzz/.
-Werror is dropped: clang reads the flags meant for g++ and would turn its
own, different warnings into errors; compiler warnings are the build's job.
"""

from __future__ import annotations

import json
import shlex
import sys
from pathlib import Path


def own_file(source: Path, file: Path) -> bool:
    """Tell whether a file is one of the tree's own.

    Parameters
    ----------
    source : Path
        The top of the source tree.
    file : Path
        A compiled file, absolute.

    Returns
    -------
    bool
        True for a file under `source` that is neither in a build folder nor
        in a fetched dependency.
    """
    try:
        rel = file.relative_to(source)
    except ValueError:
        return False
    top = rel.parts[0] if rel.parts else ""
    return not top.startswith(("build", ".")) and "_deps" not in rel.parts


def main(argv: list[str]) -> int:
    """Write the joined compile commands.

    Parameters
    ----------
    argv : list of str
        The program's name, SOURCE_DIR, OUT_DIR and the build folders.

    Returns
    -------
    int
        0 once written; 1 when a build folder has no compile commands; 2 on
        a wrong command line.
    """
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    source = Path(argv[1]).resolve()
    out = Path(argv[2])
    seen: dict[str, dict[str, object]] = {}
    for build in argv[3:]:
        db = Path(build) / "compile_commands.json"
        if not db.exists():
            print(f"tidy_commands.py: {db} is missing: configure {build} first", file=sys.stderr)
            return 1
        for entry in json.loads(db.read_text()):
            file = (Path(entry["directory"]) / entry["file"]).resolve()
            if str(file) in seen or not own_file(source, file):
                continue
            args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
            seen[str(file)] = {
                "directory": entry["directory"],
                "file": str(file),
                "arguments": [a for a in args if a != "-Werror"],
            }
    out.mkdir(parents=True, exist_ok=True)
    (out / "compile_commands.json").write_text(json.dumps(sorted(seen.values(), key=lambda e: e["file"]), indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
