"""Arrays over the state of a simulation, and pictures."""

from __future__ import annotations

from typing import Any

import numpy as np

from . import _core
from ._errors import SimulationClosed, StaleView
from ._files import write_atomic

__all__ = ["Picture", "StateView"]


class StateView(np.ndarray):
    """A read-only array over the memory of a running simulation (no copy).

    It shows the state as it is now: after a step it holds that step's
    values.  Once its simulation is closed or gone, using it raises
    :class:`~plasmosim.SimulationClosed` (the memory itself stays valid
    until the last view is gone, so nothing ever reads freed memory).  A
    view of a free-parasite class raises :class:`~plasmosim.StaleView`
    once the parasites have aged: the classes hand their planes on, and the
    plane it shows then holds the next class; read the property again.

    Arithmetic on a view gives ordinary arrays; ``np.array(view)`` copies.
    """

    _lease: tuple[Any, int, int] | None

    def __array_finalize__(self, obj: Any) -> None:
        self._lease = getattr(obj, "_lease", None)

    def _check(self) -> None:
        lease = self._lease
        if lease is not None and not lease[0].valid(lease[1], lease[2]):
            if not lease[0].open:
                raise SimulationClosed("this view's simulation is closed or gone")
            raise StaleView(
                "the free parasites have aged since this view was taken: its plane now holds the "
                "next class; read sim.free_parasites again"
            )

    def _plain(self) -> np.ndarray:
        self._check()
        return self.view(np.ndarray)

    def __getitem__(self, key: Any) -> Any:
        self._check()
        return super().__getitem__(key)

    def __array_ufunc__(self, ufunc: np.ufunc, method: str, *inputs: Any, **kwargs: Any) -> Any:
        args = [x._plain() if isinstance(x, StateView) else x for x in inputs]
        if "out" in kwargs:
            kwargs["out"] = tuple(x._plain() if isinstance(x, StateView) else x for x in kwargs["out"])
        return getattr(ufunc, method)(*args, **kwargs)

    def __array_function__(self, func: Any, types: Any, args: Any, kwargs: Any) -> Any:
        self._check()
        return super().__array_function__(func, types, args, kwargs)

    def __array__(self, dtype: Any = None, copy: Any = None) -> np.ndarray[Any, Any]:
        a = self._plain()
        if dtype is not None and dtype != a.dtype:
            return a.astype(dtype)
        return a.copy() if copy else a

    def __iter__(self) -> Any:
        return iter(self._plain())

    def __repr__(self) -> str:
        return repr(self._plain()).replace("array(", "StateView(", 1)

    def __str__(self) -> str:
        return str(self._plain())

    def __reduce__(self) -> Any:  # pickles as a plain copy
        return self._plain().copy().__reduce__()

    def copy(self, order: Any = "C") -> np.ndarray:  # type: ignore[override]
        """A plain copy, independent of the simulation."""
        return self._plain().copy(order=order)

    def tolist(self) -> Any:
        """The values as nested lists."""
        return self._plain().tolist()

    def item(self, *args: Any) -> Any:
        """One value as a Python scalar."""
        return self._plain().item(*args)

    def tobytes(self, order: Any = "C") -> bytes:
        """The values' bytes."""
        return self._plain().tobytes(order=order)


def state_view(array: np.ndarray, holder: Any, k: int = 0, address: int = 0) -> StateView:
    """Wraps an array of the engine over the memory held by ``holder``."""
    view = array.view(StateView)
    view._lease = (holder, k, address)
    return view


class Picture(np.ndarray):
    """An RGB picture (height x width x 3, uint8) that shows itself in a notebook.

    Attributes:
        title: the window's title ("" for the whole frame).
        channel: the window's channel number (0 for the whole frame).
    """

    title: str
    channel: int

    def __array_finalize__(self, obj: Any) -> None:
        self.title = getattr(obj, "title", "")
        self.channel = getattr(obj, "channel", 0)

    def _repr_png_(self) -> bytes | None:
        if self.ndim != 3 or self.shape[2] != 3:
            return None
        return _core.png_bytes(np.ascontiguousarray(self.view(np.ndarray), dtype=np.uint8))

    def save(self, path: str) -> None:
        """Writes the picture as a PNG file."""
        data = self._repr_png_()
        if data is None:
            raise ValueError("not an RGB picture")
        write_atomic(path, data)


def picture(array: np.ndarray, title: str = "", channel: int = 0) -> Picture:
    """Wraps an RGB array of the engine."""
    p = array.view(Picture)
    p.title, p.channel = title, channel
    return p
