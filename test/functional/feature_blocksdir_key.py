#!/usr/bin/env python3
"""A node of 150 blocks started once with -blocksdir naming an empty directory: the start is refused and leaves no
obfuscation key file there. The operator moves the block files in; a start, and a -reindex over them under a key
they were not written with, are refused naming the key and change nothing; once the key written with them is back,
-reindex recovers every block, and so does a reindex whose first record (the genesis block) no longer reads. A
node whose key file was replaced: a plain start, -reindex=auto, -reindex-chainstate and -reindex are all refused
naming the key, before anything is wiped, and the key put back brings the chain back. A key file cut short (0 or
5 bytes) is refused the same way by every kind of start, naming the file and the ways out, and is never rewritten
or replaced, also where no block file needs it. A first start on a new blocks directory still writes its key. Block files whose every record was zeroed but a fragment, under the key they
were written with, are damaged, not of another key: the start, -reindex-chainstate and -reindex=auto are refused
with the text of block files that lack their blocks, and each of its two ways out brings the chain and the wallets
back from a peer."""

import glob
import os
import re
import shutil

from framework.damaged_chain import DamagedChainTestCase
from framework.readme import doc_text, table_row
from framework.test_framework import OrrindelTestCase, main
from framework.util import copy_stopped_datadir, digest_block_files as digest_files, wait_until

KEY_FILE = "xor.dat"
LOAD_REFUSED = "Error loading block database."


def key_refusal(blocks_dir):
    return (f"Error: The block files in {blocks_dir} do not read under the obfuscation key in "
            f"{os.path.join(blocks_dir, KEY_FILE)}; restore the key file that was written with them\n")


def short_key_text(key_path, held):
    blocks = os.path.dirname(key_path)
    chainstate = os.path.join(os.path.dirname(blocks), "chainstate")
    return (f"Error: The obfuscation key file {key_path} holds {held} bytes, not 8. Restore the key file that was "
            "written with the block files (8 zero bytes if the directory was created with -blocksxor=0), or remove "
            f"{blocks} and {chainstate} to download the chain again.\n")


class BlocksdirKeyTest(OrrindelTestCase):
    def test_wrong_blocksdir_then_files_moved_in(self):
        node, tip = self.mined_node(150)
        old_blocks = os.path.join(node.chain_dir, "blocks")
        with open(os.path.join(old_blocks, KEY_FILE), "rb") as f:
            old_key = f.read()
        self.assertNotEqual(old_key, bytes(8))

        # The wrong blocks directory: empty. The block index names 151 blocks that are not there.
        other = os.path.join(self.tmpdir, "other")
        os.makedirs(other)
        blocksdir_arg = f"-blocksdir={other}"
        new_blocks = os.path.join(other, "regtest", "blocks")
        status, _, err = node.run_once([blocksdir_arg])
        self.assertEqual(status, 1, err)
        self.assertIn(f"Error: The blocks directory {new_blocks} holds none of the block files", err)
        self.assertFalse(os.path.exists(os.path.join(new_blocks, KEY_FILE)), "the refused start wrote a key file")

        # The operator moves the block files (not the key) into the directory the node was pointed at.
        os.makedirs(new_blocks, exist_ok=True)
        for path in glob.glob(os.path.join(old_blocks, "blk*.dat")) + glob.glob(os.path.join(old_blocks, "rev*.dat")):
            shutil.move(path, new_blocks)
        status, _, err = node.run_once([blocksdir_arg])
        self.assertEqual(status, 1, err)

        # A key the files were not written with (one another start left there): a reindex over them is refused.
        with open(os.path.join(new_blocks, KEY_FILE), "wb") as f:
            f.write(bytes(b ^ 0x5a for b in old_key))
        files = digest_files(new_blocks)
        status, _, err = node.run_once([blocksdir_arg, "-reindex"])
        self.assertEqual(status, 1, err)
        self.assertIn(key_refusal(new_blocks), err)
        self.assertEqual(digest_files(new_blocks), files)

        # The key written with the files back: the reindex recovers every block.
        with open(os.path.join(new_blocks, KEY_FILE), "wb") as f:
            f.write(old_key)
        since = len(node.read_debug_log())
        rpc = self.start_rpc(node, [blocksdir_arg, "-reindex"])
        node.wait_for_log("Reindexing finished", since=since)
        wait_until(lambda: rpc.call("getblockcount") == 150, timeout=60, what="the reindexed chain at 150")
        self.assertEqual(rpc.call("getbestblockhash"), tip)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        rpc = self.start_rpc(node, [blocksdir_arg])
        self.assertEqual(rpc.call("getbestblockhash"), tip)
        rpc.close()
        self.assertEqual(node.stop(), 0)

        # A first record that no longer reads (the genesis block written over under another key, as a reindex
        # under the wrong key did): a reindex stores the genesis block again and takes every block after it.
        first = os.path.join(new_blocks, "blk00000.dat")
        with open(first, "r+b") as f:
            head = f.read(64)
            f.seek(0)
            f.write(bytes(b ^ 0x5a for b in head))
        since = len(node.read_debug_log())
        rpc = self.start_rpc(node, [blocksdir_arg, "-reindex"])
        node.wait_for_log("Reindexing finished", since=since)
        wait_until(lambda: rpc.call("getblockcount") == 150, timeout=60, what="the reindexed chain at 150")
        self.assertEqual(rpc.call("getbestblockhash"), tip)
        self.assertIn("Loaded 150 blocks that waited for the genesis block", node.read_debug_log()[since:])
        rpc.close()
        self.assertEqual(node.stop(), 0)

    def test_key_file_replaced_or_cut_short(self):
        node, tip = self.mined_node(120)
        blocks = os.path.join(node.chain_dir, "blocks")
        key_path = os.path.join(blocks, KEY_FILE)
        with open(key_path, "rb") as f:
            old_key = f.read()
        files = digest_files(blocks)
        # A key of 8 bytes the files were not written with, and the key cut to 0 and to 5 bytes (the whole of standard
        # error, naming the file and the ways out).
        keys = ((bytes(b ^ 0x5a for b in old_key), key_refusal(blocks), False),
                (old_key[:0], short_key_text(key_path, 0), True), (old_key[:5], short_key_text(key_path, 5), True))
        for key, text, whole in keys:
            with open(key_path, "wb") as f:
                f.write(key)
            # Refused as the operator's to mend, before anything is wiped: no rebuild hint, no automatic rebuild, and
            # the key file as it was.
            for way in ([], ["-reindex=auto"], ["-reindex-chainstate"], ["-reindex"]):
                with self.subTest(key=key.hex(), way=way):
                    since = len(node.read_debug_log())
                    status, _, err = node.run_once(way, timeout=30)
                    self.assertEqual(status, 1, err)
                    if whole:
                        self.assertEqual(err, text)
                    else:
                        self.assertIn(text, err)
                    self.assertNotIn("Please restart", err)
                    log = node.read_debug_log()[since:]
                    self.assertNotIn("Wiping LevelDB", log)
                    self.assertNotIn("Automatically running a reindex", log)
                    self.assertEqual(digest_files(blocks), files)
                    with open(key_path, "rb") as f:
                        self.assertEqual(f.read(), key)
                    self.assertFalse(os.path.exists(os.path.join(node.chain_dir, "rebuild_in_progress")))
            with open(key_path, "wb") as f:
                f.write(old_key)
            since = len(node.read_debug_log())
            rpc = self.start_rpc(node)
            self.assertEqual((rpc.call("getblockcount"), rpc.call("getbestblockhash")), (120, tip))
            self.assertNotIn("Resuming an interrupted", node.read_debug_log()[since:])
            rpc.close()
            self.assertEqual(node.stop(), 0)

    def test_key_file_cut_short_without_block_files_is_kept(self):
        # A data directory whose blocks directory holds the short key file alone: no block file needs the key, and
        # still the file is neither rewritten nor replaced.
        node = self.add_node()
        blocks = os.path.join(node.chain_dir, "blocks")
        os.makedirs(blocks)
        key_path = os.path.join(blocks, KEY_FILE)
        with open(key_path, "wb") as f:
            f.write(bytes(5))
        for way in ([], ["-reindex"]):
            with self.subTest(way=way):
                status, _, err = node.run_once(way, timeout=30)
                self.assertEqual((status, err), (1, short_key_text(key_path, 5)))
                with open(key_path, "rb") as f:
                    self.assertEqual(f.read(), bytes(5))
                self.assertEqual(sorted(n for n in os.listdir(blocks) if not n.startswith(".")), [KEY_FILE])

    def test_key_file_ways_out_work_as_printed(self):
        """A key file cut short, one that cannot be read and one that is gone: each text names what to remove, and
        removing exactly that brings the chain back from a peer (an emptied blocks directory alone is refused beside
        the chain state)."""
        page = doc_text("damaged-files.md")
        for shown in ("is missing. Restore that file", "holds N bytes, not 8"):
            self.assertIn("remove the directories the text names",
                          table_row(page, "The node prints", shown)["What to do"])
        source, tip = self.mined_node(120)
        blocks = os.path.join(source.chain_dir, "blocks")
        key_path = os.path.join(blocks, KEY_FILE)

        def cut(path):
            with open(path, "r+b") as f:
                f.truncate(5)

        def unreadable(path):
            os.remove(path)
            os.mkdir(path)  # opens, but does not read

        cases = (("cut short", cut, short_key_text(key_path, 5)),
                 ("unreadable", unreadable, f"{key_path} cannot be read: Is a directory (21)."),
                 ("missing", os.remove, f"its obfuscation key file {key_path} is missing."))
        for name, damage, said in cases:
            with self.subTest(key=name):
                datadir = os.path.join(self.tmpdir, name.replace(" ", "_"))
                copy_stopped_datadir(source.datadir, datadir)
                node = self.add_node(datadir=datadir)
                damage(os.path.join(node.chain_dir, "blocks", KEY_FILE))
                status, _, err = node.run_once([], timeout=60)
                self.assertEqual(status, 1, err)
                self.assertIn(said.replace(source.datadir, datadir), err)
                way_out = re.search(r"or remove (.+) to download the chain again\.", err)
                self.assertIsNotNone(way_out, err)
                removed = re.split(r", | and ", way_out.group(1))
                self.assertEqual(removed, [os.path.join(node.chain_dir, "blocks"),
                                           os.path.join(node.chain_dir, "chainstate")])
                for path in removed:
                    shutil.rmtree(path)
                self.synced_from(node, source, tip)

    def test_new_blocks_directory_gets_a_key(self):
        # A first start: the block index holds no block, so the key of the new directory is written at once.
        node = self.add_node()
        rpc = self.start_rpc(node)
        with open(os.path.join(node.chain_dir, "blocks", KEY_FILE), "rb") as f:
            self.assertEqual(len(f.read()), 8)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        # An empty -blocksdir for a node whose chain holds only the genesis block: refused as well, and no key.
        other = os.path.join(self.tmpdir, "other")
        os.makedirs(other)
        status, _, err = node.run_once([f"-blocksdir={other}"])
        self.assertEqual(status, 1, err)
        self.assertIn(LOAD_REFUSED, err)
        self.assertFalse(os.path.exists(os.path.join(other, "regtest", "blocks", KEY_FILE)))


class DamagedNotForeignTest(DamagedChainTestCase):
    def zero_but_a_fragment(self, node):
        """Every block file zeroed in place but for 40 stored bytes inside its last block's coinbase, as a crash or
        a failing disk can leave it."""
        blocks = self.blocks_dir(node)
        names = sorted({name for name, _ in self.where.values()})
        for name in names:
            at = max(offset for n, offset in self.where.values() if n == name) + 100
            path = os.path.join(blocks, name)
            with open(path, "r+b") as f:
                f.seek(at)
                fragment = f.read(40)
                f.seek(0)
                f.write(bytes(os.path.getsize(path)))
                f.seek(at)
                f.write(fragment)
            self.assertNotEqual(fragment, bytes(40), name)
        return blocks

    def test_damaged_files_get_the_damaged_file_text_and_its_ways_out(self):
        self.start_source()
        for way in ("-reindex", "remove the block index and the chain state"):
            with self.subTest(way=way):
                node = self.copy(way.split()[0].strip("-"))
                blocks = self.zero_but_a_fragment(node)
                index, chainstate = os.path.join(blocks, "index"), os.path.join(node.chain_dir, "chainstate")
                text = re.compile(
                    re.escape(f"Error: The block files in {blocks} lack blocks that the block index in {index} "
                              "records (") + r"blk\d{5}\.dat is damaged(, and \d+ more files are missing, short or "
                    r"damaged)?" + re.escape(f"). To rebuild the block index from the files in that directory, "
                                             f"restart with -reindex; to download the chain again, remove {index} and "
                                             f"{chainstate}.") + "\n")
                files = digest_files(blocks)
                for args in ([], ["-reindex-chainstate"], ["-reindex=auto"]):
                    since = len(node.read_debug_log())
                    status, _, err = node.run_once(args, timeout=120)
                    self.assertEqual(status, 1, (args, err))
                    self.assertRegex(err, text, args)
                    self.assertNotIn("Wiping LevelDB", node.read_debug_log()[since:], args)
                    self.assertEqual(digest_files(blocks), files, args)
                # The way out printed, with the intact node as the peer.
                if way == "-reindex":
                    self.run_to_reference(node, ["-reindex"], peer=True)
                else:
                    shutil.rmtree(index)
                    shutil.rmtree(chainstate)
                    self.run_to_reference(node, peer=True)
                self.two_plain_starts(node)


if __name__ == "__main__":
    main()
