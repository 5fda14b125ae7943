#!/usr/bin/env python3
"""Loading the chain at start-up: a "-loadblock" import of 110 blocks and a saved mempool, the mempool dump at
shutdown (none over a mempool file that is there and that the node could not open), a restart from the stored
chain, the rebuild after a damaged block index, the text of a removed block index and each rebuild it names,
"-stopafterblockimport", the software-expiry warning and the debug categories. A removed block index under -prune,
or beside block files that lack the first one (a node that pruned, whose flag went with the index), names only
-reindex, which downloads the chain again: followed with the intact node as the peer, it brings back the chain and
the wallets, and a pruned node stays pruned."""

import errno
import glob
import os
import shutil
import subprocess
import time

from framework.damaged_chain import DamagedChainTestCase
from framework.readme import doc_text, table_row
from framework.test_framework import OrrindelTestCase, main
from framework.unprivileged import Unprivileged
from framework.util import wait_until

# The block index does not load: a rebuild of the chain state alone cannot mend it.
REBUILD_HINT = ".\nPlease restart with -reindex to recover."


def make_regtest_files(directory):
    """Writes blocks.dat (110 blocks) and mempool.dat (one spend of block 1's coinbase); returns their paths and
    the hash of block 110."""
    tool = os.environ.get("ORRINDEL_MAKE_REGTEST_FILES", "")
    if not tool:
        raise RuntimeError("ORRINDEL_MAKE_REGTEST_FILES does not name the make_regtest_files tool")
    blocks = os.path.join(directory, "blocks.dat")
    mempool = os.path.join(directory, "mempool.dat")
    out = subprocess.run([tool, blocks, mempool], check=True, capture_output=True, text=True, timeout=120).stdout
    tip_hash = out.split()[0]
    return blocks, mempool, tip_hash


class StartupChainstateTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.blocks, self.mempool, self.tip_hash = make_regtest_files(self.tmpdir)

    def imported_node(self, extra_args=None):
        """A node that imported the 110 blocks and the mempool file, then stopped."""
        node = self.add_node(extra_args)
        os.makedirs(node.chain_dir, exist_ok=True)
        with open(self.mempool, "rb") as src, open(os.path.join(node.chain_dir, "mempool.dat"), "wb") as dst:
            dst.write(src.read())
        node.start([f"-loadblock={self.blocks}"])
        node.wait_for_log(f"UpdateTip: new best={self.tip_hash} height=110")
        node.wait_for_log("Imported mempool transactions from file: 1 succeeded")
        return node

    def test_import_dump_and_restart(self):
        node = self.imported_node()
        self.assertEqual(node.stop(), 0)
        log = node.read_debug_log()
        self.assertIn("Dumped mempool", log)
        self.assertIn("Writing 1 mempool transactions to file...", log)

        marker = os.path.join(self.tmpdir, "started")
        node.start([f"-startupnotify=touch {marker}"])
        wait_until(lambda: "Done loading" in node.read_debug_log()[len(log):], timeout=60, what="restart")
        restart_log = node.read_debug_log()[len(log):]
        self.assertTrue(f"Loaded best chain: hashBestChain={self.tip_hash} height=110" in restart_log)
        self.assertTrue("nBestHeight = 110" in restart_log)
        wait_until(lambda: "Imported mempool transactions from file: 1 succeeded" in node.read_debug_log()[len(log):],
                   timeout=60, what="mempool reload")
        wait_until(lambda: os.path.exists(marker), timeout=30, what="-startupnotify command")
        self.assertEqual(node.stop(), 0)

    def test_a_mempool_file_that_cannot_be_opened_is_kept(self):
        """A mempool.dat that is there and that the node cannot open (a chmod, another owner) is not a missing one:
        the start says so with the path and the reason, the mempool counts as not loaded, and neither the stop nor
        "savemempool" writes over the file. With the mode mended, the next start loads its transaction."""
        node = self.add_node()
        os.makedirs(node.chain_dir, exist_ok=True)
        path = os.path.join(node.chain_dir, "mempool.dat")
        shutil.copy(self.mempool, path)
        Unprivileged(self).run(node)
        with open(path, "rb") as f:
            stored = f.read()
        mode = os.stat(path).st_mode & 0o7777
        os.chmod(path, 0)
        rpc = self.start_rpc(node, [f"-loadblock={self.blocks}"])
        node.wait_for_log(f"Cannot open {path}: {os.strerror(errno.EACCES)} ({errno.EACCES}); the mempool starts "
                          "without its transactions, and the file is kept")
        self.assertFalse(rpc.call("getmempoolinfo")["loaded"])
        self.assert_rpc_error(-1, "The mempool was not loaded yet", "savemempool", rpc=rpc)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        self.assertEqual(os.stat(path).st_mode & 0o7777, 0)
        os.chmod(path, mode)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), stored)
        since = len(node.read_debug_log())
        node.start()
        wait_until(lambda: "Imported mempool transactions from file: 1 succeeded" in node.read_debug_log()[since:],
                   timeout=60, what="the mempool's load")
        self.assertEqual(node.stop(), 0)

    def test_a_priority_file_that_cannot_be_opened_is_kept(self):
        """The same of mempool-dranq.dat, the prioritizations beside mempool.dat: the transactions load, the pool counts
        as not loaded, and neither a kill nor a stop (whose dump would replace the file, or remove it for a pool
        without prioritizations) changes it. With the mode mended, the next start has the prioritization back."""
        node = self.add_node()
        os.makedirs(node.chain_dir, exist_ok=True)
        shutil.copy(self.mempool, os.path.join(node.chain_dir, "mempool.dat"))
        Unprivileged(self).run(node)
        args = ["-checkblockindex=1"]
        rpc = self.start_rpc(node, args + [f"-loadblock={self.blocks}"])
        node.wait_for_log("Imported mempool transactions from file: 1 succeeded")
        [txid] = rpc.call("getrawmempool")
        self.assertTrue(rpc.call("prioritisetransaction", txid, 1.5, 0))
        rpc.close()
        self.assertEqual(node.stop(), 0)
        path = os.path.join(node.chain_dir, "mempool-dranq.dat")
        with open(path, "rb") as f:
            stored = f.read()
        mode = os.stat(path).st_mode & 0o7777
        os.chmod(path, 0)
        for end in ("kill", "stop"):
            with self.subTest(end=end):
                since = len(node.read_debug_log())
                rpc = self.start_rpc(node, args)
                node.wait_for_log(f"Cannot open {path}: {os.strerror(errno.EACCES)} ({errno.EACCES}); the mempool "
                                  "starts without its prioritizations, and the files are kept", since=since)
                node.wait_for_log("Imported mempool transactions from file: 1 succeeded", since=since)
                self.assertEqual(rpc.call("getrawmempool"), [txid])
                self.assertEqual(rpc.call("getprioritisedtransactions"), {})
                self.assertFalse(rpc.call("getmempoolinfo")["loaded"])
                self.assert_rpc_error(-1, "The mempool was not loaded yet", "savemempool", rpc=rpc)
                rpc.close()
                if end == "kill":
                    node.kill()
                else:
                    self.assertEqual(node.stop(), 0)
                self.assertEqual(os.stat(path).st_mode & 0o7777, 0)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), stored)
        os.chmod(path, mode)
        since = len(node.read_debug_log())
        rpc = self.start_rpc(node, args)
        node.wait_for_log("Imported mempool transactions from file: 1 succeeded", since=since)
        self.assertEqual(rpc.call("getprioritisedtransactions")[txid]["priority_delta"], 1.5)
        self.assertTrue(rpc.call("getmempoolinfo")["loaded"])
        rpc.close()
        self.assertEqual(node.stop(), 0)

    def test_damaged_block_index_and_automatic_reindex(self):
        node = self.imported_node()
        self.assertEqual(node.stop(), 0)
        index_files = glob.glob(os.path.join(node.chain_dir, "blocks", "index", "*"))
        self.assertTrue(index_files)
        for path in index_files:
            if os.path.basename(path) in ("LOCK",):
                continue
            with open(path, "wb") as f:
                f.write(b"\xde\xad" * 64)

        offset = len(node.read_debug_log())
        status, _, err = node.run_once()
        self.assertEqual(status, 1)
        self.assertIn(REBUILD_HINT, err)
        # The offer of a rebuild, declined, is an error: said and logged as one.
        self.assertEqual(err, "Error: Error opening block database" + REBUILD_HINT + "\n")
        self.assertIn("[error] Error opening block database" + REBUILD_HINT, node.read_debug_log()[offset:])
        # No empty caption before the text.
        self.assertEqual([line for line in node.read_debug_log()[offset:].splitlines() if "Z : " in line], [])
        self.assertFalse(os.path.exists(node.pid_file_path))

        before = len(node.read_debug_log())
        node.start(["-reindex=auto"])
        node.wait_for_log("Automatically running a reindex.")
        wait_until(lambda: f"new best={self.tip_hash} height=110" in node.read_debug_log()[before:], timeout=120,
                   what="reindex to height 110")
        self.assertEqual(node.stop(), 0)

    def test_removed_block_index_names_both_rebuilds(self):
        node = self.imported_node()
        self.assertEqual(node.stop(), 0)
        index = os.path.join(node.chain_dir, "blocks", "index")
        shutil.rmtree(index)
        text = (f"Error: The block index in {index} is missing. Restart with -reindex-chainstate or -reindex to "
                "rebuild it from the block files.\n")
        # The page on damaged files gives the text, and either rebuild as the way out.
        row = table_row(doc_text("damaged-files.md"), "The node prints", f'"{text.strip().replace(index, "<index>")}"')
        self.assertIn("either rebuild", row["What to do"])
        # The text holds at the next start too, over the empty index the first one left.
        for attempt in range(2):
            offset = len(node.read_debug_log())
            status, _, err = node.run_once(["-checkblockindex=1"])
            self.assertEqual((status, err), (1, text), attempt)
            log = node.read_debug_log()[offset:]
            self.assertIn(f"[error] {text[len('Error: '):]}", log)
            self.assertEqual([line for line in log.splitlines() if "Z : " in line], [])
            self.assertFalse(os.path.exists(node.pid_file_path))

        # Each rebuild it names, from its own copy, brings back the chain, and the plain start after it runs.
        # -reindex=auto takes the rebuild it is asked for.
        for way in (["-reindex-chainstate"], ["-reindex"], ["-reindex=auto"]):
            with self.subTest(way=way):
                copy_dir = os.path.join(self.tmpdir, f"copy{len(self.nodes)}")
                shutil.copytree(node.datadir, copy_dir)
                copy = self.add_node(datadir=copy_dir)
                for args in (way, []):
                    offset = len(copy.read_debug_log())
                    copy.start(["-checkblockindex=1"] + args)
                    wait_until(lambda: f"Loaded best chain: hashBestChain={self.tip_hash} height=110"
                               in copy.read_debug_log()[offset:] or
                               f"new best={self.tip_hash} height=110" in copy.read_debug_log()[offset:],
                               timeout=120, what=f"{args}: the tip at height 110")
                    copy.wait_started(since=offset)
                    log = copy.read_debug_log()[offset:]
                    self.assertEqual([line for line in log.splitlines() if "[error]" in line], [], args)
                    if args == ["-reindex=auto"]:
                        self.assertIn("Automatically running a reindex.", log)
                    self.assertEqual(copy.stop(), 0, args)
                self.assertNotIn("Wiping LevelDB", log)

    def test_stop_after_block_import(self):
        node = self.add_node()
        status, _, err = node.run_once([f"-loadblock={self.blocks}", "-stopafterblockimport"], timeout=120)
        self.assertEqual(status, 0, err)
        log = node.read_debug_log()
        self.assertTrue("Stopping after block import" in log)
        self.assertTrue(f"new best={self.tip_hash} height=110" in log)
        # Neither the mempool was loaded nor, therefore, written back.
        self.assertFalse("Dumped mempool" in log)

    def test_software_expiry_warning(self):
        expiry = int(time.time()) + 10 * 86400
        date = time.strftime("%Y-%m-%d", time.gmtime(expiry))
        text = ("Warning: This software expires soon, and may fall out of consensus. Before "
                f"{date}, you must choose to upgrade or override this expiration.")
        node = self.add_node()
        node.start([f"-softwareexpiry={expiry}"])
        node.wait_started()
        wait_until(lambda: text in node.read_stderr(), timeout=15, what="expiry warning")
        self.assertEqual(node.stop(), 0)

        quiet = self.add_node()
        quiet.start(["-softwareexpiry=-1"])
        quiet.wait_started()
        time.sleep(3)
        self.assertNotIn("expire", quiet.read_stderr())
        self.assertNotIn("expire", quiet.read_debug_log().split("Done loading", 1)[1])
        self.assertEqual(quiet.stop(), 0)

    def test_debug_category_takes_effect(self):
        node = self.add_node(["-debug=rpc"])
        node.start()
        node.wait_started()
        self.assertIn("[rpc] Starting RPC", node.read_debug_log())
        self.assertEqual(node.stop(), 0)


class RemovedIndexOfAPrunedNodeTest(DamagedChainTestCase):
    def test_removed_index_names_only_the_download(self):
        self.start_source()
        row = table_row(doc_text("damaged-files.md"), "The node prints",
                        '"Error: The block index in <index> is missing. Restart with -reindex to download the chain '
                        'again."')
        self.assertIn("Restart with `-reindex`", row["What to do"])
        # (case, what else is gone, the node's options)
        cases = [
            ("-prune given", [], ["-prune=550"]),
            ("the first block file gone", ["blk00000.dat", "rev00000.dat"], []),
        ]
        for name, gone, args in cases:
            with self.subTest(case=name):
                node = self.copy(name.replace(" ", "_"))
                index = os.path.join(self.blocks_dir(node), "index")
                shutil.rmtree(index)
                for file_name in gone:
                    os.remove(os.path.join(self.blocks_dir(node), file_name))
                text = f"Error: The block index in {index} is missing. Restart with -reindex to download the chain again.\n"
                # The text holds at the next start too, over the empty index the first one left.
                for _ in range(2):
                    self.refused_with(node, args, text)
                # The way out printed.
                self.run_to_reference(node, args + ["-reindex"], peer=True)
                self.two_plain_starts(node, args)
                if args:
                    rpc = self.start_rpc(node, args)
                    self.assertTrue(rpc.call("getblockchaininfo")["pruned"])
                    rpc.close()
                    self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
