#!/usr/bin/env python3
"""A -reindex that meets a block file it cannot open (made mode 000 while the reindex is held before it, under a node
run without the rights that bypass file modes) stops with exit status 1 and "Error: Cannot open <file>: <the
system's reason>", rather than ending the reindex there and running on hundreds of blocks short. The reindex stays
marked: the next plain start, with the file readable again, reindexes from the first file and finishes at the tip
with the same UTXO set.

The reindex is held before the last block file with "-test=pause_reindex_last_file", every file before it read, and
stopped there, then killed there in the start that resumes it: no step depends on how fast the machine reads."""

import errno
import os
import stat

from framework.test_framework import OrrindelTestCase, main
from framework.unprivileged import Unprivileged
from framework.util import wait_until

# Enough blocks for several small block files (-fastprune): the reindex reads them all before it meets the last.
BLOCKS = 1200
DENIED = f"{os.strerror(errno.EACCES)} ({errno.EACCES})"
PAUSE = "-test=pause_reindex_last_file"


class ReindexUnopenableFileTest(OrrindelTestCase):
    @staticmethod
    def chain_state(rpc):
        info = rpc.call("gettxoutsetinfo", "muhash")
        return rpc.call("getbestblockhash"), info["height"], info["muhash"]

    def held_before(self, node, args, name):
        """Starts the node with args and the pause; the log of that start once the reindex is held before name."""
        since = len(node.read_debug_log())
        offset = node.debug_log_size()
        node.start(args + [PAUSE])
        node.wait_for_log_after(offset, f"Test: the reindex pauses before {name} until the node stops", timeout=300)
        return node.read_debug_log()[since:]

    def test_a_reindex_stops_at_a_file_it_cannot_open_and_resumes(self):
        node = self.add_node(["-fastprune", "-checkblockindex=1"])
        Unprivileged(self).run(node)
        rpc = self.start_rpc(node)
        self._mine(rpc, BLOCKS)
        reference = self.chain_state(rpc)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        blocks_dir = os.path.join(node.chain_dir, "blocks")
        files = sorted(name for name in os.listdir(blocks_dir) if name.startswith("blk"))
        self.assertGreaterEqual(len(files), 5, files)
        last = os.path.join(blocks_dir, files[-1])
        mode = stat.S_IMODE(os.stat(last).st_mode)

        # Held before the last file with every file before it read: a stop there, then a kill in the start that
        # resumes the reindex. Neither ends it.
        log = self.held_before(node, ["-reindex"], files[-1])
        self.assertIn(f"Reindexing block file {files[-2]}", log)
        self.assertEqual(node.stop(), 0)
        self.held_before(node, [], files[-1])
        node.kill()

        os.chmod(last, 0)
        since = len(node.read_debug_log())
        node.start()
        # A reindex that took the file for the end of the block files would finish and run on.
        wait_until(lambda: node.process.poll() is not None or "Reindexing finished" in node.read_debug_log()[since:],
                   timeout=300, what="the reindex's end")
        err = node.read_stderr()
        self.assertEqual((node.stop(), err), (1, f"Error: Cannot open {last}: {DENIED}\n"))
        log = node.read_debug_log()[since:]
        self.assertIn(f"Reindexing block file {files[-2]}", log)
        self.assertNotIn("Reindexing finished", log)

        os.chmod(last, mode)
        since = len(node.read_debug_log())
        rpc = self.start_rpc(node)
        wait_until(lambda: rpc.call("getbestblockhash") == reference[0], timeout=300, what="the tip")
        self.assertEqual(self.chain_state(rpc), reference)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        log = node.read_debug_log()[since:]
        self.assertIn("Reindexing block file blk00000.dat", log)
        self.assertIn("Reindexing finished", log)

        # Finished: the next start reindexes nothing.
        since = len(node.read_debug_log())
        rpc = self.start_rpc(node)
        self.assertEqual(self.chain_state(rpc), reference)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        self.assertNotIn("Reindexing block file", node.read_debug_log()[since:])


if __name__ == "__main__":
    main()
