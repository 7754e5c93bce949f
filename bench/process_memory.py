"""This process's own memory, for the benchmarks' peak figures.

`resource.getrusage(...).ru_maxrss` is kept across exec on Linux: a child started by a large
parent reports the parent's peak as its own. The kernel's high-water mark of the process's
memory map (VmHWM) is the process's own, and can be reset to measure one stage."""


def _status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{key} is not in /proc/self/status")


def rss_bytes():
    """Resident memory now."""
    return _status_kib("VmRSS") * 1024


def peak_bytes():
    """The most resident memory since the process started or since reset_peak()."""
    return _status_kib("VmHWM") * 1024


def reset_peak():
    """Starts the peak again from the resident memory now; False where the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False
