"""How much memory this process may still take: what the machine has available, and what its
address-space limit (RLIMIT_AS) leaves of its own, the smaller of the two; for the solvers'
checks before they lay out a large money process. None where neither is known."""

from __future__ import annotations

import contextlib

try:
    import resource
except ImportError:  # Windows
    resource = None


def available() -> int | None:
    limits = []
    free = _kilobytes("/proc/meminfo", "MemAvailable:")
    if free is not None:
        limits.append(free)
    if resource is not None:
        soft, _ = resource.getrlimit(resource.RLIMIT_AS)
        if soft != resource.RLIM_INFINITY:
            used = _kilobytes("/proc/self/status", "VmSize:") or 0
            limits.append(max(0, soft - used))
    return min(limits) if limits else None


def _kilobytes(path: str, field: str) -> int | None:
    """A field of a /proc file, given in kB, in bytes."""
    with contextlib.suppress(OSError, ValueError, IndexError):
        with open(path, encoding="ascii") as lines:
            for line in lines:
                if line.startswith(field):
                    return int(line.split()[1]) * 1024
    return None


def shown(size: int) -> str:
    """A size in bytes as a person reads it: 2.2 GB, 640 MB."""
    for unit, scale in (("TB", 1e12), ("GB", 1e9), ("MB", 1e6)):
        if size >= scale:
            return f"{size / scale:.1f} {unit}"
    return f"{size / 1e3:.0f} kB"
