#!/usr/bin/env python3
"""A bounded mixed load on three connected regtest daemons, for hunting races and lock-order inversions with the
ThreadSanitizer build (make tsan). Not an end-to-end test: ctest never runs it (its build does not fit CI's time).

    make tsan
    python3 test/tsan/mixed_load.py --orrindeld build/tsan/src/orrindeld --zmq-sub build/test/test/zmq_sub \
        [--seconds 200] [--keep]

Node 0 and node 1 mine; node 0 holds a spending wallet and an encrypted one whose lock is flipped; node 1 holds a
spending wallet and one that is unloaded and loaded again; node 2 imports descriptors with rescans into a
watch-only wallet, flips its tip with invalidateblock/reconsiderblock, and runs scans of its coins and block filters
whose status another client asks and which it aborts. Every node serves readers over RPC and REST and publishes
every ZMQ topic to a zmq_sub subscriber; node 2 drops and redials its peers. Each daemon runs with
TSAN_OPTIONS (second_deadlock_stack=1, halt_on_error=0, log_path in its data directory and the suppressions file
test/sanitizer_suppressions/tsan). At the end the nodes are stopped, the call counts are printed, and every
ThreadSanitizer report is summarised by kind and top frames. Exit status: 0 with no report, 1 otherwise, 2 when a
daemon died or the load could not start.

Any binary works (the release build shows the load itself is sound); only the TSan build writes reports."""

import argparse
import collections
import glob
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "test", "functional"))

from framework.node import TestNode  # noqa: E402
from framework.rpc import PathClient, RPCClient, RPCError, node_rpc, read_cookie  # noqa: E402
from framework.util import free_port  # noqa: E402

SUPPRESSIONS = os.path.join(ROOT, "test", "sanitizer_suppressions", "tsan")
PASSPHRASE = "load passphrase"
ZMQ_TOPICS = ["pubhashblock", "pubhashtx", "pubrawblock", "pubrawtx", "pubsequence"]


class Load:
    def __init__(self, args):
        self.args = args
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.calls = collections.Counter()
        self.refused = collections.Counter()
        self.failures = collections.Counter()
        self.first_failure = {}
        self.nodes = []
        self.subscribers = []
        self.zmq_messages = collections.Counter()

    # --- nodes ---------------------------------------------------------------------------------------------------

    def start_nodes(self, tmpdir):
        for i in range(3):
            node = TestNode(self.args.orrindeld, os.path.join(tmpdir, f"node{i}"), index=i)
            node.zmq_port = free_port()
            self.nodes.append(node)
        for i, node in enumerate(self.nodes):
            extra = ["-rest=1", "-fallbackfee=0.0002", "-keypool=100", "-rpcthreads=8", "-rpcworkqueue=64",
                     "-debug=net", "-debug=mempool", "-debug=validation", "-printtoconsole=0"]
            extra += [f"-zmq{topic}=tcp://127.0.0.1:{node.zmq_port}" for topic in ZMQ_TOPICS]
            # Node 1 dials node 0; node 2 dials both (and churns those connections later).
            extra += [f"-addnode=127.0.0.1:{peer.p2p_port}" for peer in self.nodes[:i]]
            # Node 2 serves scans of its coins and block filters while its tip flips.
            extra += ["-blockfilterindex=1"] if i == 2 else []
            # print_suppressions: each exit logs how often each suppression matched, summarised at the end.
            options = ["second_deadlock_stack=1", "halt_on_error=0", "history_size=4", "print_suppressions=1",
                       f"log_path={os.path.join(node.datadir, 'tsan')}"]
            if os.path.exists(SUPPRESSIONS):
                options.append(f"suppressions={SUPPRESSIONS}")
            node.start(extra, env={"TSAN_OPTIONS": " ".join(options)})
        for node in self.nodes:
            node.wait_started(timeout=self.args.start_timeout)
            node.rpc = node_rpc(node)
            node.rpc.timeout = 600
        # A node's first dial of its -addnode peers fails when that peer is not listening yet (the sanitized daemons
        # start slowly), and the next try comes only minutes later: dial once more now that every node listens.
        for i, node in enumerate(self.nodes):
            for peer in self.nodes[:i]:
                node.rpc.call("addnode", f"127.0.0.1:{peer.p2p_port}", "onetry")
        deadline = time.monotonic() + 60
        while any(len(n.rpc.call("getpeerinfo")) < 2 for n in self.nodes):
            if time.monotonic() > deadline:
                raise RuntimeError("the three nodes did not connect to each other")
            time.sleep(0.5)

    def client(self, index, wallet=None):
        node = self.nodes[index]
        user, password = read_cookie(node)
        rpc = RPCClient(node.rpc_port, user, password, timeout=600)
        return PathClient(rpc, f"/wallet/{wallet}") if wallet else rpc

    def call(self, client, method, *params, expect_refusal=False):
        """One call, counted; None when refused (an RPC error) or failed (no answer)."""
        with self.lock:
            self.calls[method] += 1
        try:
            return client.call(method, *params)
        except RPCError:
            with self.lock:
                self.refused[method] += 1
            return None
        except Exception as e:  # a connection that broke: the daemon may have died
            with self.lock:
                self.failures[method] += 1
                self.first_failure.setdefault(method, repr(e))
            if hasattr(client, "rpc"):
                client.rpc.close()
            else:
                client.close()
            time.sleep(0.5)
            return None

    def rest(self, index, path):
        node = self.nodes[index]
        with self.lock:
            self.calls["REST " + path.split("/")[2]] += 1
        try:
            conn = RPCClient(node.rpc_port, timeout=600)
            reply = conn.raw(method="GET", path=path, auth=False)
            conn.close()
            return reply
        except Exception as e:
            with self.lock:
                self.failures["REST"] += 1
                self.first_failure.setdefault("REST", repr(e))
            return None

    # --- setup ---------------------------------------------------------------------------------------------------

    def prepare(self):
        r0, r1, r2 = (n.rpc for n in self.nodes)
        r0.call("createwallet", "w0")
        r1.call("createwallet", "w1")
        r0.call("createwallet", "enc", False, False, PASSPHRASE)
        r1.call("createwallet", "cycle")
        r2.call("createwallet", "watch", True, True)
        w0, w1 = PathClient(r0, "/wallet/w0"), PathClient(r1, "/wallet/w1")
        # One miner at a time, so that no two chains of one length wait for a block to break the tie.
        r0.call("generatetoaddress", 60, w0.call("getnewaddress"))
        self.wait_synced()
        r1.call("generatetoaddress", 60, w1.call("getnewaddress"))
        self.wait_synced()
        r0.call("generatetoaddress", 101, w0.call("getnewaddress"))
        # The encrypted wallet gets coins of its own to spend while unlocked.
        enc = PathClient(r0, "/wallet/enc")
        enc.call("walletpassphrase", PASSPHRASE, 60)
        for _ in range(5):
            w0.call("sendtoaddress", enc.call("getnewaddress"), 5)
        enc.call("walletlock")
        r0.call("generatetoaddress", 1, w0.call("getnewaddress"))
        self.wait_synced()

    def wait_synced(self, timeout=300):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            tips = [n.rpc.call("getbestblockhash") for n in self.nodes]
            if len(set(tips)) == 1:
                return
            time.sleep(0.5)
        raise RuntimeError(f"nodes did not sync: {tips}")

    # --- workers -------------------------------------------------------------------------------------------------

    def loop(self, step, pause):
        def run():
            while not self.stop.is_set():
                step()
                self.stop.wait(pause * random.uniform(0.5, 1.5))
        return run

    def workers(self):
        w0, w1 = self.client(0, "w0"), self.client(1, "w1")
        enc, cycle, watch = self.client(0, "enc"), self.client(1, "cycle"), self.client(2, "watch")
        miners = [self.client(0), self.client(1)]
        # A client per worker: one connection carries one request at a time.
        flipper, churner, importer, loader = self.client(2), self.client(2), self.client(2), self.client(1)
        scanner, looker = self.client(2), self.client(2)
        readers = [self.client(i) for i in range(3)]
        addresses = {"w0": [], "w1": []}
        sent = {"w0": [], "w1": []}

        def send(wallet, name, other):
            def step():
                if not addresses[other]:
                    address = self.call(w1 if other == "w1" else w0, "getnewaddress")
                    if address:
                        addresses[other].append(address)
                    return
                txid = self.call(wallet, "sendtoaddress", random.choice(addresses[other]),
                                 round(random.uniform(0.001, 0.5), 8), "", "", False, True)
                if txid:
                    sent[name].append(txid)
                if random.random() < 0.3 and sent[name]:
                    # The newest is mostly still unconfirmed; a mined one is refused, which is fine.
                    self.call(wallet, "bumpfee", sent[name].pop())
                if random.random() < 0.1:
                    self.call(wallet, "getbalances")
                    self.call(wallet, "listtransactions", "*", 20)
            return step

        def lock_flip():
            self.call(enc, "walletpassphrase", PASSPHRASE, 30)
            address = addresses["w0"][-1] if addresses["w0"] else None
            if address:
                self.call(enc, "sendtoaddress", address, 0.01)
            self.call(enc, "walletlock")
            self.call(enc, "getwalletinfo")

        def import_step():
            address = addresses["w0"][-1] if addresses["w0"] else None
            if not address:
                return
            info = self.call(importer, "getdescriptorinfo", f"addr({address})")
            if info:
                self.call(watch, "importdescriptors", [{"desc": info["descriptor"], "timestamp": 0}])
            if random.random() < 0.3:
                self.call(watch, "rescanblockchain", max(0, (self.call(importer, "getblockcount") or 0) - 50))
            self.call(watch, "getbalances")

        def load_cycle():
            self.call(cycle, "getnewaddress")
            self.call(cycle, "getbalances")
            self.call(loader, "unloadwallet", "cycle")
            self.call(loader, "loadwallet", "cycle")

        def mine(i):
            def step():
                address = addresses["w0" if i == 0 else "w1"][-1] if addresses["w0" if i == 0 else "w1"] else None
                if address:
                    self.call(miners[i], "generatetoaddress", 1, address)
            return step

        def flip():
            tip = self.call(flipper, "getbestblockhash")
            if tip:
                self.call(flipper, "invalidateblock", tip)
                self.call(flipper, "reconsiderblock", tip)

        def read(i):
            def step():
                rpc = readers[i]
                tip = self.call(rpc, "getbestblockhash")
                if tip:
                    self.call(rpc, "getblock", tip, 2)
                self.call(rpc, "getrawmempool", True)
                self.call(rpc, "getmempoolinfo")
                self.call(rpc, "getblockchaininfo")
                self.call(rpc, "getchaintips")
                self.call(rpc, "getpeerinfo")
                if random.random() < 0.1:
                    self.call(rpc, "gettxoutsetinfo")
            return step

        def rest(i):
            def step():
                reply = self.rest(i, "/rest/chaininfo.json")
                if reply is None or reply.status != 200:
                    return
                tip = json.loads(reply.body)["bestblockhash"]
                self.rest(i, f"/rest/block/{tip}.json")
                self.rest(i, f"/rest/headers/5/{tip}.hex")
                self.rest(i, "/rest/mempool/contents.json")
                self.rest(i, "/rest/mempool/info.json")
            return step

        def scan():
            address = addresses["w0"][-1] if addresses["w0"] else None
            if address:
                self.call(scanner, random.choice(["scantxoutset", "scanblocks"]), "start", [f"addr({address})"])

        def look():
            for command in ("scantxoutset", "scanblocks"):
                self.call(looker, command, "status")
                if random.random() < 0.2:
                    self.call(looker, command, "abort")

        def churn():
            peers = self.call(churner, "getpeerinfo") or []
            if peers:
                self.call(churner, "disconnectnode", "", random.choice(peers)["id"])
            for node in self.nodes[:2]:
                self.call(churner, "addnode", f"127.0.0.1:{node.p2p_port}", "onetry")

        steps = [
            (send(w0, "w0", "w1"), 0.2), (send(w1, "w1", "w0"), 0.3), (lock_flip, 0.5), (import_step, 2.0),
            (load_cycle, 1.0), (mine(0), 1.5), (mine(1), 2.5), (flip, 3.0), (churn, 4.0),
            (scan, 1.0), (look, 0.1),
        ]
        steps += [(read(i), 0.3) for i in range(3)] + [(rest(i), 0.5) for i in range(3)]
        # The wallets' address lists fill first, so every worker has something to do from its start.
        for name, wallet in (("w0", w0), ("w1", w1)):
            addresses[name].extend(a for a in (self.call(wallet, "getnewaddress") for _ in range(5)) if a)
        return [threading.Thread(target=self.loop(step, pause), daemon=True) for step, pause in steps]

    # --- ZMQ -----------------------------------------------------------------------------------------------------

    def start_subscribers(self):
        if not self.args.zmq_sub:
            return
        for i, node in enumerate(self.nodes):
            proc = subprocess.Popen([self.args.zmq_sub, f"tcp://127.0.0.1:{node.zmq_port}", "0", "600000"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

            def read(proc=proc, i=i):
                for line in proc.stdout:
                    if line.strip() != "ready":
                        with self.lock:
                            self.zmq_messages[f"node{i} {line.split(' ')[0]}"] += 1
            threading.Thread(target=read, daemon=True).start()
            self.subscribers.append(proc)

    # --- the run -------------------------------------------------------------------------------------------------

    def run(self):
        tmpdir = self.args.tmpdir or tempfile.mkdtemp(prefix="orrindel_tsan_")
        status = 0
        try:
            self.start_nodes(tmpdir)
            self.start_subscribers()
            self.prepare()
            threads = self.workers()
            started = time.monotonic()
            for t in threads:
                t.start()
            while time.monotonic() - started < self.args.seconds:
                time.sleep(1)
                dead = [i for i, n in enumerate(self.nodes) if n.process.poll() is not None]
                if dead:
                    print(f"mixed_load: node(s) {dead} exited during the load", file=sys.stderr)
                    status = 2
                    break
            self.stop.set()
            for t in threads:
                t.join(timeout=600)
            duration = time.monotonic() - started
            heights = [n.rpc.call("getblockcount") for n in self.nodes if n.process.poll() is None]
            print(f"mixed_load: {duration:.0f} s of load, {sum(self.calls.values())} calls, heights {heights}")
        except Exception as e:
            print(f"mixed_load: the load stopped: {e!r}", file=sys.stderr)
            status = 2
        finally:
            for proc in self.subscribers:
                proc.kill()
                proc.wait()
            for node in self.nodes:
                if node.process is not None:
                    code = node.stop(timeout=600)
                    # 66: ThreadSanitizer's exit status after reports, which are counted below.
                    if code not in (0, 66, None) and status == 0:
                        print(f"mixed_load: node{node.index} exited with {code}", file=sys.stderr)
                        status = 2
        self.print_counts()
        reports = self.print_reports()
        if reports and status == 0:
            status = 1
        if self.args.keep or status:
            print(f"mixed_load: data directories and TSan logs kept in {tmpdir}")
        else:
            shutil.rmtree(tmpdir, ignore_errors=True)
        return status

    def print_counts(self):
        print("calls (refused, failed):")
        for method, count in sorted(self.calls.items()):
            print(f"  {method:28} {count:7} ({self.refused[method]}, {self.failures[method]})")
        for method, text in self.first_failure.items():
            print(f"  first failure of {method}: {text}")
        for topic, count in sorted(self.zmq_messages.items()):
            print(f"  zmq {topic:24} {count:7}")

    def print_reports(self):
        """Every report of every node's log, grouped by its kind and, for each of its stacks, the innermost frame in
        our sources (else the library it is in); the count of reports."""
        kinds = collections.Counter()
        suppressed = collections.Counter()
        for node in self.nodes:
            for path in sorted(glob.glob(os.path.join(node.datadir, "tsan.*"))):
                with open(path, errors="replace") as f:
                    text = f.read()
                for count, name in re.findall(r"^(\d+) (\S+:\S+)$", text, re.M):
                    suppressed[f"node{node.index} {name}"] += int(count)
                for block in text.split("==================")[1:]:
                    head = re.search(r"WARNING: ThreadSanitizer: ([^(\n]+)", block)
                    if head:
                        kinds[f"{head.group(1).strip()}: {' / '.join(stack_places(block))}"] += 1
        print(f"ThreadSanitizer reports: {sum(kinds.values())}")
        for kind, count in kinds.most_common():
            print(f"  {count:4} x {kind}")
        print(f"suppressed by race:/mutex:/deadlock: entries (called_from_lib: ones are not counted): "
              f"{sum(suppressed.values())}")
        for name, count in sorted(suppressed.items()):
            print(f"  {count:4} x {name}")
        return sum(kinds.values())


def stack_places(block):
    """Per stack of a report (the two accesses of a race, each acquisition of a lock cycle; not thread creation nor
    heap allocation): its innermost frame in src/, or the library of its innermost frame."""
    places = []
    for stack in re.split(r"\n  (?=\S)", block)[1:]:
        title = stack.split("\n", 1)[0]
        if title.startswith(("Thread ", "Location ", "Mutex M")) and "acquired here" not in title:
            continue
        frames = re.findall(r"#\d+ (.+?) (\S+) \((\S+?)\+0x", stack)
        ours = [f"{fn} {loc.replace(ROOT + '/', '')}" for fn, loc, _ in frames if "/src/" in loc and ROOT in loc]
        if ours:
            places.append(ours[0])
        elif frames:
            libs = [os.path.basename(lib) for _, _, lib in frames if "libtsan" not in lib]
            places.append(libs[0] if libs else os.path.basename(frames[0][2]))
    return places


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--orrindeld", required=True)
    parser.add_argument("--zmq-sub", default=os.path.join(ROOT, "build", "test", "test", "zmq_sub"),
                        help="the zmq_sub program of the test build (none: no subscribers)")
    parser.add_argument("--seconds", type=float, default=200, help="length of the load (at least 180 for a run)")
    parser.add_argument("--start-timeout", type=float, default=300)
    parser.add_argument("--tmpdir", help="where the data directories go (default: a new temporary directory)")
    parser.add_argument("--keep", action="store_true", help="keep the data directories and logs")
    args = parser.parse_args()
    args.orrindeld = os.path.abspath(args.orrindeld)
    if args.zmq_sub and not os.access(args.zmq_sub, os.X_OK):
        print(f"mixed_load: no zmq_sub at {args.zmq_sub}; running without subscribers", file=sys.stderr)
        args.zmq_sub = None
    sys.exit(Load(args).run())


if __name__ == "__main__":
    main()
