#!/usr/bin/env python3
"""Whether the wallet calls that concern coins cost what the coins cost rather than the wallet's whole history, in
one run on regtest with the data directory on disk.

Wallets: "h" pays itself --small times (a block every 20 payments); "f" is then paid h's coins with h's values in
two transactions; "g" pays outside addresses the same number of times and bumps the fee of every fifth payment (a
replaced record beside each bump, every other one abandoned), and "gf" is paid g's coins as f is paid h's. The
medians of 7 calls of listunspent, getbalances, getnewaddress and sendtoaddress on each wallet give the ratios h/f
and g/gf (goal: 1.5 or less). Then h and g grow to --large payments each, their coins kept about as they were (each
self-payment makes one coin and spends about one), and the same calls at both sizes give the ratios large/small
(goal: 1.2 or less). Last, the memory: the daemon is started anew with no wallet loaded, its resident size read,
then with h loaded and listed once; the difference is what h costs in memory. Run it against two binaries on the
same data (--dir, --keep, then --measure-only) to compare that figure between them (goal: at most 10 % more).

    python3 bench/wallet_coin_records.py [--orrindeld build/release/src/orrindeld] [--small 10000]
        [--large 40000] [--dir DIR] [--keep] [--measure-only]

Key-hash (bech32) addresses throughout: the payments are what takes the time of a run, and an ML-DSA signature
makes each several times slower to build. The daemon runs with -natpmp=0 -upnp=0 and talks only to 127.0.0.1.
With the defaults a run takes well over an hour on a busy machine; the figures below came from smaller sizes.

Measured (release build, 15 cores shared with other builds, load about 40), --small 1000 --large 4000:
h 1,010 records and 693 coins against f, 2 records and 693 coins: listunspent 13.63 / 12.16 ms = 1.12, getbalances
0.97 / 0.34 ms = 2.81 (both under a millisecond), getnewaddress 2.46 / 2.81 ms = 0.87, sendtoaddress 8.91 / 7.13 ms
= 1.25. g 1,210 records and 150 coins against gf: 1.29, 0.96, 1.56, 1.05. g at 4,817 records against 1,217, the
same 150 coins: listunspent 0.86, getbalances 1.18, getnewaddress 0.89, sendtoaddress 1.01. h at 4,017 records
against 1,017: its coins doubled too (1,481 against 693: a self-payment makes a coin more often than it merges
two), so listunspent took 2.11 times as long (33.35 against 15.80 ms), getbalances 1.12, getnewaddress 1.47,
sendtoaddress 1.45. Memory: RSS 52,820 KiB without a wallet, 75,932 KiB with h (4,024 records) loaded and listed.
The calls vary by a few tenths of a millisecond from one run to the next on this machine.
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

from framework.node import TestNode  # noqa: E402
from framework.rpc import PathClient, node_rpc  # noqa: E402

RPC_TIMEOUT = 600
NODE_ARGS = ["-fallbackfee=0.0002", "-keypool=100", "-addresstype=bech32", "-changetype=bech32",
             "-maxmempool=1000", "-limitancestorcount=1000", "-limitdescendantcount=1000",
             "-limitancestorsize=10000", "-limitdescendantsize=10000", "-persistmempool=0"]
CALLS = ["listunspent", "getbalances", "getnewaddress", "sendtoaddress"]
SAMPLES = 7


class Run:
    def __init__(self, args):
        self.args = args
        self.base = args.dir or tempfile.mkdtemp(prefix="wallet_coin_records_", dir=HERE)
        self.node = TestNode(os.path.abspath(args.orrindeld), os.path.join(self.base, "node"), NODE_ARGS)
        self.rpc = None

    def start(self, wallets=()):
        since = len(self.node.read_debug_log()) if os.path.exists(self.node.debug_log_path) else 0
        self.node.start([f"-wallet={w}" for w in wallets])
        self.node.wait_started(timeout=300, since=since)
        self.rpc = node_rpc(self.node)
        self.rpc.timeout = RPC_TIMEOUT

    def stop(self):
        if self.rpc:
            self.rpc.close()
            self.rpc = None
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

    def time_calls(self, name):
        """The median of SAMPLES calls of each kind, in seconds, on the wallet."""
        w = self.w(name)
        medians = {}
        for call in CALLS:
            times = []
            for _ in range(SAMPLES):
                start = time.monotonic()
                if call == "sendtoaddress":
                    w.call("sendtoaddress", self.outside, 0.0001)
                else:
                    w.call(call)
                times.append(time.monotonic() - start)
            medians[call] = statistics.median(times)
        # The sends of the timing confirm before the next one, like the history's.
        self.mine()
        return medians

    def pay_itself(self, name, count, outside=False):
        """count payments of the wallet to a new address of its own (or, with outside, to the outside address,
        every fifth bumped and every other bumped one's original abandoned); a block every 20."""
        w = self.w(name)
        for i in range(count):
            if outside:
                txid = w.call("sendtoaddress", self.outside, 0.0001, "", "", False, True)
                if i % 5 == 4:
                    w.call("bumpfee", txid)
                    if i % 10 == 9:
                        w.call("abandontransaction", txid)
            else:
                w.call("sendtoaddress", w.call("getnewaddress"), 0.001)
            if i % 20 == 19:
                self.mine()
        self.mine()

    def mirror(self, source, target):
        """The target wallet is paid the source's coins, with their values, in two transactions."""
        values = [c["amount"] for c in self.w(source).call("listunspent")]
        t = self.w(target)
        half = len(values) // 2
        for part in (values[:half], values[half:]):
            if part:
                self.w("funder").call("sendmany", "", {t.call("getnewaddress"): v for v in part})
        self.mine()

    def build(self):
        self.start()
        for name in ["funder", "h", "f", "g", "gf", "outside"]:
            self.rpc.call("createwallet", name)
        self.outside = self.w("outside").call("getnewaddress")
        funder = self.w("funder")
        self.rpc.call("generatetoaddress", 400, funder.call("getnewaddress"))
        # h and g start with 150 coins each.
        for name in ["h", "g"]:
            w = self.w(name)
            for _ in range(3):
                funder.call("sendmany", "", {w.call("getnewaddress"): 1 for _ in range(50)})
        self.mine()

    def report(self, label, first, second):
        ratios = {call: second[call] / first[call] for call in CALLS}
        print(f"{label}: " + "; ".join(f"{call} {second[call] * 1000:.2f} ms / {first[call] * 1000:.2f} ms = "
                                        f"{ratios[call]:.2f}" for call in CALLS), flush=True)
        return ratios

    def compare_to_mirror(self, history, mirror):
        self.mirror(history, mirror)
        coins = len(self.w(history).call("listunspent"))
        print(f"{history}: {self.records(history)} records, {coins} coins; {mirror}: {self.records(mirror)} "
              f"records, {len(self.w(mirror).call('listunspent'))} coins", flush=True)
        return self.report(f"{history} against {mirror}", self.time_calls(mirror), self.time_calls(history))

    def run(self):
        args = self.args
        if not args.measure_only:
            self.build()
            self.pay_itself("h", args.small)
            self.pay_itself("g", args.small, outside=True)
            small = {name: self.time_calls(name) for name in ["h", "g"]}
            self.compare_to_mirror("h", "f")
            self.compare_to_mirror("g", "gf")
            print(f"at {args.small} payments: h {self.records('h')} records, g {self.records('g')} records",
                  flush=True)
            self.pay_itself("h", args.large - args.small)
            self.pay_itself("g", args.large - args.small, outside=True)
            for name in ["h", "g"]:
                coins = len(self.w(name).call("listunspent"))
                print(f"at {args.large} payments: {name} {self.records(name)} records, {coins} coins", flush=True)
                self.report(f"{name} large against small", small[name], self.time_calls(name))
            self.stop()

        # The memory of h alone: a node with no wallet, then one with h loaded and listed.
        self.start()
        without = self.rss_kib()
        self.stop()
        self.start(["h"])
        self.w("h").call("listunspent")
        self.w("h").call("getbalances")
        with_h = self.rss_kib()
        print(f"memory: RSS {without} KiB without a wallet, {with_h} KiB with h ({self.records('h')} records) "
              f"loaded: h costs {with_h - without} KiB", flush=True)
        self.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--orrindeld", default=os.path.join(HERE, "..", "build", "release", "src", "orrindeld"))
    parser.add_argument("--small", type=int, default=10000)
    parser.add_argument("--large", type=int, default=40000)
    parser.add_argument("--dir")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--measure-only", action="store_true", help="only the memory figures, on the data of --dir")
    args = parser.parse_args()
    if args.large < args.small:
        parser.error("--large must not be below --small")
    run = Run(args)
    try:
        run.run()
    finally:
        if run.node.process and run.node.process.poll() is None:
            run.stop()
        if not args.keep and not args.dir:
            shutil.rmtree(run.base, ignore_errors=True)


if __name__ == "__main__":
    main()
