#!/usr/bin/env python3
"""Large JSON answers against the block's hex, and the memory they leave behind, on regtest, in one run.

Per binary (--orrindeld, repeatable; by default the baseline's release build, then this tree's): a fresh daemon
builds a block of --txs transactions that each pay --outputs outputs (distinct witness key-hash scripts, so every
output shows an address and a descriptor), all signed by the node itself (signrawtransactionwithkey). After one call
of each level: the resident memory (VmRSS) before --concurrent "getblock <hash> 2" calls sent at once on their own
connections, its highest value while they run, and --settle (10) s after the last answer (goal: back within 100 MB
of before). Then, over --rounds alternated calls each: "getblock <hash> 0" (the block's hex) and "getblock <hash> 2"
(the detailed JSON), as bytes of reply body per second; the ratio is JSON bytes/s over hex bytes/s (goal: at least
0.5), from the totals and as the median of the rounds' own ratios.

    python3 bench/large_json.py [--orrindeld PATH]... [--txs 280] [--outputs 50] [--rounds 20]
        [--concurrent 16] [--settle 10] [--quick]

--quick: 20 transactions of 10 outputs, 3 rounds, 4 concurrent calls and 2 s of settling, a smoke run (ctest runs it
as "bench.large_json_quick"). Each daemon runs in a temporary data directory removed afterwards, with -natpmp=0
-upnp=0 and RPC only on 127.0.0.1; about 50 s a binary with the defaults.

Measured with the defaults (release builds, 15 cores shared with other sessions, load average 19 to 31), the block's
answers 0.96 MB of hex and 5.43 MB of JSON, four runs of both binaries:
  baseline: ratio from the totals 0.32, 0.51, 0.47, 0.39 (median of rounds 0.31, 0.47, 0.48, 0.40; JSON 67-81 MB/s,
            hex 135-234 MB/s); RSS 87-88 MB before the 16 calls, 583 MB at their peak and still 583 MB 10 s after
            (+495 MB). Its later JSON calls run on the 500 MB it kept, with no fresh pages to fault in; measured
            before the memory had grown (the rounds first, in earlier runs), its ratio was 0.28-0.46.
  after:    ratio from the totals 0.68, 0.52, 0.53, 0.57 (median of rounds 0.69, 0.44, 0.54, 0.60; JSON 100-130 MB/s,
            hex 151-244 MB/s: the hex reply is handed over instead of copied, too); RSS 61-79 MB before, 155-175 MB at
            the peak, 59-61 MB 10 s after (below where it was). The first two runs gave the memory back after every
            large reply; since, one second after the last, so that back-to-back calls reuse their pages.
The ratios move with the load (a hex call takes 5 ms, the JSON 40-80 ms). Where the JSON's time goes now (perf, one
daemon): descriptor checksums 7 %, bech32 of the addresses 10 %, allocations 12 %, page faults of fresh buffers 12 %,
copying texts 6 %, escaping 3 %.
"""

import argparse
import http.client
import json
import os
import shutil
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "test", "functional"))

from framework.node import TestNode  # noqa: E402
from framework.rpc import basic_auth, node_rpc, read_cookie  # noqa: E402
from framework.wallet import (COIN, Transaction, TxIn, TxOut, compressed_pubkey, hash160,  # noqa: E402
                              segwit_v0_address, wif)  # noqa: E402

BASELINE = "/work/baseline/release/orrindeld"
SECRET = 0x4242
FEE = 20_000


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def output_scripts(count):
    """count distinct witness key-hash scripts (the one output form besides ModernSig scripts that consensus
    takes), the same on every run."""
    return [b"\x00\x14" + hash160(n.to_bytes(4, "big")) for n in range(count)]


def signed(rpc, key, tx, prevouts):
    """tx (a framework Transaction) signed by the node with key; prevouts: [(txid, vout, script, value)]."""
    reply = rpc.call("signrawtransactionwithkey", tx.hex(), [key],
                     [{"txid": t, "vout": v, "scriptPubKey": s.hex(), "amount": f"{a / COIN:.8f}"}
                      for t, v, s, a in prevouts])
    assert reply["complete"], reply
    return reply["hex"]


def build_block(rpc, txs, outputs):
    """Mines a block of txs transactions of outputs outputs each; returns its hash."""
    key = wif(SECRET)
    key_hash = hash160(compressed_pubkey(SECRET))
    script = b"\x00\x14" + key_hash
    address = segwit_v0_address(key_hash)
    first = rpc.call("generatetoaddress", 1, address)[0]
    rpc.call("generatetoaddress", 100, address)
    coinbase = rpc.call("getblock", first, 1)["tx"][0]
    value = round(float(rpc.call("gettxout", coinbase, 0)["value"]) * COIN)
    share = (value - FEE) // txs
    fan = Transaction(2, [TxIn(bytes.fromhex(coinbase)[::-1], 0)], [TxOut(share, script) for _ in range(txs)])
    fan_txid = rpc.call("sendrawtransaction", signed(rpc, key, fan, [(coinbase, 0, script, value)]))
    rpc.call("generatetoaddress", 1, address)
    targets = output_scripts(outputs)
    each = (share - FEE) // outputs
    for n in range(txs):
        tx = Transaction(2, [TxIn(bytes.fromhex(fan_txid)[::-1], n)], [TxOut(each + n, s) for s in targets])
        rpc.call("sendrawtransaction", signed(rpc, key, tx, [(fan_txid, n, script, share)]))
    block = rpc.call("generatetoaddress", 1, address)[0]
    assert len(rpc.call("getblock", block, 1)["tx"]) == txs + 1
    return block


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Caller:
    """One kept-alive connection that returns the raw reply body of a call."""

    def __init__(self, node):
        user, password = read_cookie(node)
        self.auth = basic_auth(user, password)
        self.conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=600)

    def body(self, method, *params):
        request = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)})
        self.conn.request("POST", "/", body=request,
                          headers={"Authorization": self.auth, "Content-Type": "application/json"})
        reply = self.conn.getresponse()
        data = reply.read()
        assert reply.status == 200, data[:200]
        return data

    def close(self):
        self.conn.close()


def measure(binary, args):
    work = tempfile.mkdtemp(prefix="large_json_")
    node = TestNode(binary, work, ["-rpcthreads=16", "-rpcworkqueue=64", "-checkblockindex=0"], 0)
    try:
        node.start()
        node.wait_started(timeout=300)
        rpc = node_rpc(node)
        rpc.timeout = 600
        log(f"{binary}: building a block of {args.txs} transactions x {args.outputs} outputs")
        block = build_block(rpc, args.txs, args.outputs)
        caller = Caller(node)
        # Warm: the block in the file cache, the reply paths run once; then the memory, then the rates.
        hex_bytes = len(caller.body("getblock", block, 0))
        json_bytes = len(caller.body("getblock", block, 2))
        pid = node.process.pid
        before = rss_mb(pid)
        peak = before
        done = threading.Event()
        errors = []

        def one():
            try:
                c = Caller(node)
                c.body("getblock", block, 2)
                c.close()
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=one) for _ in range(args.concurrent)]
        for t in threads:
            t.start()

        def sample():
            nonlocal peak
            while not done.is_set():
                peak = max(peak, rss_mb(pid))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()
        for t in threads:
            t.join()
        done.set()
        sampler.join()
        if errors:
            raise errors[0]
        time.sleep(args.settle)
        after = rss_mb(pid)
        hex_time = json_time = 0.0
        ratios = []
        for _ in range(args.rounds):
            t0 = time.perf_counter()
            caller.body("getblock", block, 0)
            t1 = time.perf_counter()
            caller.body("getblock", block, 2)
            t2 = time.perf_counter()
            hex_time += t1 - t0
            json_time += t2 - t1
            # The two calls of a round run next to each other: their ratio is less exposed to the machine's load.
            ratios.append((json_bytes / (t2 - t1)) / (hex_bytes / (t1 - t0)))
        caller.close()
        hex_rate = hex_bytes * args.rounds / hex_time / 1e6
        json_rate = json_bytes * args.rounds / json_time / 1e6
        ratio = sorted(ratios)[len(ratios) // 2]

        return dict(hex_bytes=hex_bytes, json_bytes=json_bytes, hex_rate=hex_rate, json_rate=json_rate,
                    ratio=ratio, before=before, peak=peak, after=after)
    finally:
        node.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--orrindeld", action="append", help="daemon to measure (repeatable)")
    parser.add_argument("--txs", type=int, default=280)
    parser.add_argument("--outputs", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--concurrent", type=int, default=16)
    parser.add_argument("--settle", type=float, default=10.0, help="seconds after the last answer (default 10)")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.txs, args.outputs, args.rounds, args.concurrent, args.settle = 20, 10, 3, 4, 2.0
    binaries = args.orrindeld or [BASELINE, os.path.join(ROOT, "build", "release", "src", "orrindeld")]
    for binary in binaries:
        if not os.access(binary, os.X_OK):
            parser.error(f"no orrindeld at {binary}")
    results = [(b, measure(os.path.abspath(b), args)) for b in binaries]
    for binary, r in results:
        print(f"{binary}:")
        print(f"  getblock 0: {r['hex_bytes'] / 1e6:.2f} MB at {r['hex_rate']:.1f} MB/s; "
              f"getblock 2: {r['json_bytes'] / 1e6:.2f} MB at {r['json_rate']:.1f} MB/s; "
              f"ratio {r['json_rate'] / r['hex_rate']:.3f}, median of rounds {r['ratio']:.3f} (goal 0.5 or more)")
        print(f"  RSS with {args.concurrent} concurrent getblock 2: before {r['before']:.0f} MB, peak "
              f"{r['peak']:.0f} MB, {args.settle:.0f} s after the last answer {r['after']:.0f} MB "
              f"(+{r['after'] - r['before']:.0f} MB; goal within 100 MB)")


if __name__ == "__main__":
    main()
