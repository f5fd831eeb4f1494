"""Stopping a run between two steps when it is asked to stop.

While an `Interruptions` block runs in the main thread, SIGINT, SIGTERM and
SIGHUP are noted instead of acted on, so the run can finish the step it is
in, write its checkpoint and export its model; `deliver` then lets the
signal have the effect it would have had (KeyboardInterrupt for SIGINT, the
caller's own handler, or the end of the process). Signals that were set to
be ignored (nohup) stay ignored.
"""

from __future__ import annotations

import os
import signal
import threading
from typing import Dict, List, Sequence

__all__ = ["SIGNALS", "Interruptions"]

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interruptions:
    """Notes the signal that arrives while the block runs (`received`, 0 for
    none). Processes named with `forward_to` (the run's workers) are sent it
    too. With `repeat_stops`, a second signal kills those, for workers that
    do not stop, or, when there are none, takes its effect at once; a worker
    says False, since it may get each signal twice: from the terminal (which
    signals the whole process group) and forwarded by the main process."""

    def __init__(self, repeat_stops: bool = True) -> None:
        self.received = 0
        self._repeat_stops = repeat_stops
        self._count = 0
        self._targets: List[int] = []
        self._previous: Dict[int, object] = {}

    def __enter__(self) -> "Interruptions":
        if threading.current_thread() is threading.main_thread():
            for signum in SIGNALS:
                if signal.getsignal(signum) != signal.SIG_IGN:
                    self._previous[signum] = signal.signal(signum, self._note)
        return self

    def __exit__(self, *exc_info: object) -> None:
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)  # type: ignore[arg-type]
        self._previous.clear()

    def forward_to(self, pids: Sequence[int]) -> None:
        """Sends the signals that come from now on to these processes, and
        the one already received, if any."""
        self._targets = list(pids)
        if self.received:
            self._send(self.received)

    def deliver(self, signum: int = 0) -> None:
        """After the block: raises `signum` (by default the signal received,
        if any) in this process, to the handler that was there before."""
        signum = signum or self.received
        if signum:
            signal.raise_signal(signum)

    def _note(self, signum: int, frame: object) -> None:
        self._count += 1
        if self._count == 1:
            self.received = signum
            self._send(signum)
        elif not self._repeat_stops:
            pass
        elif self._targets:
            self._send(signal.SIGKILL)
        else:  # asked twice: stop at once
            self.__exit__()
            signal.raise_signal(signum)

    def _send(self, signum: int) -> None:
        for pid in self._targets:
            try:
                os.kill(pid, signum)
            except ProcessLookupError:  # it has exited already
                pass
