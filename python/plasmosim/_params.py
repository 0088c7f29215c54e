"""Parameter sets: a parameter file and the values set over it."""

from __future__ import annotations

import contextlib
import numbers
import os
import re
from collections.abc import Iterator, Mapping
from typing import Any, SupportsInt, cast

from . import _core
from ._errors import ModelStop, ParameterError

__all__ = ["Params"]


def canonical_name(name: str) -> str:
    """The name of a parameter as ``check`` prints it: ``"Fdil(2)"`` -> ``"Fdil2"``."""
    if not isinstance(name, str):
        raise TypeError(f"parameter names are strings, not {type(name).__name__}")
    if name.startswith("Idem"):
        return "Idem"
    return "".join(c for c in name if c not in "() ")


def _value(is_int: bool, text: str) -> int | float:
    return int(text) if is_int else float(text)


# The phase values a file holds only up to its Nfase.
_PHASE = re.compile(r"Ifase0[1-5]|Pmort[0-5]")


def _text(key: str, is_int: bool, value: object) -> str:
    """The text a value set is read from, as ``--set`` gives it."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{key}: expected {'an int' if is_int else 'a number'}, got {type(value).__name__}")
    if is_int:
        if not isinstance(value, numbers.Integral):
            raise TypeError(f"{key} is an integer parameter; got {value!r}")
        return str(int(value))
    try:
        return repr(float(value))
    except OverflowError:  # a whole number past any double: the reader refuses its text by name
        return str(int(cast(SupportsInt, value)))  # numbers.Real declares no __int__; int and Fraction have one


class Params:
    """The parameters of a run: a parameter file and the values set over it.

    Read a file with :meth:`Params.read`, then get and set values by the names
    ``plasmosim check`` prints (``p["Npas"] = 60``, ``p["Fdil2"]`` or
    ``p["Fdil(2)"]``).  A value set replaces the file's as the file is read,
    exactly as ``--set NAME=VALUE`` does on the command line, so everything
    derived from it follows.  Integer parameters take ``int`` values, real
    ones ``int`` or ``float`` (read as the file's text is and held by the model
    as 4-byte reals; reading one back gives the value as set, as a ``float``).  An unknown name raises
    ``KeyError``, a value of the wrong type ``TypeError``, one the reader
    refuses :class:`~plasmosim.ParameterError` (and it is not kept).

    A ``Params`` pickles with the text of its file, so it can be sent to
    other processes and machines that do not have the file.
    """

    __slots__ = ("_derived", "_entries", "_file", "_overrides", "_text")

    def __init__(self, text: str, file: str = "<text>", values: Mapping[str, Any] | None = None) -> None:
        """Parameters from the text of a parameter file; ``file`` names it in messages."""
        if not isinstance(text, str) or not isinstance(file, str):
            raise TypeError("Params(text, file): both are strings")
        self._text = text
        self._file = file
        self._overrides: dict[str, str] = {}
        rows, self._derived = _core.resolve(text, file, [])
        # name -> (line, is_int, the file's value text)
        self._entries: dict[str, tuple[int, bool, str]] = {
            name: (line, is_int, value) for name, line, is_int, value, _ in rows
        }
        if values:
            self.update(values)

    @classmethod
    def read(cls, path: str | os.PathLike[str]) -> Params:
        """Reads a parameter file; :class:`~plasmosim.ParameterError` when it is refused."""
        path = os.fspath(path)
        try:
            text = _core.read_text(path)
        except ParameterError as e:
            e.file = e.file or path
            raise
        return cls(text, path)

    # ---- the values

    def _name(self, name: str) -> str:
        key = canonical_name(name)
        if key not in self._entries:
            raise KeyError(f"{name}: no parameter of that name in {self._file}")
        return key

    def __getitem__(self, name: str) -> int | float:
        key = self._name(name)
        _, is_int, text = self._entries[key]
        return _value(is_int, self._overrides.get(key, text))

    def __setitem__(self, name: str, value: int | float) -> None:
        key = self._name(name)
        trial = dict(self._overrides)
        trial[key] = _text(key, self._entries[key][1], value)
        self._keep(trial)

    def __delitem__(self, name: str) -> None:
        """Goes back to the file's value of ``name``."""
        key = self._name(name)
        self._overrides.pop(key, None)

    def update(self, values: Mapping[str, Any] | None = None, /, **kw: Any) -> None:
        """Sets several values, checked together as one ``--set`` each.

        Raising ``Nfase`` above the file's own takes the values of the phases
        the file does not hold from the same call:
        ``p.update(Nfase=4, Ifase04=30, Pmort4=0.001)``.
        """
        trial = dict(self._overrides)
        for source in (values or {}, kw):
            for name, value in source.items():
                key = canonical_name(name)
                if key in self._entries:
                    is_int = self._entries[key][1]
                elif _PHASE.fullmatch(key):
                    is_int = key.startswith("Ifase")
                else:
                    raise KeyError(f"{name}: no parameter of that name in {self._file}")
                trial[key] = _text(key, is_int, value)
        self._keep(trial)

    def _keep(self, trial: dict[str, str]) -> None:
        # The reader's refusals, before the values are kept; a limit check of
        # the model keeps them (check() and a run then stop on it).  Values
        # the file's counts did not have (more phases) become known names.
        rows: list = []
        with contextlib.suppress(ModelStop):
            rows, _ = self._resolve(trial)
        self._overrides = trial
        new = {name: (line, is_int, value) for name, line, is_int, value, _ in rows if name not in self._entries}
        if new:
            self._entries = {**self._entries, **new}

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and canonical_name(name) in self._entries

    def __iter__(self) -> Iterator[str]:
        return iter(self._entries)

    def __len__(self) -> int:
        return len(self._entries)

    def keys(self) -> list[str]:
        """The names, in file order."""
        return list(self._entries)

    def items(self) -> list[tuple[str, int | float]]:
        """(name, value) pairs, in file order."""
        return [(k, self[k]) for k in self._entries]

    def get(self, name: str, default: Any = None) -> Any:
        """The value of ``name``, or ``default`` when there is no such parameter."""
        return self[name] if name in self else default  # noqa: SIM401

    def to_dict(self) -> dict[str, int | float]:
        """Every value by name, in file order (values set included)."""
        return dict(self.items())

    def line(self, name: str) -> int:
        """The line of the file ``name`` is read from."""
        return self._entries[self._name(name)][0]

    @property
    def file(self) -> str:
        """The parameter file (as given to :meth:`read`)."""
        return self._file

    @property
    def text(self) -> str:
        """The text of the parameter file."""
        return self._text

    @property
    def overrides(self) -> dict[str, int | float]:
        """The values set over the file's, by name."""
        return {k: self[k] for k in self._overrides}

    @property
    def derived(self) -> dict[str, int]:
        """Values derived from the file: ``Nsubs``, ``Maxage``, the glucose and lactate fields."""
        _, derived = self._resolve(self._overrides)
        return dict(derived)

    def _pairs(self) -> list[tuple[str, str]]:
        return list(self._overrides.items())

    def _resolve(self, overrides: Mapping[str, str]) -> tuple[list, dict]:
        try:
            return _core.resolve(self._text, self._file, list(overrides.items()))
        except Exception as e:  # fill in the file for refusals of a value set here
            if getattr(e, "file", True) is None:  # any error with a file attribute left empty
                e.file = self._file  # type: ignore[attr-defined]
            raise

    def check(self, seed: int = 0) -> dict[str, int]:
        """Reads the parameters as a run does and builds the initial culture.

        Raises :class:`~plasmosim.ParameterError` for what the reader refuses
        and :class:`~plasmosim.ModelStop` when a check of the model stops the
        run at set-up.  Returns the initial ``Npt`` and ``Ninft``.
        """
        self._resolve(self._overrides)
        npt, ninft = _core.check_start(self._text, self._file, self._pairs(), _seed(seed))
        return {"Npt": npt, "Ninft": ninft}

    def copy(self) -> Params:
        """An independent copy."""
        other = object.__new__(Params)
        other._text, other._file = self._text, self._file
        other._entries, other._derived = self._entries, self._derived
        other._overrides = dict(self._overrides)
        return other

    def __copy__(self) -> Params:
        return self.copy()

    def __deepcopy__(self, memo: dict) -> Params:
        return self.copy()

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Params):
            return NotImplemented
        return (self._text, self._file, self._overrides) == (other._text, other._file, other._overrides)

    __hash__ = None  # type: ignore[assignment]

    def __getstate__(self) -> tuple[str, str, dict[str, str]]:
        return (self._text, self._file, dict(self._overrides))

    def __setstate__(self, state: tuple[str, str, dict[str, str]]) -> None:
        text, file, overrides = state
        self.__init__(text, file)  # type: ignore[misc]
        self._overrides = dict(overrides)
        with contextlib.suppress(Exception):  # (the phases set past the file's Nfase)
            self._keep(dict(overrides))

    def __repr__(self) -> str:
        values = ", ".join(f"{k}={self[k]!r}" for k in self._overrides)
        return f"<Params {self._file}{': ' + values if values else ''}>"


def _count(name: str, value: object, lo: int, hi: int, error: type[ValueError] = ValueError) -> int:
    """``value`` as a whole number from ``lo`` to ``hi`` (what the engine's type takes).

    ``TypeError`` for anything but an int (a bool neither), ``error``
    naming the parameter and the range outside it.
    """
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name}: expected an int, got {type(value).__name__}")
    v = int(value)
    if not lo <= v <= hi:
        raise error(f"{name}: {v} is outside {lo} .. {hi}")
    return v


def _seed(seed: object) -> int:
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral):
        raise TypeError(f"seed: expected an int, got {type(seed).__name__}")
    seed = int(seed)
    if not 0 <= seed < 2**64:
        raise ValueError(f"seed: {seed} is outside 0 .. 2**64 - 1")
    return seed
