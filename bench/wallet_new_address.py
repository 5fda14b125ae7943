#!/usr/bin/env python3
"""Whether a new address costs the same on a wallet that has handed out many as on a new one, on regtest with the
data directory on disk.

The build hands out --sizes addresses (getnewaddress, default type and look-ahead) from one wallet each, on a data
directory in memory (/dev/shm when there is one) so that it takes seconds, not the file's syncs, per thousand, and
keeps it in DIR. The measurement runs a node on a copy of DIR on disk with every wallet loaded and one created new
there; for each size, SAMPLES getnewaddress calls alternate between that wallet and the new one, so that the
machine's passing load (the disk's syncs above all) falls on both alike, and the medians give the ratio (goal: 1.2
or less). Run it against two binaries on the same data (--dir with --build-only once, then --measure-only with each
--orrindeld) to compare them.

    python3 bench/wallet_new_address.py [--orrindeld build/release/src/orrindeld] [--sizes 5000,20000]
        [--samples 30] [--dir DIR] [--build-only | --measure-only]

The daemon runs with -natpmp=0 -upnp=0 and talks only to 127.0.0.1.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test", "functional"))
sys.path.insert(0, HERE)

from framework.node import TestNode  # noqa: E402
from wallet_coin_records import Node as CoinRecordsNode  # noqa: E402


class Node(CoinRecordsNode):
    """One daemon on a data directory of the run, with the default address type and look-ahead; stopped by whoever
    started it, also on failure."""

    def __init__(self, binary, datadir):
        self.node = TestNode(os.path.abspath(binary), datadir)
        self.rpc = None
        self.outside = None


def wallet_name(size):
    return f"handed_out_{size}"


def build(binary, base, sizes):
    scratch_root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    scratch = tempfile.mkdtemp(prefix="wallet_new_address_", dir=scratch_root)
    n = Node(binary, os.path.join(scratch, "node"))
    try:
        n.start()
        for size in sizes:
            n.rpc.call("createwallet", wallet_name(size))
            w = n.w(wallet_name(size))
            start = time.monotonic()
            for _ in range(size):
                w.call("getnewaddress")
            print(f"handed out {size} addresses in {time.monotonic() - start:.1f} s", flush=True)
        n.stop()
        for entry in os.listdir(n.node.datadir):
            if entry.startswith(("stdout", "stderr")):
                os.remove(os.path.join(n.node.datadir, entry))
        shutil.rmtree(base, ignore_errors=True)
        shutil.copytree(n.node.datadir, base, symlinks=True)
        os.remove(os.path.join(base, "regtest", "debug.log"))
    finally:
        n.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def timed_call(w):
    start = time.monotonic()
    w.call("getnewaddress")
    return time.monotonic() - start


def measure(binary, base, sizes, samples):
    work = tempfile.mkdtemp(prefix="measure_", dir=os.path.dirname(os.path.abspath(base)))
    n = Node(binary, os.path.join(work, "node"))
    try:
        shutil.rmtree(n.node.datadir)
        shutil.copytree(base, n.node.datadir, symlinks=True)
        n.start([wallet_name(size) for size in sizes])
        n.rpc.call("createwallet", "new")
        new = n.w("new")
        print(f"{binary}", flush=True)
        for size in sizes:
            handed_out = n.w(wallet_name(size))
            times = ([], [])
            for _ in range(samples):
                times[0].append(timed_call(handed_out))
                times[1].append(timed_call(new))
            own, fresh = (statistics.median(t) for t in times)
            print(f"getnewaddress at {size} handed out: {own * 1000:.2f} ms, a new wallet {fresh * 1000:.2f} ms, "
                  f"ratio {own / fresh:.2f}", flush=True)
    finally:
        n.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--orrindeld", default=os.path.join(HERE, "..", "build", "release", "src", "orrindeld"))
    parser.add_argument("--sizes", default="5000,20000")
    parser.add_argument("--samples", type=int, default=30)
    parser.add_argument("--dir", help="where the built wallets are kept; kept after the run")
    parser.add_argument("--build-only", action="store_true", help="build the wallets into --dir, measure nothing")
    parser.add_argument("--measure-only", action="store_true", help="measure on the wallets built into --dir")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    if (args.build_only or args.measure_only) and not args.dir:
        parser.error("--build-only and --measure-only need --dir")
    base = args.dir or os.path.join(tempfile.mkdtemp(prefix="wallet_new_address_"), "data")
    try:
        if not args.measure_only:
            build(args.orrindeld, base, sizes)
        if not args.build_only:
            measure(args.orrindeld, base, sizes, args.samples)
    finally:
        if not args.dir:
            shutil.rmtree(os.path.dirname(base), ignore_errors=True)


if __name__ == "__main__":
    main()
