#!/usr/bin/env python3
"""Initial sync end to end against its validation floor, on regtest, in one run.

A source daemon builds a chain once (kept in --cache): coinbases mined to a key-hash (P2WPKH) address, a fan-out to
one coin per key, then --blocks blocks in each of which every coin the block before made is spent again, --p2wpkh
of them P2WPKH and --mldsa ML-DSA-44, in transactions of --inputs inputs. The daemon signs every spend itself
(createpsbt, then descriptorprocesspsbt with the descriptors' private keys) and mines each block with generateblock.
Then, per round and timed from process start to the tip's height: the source daemon reconnects its own blocks with
"-reindex-chainstate" (the floor: the same blocks validated with no network), and a second daemon with an empty data
directory syncs them from it over P2P on 127.0.0.1. The report gives both times and the sync/reindex ratio, reindex
seconds over sync seconds (the sync's speed as a share of the floor's; goal 0.9 or more), and the median over rounds.
Each round also splits both runs into the blocks' connection (the sums of the per-block timings of -debug=bench, the
reindex's reading of each block from disk included) and the rest.

    python3 bench/initial_sync.py --cache DIR [--orrindeld build/release/src/orrindeld] [--blocks 2000]
        [--p2wpkh 150] [--mldsa 150] [--inputs 25] [--rounds 3] [--quick] [--rebuild] [--keep-logs DIR]
        [--daemon-arg ARG]

--quick is a smoke run on a small chain (200 blocks of 20 + 20 spends, one round; about 10 s with a release build,
25 s with the sanitizer build; ctest runs it with --rebuild as "bench.initial_sync_quick").
A cache built with other sizes is rebuilt. Both timed daemons run with -checkblockindex=0 (regtest's debugging check
of the whole block tree, which a sync pays several times a block and a reindex once), -debug=bench and microsecond
log times; with --keep-logs also -debug=net,validation, the timeline to profile (rounds before the last record below
ran with those always on, which the sync pays more than the reindex). Daemons run with -natpmp=0 -upnp=0 and
talk only to 127.0.0.1; the second daemon's data directory lives under the cache directory and is removed after
each round. A full chain takes about 7 minutes to build and 1.2 GB of disk.

Measured with the defaults (release build, 15 cores shared with other builds, load 13 to 18): reindex 8.9-16.0 s,
sync 10.7-18.3 s, ratios 0.93, 0.48 and 1.06 in one run (median 0.93); with -par=1 for both (validation on one
thread, less exposed to the load) 0.99, 0.83, 0.67. The first runs, before -checkblockindex=0 and the connection
wake-ups, gave 0.58-0.75. In the timeline of a sync (one 600 kB block after another on the message thread) the extra
over the floor is the block's parse (about 0.8 ms; the floor parses it from disk too), writing it (0.1-0.3 ms), the
block request and the wait for the next message (about 0.5 ms), and script checks that run slower while the serving
daemon shares the machine; 16 blocks stay in flight and the receive queue never ran dry for long (gaps of 10 ms at
most).

A later session, the host far busier (load average 22 to 31 on 15 cores, other sessions' builds and functional tests):
reindex 14.5-65.6 s, sync 18.0-84.2 s; ratios of nine rounds in four runs 0.80, 0.34, 0.82 / 0.66, 0.99, 0.86 /
0.69, 1.04 / 0.94 (median 0.82), the spread the host's, not the daemon's: the same round's reindex took 14.5 s in one run and
46 s in the next. The timeline (--keep-logs) of three syncs: the message thread spends 39.7-55.0 s from a block's
message to its tip (median 16-23 ms a block, as the reindex's blocks) and 3.4-6.9 s between a block's request for more
and the next block's message (median 0.8-1.1 ms, a few waits of 70-470 ms); the serving daemon queues each block
0.56 ms (median) after its request, and a block is sent 220-480 ms (about 16 blocks) before the syncing daemon takes
it up, so blocks in flight are never short. The receive queue's bound raised fourfold (-maxreceivebuffer=20000) left
those gaps as they were (5.7-8.5 s in two rounds). A profile of the syncing daemon during a sync: the message
thread 28 % of the process's samples, fourteen script-check threads about 66 %, the network thread 4 % (its
decryption under 1.5 %). Nothing in the network path was found clearly wrong; what separates the two runs is the
serving daemon's share of the machine and the message thread's single chain of block handling.

With the AVX2 ChaCha20 batch written out (the transport's cipher), the defaults, release build, load 10 to 18: seven
rounds in three runs, reindex 4.6-15.1 s, sync 7.4-17.4 s, ratios 0.65, 0.62, 0.57 / 1.26 / 0.61, 0.77, 0.88 (median
0.65); the fastest reindex (4.6 s) and sync (7.4 s) were well below the earlier sessions' best (8.9 s and 10.7 s),
the reindex the more. No timeline was taken apart this time.

Then the split of each run (release build, 15 cores shared with other sessions, load 5 to 22): the same blocks'
connection takes as long in both runs, and what the floor lacks is the sync's work around it. Two rounds at load
about 11: reindex 6.31 and 8.38 s, of which connecting 5.89 and 7.85 s (reading the blocks 1.68 and 1.73 s); sync
9.75 and 12.32 s, of which connecting 5.30 and 7.65 s; the rest 0.42 and 0.53 s against 4.45 and 4.66 s, ratios 0.65
and 0.68. Other rounds of the same hour: 0.35 (reindex 5.83 s at load 6, sync 16.51 s), 0.91, 0.77, 0.68, 0.97: the
reindex moves with the load far more than the sync (5.8 to 15.3 s against 9.8 to 17.5 s). The message thread's chain
of one block, from its timeline (medians over 2,121 blocks, sums in brackets, a round at load about 20): connecting
it 4.13 ms (10.4 s); its parse 0.66 ms (1.4 s; the floor pays as much reading it); storing it 0.54 ms (1.9 s, with
about ten stalls of 60-130 ms where a full block file and its undo file are finalised and synced to disk on this
thread); from the request for the next block to its message being taken up 0.56 ms (1.2 s); from the new tip to that
request 0.23 ms (1.1 s); the block's own checks 0.09 ms. A profile of the syncing daemon (perf, 8 s of the sync at
load about 20): the message thread 29 % of the samples, busy about 56 % of the time; the fourteen script-check
threads 66 % together (about 1.3 cores); the network thread about 4 %. The message thread alone (perf -t, 5 s, call
graphs; busy 63 % of the time): connecting 59 % of its samples (42 % its own share of the script checks), the block's
parse 14 % (10 % the transactions' two hashes), storing it 11 % (8 % serializing the parsed block again and the write
calls), futex wake-ups (of the script-check threads) 5 %. Two more rounds: 0.64 (connecting 6.33 s against 6.01, the
rest 0.40 against 4.47) and 1.00 (a load spike during the reindex: connecting 12.30 s against 7.79). So the sync's
extra is serial work on the message thread (parse, store and file sync, request and hand-over) that the script checks
do not overlap, not the transport or the network. Not changed here: storing the received bytes as they came instead
of serializing the block again, and finishing full block files off the message thread, belong to the block storage.

Then the block storage: a received block is written from the bytes it came in (not serialised again), and a full
block file is only cut to its data when new blocks move on (its commit comes with the index write that names its
blocks, which commits every file its entries point into). Release build, load 5 to 15, the same cached chain, runs
of two rounds alternated between the binaries: the sync's time outside connecting ("the rest") 4.33, 4.25, 4.07,
3.90 s before; 4.14, 3.99, 3.93, 3.71 s with the bytes stored as they came; 3.68, 3.56, 3.09, 2.80, 3.54, 3.17,
3.34, 3.44 s with both (median 3.39 s against 4.16 s; the reindex's rest 0.33-0.61 s throughout). The ratios stayed
as noisy as the host (0.64, 1.11, 0.94, 0.65 before; 0.62, 0.73, 0.75, 0.74, 0.98, 0.80, 0.74, 0.75 with both). The
timeline of one sync with both (medians over 2,121 blocks, sums in brackets): the parse 0.62 ms (1.28 s; the floor
pays as much reading the block), from its header checks to its connection starting (storing it, the flush check and
the start of the chain activation) 0.45 ms (0.96 s), from the new tip to the next request 0.24 ms (0.61 s), from the
request to the next block's message being taken up 0.13 ms (0.58 s); no stall of a file's sync is left (the
longest store 3.8 ms). A later pair of runs of three rounds each, alternated (load about 9): sync 11.97, 9.93, 7.74,
7.95, 7.16, 7.30 s before (ratios 0.97, 0.74, 0.80, 0.67, 0.70, 0.69, median 0.72; the rest 3.74-4.84 s) against
7.18, 6.87, 6.68, 6.48, 5.89, 6.19 s with both (ratios 0.83, 0.81, 0.92, 0.70, 0.87, 0.76, median 0.82; the rest
2.90-3.38 s). What is left over the floor is the parse (paid by the floor too, inside its reading), writing the
block (the floor writes none) and the hand-over around the request, all serial on the message thread.

Then three changes to that serial work (release build, load 2 to 8, the host as noisy as before: one round's reindex
took 7 to 20 s). A block message is read on the network thread as it is queued (the receive bound counts the read
block beside its payload); a rolling bloom filter that holds nothing is not cleared again (the two recent-rejects
filters were cleared at every tip, 5 % of the message thread); and the pop that lifts a peer's receive pause wakes the
socket thread (a pause that began while the handler ran was lifted without a wake-up, and the socket thread read
again only at its 50 ms timeout: about fifteen times a sync the queue ran dry for 10-40 ms, the longer with the read
block counted, as the default bound then holds about four of these blocks). Rounds alternated between the binaries,
the sync's rest outside connecting: 2.97-5.84 s before (median 3.78 s of twenty rounds), 2.47-2.94 s with the read
(2.62 s of six), 1.96-3.25 s with the filter too (2.51 s of ten), 1.39-2.20 s with all three (1.82 s of eight; the
reindex's rest 1.0-1.5 s in those rounds). Ratios: before 0.50-1.38 (median 0.88 of twenty), with all three
0.79-1.96 (median 1.12 of eight); the last pair of runs at load about 4, two rounds each twice: before 0.80, 0.93,
0.84, 0.89 (sync 7.90-9.51 s), with all three 1.15, 1.03, 1.04, 1.27 (sync 6.03-7.38 s). The timeline of one sync
with the first two (medians over 2,121 blocks, sums in brackets): the block's read 0.01 ms (0.02 s), its header
checks 0.08 ms, storing it up to the connection 0.42 ms (0.93 s), from the new tip to the next request 0.06 ms
(0.16 s; 0.33 ms before the filter), from the request to the next block's message 0.12 ms (0.77 s, 0.45 s of it in
twelve stalls of 35-40 ms, the lost wake-ups; with -maxreceivebuffer=20000 none was left). The message thread's
profile then (perf -t, call graphs): connecting 69 %, storing the block 12 % (the write call 10 %, opening the file
3.5 %), waking the script-check threads 7 %, the debug log 4.5 %. The mutation check's merkle work stays under the
lock: with 13 transactions a block it is a few microseconds, and the transaction hashes it reads are computed by the
read, now on the network thread.

The merged main afterwards, one binary, same session (release build, taskset -c 5-10, a cold build on two other cores
part of the time, load 2 to 7): with -debug=net,validation on, as before, ten rounds 0.59-0.95 (median 0.86; the
sync's rest 1.54-2.44 s, the reindex's 0.30-0.52 s); with them off unless --keep-logs, eight rounds 0.87-1.05 (median
0.93; the sync's rest 1.21-1.80 s, its connecting 4.88-6.08 s against the reindex's 5.51-6.45 s, reading included).

Then the block index written every 5 seconds while blocks are stored (release build, load about 20, a 600-block chain
of 367 MB, --blocks 600, two rounds a run, runs alternated between the binaries, three of each): with the block and
undo files committed under cs_main, sync 6.55-7.70 s (median 6.98 s) against the previous binary's 5.49-11.34 s
(median 6.38 s), ratios median 0.81 against 0.94; with the files committed first without a lock, sync 6.57-7.28 s
(median 6.90 s) against 5.51-8.06 s (median 6.73 s, 2.5 % faster), ratios median 0.86 against 0.87."""

import argparse
import json
import os
import re
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "test", "functional"))

from framework.node import TestNode  # noqa: E402
from framework.rpc import node_rpc  # noqa: E402
from framework.wallet import COIN, base58check, sha256, with_descriptor_checksum  # noqa: E402

# The version bytes of an extended private key on the test networks.
TEST_EXT_SECRET_PREFIX = bytes.fromhex("0435fce4")
FEE_PER_INPUT = 2_000  # units
FUNDING_COINBASES = 20
COINBASE_MATURITY = 100
CACHE_FORMAT = 1


def master_key_text(seed):
    """A depth-0 extended private key whose chain code and key come from seed."""
    chain_code, key = sha256(b"chain" + seed), sha256(b"key" + seed)
    return base58check(TEST_EXT_SECRET_PREFIX + b"\x00" * 9 + chain_code + b"\x00" + key)


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


class Keys:
    """Key n of each kind: wpkh(xprv/0/n) and mldsa(xprv/1/n); a coin keeps its key from block to block, so the
    outputs of one transaction always pay distinct addresses."""

    def __init__(self, rpc, p2wpkh, mldsa):
        self.xprv = master_key_text(b"initial sync")
        self.addresses = {
            "wpkh": rpc.call("deriveaddresses", with_descriptor_checksum(f"wpkh({self.xprv}/0/*)"), [0, p2wpkh - 1]),
            "mldsa": rpc.call("deriveaddresses", with_descriptor_checksum(f"mldsa({self.xprv}/1/*)"), [0, mldsa - 1]),
        }

    def descriptor(self, kind, first, last):
        """The descriptor argument of the keys first to last of a kind."""
        text = with_descriptor_checksum(f"{kind}({self.xprv}/{0 if kind == 'wpkh' else 1}/*)")
        return {"desc": text, "range": [first, last]}


def signed_spend(rpc, inputs, outputs, descriptors):
    """The daemon's signed transaction of inputs [(txid, vout)] to outputs [(address, units)] with the keys of the
    descriptors."""
    psbt = rpc.call("createpsbt", [{"txid": t, "vout": n} for t, n in inputs],
                    [{address: units / COIN} for address, units in outputs])
    done = rpc.call("descriptorprocesspsbt", psbt, descriptors, {"sighashtype": "ALL|UNIFIED", "bip32derivs": False})
    if not done.get("complete"):
        raise RuntimeError(f"the daemon could not sign a spend: {rpc.call('analyzepsbt', done['psbt'])}")
    return done["hex"]


def build_chain(binary, datadir, args):
    """Mines the chain into datadir; returns its height."""
    node = TestNode(binary, datadir, [], 0)
    rpc = start_with_rpc(node, ["-listen=0"])
    try:
        keys = Keys(rpc, args.p2wpkh, args.mldsa)
        mine_to = keys.addresses["wpkh"][0]
        funding = rpc.call("generatetoaddress", FUNDING_COINBASES, mine_to)
        rpc.call("generatetoaddress", COINBASE_MATURITY, mine_to)
        # The fan-out: the funding coinbases become the first coin of every key, all about equal in value.
        funds = []
        for block in funding:
            coinbase = rpc.call("getblock", block, 2)["tx"][0]
            paid = [o for o in coinbase["vout"] if o["value"] > 0][0]
            funds.append((coinbase["txid"], paid["n"], round(paid["value"] * COIN)))
        lineages = [("wpkh", n) for n in range(args.p2wpkh)] + [("mldsa", n) for n in range(args.mldsa)]
        each = (sum(units for _, _, units in funds) - 1_000_000) // len(lineages)
        fan_hex = signed_spend(rpc, [(t, n) for t, n, _ in funds],
                               [(keys.addresses[kind][n], each) for kind, n in lineages],
                               [keys.descriptor("wpkh", 0, 0)])
        block = rpc.call("generateblock", mine_to, [fan_hex])["hash"]
        fan_txid = rpc.call("getblock", block)["tx"][1]
        # Every coin: (kind, key index, txid, vout, units).
        coins = [(kind, n, fan_txid, i, each) for i, (kind, n) in enumerate(lineages)]

        start = time.monotonic()
        for b in range(args.blocks):
            txs, chunks = [], []
            for kind in ("wpkh", "mldsa"):
                of_kind = [c for c in coins if c[0] == kind]
                for pos in range(0, len(of_kind), args.inputs):
                    chunk = of_kind[pos:pos + args.inputs]
                    inputs = [(t, v) for _, _, t, v, _ in chunk]
                    outputs = [(keys.addresses[k][n], units - FEE_PER_INPUT) for k, n, _, _, units in chunk]
                    txs.append(signed_spend(rpc, inputs, outputs, [keys.descriptor(kind, chunk[0][1], chunk[-1][1])]))
                    chunks.append(chunk)
            block = rpc.call("generateblock", mine_to, txs)["hash"]
            txids = rpc.call("getblock", block)["tx"][1:]
            if len(txids) != len(txs):
                raise RuntimeError(f"block {block} holds {len(txids)} of {len(txs)} spends")
            coins = [(k, n, txid, i, units - FEE_PER_INPUT)
                     for txid, chunk in zip(txids, chunks) for i, (k, n, _, _, units) in enumerate(chunk)]
            if (b + 1) % 50 == 0 or b + 1 == args.blocks:
                rate = (b + 1) / (time.monotonic() - start)
                log(f"built {b + 1}/{args.blocks} spending blocks ({rate:.1f} blocks/s)")
        height = rpc.call("getblockcount")
        info = rpc.call("getblockchaininfo")
    finally:
        rpc.close()
        node.stop()
    return height, info.get("size_on_disk", 0)


def wait_height(rpc, height, node, timeout):
    deadline = time.monotonic() + timeout
    while True:
        try:
            if rpc.call("getblockcount") >= height:
                return time.monotonic()
        except (OSError, ConnectionError):
            pass
        if node.process.poll() is not None:
            raise RuntimeError(f"orrindeld exited: {node.read_stderr()!r}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"height {height} not reached within {timeout}s")
        time.sleep(0.02)


def start_with_rpc(node, args):
    """Starts node with args; waits for its RPC server (the log line of this start, not an earlier one's)."""
    since = len(node.read_debug_log())
    node.start(args)
    try:
        node.wait_started(timeout=300.0, since=since)
        return node_rpc(node)
    except BaseException:
        node.kill()
        raise


CONNECT_BLOCK = re.compile(r"\[bench\] - Connect block: ([0-9.]+)ms")
LOAD_BLOCK = re.compile(r"\[bench\]   - Load block from disk: ([0-9.]+)ms")


def log_size(path):
    return os.path.getsize(path) if os.path.exists(path) else 0


def connect_seconds(path, offset):
    """(seconds connecting blocks, seconds of that reading them from disk) in a debug log from byte offset on: the
    sums of the per-block timings that -debug=bench writes."""
    connect = load = 0.0
    with open(path, "rb") as f:
        f.seek(offset)
        for raw in f:
            line = raw.decode("utf-8", errors="replace")
            if m := CONNECT_BLOCK.search(line):
                connect += float(m.group(1)) / 1e3
            elif m := LOAD_BLOCK.search(line):
                load += float(m.group(1)) / 1e3
    return connect, load


def measure(binary, source_dir, work_dir, height, extra, keep_logs, round_no):
    """(reindex seconds, sync seconds, reindex's (connect, load) seconds, sync's) of one round."""
    # Regtest checks the whole block tree after every header, block and tip change by default, a debugging aid that
    # a sync pays several times a block and a reindex once: both timed daemons run without it, as on other networks.
    # -debug=bench times each block's connection (a few log lines a block on both sides), which splits each run into
    # the blocks' connection and the rest. The network and validation categories write the timeline that --keep-logs
    # is for: several lines a block on both daemons of the sync, next to none on the reindex, so only then.
    common = ["-checkblockindex=0", "-debug=bench", "-logtimemicros=1"] + extra
    if keep_logs:
        common[1:1] = ["-debug=net", "-debug=validation"]
    # The floor: the source daemon reconnects its own blocks from disk.
    source = TestNode(binary, source_dir, common, 0)
    source_log_start = log_size(source.debug_log_path)
    t0 = time.monotonic()
    rpc = start_with_rpc(source, ["-reindex-chainstate"])
    try:
        reindex = wait_height(rpc, height, source, 3600) - t0
    except BaseException:
        source.kill()
        raise
    log(f"round {round_no}: -reindex-chainstate to height {height}: {reindex:.2f} s")

    sync_dir = os.path.join(work_dir, f"sync{round_no}")
    shutil.rmtree(sync_dir, ignore_errors=True)
    peer = TestNode(binary, sync_dir, common, 1)
    t0 = time.monotonic()
    try:
        peer_rpc = start_with_rpc(peer, [f"-connect=127.0.0.1:{source.p2p_port}", "-listen=0"])
        sync = wait_height(peer_rpc, height, peer, 3600) - t0
    except BaseException:
        peer.kill()
        source.kill()
        raise
    log(f"round {round_no}: sync over P2P to height {height}: {sync:.2f} s")
    best = peer_rpc.call("getbestblockhash")
    if best != rpc.call("getbestblockhash"):
        raise RuntimeError("the synced tip differs from the source's")
    peer_rpc.close()
    rpc.close()
    peer.stop()
    source.stop()
    reindex_split = connect_seconds(source.debug_log_path, source_log_start)
    sync_split = connect_seconds(peer.debug_log_path, 0)
    if keep_logs:
        os.makedirs(keep_logs, exist_ok=True)
        shutil.copy(source.debug_log_path, os.path.join(keep_logs, f"source{round_no}.log"))
        shutil.copy(peer.debug_log_path, os.path.join(keep_logs, f"sync{round_no}.log"))
    shutil.rmtree(sync_dir, ignore_errors=True)
    return reindex, sync, reindex_split, sync_split


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cache", required=True, help="directory that keeps the built chain between runs")
    parser.add_argument("--orrindeld", default=os.path.join(ROOT, "build", "release", "src", "orrindeld"))
    parser.add_argument("--blocks", type=int, default=2000, help="spending blocks (default 2000)")
    parser.add_argument("--p2wpkh", type=int, default=150, help="P2WPKH spends per block (default 150)")
    parser.add_argument("--mldsa", type=int, default=150, help="ML-DSA-44 spends per block (default 150)")
    parser.add_argument("--inputs", type=int, default=25, help="inputs per transaction (default 25)")
    parser.add_argument("--rounds", type=int, default=3, help="measurements of both (default 3)")
    parser.add_argument("--quick", action="store_true", help="a small chain: 200 blocks of 20 + 20 spends")
    parser.add_argument("--rebuild", action="store_true", help="build the chain even when the cache holds it")
    parser.add_argument("--keep-logs", help="copy both daemons' debug logs here")
    parser.add_argument("--daemon-arg", action="append", default=[], help="extra argument for both timed daemons")
    args = parser.parse_args()
    if args.quick:
        args.blocks, args.p2wpkh, args.mldsa, args.rounds = 200, 20, 20, 1
    if min(args.blocks, args.p2wpkh, args.mldsa, args.inputs) < 1:
        parser.error("sizes must be positive")
    binary = os.path.abspath(args.orrindeld)
    if not os.access(binary, os.X_OK):
        parser.error(f"no orrindeld at {binary}")

    cache = os.path.abspath(args.cache)
    os.makedirs(cache, exist_ok=True)
    source_dir = os.path.join(cache, "source")
    meta_path = os.path.join(cache, "chain.json")
    wanted = {"format": CACHE_FORMAT, "blocks": args.blocks, "p2wpkh": args.p2wpkh, "mldsa": args.mldsa,
              "inputs": args.inputs}
    meta = None
    if os.path.exists(meta_path) and not args.rebuild:
        with open(meta_path) as f:
            meta = json.load(f)
        if {k: meta.get(k) for k in wanted} != wanted:
            meta = None
    if meta is None:
        shutil.rmtree(source_dir, ignore_errors=True)
        if os.path.exists(meta_path):
            os.remove(meta_path)
        log(f"building the chain: {args.blocks} blocks of {args.p2wpkh} P2WPKH + {args.mldsa} ML-DSA spends")
        t0 = time.monotonic()
        height, size = build_chain(binary, source_dir, args)
        meta = dict(wanted, height=height, size_on_disk=size, build_seconds=round(time.monotonic() - t0, 1))
        with open(meta_path, "w") as f:
            json.dump(meta, f)
        log(f"built height {height} ({size / 1e6:.0f} MB of blocks) in {meta['build_seconds']} s")
    else:
        log(f"cached chain: height {meta['height']} ({meta['size_on_disk'] / 1e6:.0f} MB of blocks)")

    results = []
    for r in range(args.rounds):
        results.append(measure(binary, source_dir, cache, meta["height"], args.daemon_arg, args.keep_logs, r))
    # The ratio is the sync's speed over the floor's: reindex seconds / sync seconds. Each round's two figures are
    # taken minutes apart at most, so the ratio of a round is less exposed to a changing machine load than either.
    for r, (reindex, sync, (r_connect, r_load), (s_connect, _)) in enumerate(results):
        print(f"round {r}: reindex-chainstate {reindex:.2f} s, sync {sync:.2f} s, "
              f"sync/reindex ratio {reindex / sync:.3f}")
        # Where the difference lies: the same blocks' connection on both sides, against the rest of each run (for the
        # sync: receiving, parsing, storing and requesting blocks and the steps around each connection; for the
        # reindex: start-up and the steps around each connection, the blocks' reading counted in their connection).
        print(f"  connecting blocks: reindex {r_connect:.2f} s (reading them {r_load:.2f} s), sync {s_connect:.2f} s; "
              f"the rest: reindex {reindex - r_connect:.2f} s, sync {sync - s_connect:.2f} s")
    ratios = sorted(reindex / sync for reindex, sync, _, _ in results)
    spends = args.blocks * (args.p2wpkh + args.mldsa)
    print(f"chain: height {meta['height']}, {spends} spends ({args.p2wpkh} P2WPKH + {args.mldsa} ML-DSA-44 a "
          f"block), {meta['size_on_disk'] / 1e6:.0f} MB")
    print(f"median of {len(ratios)} rounds: sync/reindex ratio {ratios[len(ratios) // 2]:.3f} (goal 0.9 or more)")


if __name__ == "__main__":
    main()
