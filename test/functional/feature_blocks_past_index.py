#!/usr/bin/env python3
"""Block records that the block files hold past what the block index records are never written over. A node with
a chain in many small block files (-fastprune) and a wallet is pointed at partial copies of its blocks directory
(the first files missing, the last files missing) and rebuilt there with -reindex or -reindex=auto, or takes the
wrong-directory refusal's way out on an empty directory; back on its own blocks directory, following at most the
hint it prints, it has its whole chain and its wallet's balance, invalidating a block ten below the tip and
reconsidering it reads the undo data back, and after three more blocks a reindex finds every block. A new data
directory over a full blocks directory takes the chain in; a node killed just after blocks arrived from a peer takes
in what it had stored and downloads none of it again. A start after a clean stop writes its next block right after
the last one."""

import glob
import os
import shutil

from framework.test_framework import OrrindelTestCase, main
from framework.util import plain_block_files, wait_until
from framework.wallet import MiniWallet

PADDED_BLOCKS = 100  # blocks that carry a padding transaction, about two to a 64 KiB block file
PAD_OUTPUTS = 660    # outputs of a padding transaction: about 28 KB
MISSING = 6          # block files left out of a partial copy
TAKEN_IN = "Took in "
LEFT_WAITING = "{} blocks in {} to {} wait for a parent the block files do not hold; they are read again at each start"


class BlocksPastIndexTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    # --- the chain -------------------------------------------------------------------------------------------

    def build_chain(self):
        """A stopped node with wallet "w": 101 blocks, then PADDED_BLOCKS blocks each with a large transaction, in
        many block files. Its (tip hash, height, balance)."""
        node = self.add_node(["-fastprune"])
        node.start()
        rpc = self.rpc_of(node)
        rpc.call("createwallet", "w")
        w = self.wallet(rpc)
        w_address = w.call("getnewaddress")
        mini = MiniWallet(rpc)
        mini.mine(1)
        rpc.call("generatetoaddress", 100, w_address)
        coin = mini.coins[0]
        for _ in range(PADDED_BLOCKS):
            pad = [(mini.script, 1)] * PAD_OUTPUTS
            tx = mini.spend([coin], outputs=[(mini.script, coin.value - 20_000 - PAD_OUTPUTS)] + pad)
            self.assertIsNone(rpc.call("submitblock", rpc.call("generateblock", w_address, [tx.hex()], False)["hex"]))
            coin = mini.output_coin(tx)
        state = self.chain_state(rpc)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        self.node0 = node
        return state

    def wallet(self, rpc):
        from framework.rpc import PathClient
        return PathClient(rpc, "/wallet/w")

    def chain_state(self, rpc, with_wallet=True):
        state = (rpc.call("getbestblockhash"), rpc.call("getblockcount"))
        if with_wallet:
            state += (self.wallet(rpc).call("getbalances")["mine"],)
        return state

    def copy_node(self, name, with_blocks=True):
        """A stopped copy of the first node's data directory, as a new node with its own ports."""
        datadir = os.path.join(self.tmpdir, name)
        ignore = None if with_blocks else shutil.ignore_patterns("blocks", "chainstate", "wallets")
        shutil.copytree(self.node0.datadir, datadir, ignore=ignore)
        for path in [os.path.join(datadir, "regtest", name) for name in ("orrindeld.pid", ".lock", "debug.log",
                                                                         ".cookie")]:
            if os.path.exists(path):
                os.remove(path)
        return self.add_node(["-fastprune"] + (["-wallet=w"] if with_blocks else []), datadir=datadir)

    def blocks_dir(self, node):
        return os.path.join(node.chain_dir, "blocks")

    def block_files(self, blocks_dir):
        return sorted(glob.glob(os.path.join(blocks_dir, "blk*.dat")))

    def partial_copy(self, node, name, which):
        """A -blocksdir value whose blocks directory holds the node's block and undo files and key, but the first
        or the last MISSING block files (with their undo files)."""
        top = os.path.join(self.tmpdir, name)
        target = os.path.join(top, "regtest", "blocks")
        os.makedirs(target)
        files = self.block_files(self.blocks_dir(node))
        self.assertGreater(len(files), 4 * MISSING)
        left_out = files[:MISSING] if which == "first" else files[-MISSING:]
        for path in files:
            if path in left_out:
                continue
            shutil.copy(path, target)
            rev = path.replace("blk", "rev")
            if os.path.exists(os.path.join(os.path.dirname(rev), os.path.basename(rev))):
                shutil.copy(rev, target)
        shutil.copy(os.path.join(self.blocks_dir(node), "xor.dat"), target)
        return top

    def stored_end(self, path):
        """One past the last byte other than zero of the file (pre-allocated space is zeros)."""
        with open(path, "rb") as f:
            data = f.read()
        return len(data.rstrip(b"\0"))

    def left_waiting_line(self, blocks_dir):
        """The take-in's line for the blocks of a directory whose first block's parent it does not hold: every
        record of every block file, by their magic and length."""
        plain = plain_block_files(blocks_dir, "blk")
        magic = next(iter(plain.values()))[:4]
        count = 0
        for data in plain.values():
            offset = 0
            while data[offset:offset + 4] == magic:
                offset += 12 + int.from_bytes(data[offset + 4:offset + 12], "little")
                count += 1
        return LEFT_WAITING.format(count, min(plain), max(plain))

    def record_at(self, node, path, offset):
        """The block bytes of the record at offset of the block file, read through the directory's key."""
        with open(os.path.join(self.blocks_dir(node), "xor.dat"), "rb") as f:
            key = f.read()
        with open(path, "rb") as f:
            f.seek(offset)
            head = bytes(b ^ key[(offset + i) % 8] for i, b in enumerate(f.read(12)))
            length = int.from_bytes(head[4:], "little")
            body = f.read(length)
        return bytes(b ^ key[(offset + 12 + i) % 8] for i, b in enumerate(body))

    # --- starts ----------------------------------------------------------------------------------------------

    def start(self, node, args=()):
        """Starts the node and waits until its block import (the reindex, the take-in, the first activation) is
        done; an RPC client."""
        since = len(node.read_debug_log())
        node.start(list(args))
        return self.ready(node, since)

    def ready(self, node, since):
        rpc = self.rpc_of(node, since=since)
        node.wait_for_log("initload thread exit", since=since, timeout=120)
        return rpc

    def start_following_hint(self, node, args=()):
        """Starts the node; when the start fails with a rebuild hint, follows it once (with -reindex). An RPC
        client of the running node."""
        since = len(node.read_debug_log())
        node.start(list(args))
        try:
            node.wait_started(since=since, timeout=120)
        except Exception:
            if node.process is None or node.process.poll() is None:
                raise
            err = node.read_stderr()
            node.stop()
            self.assertRegex(err, r"restart with -reindex", err)
            rpc = self.start(node, list(args) + ["-reindex"])
            node.wait_for_log("Reindexing finished", since=since)
            return rpc
        return self.ready(node, since)

    def stop(self, node, rpc):
        rpc.close()
        self.assertEqual(node.stop(), 0)

    def assert_whole_and_sound(self, node, rpc, state, with_wallet=True):
        """The node has the chain of state; a block ten below the tip invalidated and reconsidered brings the tip
        back (the undo data of the blocks above read back); three more blocks, and a reindex finds every block."""
        self.assertEqual(self.chain_state(rpc, with_wallet), state)
        tip, height = state[0], state[1]
        bad = rpc.call("getblockhash", height - 10)
        self.assertIsNone(rpc.call("invalidateblock", bad))
        self.assertEqual(rpc.call("getblockcount"), height - 11)
        self.assertIsNone(rpc.call("reconsiderblock", bad))
        self.assertEqual(rpc.call("getbestblockhash"), tip)
        mined = rpc.call("generatetoaddress", 3, MiniWallet(None).address)
        self.stop(node, rpc)
        since = len(node.read_debug_log())
        rpc = self.start(node, ["-reindex"])
        node.wait_for_log("Reindexing finished", since=since)
        wait_until(lambda: rpc.call("getblockcount") == height + 3, timeout=120, what="the reindexed chain")
        self.assertEqual(rpc.call("getbestblockhash"), mined[-1])
        self.stop(node, rpc)

    # --- the cases -------------------------------------------------------------------------------------------

    def test_blocks_past_the_index_are_kept(self):
        state = self.build_chain()
        own_files = len(self.block_files(self.blocks_dir(self.node0)))

        # A start after a clean stop: the next block's record starts right after the last stored record.
        node = self.copy_node("clean")
        files = self.block_files(self.blocks_dir(node))
        end = self.stored_end(files[-1])
        rpc = self.start(node)
        block = rpc.call("getblock", rpc.call("generatetoaddress", 1, MiniWallet(None).address)[0], 0)
        self.stop(node, rpc)
        self.assertFalse(TAKEN_IN in node.read_debug_log(), "taken in after a clean stop")
        self.assertEqual(self.block_files(self.blocks_dir(node)), files)
        self.assertEqual(self.record_at(node, files[-1], end), bytes.fromhex(block))

        cases = (
            ("first files missing, -reindex", "first", ["-reindex"]),
            ("first files missing, -reindex=auto", "first", ["-reindex=auto"]),
            ("last files missing, -reindex", "last", ["-reindex"]),
            ("last files missing, -reindex=auto", "last", ["-reindex=auto"]),
            ("the way out on an empty directory", "empty", None),
        )
        for n, (name, which, way) in enumerate(cases):
            with self.subTest(case=name):
                node = self.copy_node(f"case{n}")
                if which == "empty":
                    other = os.path.join(self.tmpdir, f"empty{n}")
                    os.makedirs(other)
                    status, _, err = node.run_once([f"-blocksdir={other}"], timeout=120)
                    self.assertEqual(status, 1, err)
                    self.assertIn("To download the chain again instead, remove", err)
                    shutil.rmtree(os.path.join(node.chain_dir, "blocks", "index"))
                    shutil.rmtree(os.path.join(node.chain_dir, "chainstate"))
                    rpc = self.start(node, [f"-blocksdir={other}"])
                    self.assertEqual(rpc.call("getblockcount"), 0)
                else:
                    other = self.partial_copy(node, f"partial{n}", which)
                    waiting = self.left_waiting_line(os.path.join(other, "regtest", "blocks"))
                    since = len(node.read_debug_log())
                    rpc = self.start(node, [f"-blocksdir={other}"] + way)
                    self.assertLess(rpc.call("getblockcount"), state[1])
                    # Past the first files missing nothing connects: the take-in says so, once, and so does every
                    # start that reads them again.
                    for again in range(2 if which == "first" else 1):
                        if again:
                            self.stop(node, rpc)
                            since = len(node.read_debug_log())
                            rpc = self.start(node, [f"-blocksdir={other}"])
                        lines = [line for line in node.read_debug_log()[since:].splitlines()
                                 if "wait for a parent" in line]
                        self.assertEqual(len(lines), 1 if which == "first" else 0, lines)
                        if lines:
                            self.assertTrue(lines[0].endswith(waiting), (lines[0], waiting))
                self.stop(node, rpc)
                rpc = self.start_following_hint(node)
                self.assert_whole_and_sound(node, rpc, state)

        with self.subTest(case="a new data directory over a full blocks directory"):
            node = self.copy_node("fresh", with_blocks=False)
            full = os.path.join(self.tmpdir, "full")
            shutil.copytree(self.blocks_dir(self.node0), os.path.join(full, "regtest", "blocks"),
                            ignore=shutil.ignore_patterns("index"))
            rpc = self.start(node, [f"-blocksdir={full}"])
            self.assertTrue(TAKEN_IN in node.read_debug_log(), "nothing taken in")
            self.stop(node, rpc)
            node.extra_args.append(f"-blocksdir={full}")
            rpc = self.start(node)
            self.assert_whole_and_sound(node, rpc, state[:2], with_wallet=False)

        with self.subTest(case="killed just after blocks arrived from a peer"):
            source = self.copy_node("source")
            source.start(["-debug=net"])
            source_rpc = self.rpc_of(source)
            node = self.start_connected_node(source, extra_args=["-fastprune"])
            rpc = self.rpc_of(node)
            wait_until(lambda: rpc.call("getblockcount") == state[1], timeout=120, what="the download")
            # Past the initial download the block index reaches the disk every few seconds: the blocks that arrive
            # now are stored before it records them.
            mined = source_rpc.call("generatetoaddress", 5, MiniWallet(None).address)
            wait_until(lambda: rpc.call("getblockcount") == state[1] + 5, timeout=60, interval=0.01,
                       what="the new blocks")
            node.kill()
            rpc.close()
            source_rpc.close()
            self.assertEqual(source.stop(), 0)
            # No peer now: what the node has, it had stored.
            since = len(node.read_debug_log())
            node.start(["-connect=0"])
            rpc = self.ready(node, since)
            self.assertEqual(self.chain_state(rpc, with_wallet=False), (mined[-1], state[1] + 5))
            self.stop(node, rpc)


if __name__ == "__main__":
    main()
