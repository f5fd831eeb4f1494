"""Where a training process runs and how it meets the others.

`choose_device` and `backend_for` decide the device (``auto``: CUDA, then
Apple's MPS, then the CPU) and the collective backend (NCCL between CUDA
devices, gloo otherwise). `Launch` describes a process started by torchrun
(``RANK``, ``WORLD_SIZE``, ``LOCAL_RANK``, ``LOCAL_WORLD_SIZE``,
``MASTER_ADDR``, ``MASTER_PORT``). `Heartbeat` keeps, in torchrun's store,
the ranks that noticed a failed collective, so that the survivors can name
the ranks that stopped instead of waiting on them.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass
from datetime import timedelta
from typing import Callable, List, Mapping, Optional

import torch

from tavrel.training.config import DEVICES

__all__ = ["DEVICES", "choose_device", "backend_for", "Launch", "Heartbeat"]
# Time the survivors of a failure give each other to say they are alive.
_FAILURE_GRACE_SECONDS = 2.0


def choose_device(requested: str, local_rank: int = 0, *,
                  cuda: Optional[Callable[[], int]] = None,
                  mps: Optional[Callable[[], bool]] = None) -> torch.device:
    """The device of one process: `requested` ("auto", "cpu", "cuda", "mps");
    with CUDA, the local rank's GPU (modulo the GPUs there are). `cuda` (the
    count of GPUs) and `mps` (whether MPS is there) default to asking torch.
    A device asked for and not there raises ValueError."""
    if requested not in DEVICES:
        raise ValueError(f"device must be one of {', '.join(DEVICES)}, got {requested!r}")
    gpus = (cuda or torch.cuda.device_count)()
    has_mps = (mps or _mps_available)()
    if requested == "cuda" and not gpus:
        raise ValueError("--device cuda: no CUDA device is available")
    if requested == "mps" and not has_mps:
        raise ValueError("--device mps: no MPS device is available")
    if requested == "cuda" or (requested == "auto" and gpus):
        return torch.device("cuda", local_rank % gpus)
    if requested == "mps" or (requested == "auto" and has_mps):
        return torch.device("mps")
    return torch.device("cpu")


def _mps_available() -> bool:
    backend = getattr(torch.backends, "mps", None)
    return bool(backend is not None and backend.is_available())


def backend_for(device: torch.device) -> str:
    """NCCL between CUDA devices, gloo (which reduces CPU tensors) otherwise."""
    return "nccl" if device.type == "cuda" else "gloo"


@dataclass(frozen=True)
class Launch:
    """The place of a process among those torchrun started."""

    rank: int
    world: int
    local_rank: int
    local_world: int
    address: str
    port: int

    @classmethod
    def from_environment(cls, environ: Mapping[str, str] = os.environ) -> "Launch":
        missing = [name for name in ("RANK", "WORLD_SIZE", "MASTER_ADDR", "MASTER_PORT")
                   if name not in environ]
        if missing:
            raise ValueError(f"--launcher torchrun: {', '.join(missing)} not set; start the run "
                             f"with torchrun (python -m torch.distributed.run)")
        try:
            rank, world = int(environ["RANK"]), int(environ["WORLD_SIZE"])
            local = int(environ.get("LOCAL_RANK", "0"))
            local_world = int(environ.get("LOCAL_WORLD_SIZE", "1"))
            port = int(environ["MASTER_PORT"])
        except ValueError:
            raise ValueError("--launcher torchrun: RANK, WORLD_SIZE, LOCAL_RANK, "
                             "LOCAL_WORLD_SIZE and MASTER_PORT must be integers") from None
        if not 0 <= rank < world or not 0 <= local < max(1, local_world):
            raise ValueError(f"--launcher torchrun: rank {rank} of {world} (local {local} of "
                             f"{local_world}) does not fit")
        return cls(rank, world, local, max(1, local_world), environ["MASTER_ADDR"], port)


class Heartbeat:
    """Keys of this run in the store at the rendezvous address: after a
    collective fails, every rank that is still there says so, and `lost`
    names the ranks that did not."""

    def __init__(self, launch: Launch, timeout: float) -> None:
        import torch.distributed as dist

        self.launch = launch
        self.store = dist.TCPStore(launch.address, launch.port, is_master=False,
                                   timeout=timedelta(seconds=timeout))
        self.prefix = "tavrel-train/"

    def failed(self) -> str:
        """What a rank whose collective failed reports: the ranks that stopped."""
        me = self.launch.rank
        try:
            self.store.set(f"{self.prefix}alive-after-failure/{me}", "1")
            time.sleep(_FAILURE_GRACE_SECONDS)
            lost = self._lost()
        except Exception:  # the store went with the process that kept it
            return (f"rank {me}: lost the other ranks and the rendezvous at "
                    f"{self.launch.address}:{self.launch.port}; the node that kept it "
                    f"(the node of rank 0) has stopped")
        if not lost:
            return f"rank {me}: a collective operation failed, though every rank is there"
        named = ", ".join(str(r) for r in lost)
        return (f"rank {me}: rank{'s' if len(lost) > 1 else ''} {named} stopped answering; "
                f"the run ends (--resume goes on from the last checkpoint)")

    def _lost(self) -> List[int]:
        keys = [f"{self.prefix}alive-after-failure/{r}" for r in range(self.launch.world)]
        return [r for r, key in enumerate(keys) if not self.store.check([key])]
