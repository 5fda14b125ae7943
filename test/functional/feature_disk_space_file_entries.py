#!/usr/bin/env python3
"""A data directory whose file system has bytes to spare but almost no free file entries (inodes), on a small
filesystem of the test's own: a node of 170 blocks stopped cleanly, then 2 free entries and some 400 MB free. The
start-up disk check refuses it for the entries ("Error: Disk space is low for "<dir>"", fewer than 100), before
anything is opened. Past that check (its reserve lowered by -test=no_file_entry_reserve), the open of the block index
and the write of a -reindex's mark, which fail for the entries they lack, end the start with exit status 1, "Error:
Disk space is too low!" and "No space left in <dir>": not a damaged block database, no rebuild offered, nothing
wiped. The check every 5 minutes stops a running node that falls below the entries' reserve as it does below the
bytes'. With entries freed, the plain start runs at 170 with the same coins."""

import os

from framework.small_fs import SmallFilesystem
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

BLOCKS = 170
SIZE_MB = 512
INODES = 2000
LEFT = 2  # free file entries left for the starts below
LOWERED = "-test=no_file_entry_reserve"


class FileEntriesTest(OrrindelTestCase):
    def coins(self, node):
        rpc = self.start_rpc(node)
        stats = rpc.call("gettxoutsetinfo", "muhash")
        state = (rpc.call("getblockcount"), rpc.call("getbestblockhash"), stats["muhash"])
        rpc.close()
        self.assertEqual(node.stop(), 0)
        return state

    def index_files(self, node):
        index = os.path.join(node.chain_dir, "blocks", "index")
        return {name: os.path.getsize(os.path.join(index, name)) for name in os.listdir(index)
                if name.endswith(".ldb")}

    def test_a_data_directory_out_of_file_entries(self):
        node = self.add_node(["-checkblockindex=1"], datadir=os.path.join(self.tmpdir, "small"))
        with SmallFilesystem(node.datadir, size_mb=SIZE_MB, inodes=INODES) as fs:
            rpc = self.start_rpc(node)
            rpc.call("generatetoaddress", BLOCKS, MiniWallet(None).address)
            rpc.close()
            self.assertEqual(node.stop(), 0)
            before = self.coins(node)
            self.assertEqual(before[0], BLOCKS)
            tables = self.index_files(node)
            data_dir = node.chain_dir
            full_disk = f"Error: Disk space is too low!\nNo space left in {data_dir}\n"

            # (what is reached, the start's options, its text, the log line of the moment)
            cases = [
                ("the start-up check", [], f'Error: Disk space is low for "{data_dir}"\n', None),
                ("the block index's open", [LOWERED], full_disk,
                 ("Fatal LevelDB error: IO error: ", os.path.join(data_dir, "blocks", "index"),
                  "No space left on device")),
                ("the mark's write", [LOWERED, "-reindex"], full_disk,
                 (f"Cannot write {os.path.join(data_dir, 'rebuild_in_progress.new')}: No space left on device",)),
                ("the start-up check before a rebuild", ["-reindex"], f'Error: Disk space is low for "{data_dir}"\n',
                 None),
            ]
            for name, args, text, moment in cases:
                with self.subTest(case=name):
                    fs.use_up_inodes(leave=LEFT)
                    self.assertEqual(fs.free_inodes(), LEFT)
                    self.assertGreater(fs.free_bytes(), 400 * 1000 * 1000)
                    since = len(node.read_debug_log())
                    status, _, err = node.run_once(args, timeout=120)
                    fs.release()
                    self.assertEqual(status, 1, err)
                    self.assertIn(text, err)
                    log = node.read_debug_log()[since:]
                    if moment is None:
                        # Refused before anything was opened.
                        self.assertNotIn("Opening LevelDB", log)
                    else:
                        self.assertTrue(any(all(part in line for part in moment) for line in log.splitlines()),
                                        log[-3000:])
                    for wrong in ("Error opening block database", "Please restart with", "Failed to initialize",
                                  "internal error", "Error: Error"):
                        self.assertNotIn(wrong, err)
                    self.assertNotIn("Wiping LevelDB", log)
                    self.assertFalse(os.path.exists(os.path.join(data_dir, "rebuild_in_progress")))
                    self.assertFalse(os.path.exists(os.path.join(data_dir, "rebuild_in_progress.new")))
                    self.assertEqual(self.index_files(node), tables)

            # With room, the plain start runs at the same tip with the same coins: nothing was wiped.
            self.assertEqual(self.coins(node), before)

            # The check every 5 minutes counts file entries too: a running node below their reserve stops as it
            # does below the bytes' reserve, while a write can still finish; the lowered reserve keeps it running.
            for args, stops in (([LOWERED], False), ([], True)):
                with self.subTest(periodic_check=args):
                    rpc = self.start_rpc(node, args)
                    fs.use_up_inodes(leave=50)
                    rpc.call("mockscheduler", 300)
                    if stops:
                        wait_until(lambda: node.process.poll() is not None, timeout=60, what="the check's stop")
                        err = node.read_stderr()
                        self.assertEqual(node.stop(), 1, err)
                        self.assertIn("Error: Disk space is too low!\n", err)
                    else:
                        self.assertEqual(rpc.call("getblockcount"), BLOCKS)
                        self.assertIsNone(node.process.poll())
                        rpc.close()
                        self.assertEqual(node.stop(), 0)
                    fs.release()
            self.assertEqual(self.coins(node), before)


if __name__ == "__main__":
    main()
