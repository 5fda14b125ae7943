#!/usr/bin/env python3
# ctest COST: 65
"""A chain learnt from a peer survives a stop on a nearly full disk. A node whose data directory is a small filesystem
of the test's own syncs 200 blocks from a peer; 15 seconds later the disk is filled (to 0 bytes free, and to 256 KiB
free), the node is stopped, space is freed, and the restart with no peer is at the 200th block without -reindex. Where
the disk fills the moment the blocks arrive, a stop that cannot write the chain state exits 1 saying from which height
the next start resumes, and the restart with no peer reaches exactly that height (the blocks of the block files past
the index's records taken in again). A take-in that the disk filling
cuts short says the full disk's stop once on standard error, also through the parent of a -daemonwait start, and the
start after space is freed takes the rest in."""

import os
import re
import shutil
import time

from framework.node import stop_pid
from framework.rpc import RPCError
from framework.small_fs import SmallFilesystem
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

BLOCKS = 200
# Blocks of the take-in that a full disk cuts short, in many small block files (-fastprune).
TAKE_IN_BLOCKS = 3000
TAKING_IN = "Taking in block file blk"
RESUME_LINE = re.compile(r"^Error: The chain state could not be written at stop; the next start resumes from height "
                         r"(\d+)$", re.M)


class StopOnFullDiskTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.source = self.add_node(["-debug=net"])
        self.source.start()
        rpc = self.rpc_of(self.source)
        self.tip = rpc.call("generatetoaddress", BLOCKS, MiniWallet(rpc).address)[-1]

    def small_chain_dir(self, name):
        """A small filesystem under the network's directory of a new node's data directory: the node's own files
        fill it, while the test's stdout and stderr files beside it stay writable."""
        return SmallFilesystem(os.path.join(self.tmpdir, name, "regtest"), size_mb=160)

    def sync_from_source(self, fs):
        node = self.add_node(["-listen=0", "-checkblockindex=1"], datadir=os.path.dirname(fs.path))
        node.start([f"-connect=127.0.0.1:{self.source.p2p_port}"])
        rpc = self.rpc_of(node)
        wait_until(lambda: rpc.call("getbestblockhash") == self.tip, timeout=60, what="the sync of the peer's blocks")
        return node, rpc

    def stop(self, node, rpc):
        """The operator's stop (the node may already be stopping on its own); the exit status and stderr."""
        try:
            self.assertEqual(rpc.call("stop"), "Orrindel stopping")
        except (RPCError, OSError):
            pass
        wait_until(lambda: node.process.poll() is not None, timeout=60, what="the node's exit")
        return node.stop(), node.read_stderr()

    def resume_height(self, status, stderr):
        """The height a failed stop names; None after a clean stop."""
        lines = RESUME_LINE.findall(stderr)
        if status == 0:
            self.assertEqual(lines, [], stderr)
            return None
        self.assertEqual(status, 1, stderr)
        self.assertEqual(len(lines), 1, stderr)
        return int(lines[0])

    def tip_alone(self, node, expected_height):
        """Restarts with no peer (-connect=0) and reads the tip it reaches from its own files, with the coins of
        the source's chain at that tip."""
        since = len(node.read_debug_log())
        node.start()
        rpc = self.rpc_of(node, since=since)
        self.assertEqual(rpc.call("getconnectioncount"), 0)
        # The blocks the stored coins lack are replayed, and those the block files hold past the index's records
        # taken in, after "Done loading": the tip is read once that import has ended.
        node.wait_for_log("initload thread exit", since=since, timeout=120)
        self.assertEqual(rpc.call("getblockcount"), expected_height, node.read_stderr())
        self.assertEqual(rpc.call("getconnectioncount"), 0)
        if expected_height == BLOCKS:
            source = self.rpc_of(self.source)
            self.assertEqual(rpc.call("gettxoutsetinfo", "muhash")["muhash"],
                             source.call("gettxoutsetinfo", "muhash")["muhash"])
        return rpc

    def test_stop_after_the_blocks_settled(self):
        for leave in (0, 256 * 1024):
            with self.subTest(free=leave), self.small_chain_dir(f"node_free{leave}") as fs:
                node, rpc = self.sync_from_source(fs)
                time.sleep(15)  # the operator's pause: no stop, no flush, nothing else
                fs.fill(leave_bytes=leave)
                status, stderr = self.stop(node, rpc)
                fs.release()
                rpc = self.tip_alone(node, BLOCKS)
                self.assertEqual(rpc.call("getbestblockhash"), self.tip)
                self.assertEqual(node.stop(), 0)
                # A stop that could not write the coins says so, naming the height the restart reached.
                self.assertIn(self.resume_height(status, stderr), (None, BLOCKS), stderr)

    def test_disk_full_as_the_blocks_arrive(self):
        with self.small_chain_dir("node_at_once") as fs:
            node, rpc = self.sync_from_source(fs)
            fs.fill()
            # The batched block-index write fails and stops the node, or the operator's stop comes first.
            status, stderr = self.stop(node, rpc)
            resumed = self.resume_height(status, stderr)
            self.assertIsNotNone(resumed, stderr)
            fs.release()
            self.tip_alone(node, resumed)
            self.assertEqual(node.stop(), 0)

    def test_a_take_in_cut_by_a_full_disk_says_so_once(self):
        """A new data directory over a blocks directory of TAKE_IN_BLOCKS blocks in many small files takes them in;
        the disk fills while it does. The node stops with exit status 1 and prints the full disk's stop once on
        standard error, in the foreground as through the parent of a -daemonwait start, which prints what its
        detached child met; with room again the next start takes the rest in and reaches the tip."""
        maker, tip = self.mined_node(TAKE_IN_BLOCKS, ["-fastprune"])

        for detach in ([], ["-daemonwait"]):
            with self.subTest(args=detach), self.small_chain_dir(f"takein{len(detach)}") as fs:
                shutil.copytree(os.path.join(maker.chain_dir, "blocks"), os.path.join(fs.path, "blocks"),
                                ignore=shutil.ignore_patterns("index"))
                node = self.add_node(["-fastprune", "-listen=0", "-connect=0"], datadir=os.path.dirname(fs.path))
                node.start(detach)
                wait_until(lambda: TAKING_IN in node.read_debug_log(), timeout=120, interval=0.005,
                           what="the take-in under way")
                if detach:
                    # The detached child, should the test fail before it ends.
                    self.addCleanup(stop_pid, int(node.read_pid_file()))
                fs.fill()
                wait_until(lambda: node.process.poll() is not None, timeout=120, what="the node's stop")
                stderr = node.read_stderr()
                self.assertEqual(node.stop(), 1, stderr)
                # Each write the full disk failed stops the node; the stop is said once.
                self.assertEqual(stderr.count("Error: Disk space is too low!"), 1, stderr)
                self.assertIn(f"Error: Disk space is too low!\nNo space left in {fs.path}\n", stderr)
                # The chain state of a take-in's first start has no height to resume from yet.
                self.assertEqual(stderr.count("Error: The chain state could not be written at stop; the next start "
                                              "builds it again from the first block\n"), 1, stderr)
                if detach:
                    # The parent returns once its child has shut down.
                    self.assertFalse(os.path.exists(node.pid_file_path))
                    continue

                fs.release()
                since = len(node.read_debug_log())
                node.start()
                rpc = self.rpc_of(node, since=since)
                wait_until(lambda: rpc.call("getbestblockhash") == tip, timeout=240, what="the rest taken in")
                self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
