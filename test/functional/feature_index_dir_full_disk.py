#!/usr/bin/env python3
"""The indexes' directory on a small filesystem of its own (the data and blocks directories with room): the node
warns of the low space there from the start, a transaction index that cannot write once it is full stops the node
with "Error: Disk space is too low!" and the line naming that directory (never "A fatal internal error occurred"),
a start on it full, or out of file entries, is refused naming it, a start whose filter index directory cannot be
made there (no file or directory left to make, past the start's check) says so in one error line, and once space is
freed the index resumes and catches up."""

import os

from framework.rpc import RPCError
from framework.small_fs import SmallFilesystem
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

# More than the 100 MiB the node needs to start and run, less than the 200 MiB below which it warns.
SIZE_MB = 160
INODES = 4000
INDEXED = 20
# Rounds of ten blocks at most until the index has filled its last pages.
MINING_ROUNDS = 100


class IndexDirFullDiskTest(OrrindelTestCase):
    def wait_txindex(self, rpc, height):
        wait_until(lambda: rpc.call("getindexinfo").get("txindex") == {"synced": True, "best_block_height": height},
                   timeout=60, what=f"txindex synced at {height}")

    def assert_refused(self, node, args, expected):
        status, _, err = node.run_once(args, timeout=60)
        self.assertEqual(status, 1, err)
        self.assertIn(expected, err)
        self.assertNotIn("EXCEPTION", err)
        self.assertNotIn("A fatal internal error occurred", err)

    def test_indexes_directory_filling_up(self):
        node = self.add_node()
        indexes = os.path.join(node.chain_dir, "indexes")
        with SmallFilesystem(indexes, size_mb=SIZE_MB, inodes=INODES) as fs:
            rpc = self.start_rpc(node, ["-txindex"])
            warnings = [w for w in rpc.call("getblockchaininfo")["warnings"] if w.startswith("Disk space for ")]
            self.assertEqual(len(warnings), 1, warnings)
            self.assertTrue(warnings[0].startswith(f'Disk space for "{indexes}" is low: '), warnings)
            address = MiniWallet(None).address
            rpc.call("generatetoaddress", INDEXED, address)
            self.wait_txindex(rpc, INDEXED)

            # Full: an index write fails once the pages its files hold are used up (a few blocks' worth), and the
            # node stops for the operator to free space.
            fs.fill()
            for _ in range(MINING_ROUNDS):
                try:
                    rpc.call("generatetoaddress", 10, address)
                except (RPCError, ConnectionError):
                    break
                if node.process.poll() is not None:
                    break
            wait_until(lambda: node.process.poll() is not None, timeout=60, what="the stop on the full disk")
            stderr = node.read_stderr()
            self.assertEqual(node.stop(), 1, stderr)
            self.assertIn(f"Error: Disk space is too low!\nNo space left in {indexes}\n", stderr)
            self.assertNotIn("A fatal internal error occurred", stderr)
            self.assertNotIn("EXCEPTION", stderr)

            # A start on the full filesystem is refused before the index's database is opened.
            self.assert_refused(node, ["-txindex"], f'Error: Disk space is low for "{indexes}"\n')

            # Room, but no file or directory left to make: the start-up check refuses the directory for the file
            # entries it lacks, and past that check (its reserve lowered) the filter index's directory cannot be
            # created.
            fs.release()
            fs.use_up_inodes()
            self.assert_refused(node, ["-blockfilterindex"], f'Error: Disk space is low for "{indexes}"\n')
            self.assert_refused(node, ["-blockfilterindex", "-test=no_file_entry_reserve"],
                                f'Error: Cannot create directory "{os.path.join(indexes, "blockfilter", "basic")}": '
                                "No space left on device\n")

            # Freed: the index resumes from its last commit and reaches the tip.
            fs.release()
            rpc = self.start_rpc(node, ["-txindex"])
            height = rpc.call("getblockcount")
            self.assertGreater(height, INDEXED)
            self.wait_txindex(rpc, height)
            rpc.close()
            self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
