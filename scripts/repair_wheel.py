"""auditwheel repair, carrying the X11 and GLib libraries too.

The manylinux policies let a wheel rely on the system for libX11, libXext,
libXrender, libICE, libSM, libGL and GLib, as a desktop has them.  Debian's
FFmpeg links them (libavutil for its hardware contexts, libavcodec through
librsvg), and a server or a minimal system has none of them, so this runs
``auditwheel`` with those names taken out of every policy's list of libraries
the system provides: they are copied into the wheel like the others.  The C
and C++ runtimes, zlib and expat (which the Python interpreter itself links)
stay the system's.

Usage: ``python scripts/repair_wheel.py [auditwheel repair options] WHEEL``.
"""

from __future__ import annotations

import dataclasses
import sys

from auditwheel import main as auditwheel_main
from auditwheel.policy import WheelPolicies

CARRIED = frozenset(
    {
        "libX11.so.6",
        "libXext.so.6",
        "libXrender.so.1",
        "libICE.so.6",
        "libSM.so.6",
        "libGL.so.1",
        "libglib-2.0.so.0",
        "libgobject-2.0.so.0",
        "libgthread-2.0.so.0",
    }
)

_policies_init = WheelPolicies.__init__


def _init_carrying(self: WheelPolicies, *args: object, **kwargs: object) -> None:
    """Build the policies as auditwheel does, then drop CARRIED from each list."""
    _policies_init(self, *args, **kwargs)  # type: ignore[arg-type]
    self._policies = [dataclasses.replace(p, whitelist=p.whitelist - CARRIED) for p in self._policies]


def main() -> int:
    """Run ``auditwheel repair`` with the narrowed policies.

    Returns
    -------
    int
        auditwheel's exit status.
    """
    WheelPolicies.__init__ = _init_carrying  # type: ignore[method-assign]
    sys.argv = ["auditwheel", "repair", *sys.argv[1:]]
    return auditwheel_main.main() or 0


if __name__ == "__main__":
    sys.exit(main())
