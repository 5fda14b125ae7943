#!/usr/bin/env python3
"""Whether the wallet calls that concern coins cost what the coins cost rather than the wallet's whole history, in
one run on regtest with the data directory on disk.

Wallets: "h" pays itself --small times with sendtoaddress (a block every 20 payments); "f" is then paid h's coins
with h's values in two transactions; "g" pays outside addresses the same number of times and bumps the fee of every
fifth payment (a replaced record beside each bump, every other one abandoned), and "gf" is paid g's coins as f is
paid h's. That is the small size, kept in DIR/small. Then h grows to --large payments by payments that each spend
its oldest and its largest coin into two new addresses of its own (its records grow, its coins stay as many), and g
as before (each of its payments spends about one coin and makes one change): the large size, DIR/large.

The measurement runs a node on a copy of each size, both at once. The medians of SAMPLES calls of listunspent,
getbalances, getnewaddress and sendtoaddress give the ratios h/f and g/gf at the small size (goal: 1.5 or less) and
large/small for h and g (goal: 1.2 or less); the calls of the two sides of a ratio alternate, so the disk's syncs
fall on both alike. Last, the memory: a node on the large copy with no wallet loaded, its resident size read, then
with h loaded and listed once; the difference is what h costs. Run it against two binaries on the same data
(--dir with --build-only once, then --measure-only with each --orrindeld) to compare that figure (goal: at most 10 %
more than before the kept coin records).

    python3 bench/wallet_coin_records.py [--orrindeld build/release/src/orrindeld] [--small 10000]
        [--large 40000] [--dir DIR] [--build-only | --measure-only | --from-small]

Key-hash (bech32) addresses throughout: the payments are what takes the time of a run, and an ML-DSA signature
makes each several times slower to build. The daemon runs with -natpmp=0 -upnp=0 and talks only to 127.0.0.1.
Building the default sizes takes about 25 minutes here.

Measured with the defaults (release builds, 15 cores, other work running; small: h 10,003 records and 2,306 coins,
f 2 records and the same coins, g 12,003 records and 150 coins; large: h 40,003 records and 2,306 coins, g 48,003
records and 150 coins), ratios for listunspent / getbalances / getnewaddress / sendtoaddress:
- before the kept coin records: h/f 1.71 / 4.75 / 2.85 / 3.41; g/gf 7.13 / 7.16 / 3.49 / 4.60; h large/small
  3.21 / 2.29 / 2.24 / 3.96 (sendtoaddress 204 against 51.6 ms); g large/small 5.01 / 3.46 / 3.07 / 4.54.
- now, two runs: h/f 1.15 / 1.08 / 1.02 / 1.48 and 1.16 / 0.89 / 0.84 / 1.20; g/gf 1.09 / 0.98 / 1.01 / 0.89 and
  1.12 / 1.10 / 0.99 / 1.10; h large/small 1.07 / 0.97 / 1.09 / 0.78 and 1.10 / 0.93 / 0.93 / 0.80; g large/small
  1.02 / 1.11 / 0.98 / 0.86 and 0.99 / 1.06 / 0.92 / 0.96. h's sendtoaddress is the closest to its goal: its 2,306
  coins lie in 2,306 records, and each output's look into the spends index (a map that grows with the history) is
  about a sixth of the call; f's 2,306 coins lie in two records.
- memory, h at 40,014 records: 148,104 KiB before, 154,444 and 151,588 KiB now (4.3 % and 2.4 % more).
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test", "functional"))

from framework.node import TestNode  # noqa: E402
from framework.rpc import PathClient, node_rpc  # noqa: E402

RPC_TIMEOUT = 600
NODE_ARGS = ["-fallbackfee=0.0002", "-keypool=100", "-addresstype=bech32", "-changetype=bech32",
             "-maxmempool=1000", "-limitancestorcount=1000", "-limitdescendantcount=1000",
             "-limitancestorsize=10000", "-limitdescendantsize=10000", "-persistmempool=0"]
CALLS = ["listunspent", "getbalances", "getnewaddress", "sendtoaddress"]
SAMPLES = 15
HISTORIES = {"h": "f", "g": "gf"}


class Node:
    """One daemon on a data directory of the run."""

    def __init__(self, binary, datadir):
        self.node = TestNode(os.path.abspath(binary), datadir, NODE_ARGS)
        self.rpc = None
        self.outside = None

    def start(self, wallets=()):
        # A start cuts a long debug.log down to its end, which would hide the line looked for after the old length:
        # the log of earlier starts goes instead.
        if os.path.exists(self.node.debug_log_path):
            os.remove(self.node.debug_log_path)
        self.node.start([f"-wallet={w}" for w in wallets])
        self.node.wait_started(timeout=300)
        self.rpc = node_rpc(self.node)
        self.rpc.timeout = RPC_TIMEOUT
        if "outside" in wallets:
            self.outside = self.w("outside").call("getnewaddress")

    def add_payee(self):
        """The payments and blocks of a measurement go to a wallet of their own, new on the node's copy: a wallet
        with the whole run's payments in it would only lengthen each start."""
        self.rpc.call("createwallet", "payee")
        self.outside = self.w("payee").call("getnewaddress")

    def stop(self):
        if self.rpc:
            self.rpc.close()
            self.rpc = None
        if self.node.process and self.node.process.poll() is None:
            self.node.stop()

    def w(self, name):
        return PathClient(self.rpc, f"/wallet/{name}")

    def mine(self, count=1):
        self.rpc.call("generatetoaddress", count, self.outside)
        self.rpc.call("syncwithvalidationinterfacequeue")

    def rss_kib(self):
        with open(f"/proc/{self.node.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def records(self, name):
        return self.w(name).call("getwalletinfo")["txcount"]

    def coins(self, name):
        return len(self.w(name).call("listunspent"))

    def call_once(self, name, call):
        """One call of the kind on the wallet; its time in seconds."""
        w = self.w(name)
        start = time.monotonic()
        if call == "sendtoaddress":
            w.call("sendtoaddress", self.outside, 0.0001)
        else:
            w.call(call)
        return time.monotonic() - start


def time_side_by_side(first, second):
    """The median of SAMPLES calls of each kind on each of two wallets, given as (node, wallet name), in seconds;
    the calls alternate between the two so that the machine's passing load (the disk's syncs above all) falls on
    both alike."""
    medians = ({}, {})
    for call in CALLS:
        times = ([], [])
        for _ in range(SAMPLES):
            for side, (node, name) in enumerate((first, second)):
                times[side].append(node.call_once(name, call))
        for side in (0, 1):
            medians[side][call] = statistics.median(times[side])
    # The sends of the timing confirm before the next calls, like the history's payments.
    for node in {id(first[0]): first[0], id(second[0]): second[0]}.values():
        node.mine()
    return medians


class Build:
    """Builds the wallets and keeps the data directory at both sizes: DIR/small and DIR/large."""

    def __init__(self, binary, base):
        self.base = base
        self.n = Node(binary, os.path.join(base, "building"))

    def pay_itself(self, name, count):
        """count payments of the wallet to a new address of its own with sendtoaddress; a block every 20."""
        w = self.n.w(name)
        for i in range(count):
            w.call("sendtoaddress", w.call("getnewaddress"), 0.001)
            if i % 20 == 19:
                self.n.mine()
        self.n.mine()

    def pay_itself_keeping_coins(self, name, count):
        """count payments of the wallet to itself that each spend two of its coins, the oldest and the largest,
        into two new addresses of its own, so that its records grow while its coins stay as many and keep values
        that pay the fees; a block every 20."""
        w = self.n.w(name)
        coins = sorted(w.call("listunspent"), key=lambda c: -c["confirmations"])
        pool = [((c["txid"], c["vout"]), float(c["amount"])) for c in coins]
        for i in range(count):
            oldest = pool.pop(0)
            largest = pool.pop(max(range(len(pool)), key=lambda k: pool[k][1]))
            result = w.call("sendall", [w.call("getnewaddress"), w.call("getnewaddress")], None, "unset", None,
                            {"inputs": [{"txid": t, "vout": v} for (t, v), _ in (oldest, largest)]})
            # Each output is half of the two less the fee; a fee over 0.0001 would only make the guess high.
            value = (oldest[1] + largest[1]) / 2 - 0.0001
            pool += [((result["txid"], 0), value), ((result["txid"], 1), value)]
            if i % 20 == 19:
                self.n.mine()
        self.n.mine()

    def pay_outside(self, name, count):
        """count payments to the outside address, every fifth bumped and every other bumped one's original
        abandoned; a block every 20."""
        w = self.n.w(name)
        for i in range(count):
            txid = w.call("sendtoaddress", self.n.outside, 0.0001, "", "", False, True)
            if i % 5 == 4:
                w.call("bumpfee", txid)
                if i % 10 == 9:
                    w.call("abandontransaction", txid)
            if i % 20 == 19:
                self.n.mine()
        self.n.mine()

    def mirror(self, source, target):
        """The target wallet is paid the source's coins, with their values, in two transactions."""
        values = [c["amount"] for c in self.n.w(source).call("listunspent")]
        t = self.n.w(target)
        half = len(values) // 2
        for part in (values[:half], values[half:]):
            if part:
                self.n.w("funder").call("sendmany", "", {t.call("getnewaddress"): v for v in part})
        self.n.mine()

    def snapshot(self, label, sizes):
        self.n.stop()
        shutil.copytree(self.n.node.datadir, os.path.join(self.base, label), symlinks=True)
        with open(os.path.join(self.base, label, "sizes.json"), "w") as f:
            json.dump(sizes, f)
        self.n.start(["funder", "outside", "h", "f", "g", "gf"])

    def run(self, small, large, from_small=False):
        n = self.n
        if from_small:
            # The small size as built before: only the growth to the large size is built again.
            shutil.rmtree(n.node.datadir, ignore_errors=True)
            shutil.copytree(os.path.join(self.base, "small"), n.node.datadir, symlinks=True)
            n.start(["funder", "outside", "h", "f", "g", "gf"])
            self.grow(small, large)
            return
        n.start()
        for name in ["funder", "h", "f", "g", "gf", "outside"]:
            n.rpc.call("createwallet", name)
        n.outside = n.w("outside").call("getnewaddress")
        funder = n.w("funder")
        n.rpc.call("generatetoaddress", 400, funder.call("getnewaddress"))
        # h and g start with 150 coins each.
        for name in ["h", "g"]:
            w = n.w(name)
            for _ in range(3):
                funder.call("sendmany", "", {w.call("getnewaddress"): 1 for _ in range(50)})
        n.mine()
        self.pay_itself("h", small)
        self.pay_outside("g", small)
        for history, mirror in HISTORIES.items():
            self.mirror(history, mirror)
        sizes = {name: {"records": n.records(name), "coins": n.coins(name)} for name in ["h", "f", "g", "gf"]}
        print(f"built at {small} payments: {sizes}", flush=True)
        self.snapshot("small", sizes)
        self.grow(small, large)

    def grow(self, small, large):
        n = self.n
        self.pay_itself_keeping_coins("h", large - small)
        self.pay_outside("g", large - small)
        sizes = {name: {"records": n.records(name), "coins": n.coins(name)} for name in ["h", "g"]}
        print(f"built at {large} payments: {sizes}", flush=True)
        shutil.rmtree(os.path.join(self.base, "large"), ignore_errors=True)
        self.snapshot("large", sizes)
        n.stop()
        shutil.rmtree(n.node.datadir, ignore_errors=True)


def report(label, first, second):
    print(f"{label}: " + "; ".join(f"{call} {second[call] * 1000:.2f} ms / {first[call] * 1000:.2f} ms = "
                                    f"{second[call] / first[call]:.2f}" for call in CALLS), flush=True)


def on_copy(binary, base, label, work):
    """A node on a copy of the snapshot, so that the timing's own sends leave the snapshot as it was."""
    target = os.path.join(work, label)
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(os.path.join(base, label), target, symlinks=True)
    with open(os.path.join(target, "sizes.json")) as f:
        sizes = json.load(f)
    return Node(binary, target), sizes


def measure(binary, base):
    work = tempfile.mkdtemp(prefix="measure_", dir=base)
    small = large = None
    try:
        small, sizes = on_copy(binary, base, "small", work)
        large, large_sizes = on_copy(binary, base, "large", work)
        small.start(["h", "f", "g", "gf"])
        large.start(["h", "g"])
        small.add_payee()
        large.add_payee()
        for history, mirror in HISTORIES.items():
            print(f"{history}: {sizes[history]['records']} records, {sizes[history]['coins']} coins; {mirror}: "
                  f"{sizes[mirror]['records']} records, {sizes[mirror]['coins']} coins", flush=True)
            mirrored, own = time_side_by_side((small, mirror), (small, history))
            report(f"{history} against {mirror}", mirrored, own)
        for history in HISTORIES:
            print(f"{history}: {large_sizes[history]['records']} records, {large_sizes[history]['coins']} coins "
                  f"against {sizes[history]['records']} records, {sizes[history]['coins']} coins", flush=True)
            at_small, at_large = time_side_by_side((small, history), (large, history))
            report(f"{history} large against small", at_small, at_large)
        small.stop()
        large.stop()

        # The memory of h alone, at the large size: the node with no wallet, then with h loaded and listed.
        large.start()
        without = large.rss_kib()
        large.stop()
        large.start(["h"])
        large.w("h").call("listunspent")
        large.w("h").call("getbalances")
        with_h = large.rss_kib()
        print(f"memory: RSS {without} KiB without a wallet, {with_h} KiB with h ({large.records('h')} records) "
              f"loaded: h costs {with_h - without} KiB", flush=True)
        large.stop()
    finally:
        for node in (small, large):
            if node:
                node.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--orrindeld", default=os.path.join(HERE, "..", "build", "release", "src", "orrindeld"))
    parser.add_argument("--small", type=int, default=10000)
    parser.add_argument("--large", type=int, default=40000)
    parser.add_argument("--dir", help="where the built wallets are kept (both sizes); kept after the run")
    parser.add_argument("--build-only", action="store_true", help="build the wallets into --dir, measure nothing")
    parser.add_argument("--measure-only", action="store_true", help="measure on the wallets built into --dir")
    parser.add_argument("--from-small", action="store_true",
                        help="build only the growth to --large, from the small size kept in --dir")
    args = parser.parse_args()
    if args.large < args.small:
        parser.error("--large must not be below --small")
    if (args.build_only or args.measure_only or args.from_small) and not args.dir:
        parser.error("--build-only, --measure-only and --from-small need --dir")
    base = args.dir or tempfile.mkdtemp(prefix="wallet_coin_records_", dir=HERE)
    try:
        if not args.measure_only:
            os.makedirs(base, exist_ok=True)
            build = Build(args.orrindeld, base)
            try:
                build.run(args.small, args.large, args.from_small)
            finally:
                build.n.stop()
        if not args.build_only:
            measure(args.orrindeld, base)
    finally:
        if not args.dir:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
