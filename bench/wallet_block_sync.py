#!/usr/bin/env python3
"""How long the validation queue takes to drain after a block that pays one wallet many times, against a block that
pays it once, in one run on regtest with the data directory (and so the wallets) on disk.

One daemon, two wallets: "funder" mines the coinbases and splits them into --txs coins, "payee" hands out --outputs
receive addresses. Each round first sends one payment to the payee, mines a block (to an address of neither wallet)
and times syncwithvalidationinterfacequeue after it: the small block. Key-hash (P2WPKH) addresses throughout, so
that --txs transactions of --outputs outputs fit one block of the default weight. Then --txs transactions of --outputs outputs
each to the payee enter the mempool (the drain of their queued additions is timed too), one block takes them all,
and the drain after it is timed: the large block. The report gives both drains and their ratio, large over small
(goal: 10 or less), per round and the median. Last, invalidateblock takes the large block off the chain, which
queues the return of its transactions to the mempool behind the disconnection; the reorganisation's time is that
call and the drain after it (invalidateblock itself waits while the queue is long), then reconsiderblock restores
the block for the next round.

    python3 bench/wallet_block_sync.py [--orrindeld build/release/src/orrindeld] [--txs 280] [--outputs 50]
        [--rounds 1] [--dir DIR] [--keep]

--dir is where the data directory goes (default: a new directory under bench/ of this tree, which is on the disk of
the tree; /tmp may be a tmpfs elsewhere); it is removed at the end unless --keep. The daemon runs with -natpmp=0
-upnp=0 and talks only to 127.0.0.1. A few minutes a round on a busy machine with the defaults and a release build.

Measured (release builds, 15 cores shared, load about 25, one round each, the data on this machine's disk):
main: small block drain 0.0133 s, 280 mempool additions 36.6 s, large block drain 44.7 s, ratio 3372. With the
block's records in one database transaction alone: 2.1 s, 4.6 s, ratio 262. With the top-up after each used script
skipped when it has nothing to expand (it derived the private keys and rewrote the descriptor each time): small
0.0019 s, mempool 0.006 s, large 0.059 s, ratio 30.
A later run of three rounds (ctest running beside it): small 0.0049, 0.0077, 0.0050 s; large 0.058, 0.079,
0.077 s; ratios 11.7, 10.3, 15.3 (median 11.7). The small block's drain is a few milliseconds, so the ratio moves
with the machine's load by a few units either way.
On an idle machine, three rounds each, one after the other: before the statement reuse, the in-place overwrite
and the runs of mempool events: small 0.0025, 0.0021, 0.0030 s; large 0.070, 0.070, 0.068 s; ratios 28.4, 33.4,
23.1 (median 28.4); reorganisation 0.685, 0.732, 0.747 s. After: small 0.0019, 0.0018, 0.0015 s; large 0.034,
0.028, 0.025 s; ratios 18.1, 15.3, 16.7 (median 16.7); reorganisation 0.083, 0.103, 0.085 s. With
-unsafesqlitesync (no waiting for the disk) the small block drains in 0.0005 to 0.0008 s and the large one in 0.020
to 0.032 s: on this disk a one-payment block costs little more than its commits, and what remains of the large one
is about 0.045 ms per record written (the record write itself, its log line, its serialisation and the lookups of
its 51 outputs' scripts, in that order) and the larger commit of each wallet.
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

# The calls of one large block take long on a slow build: no reply may be cut short.
RPC_TIMEOUT = 600


def timed(call):
    start = time.monotonic()
    call()
    return time.monotonic() - start


def run(args):
    base = args.dir or tempfile.mkdtemp(prefix="wallet_block_sync_", dir=HERE)
    node = TestNode(os.path.abspath(args.orrindeld), os.path.join(base, "node"),
                    ["-fallbackfee=0.0002", "-keypool=200", "-addresstype=bech32", "-changetype=bech32",
                     "-maxmempool=1000", "-limitancestorcount=1000", "-limitdescendantcount=1000",
                     "-limitancestorsize=10000", "-limitdescendantsize=10000"])
    try:
        node.start()
        node.wait_started(timeout=120)
        rpc = node_rpc(node)
        rpc.timeout = RPC_TIMEOUT
        rpc.call("createwallet", "funder")
        rpc.call("createwallet", "payee")
        funder = PathClient(rpc, "/wallet/funder")
        payee = PathClient(rpc, "/wallet/payee")
        funder_address = funder.call("getnewaddress")
        # Blocks of the measurement go to an address of no loaded wallet: only the payments change wallet records.
        rpc.call("createwallet", "outsider")
        outsider = PathClient(rpc, "/wallet/outsider").call("getnewaddress")
        rpc.call("unloadwallet", "outsider")
        rpc.call("generatetoaddress", 101 + 2 * args.rounds, funder_address)
        payee_addresses = [payee.call("getnewaddress") for _ in range(args.outputs)]
        results = []
        for round_index in range(args.rounds):
            # Coins for this round's large block, one per transaction, confirmed before the timing starts.
            split = {funder.call("getnewaddress"): 0.2 for _ in range(args.txs)}
            funder.call("sendmany", "", split)
            rpc.call("generatetoaddress", 1, outsider)
            rpc.call("syncwithvalidationinterfacequeue")

            funder.call("sendtoaddress", payee_addresses[0], 0.5)
            rpc.call("syncwithvalidationinterfacequeue")
            rpc.call("generatetoaddress", 1, outsider)
            small = timed(lambda: rpc.call("syncwithvalidationinterfacequeue"))

            pay = {address: round(0.15 / args.outputs, 8) for address in payee_addresses}
            for _ in range(args.txs):
                funder.call("sendmany", "", pay)
            mempool = timed(lambda: rpc.call("syncwithvalidationinterfacequeue"))
            in_mempool = rpc.call("getmempoolinfo")["size"]
            if in_mempool != args.txs:
                raise RuntimeError(f"the mempool holds {in_mempool} transactions")
            generate = timed(lambda: rpc.call("generatetoaddress", 1, outsider))
            large = timed(lambda: rpc.call("syncwithvalidationinterfacequeue"))
            block = rpc.call("getblock", rpc.call("getbestblockhash"))
            if len(block["tx"]) != args.txs + 1:
                raise RuntimeError(f"the large block holds {len(block['tx'])} transactions")
            # A reorganisation: the large block leaves the chain and its transactions return to the mempool, their
            # additions queued behind the disconnection. invalidateblock waits while the queue is long, so the
            # reorganisation's time is its call and the drain after it together.
            large_hash = rpc.call("getbestblockhash")
            invalidate = timed(lambda: rpc.call("invalidateblock", large_hash))
            reorg = timed(lambda: rpc.call("syncwithvalidationinterfacequeue"))
            returned = rpc.call("getmempoolinfo")["size"]
            if returned != args.txs:
                raise RuntimeError(f"the mempool holds {returned} transactions after the reorganisation")
            rpc.call("reconsiderblock", large_hash)
            rpc.call("syncwithvalidationinterfacequeue")
            if rpc.call("getbestblockhash") != large_hash:
                raise RuntimeError("the large block did not come back")
            ratio = large / small if small > 0 else float("inf")
            results.append(ratio)
            print(f"round {round_index + 1}: small block drain {small:.4f} s; {args.txs} mempool additions drain "
                  f"{mempool:.3f} s; large block connect {generate:.3f} s, drain {large:.3f} s; ratio {ratio:.1f}; "
                  f"reorganisation {invalidate + reorg:.3f} s (invalidateblock {invalidate:.3f} s, then drain "
                  f"{reorg:.3f} s)",
                  flush=True)
        print(f"median ratio {statistics.median(results):.1f} (goal: 10 or less)")
        rpc.close()
    finally:
        node.stop()
        if not args.keep and not args.dir:
            shutil.rmtree(base, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--orrindeld", default=os.path.join(HERE, "..", "build", "release", "src", "orrindeld"))
    parser.add_argument("--txs", type=int, default=280)
    parser.add_argument("--outputs", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--dir")
    parser.add_argument("--keep", action="store_true")
    run(parser.parse_args())


if __name__ == "__main__":
    main()
