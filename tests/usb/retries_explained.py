#!/usr/bin/env python3
"""Checks that every frame a line trace shows sent twice in a row was sent
again because the emulated line fell silent in the middle of its echo.

    retries_explained.py TRACE

On a clean line no frame is sent twice. The emulation stands in for an
adapter, and on a loaded machine it may itself be held up: received bytes
then stop coming for tens of milliseconds while the echo of a long frame is
still under way, the echo's tail comes after the host's 100 ms echo window,
and the host rightly sends the frame again. No adapter does that. So a
resent frame passes only when, between the end of its write and the end of
its echo, received bytes stopped for at least STALL_MS; any other resend
(the echo came whole and in time, yet the frame went again) is a fault.

Prints one line: how many frames were resent and how many of them follow a
stall. Exit code 0 when all do, 1 when one does not, 2 for a bad trace.
"""
import sys

STALL_MS = 30.0  # echo bytes come every ~4 ms at 38400 baud: 30 ms is a stall
LONG_FRAME = 64  # probes and short requests are repeated by design


def writes_of(path):
    """Each write: (time the write returned, its bytes, [(time, count) of each read after it])."""
    writes = []
    current = None
    with open(path, encoding="ascii", errors="replace") as trace:
        for line in trace:
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split(" ", 2)
            if len(parts) < 3:
                continue
            try:
                at = float(parts[0])
            except ValueError:
                continue
            kind, rest = parts[1], parts[2]
            if kind == "C" and rest.startswith("AdapterWrite"):
                current = {"returned": at, "bytes": [], "reads": []}
                writes.append(current)
            elif kind == ">" and current is not None:
                current["returned"] = at
                current["bytes"].extend(rest.split())
            elif kind == "C" and rest.startswith("AdapterRead") and current is not None and "got=" in rest:
                current["reads"].append((at, int(rest.split("got=")[1].split()[0])))
    return writes


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    try:
        writes = writes_of(argv[1])
    except (OSError, ValueError) as error:
        print(f"retries_explained: cannot read {argv[1]}: {error}", file=sys.stderr)
        return 2
    resent = explained = 0
    unexplained = []
    for first, again in zip(writes, writes[1:]):
        if len(first["bytes"]) < LONG_FRAME or first["bytes"] != again["bytes"]:
            continue
        resent += 1
        length = len(first["bytes"])
        last, got, stalled = first["returned"], 0, False
        for at, count in first["reads"]:
            if at - last >= STALL_MS:
                stalled = True
            last = at
            got += count
            if got >= length:
                break
        if got < length and again["returned"] - last >= STALL_MS:
            stalled = True  # the echo never came whole: silent up to the resend
        if stalled:
            explained += 1
        else:
            unexplained.append(f"{first['returned']:.1f} ms")
    print(f"frames sent again: {resent}, after a stall of the emulated line mid-echo: {explained}")
    if unexplained:
        print("sent again with no stall in its echo, at " + ", ".join(unexplained))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
