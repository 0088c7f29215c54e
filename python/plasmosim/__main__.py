"""``python -m plasmosim design|sensitivity|calibrate CONFIG.toml``: the experiment tools."""

from __future__ import annotations

import sys
from collections.abc import Sequence

__all__ = ["main"]

_TOOLS = ("design", "sensitivity", "calibrate")


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the tool the first argument names with the others."""
    args = list(sys.argv[1:] if argv is None else argv)
    if not args or args[0] not in _TOOLS:
        print(f"usage: python -m plasmosim {{{'|'.join(_TOOLS)}}} CONFIG.toml [options]", file=sys.stderr)
        return 0 if args and args[0] in ("-h", "--help") else 2
    tool, rest = args[0], args[1:]
    if tool == "design":
        from ._design import main as run
    elif tool == "sensitivity":
        from ._sensitivity import main as run
    else:
        from ._calibrate import main as run
    return run(rest)


if __name__ == "__main__":
    sys.exit(main())
