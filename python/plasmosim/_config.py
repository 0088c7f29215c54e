"""What the design, sensitivity and calibration tools share: their TOML files, parameter ranges and scales."""

from __future__ import annotations

import argparse
import math
import os
import re
import sys
import tomllib
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from ._errors import ParameterError, PlasmosimError
from ._files import read_input
from ._params import Params, canonical_name

__all__ = ["MAX_RUNS", "SCALES", "ConfigError", "ParamRange", "load_config", "parameter_ranges"]

SCALES = ("uniform", "log", "integer")
# The most runs one table of the tools may ask for (a design's rows by its
# seeds, one batch of a calibration), as ``plasmosim sweep`` allows: a
# number in a file never makes the tools allocate more than that.
MAX_RUNS = 1_000_000


class ConfigError(PlasmosimError, ValueError):
    """A design, sensitivity or calibration file (or argument) that cannot be used.

    Raised before any run starts.

    Attributes:
        file: the file, when the value comes from one.
        field: the field, e.g. ``"parameters.Pinf0.bounds"``.
    """

    file: str | None
    field: str | None

    def __init__(self, message: str, field: str | None = None, file: str | None = None) -> None:
        where = ": ".join(x for x in (file, field) if x)
        super().__init__(f"{where}: {message}" if where else message)
        self.file, self.field = file, field

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuild, (str(self), self.field, self.file))


def _rebuild(text: str, field: str | None, file: str | None) -> ConfigError:
    e = ConfigError.__new__(ConfigError)
    ValueError.__init__(e, text)
    e.file, e.field = file, field
    return e


@dataclass(frozen=True)
class ParamRange:
    """One parameter a design varies: its name, bounds and scale.

    ``uniform`` spreads the values evenly between the bounds, ``log`` evenly
    in their logarithm (both bounds above 0), ``integer`` over the whole
    numbers from ``low`` to ``high``, each as likely.
    """

    name: str
    low: float
    high: float
    scale: str = "uniform"

    @property
    def unit_bounds(self) -> list[float]:
        """The bounds in the space designs are drawn in (SALib's problem bounds)."""
        if self.scale == "log":
            return [math.log10(self.low), math.log10(self.high)]
        if self.scale == "integer":
            return [self.low, self.high + 1.0]
        return [self.low, self.high]

    def from_unit(self, x: np.ndarray) -> np.ndarray:
        """Values from points of the drawing space (see :attr:`unit_bounds`)."""
        x = np.asarray(x, dtype=float)
        if self.scale == "log":
            return np.clip(10.0**x, self.low, self.high)
        if self.scale == "integer":
            return np.clip(np.floor(x), self.low, self.high).astype(np.int64)
        return x

    def to_unit(self, v: np.ndarray) -> np.ndarray:
        """Points of the drawing space of values (:meth:`from_unit` undone; an integer maps to its cell's start)."""
        v = np.asarray(v, dtype=float)
        return np.log10(v) if self.scale == "log" else v

    def grid(self, levels: int) -> np.ndarray:
        """``levels`` values evenly spread from ``low`` to ``high`` on the scale (whole numbers for ``integer``)."""
        if self.scale == "integer":
            return np.unique(np.round(np.linspace(self.low, self.high, levels)).astype(np.int64))
        if self.scale == "log":
            return np.logspace(math.log10(self.low), math.log10(self.high), levels)
        return np.linspace(self.low, self.high, levels)


# The limits a tool's TOML file is held to before it is parsed, as the
# engine holds its own (params/toml_limits.h): the levels a value may sit
# in, the parts of table headers and dotted keys, arrays and inline tables
# counted together (a tool's file goes 3 deep), and the size (a tool's file
# is a few kB).  Past them tomllib takes memory and time without bound, or
# ends in a RecursionError.
MAX_TOML_DEPTH = 64
MAX_TOML_BYTES = 1 << 20

# The pieces of TOML the scan tells apart: strings (whose brackets, dots and
# hashes are no structure), comments, newlines, punctuation and the rest.
_TOML_TOKEN = re.compile(
    r'(?P<s>"""(?:\\[\s\S]|[^\\])*?(?:"{3,5}|\Z)'
    r"|'''[\s\S]*?(?:'{3,5}|\Z)"
    r'|"(?:\\.|[^"\\\n])*"?'
    r"|'[^'\n]*'?)"
    r"|(?P<c>#[^\n]*)|(?P<n>\n)|(?P<w>[ \t\r]+)|(?P<p>[\[\]{}=,.])"
    r"|(?P<k>[^ \t\r\n.=#\[\]{},\"']+)"
)


def check_toml_limits(text: str, file: str) -> None:
    """Refuses a TOML text nested deeper than :data:`MAX_TOML_DEPTH` levels.

    Parameters
    ----------
    text : str
        The TOML text.
    file : str
        Its file, for the refusal.

    Raises
    ------
    ConfigError
        Naming ``file`` and the line where the text goes too deep.  What is
        not TOML is left to the parser, which refuses it at or before the
        place the scan loses its way.
    """
    opened: list[tuple[str, int]] = []  # each open array or inline table and its own depth
    table = parts = depth = 0
    line = 1
    mode = "key"  # or "header", "value", "after" (a value)
    aot = False

    def over(d: int) -> None:
        if d > MAX_TOML_DEPTH:
            raise ConfigError(
                f"line {line}: nested more than {MAX_TOML_DEPTH} levels deep "
                "(table and key parts, arrays, inline tables)",
                file=file,
            )

    for m in _TOML_TOKEN.finditer(text):
        kind, t = m.lastgroup, m.group()
        if kind in ("w", "c"):
            continue
        if kind == "n":
            line += 1
            if not opened:
                mode, parts = "key", 0
            continue
        if kind in ("s", "k"):
            if mode in ("key", "header"):
                parts += 1
                over(parts if mode == "header" else (opened[-1][1] if opened else table) + parts)
            elif mode == "value":
                mode = "after"
            line += t.count("\n")
            continue
        if mode == "key":
            if t == "[" and not opened and parts == 0:
                aot, mode = text.startswith("[", m.end()), "header"
            elif t == "=":
                depth = (opened[-1][1] if opened else table) + parts
                over(depth)
                parts, mode = 0, "value"
            elif t == "}" and opened and opened[-1][0] == "{":
                opened.pop()
                mode = "after"
        elif mode == "header":
            if t == "[" and aot and parts == 0:
                continue
            if t == "]":
                table, parts, mode = parts + aot, 0, "after"
                over(table)
        elif mode == "value":
            if t in ("[", "{"):
                opened.append((t, depth))
                if t == "[":
                    depth += 1
                    over(depth)
                else:
                    mode, parts = "key", 0
            elif t == "]" and opened and opened[-1][0] == "[":
                opened.pop()
                mode = "after"
        elif t == "," and opened:
            if opened[-1][0] == "[":
                depth, mode = opened[-1][1] + 1, "value"
            else:
                mode, parts = "key", 0
        elif t in ("]", "}") and opened and opened[-1][0] == ("[" if t == "]" else "{"):
            opened.pop()


def load_config(path: str | os.PathLike[str]) -> tuple[dict[str, Any], Path]:
    """A TOML file as a dict, and the folder its paths are relative to."""
    path = Path(path)
    try:
        data = read_input(path)
        if len(data) > MAX_TOML_BYTES:
            raise ConfigError(f"larger than {MAX_TOML_BYTES >> 20} MB: not a file of the tools", file=str(path))
        text = data.decode("utf-8")
        check_toml_limits(text, str(path))
        return tomllib.loads(text), path.parent
    except FileNotFoundError:
        raise ConfigError("no such file", file=str(path)) from None
    except IsADirectoryError:
        raise ConfigError("is a folder, not a TOML file", file=str(path)) from None
    except OSError as e:  # a path through a file, no permission, a FIFO, ...
        raise ConfigError(f"cannot be read: {e.strerror or e}", file=str(path)) from None
    except tomllib.TOMLDecodeError as e:
        raise ConfigError(f"not a valid TOML file: {e}", file=str(path)) from None
    except UnicodeDecodeError as e:
        line = bytes(e.object[: e.start]).count(b"\n") + 1
        raise ConfigError(f"not a valid TOML file: line {line} is not UTF-8 text", file=str(path)) from None


def _number(v: Any, field: str, file: str | None) -> float:
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
        raise ConfigError(f"expected a finite number, found {v!r}", field, file)
    return float(v)


def parameter_ranges(
    table: Any, base: Params | None, *, file: str | None = None, section: str = "parameters"
) -> list[ParamRange]:
    """The parameters of a ``[parameters]`` table: ``NAME = { bounds = [low, high], scale = "log" }``.

    Each parameter is checked against ``base`` (its name, and that an integer
    parameter gets the ``integer`` scale or whole-number bounds); refusals
    (:class:`ConfigError`) name the field.
    """
    if not isinstance(table, Mapping) or not table:
        raise ConfigError("expected a table of NAME = { bounds = [low, high] }", section, file)
    out: list[ParamRange] = []
    seen: dict[str, str] = {}
    for written, spec in table.items():
        field = f"{section}.{written}"
        name = canonical_name(written)
        if base is not None and name not in base:
            raise ConfigError(f"no parameter {written} in {base.file}", field, file)
        if name in seen:
            raise ConfigError(f"the same parameter as {section}.{seen[name]}", field, file)
        seen[name] = written
        if isinstance(spec, Sequence) and not isinstance(spec, str):
            spec = {"bounds": spec}
        if not isinstance(spec, Mapping):
            raise ConfigError("expected { bounds = [low, high], scale = ... }", field, file)
        for key in spec:
            if key not in ("bounds", "scale"):
                raise ConfigError(f"unknown key {key!r} (expected bounds, scale)", f"{field}.{key}", file)
        bounds = spec.get("bounds")
        if not isinstance(bounds, Sequence) or isinstance(bounds, str) or len(bounds) != 2:
            raise ConfigError("bounds: expected [low, high]", f"{field}.bounds", file)
        low = _number(bounds[0], f"{field}.bounds", file)
        high = _number(bounds[1], f"{field}.bounds", file)
        if not low < high:
            what = "equal" if low == high else "reversed"
            raise ConfigError(
                f"bounds [{bounds[0]}, {bounds[1]}] are {what}: the low bound comes first and is below the high one",
                f"{field}.bounds",
                file,
            )
        is_int = base is not None and isinstance(base[name], int)
        scale = spec.get("scale", "integer" if is_int else "uniform")
        if scale not in SCALES:
            raise ConfigError(f"unknown scale {scale!r} (expected one of {', '.join(SCALES)})", f"{field}.scale", file)
        if is_int and scale != "integer":
            raise ConfigError(f'{name} is an integer parameter: its scale is "integer"', f"{field}.scale", file)
        if scale == "integer" and (low != math.floor(low) or high != math.floor(high)):
            raise ConfigError(
                f"an integer parameter takes whole-number bounds, found [{bounds[0]}, {bounds[1]}]",
                f"{field}.bounds",
                file,
            )
        if scale == "log" and low <= 0:
            raise ConfigError(
                f"a log scale takes bounds above 0, found [{bounds[0]}, {bounds[1]}]", f"{field}.bounds", file
            )
        if base is not None:
            for v in (low, high):
                p = base.copy()
                try:
                    p[name] = int(v) if scale == "integer" else float(v)
                    p.check()
                except (ParameterError, TypeError, ValueError) as e:
                    raise ConfigError(f"the base file refuses the bound {v:g}: {e}", f"{field}.bounds", file) from None
                except PlasmosimError:
                    pass  # a bound that reads but stops the model at set-up is the model's answer
        out.append(ParamRange(name, low, high, scale))
    return out


def resolve_path(folder: Path, value: Any, field: str, file: str | None) -> Path:
    """A path of a config file, relative to the file's folder."""
    if not isinstance(value, str) or not value:
        raise ConfigError("expected a file name in quotes", field, file)
    p = Path(value)
    return p if p.is_absolute() else folder / p


def read_base(path: Path, field: str, file: str | None) -> Params:
    """The base parameter file of a config."""
    try:
        return Params.read(path)
    except (OSError, ParameterError) as e:
        raise ConfigError(f"the base parameter file cannot be used: {e}", field, file) from None


def positive_int(
    cfg: Mapping[str, Any],
    key: str,
    default: int | None,
    file: str | None,
    *,
    minimum: int = 1,
    maximum: int | None = None,
) -> int:
    """A whole number of at least ``minimum`` (and at most ``maximum``) from a config, or ``default``."""
    v = cfg.get(key, default)
    if v is None:
        raise ConfigError("missing", key, file)
    if isinstance(v, bool) or not isinstance(v, int) or v < minimum:
        raise ConfigError(f"expected a whole number from {minimum} up, found {v!r}", key, file)
    if maximum is not None and v > maximum:
        raise ConfigError(f"expected a whole number from {minimum} to {maximum}, found {v!r}", key, file)
    return v


def check_runs(runs: int, what: str, field: str, file: str | None) -> None:
    """Refuses a table of more than :data:`MAX_RUNS` runs, before anything is drawn or allocated."""
    if runs > MAX_RUNS:
        raise ConfigError(f"{what} makes {runs} runs, more than {MAX_RUNS}", field, file)


def check_keys(cfg: Mapping[str, Any], allowed: Sequence[str], file: str | None, section: str = "") -> None:
    """Refuses keys a config does not know."""
    for key in cfg:
        if key not in allowed:
            field = f"{section}.{key}" if section else key
            raise ConfigError(f"unknown key (expected one of {', '.join(allowed)})", field, file)


def run_config_command(
    prog: str,
    description: str,
    what: str,
    action: Callable[[str, int | None], Any],
    report: Callable[[Any], None],
    argv: Sequence[str] | None,
) -> int:
    """The command line of a tool driven by one TOML file and ``--jobs``.

    Status 0 when done, 2 for a refused file, 3 for an output or run fault.
    """
    ap = argparse.ArgumentParser(prog=prog, description=description)
    ap.add_argument("config", help=f"the {what} file (TOML)")
    ap.add_argument("--jobs", "-j", type=int, help="runs at a time (default: the file's jobs, or one per core)")
    args = ap.parse_args(argv)
    if args.jobs is not None and args.jobs < 1:
        ap.error("--jobs: a whole number from 1 up")
    try:
        result = action(args.config, args.jobs)
    except ConfigError as e:
        print(f"{prog}: {e}", file=sys.stderr)
        return 2
    except (OSError, PlasmosimError) as e:
        print(f"{prog}: {e}", file=sys.stderr)
        return 3
    report(result)
    return 0
