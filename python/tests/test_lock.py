"""The lock (requirements/lock.txt) against pyproject.toml: made again after every change of a range."""

import re
import tomllib

from conftest import ROOT
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from packaging.version import Version


def pinned() -> dict[str, Version]:
    text = (ROOT / "requirements" / "lock.txt").read_text()
    return {
        canonicalize_name(m[1]): Version(m[2]) for m in re.finditer(r"^([A-Za-z0-9_.-]+)==(\S+)", text, re.MULTILINE)
    }


def test_every_range_of_pyproject_is_pinned_inside_it():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    wanted = [
        *project["build-system"]["requires"],
        *project["project"]["dependencies"],
        *(r for extra in project["project"]["optional-dependencies"].values() for r in extra),
        *(r for group in project["dependency-groups"].values() for r in group),
    ]
    lock = pinned()
    outside = []
    for text in wanted:
        r = Requirement(text)
        v = lock.get(canonicalize_name(r.name))
        if v is None or not r.specifier.contains(v, prereleases=True):
            outside.append(f"{text}: {v or 'not in the lock'}")
    assert not outside, "run make lock: " + "; ".join(outside)


def test_pytorch_is_the_cpu_build_these_machines_hold():
    assert str(pinned()["torch"]) == "2.13.0+cpu"
