#!/usr/bin/env python3
"""The three indexes catch up on a data directory whose filesystem (a small one of the test's own) fills up: the
node stops as the periodic disk check stops it (exit status 1, "Error: Disk space is too low!" on stderr), never by
a signal. After space is freed, a start without -reindex resumes every index from where it had committed, and at
the tip each serves what the indexes of a node that built them from scratch over the same chain serve: every filter
and filter header, the coin statistics, and the transactions found by id.

The indexes start once the block import (-loadblock) has ended: the disk fills while the import reads, after the
start-up disk check, so that the indexes catch up on a full disk."""

import os
import re
import shutil
import signal

from framework.small_fs import SmallFilesystem
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

INDEXES = ["-txindex", "-blockfilterindex", "-coinstatsindex"]
INDEX_NAMES = ("txindex", "basic block filter index", "coinstatsindex")
INDEXED_FIRST = 600
TIP = 1000
# Sparse: it takes no space, and reading it through keeps the import busy for a few seconds.
IMPORT_FILE_BYTES = 2 << 30
REBUILD_LINE = "stored state cannot be reconciled with the block index; rebuilding"


class IndexFullDiskTest(OrrindelTestCase):
    def wait_indexes_synced(self, rpc, height):
        def synced():
            info = rpc.call("getindexinfo")
            return all(info.get(name) == {"synced": True, "best_block_height": height} for name in INDEX_NAMES)
        wait_until(synced, timeout=90, what=f"indexes synced at height {height}")

    def served(self, rpc):
        """Per block of the active chain: its filter and filter header, the coin statistics after it (every 25th
        block and the tip), and every transaction of it found by id alone (the genesis block's is not indexed)."""
        out = []
        for height in range(rpc.call("getblockcount") + 1):
            block_hash = rpc.call("getblockhash", height)
            block = rpc.call("getblock", block_hash, 1)
            txs = [rpc.call("getrawtransaction", txid, False) for txid in block["tx"][1 if height == 0 else 0:]]
            stats = rpc.call("gettxoutsetinfo", "muhash", height) if height % 25 == 0 or height == TIP else None
            out.append((rpc.call("getblockfilter", block_hash), txs, stats))
        return out

    def test_indexes_catching_up_on_a_filling_disk(self):
        blocks_dir = os.path.join(self.tmpdir, "blocks")
        os.makedirs(blocks_dir)
        import_file = os.path.join(self.tmpdir, "bootstrap.dat")
        node = self.add_node([f"-blocksdir={blocks_dir}"])
        # The network's data directory on the small filesystem; the node's stdout and stderr files stay outside it.
        with SmallFilesystem(node.chain_dir, size_mb=160) as fs:
            # The indexes hold the first blocks; more blocks come while they are off.
            rpc = self.start_rpc(node, INDEXES)
            wallet = MiniWallet(rpc)
            wallet.mine(101)
            for _ in range(5):
                spend = wallet.spend(wallet.mature_coins(rpc.call("getblockcount") + 1)[:3])
                wallet.mine(1, [spend])
            rpc.call("generatetoaddress", INDEXED_FIRST - rpc.call("getblockcount"), wallet.address)
            self.wait_indexes_synced(rpc, INDEXED_FIRST)
            rpc.close()
            self.assertEqual(node.stop(), 0)
            rpc = self.start_rpc(node)
            wallet.rpc = rpc
            for _ in range(3):
                spend = wallet.spend(wallet.mature_coins(rpc.call("getblockcount") + 1)[:3])
                wallet.mine(1, [spend])
            rpc.call("generatetoaddress", TIP - rpc.call("getblockcount"), wallet.address)
            tip = rpc.call("getbestblockhash")
            rpc.close()
            self.assertEqual(node.stop(), 0)

            # The node to compare with: the same chain and coins, its indexes built from nothing.
            fresh = self.add_node([f"-blocksdir={os.path.join(self.tmpdir, 'fresh_blocks')}"])
            shutil.copytree(blocks_dir, os.path.join(self.tmpdir, "fresh_blocks"))
            shutil.copytree(node.chain_dir, fresh.chain_dir,
                            ignore=shutil.ignore_patterns("indexes", "debug.log", ".lock", "*.pid", ".cookie"))

            # The disk fills after the start-up check, while the block import that comes before the catch-up reads
            # a file of no blocks (a bootstrap download that broke off: zeros); the indexes then catch up from
            # INDEXED_FIRST on a full disk.
            with open(import_file, "wb") as f:
                f.truncate(IMPORT_FILE_BYTES)
            since = len(node.read_debug_log())
            node.start(INDEXES + [f"-loadblock={import_file}"])
            node.wait_for_log("Importing blocks file", since=since)
            fs.fill()
            self.assertNotIn("Loaded 0 blocks from external file", node.read_debug_log()[since:],
                             "the import ended before the disk was full")
            wait_until(lambda: node.process.poll() is not None, timeout=60, what="the stop on a full disk")
            # The debug log lies on the full disk too: the console says why the node stopped.
            stderr = node.read_stderr()
            status = node.stop()
            self.assertNotEqual(status, -signal.SIGABRT, stderr)
            self.assertEqual(status, 1, stderr)
            self.assertIn("Error: Disk space is too low!\n", stderr)
            self.assertNotIn("EXCEPTION", stderr)
            self.assertNotIn("terminate called", stderr)

            # Space freed: every index resumes without -reindex and reaches the tip.
            fs.release()
            since = len(node.read_debug_log())
            rpc = self.start_rpc(node, INDEXES)
            self.wait_indexes_synced(rpc, TIP)
            self.assertEqual(rpc.call("getbestblockhash"), tip)
            log = node.read_debug_log()[since:]
            self.assertNotIn(REBUILD_LINE, log)
            # Each from its last commit: above the blocks it held before, below the tip it did not reach.
            for name in INDEX_NAMES:
                found = re.search(f"Syncing {name} with block chain from height ([0-9]+)\n", log)
                self.assertIsNotNone(found, name)
                self.assertTrue(INDEXED_FIRST < int(found.group(1)) < TIP, found.group(0))

            fresh_rpc = self.start_rpc(fresh, INDEXES)
            self.wait_indexes_synced(fresh_rpc, TIP)
            self.assertEqual(self.served(rpc), self.served(fresh_rpc))
            rpc.close()
            self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
