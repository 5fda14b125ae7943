#!/usr/bin/env python3
"""A block filter file that the running node can read but not write (given to root with mode 0644, or mode 0444,
under a node run without the rights that bypass file modes): the next block stops the node with exit status 1 and
"Error: Cannot open <fltr file>: <the system's reason>", with no text of an internal error. The filters written
before still answer up to the stop, and once the file is mended a plain start catches the index up to the tip and
serves the new block's filter."""

import errno
import glob
import os

from framework.test_framework import OrrindelTestCase, main
from framework.unprivileged import Unprivileged
from framework.util import wait_until

BLOCKS = 120
DENIED = f"{os.strerror(errno.EACCES)} ({errno.EACCES})"


class FilterFileCannotOpenTest(OrrindelTestCase):
    def synced(self, rpc):
        wait_until(lambda: rpc.call("getindexinfo")["basic block filter index"]["synced"], timeout=120,
                   what="the filter index's catch-up")

    def test_the_next_block_stops_the_node_naming_the_file(self):
        runner = Unprivileged(self)
        node = self.add_node(["-blockfilterindex=basic"])
        runner.run(node)
        rpc = self.start_rpc(node)
        self._mine(rpc, BLOCKS)
        self.synced(rpc)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        files = sorted(glob.glob(os.path.join(node.chain_dir, "indexes", "blockfilter", "basic", "fltr*.dat")))
        self.assertEqual(len(files), 1, files)
        fltr = files[0]

        # Each way the file may be refused for writing: another owner with the usual mode, and a mode without the
        # write bit.
        ways = [("mode 0444", lambda: os.chmod(fltr, 0o444))]
        if runner.uid is not None:
            ways.insert(0, ("root-owned 0644", lambda: (os.chown(fltr, 0, 0), os.chmod(fltr, 0o644))))
        for name, refuse in ways:
            with self.subTest(way=name):
                rpc = self.start_rpc(node)
                self.synced(rpc)
                height = rpc.call("getblockcount")
                tip = rpc.call("getbestblockhash")
                with open(fltr, "rb") as f:
                    stored = f.read()
                refuse()
                # A filter stored before reads still: only writes are refused.
                self.assertIn("filter", rpc.call("getblockfilter", tip))
                try:
                    self._mine(rpc, 1)
                except Exception:
                    pass  # the node may stop before it answers
                wait_until(lambda: node.process.poll() is not None, timeout=120, what="the node's stop")
                rpc.close()
                self.assertEqual(node.stop(), 1)
                err = node.read_stderr()
                self.assertIn(f"Error: Cannot open {fltr}: {DENIED}", err)
                self.assertNotIn("internal error", err)
                self.assertNotIn("Failed to write block", err)
                with open(fltr, "rb") as f:
                    self.assertEqual(f.read(), stored)

                if runner.uid is not None:
                    os.chown(fltr, runner.uid, runner.gid)
                os.chmod(fltr, 0o644)
                rpc = self.start_rpc(node)
                self.synced(rpc)
                self.assertEqual(rpc.call("getblockcount"), height + 1)
                new_tip = rpc.call("getbestblockhash")
                self.assertEqual(rpc.call("getindexinfo")["basic block filter index"]["best_block_height"],
                                 height + 1)
                self.assertIn("filter", rpc.call("getblockfilter", new_tip))
                rpc.close()
                self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
