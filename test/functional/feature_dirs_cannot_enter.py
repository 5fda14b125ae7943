#!/usr/bin/env python3
# ctest COST: 40
"""Directories and files of a node that are there and that it cannot enter or open (mode 000, under a node run
without the rights that bypass file modes), named with the system's reason rather than taken for missing ones:

- an index directory that cannot be entered (indexes/, indexes/blockfilter/) ends the start with "Error: Cannot
  open <that directory>: <reason>"; a missing one that cannot be made keeps "Cannot create directory"; mended, the
  start runs with the index as it was;
- -datadir (on the command line or from the configuration file) and -blocksdir under a parent that cannot be
  searched: "Error: Cannot open <path as given>: <reason>"; a missing one keeps "does not exist";
- importmempool answers a file that is there and cannot be opened with "Cannot open <path>: <reason>", and a missing
  or a damaged file with the text of old, the node serving on."""

import errno
import os

from framework.readme import doc_text, table_row
from framework.test_framework import OrrindelTestCase, main
from framework.unprivileged import Unprivileged
from framework.util import wait_until
from framework.wallet import MiniWallet

DENIED = os.strerror(errno.EACCES)
IMPORT_FAILED = "Unable to import mempool file, see debug log for details."
BLOCKS = 20


class DirsCannotEnterTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.runner = Unprivileged(self)

    def closed_dir(self, name):
        """A directory of root's that the node's user cannot search (mode 000), and the path of a directory in it."""
        closed = os.path.join(self.tmpdir, name)
        os.makedirs(os.path.join(closed, "inner"))
        os.chmod(closed, 0)
        self.addCleanup(os.chmod, closed, 0o700)
        return os.path.join(closed, "inner")

    def assert_refused(self, node, args, text, **kwargs):
        status, _, err = node.run_once(args, timeout=120, **kwargs)
        self.assertEqual((status, err), (1, text))

    def test_an_index_directory_that_cannot_be_entered(self):
        node = self.add_node(["-blockfilterindex"])
        self.runner.run(node)
        node.start()
        rpc = self.rpc_of(node)
        rpc.call("generatetoaddress", BLOCKS, MiniWallet(None).address)
        wait_until(lambda: rpc.call("getindexinfo")["basic block filter index"]["synced"], what="the filter index")
        tip = rpc.call("getbestblockhash")
        header = rpc.call("getblockfilter", tip)["header"]
        rpc.close()
        self.assertEqual(node.stop(), 0)

        # The page on damaged files gives the text, and the mending of the directory as the way out.
        row = table_row(doc_text("damaged-files.md"), "The node prints",
                        '"Error: Cannot open <dir>: <the system\'s reason>", where <dir> is a directory')
        self.assertIn("`chown -R`", row["What to do"])
        indexes = os.path.join(node.chain_dir, "indexes")
        for closed in (indexes, os.path.join(indexes, "blockfilter")):
            with self.subTest(closed=closed):
                os.chmod(closed, 0)
                try:
                    self.assert_refused(node, [], f"Error: Cannot open {closed}: {DENIED}\n")
                    self.assertNotIn("EXCEPTION", node.read_debug_log())
                finally:
                    os.chmod(closed, 0o700)

        # Enterable but not writable, and the index's directory missing: it cannot be made.
        os.chown(indexes, 0, 0)
        os.chmod(indexes, 0o755)
        try:
            self.assert_refused(node, ["-coinstatsindex"],
                                f'Error: Cannot create directory "{os.path.join(indexes, "coinstats")}": '
                                f"{DENIED}\n")
        finally:
            self.runner.own(indexes)
            os.chmod(indexes, 0o700)

        since = len(node.read_debug_log())
        node.start()
        rpc = self.rpc_of(node, since=since)
        self.assertEqual(rpc.call("getblockfilter", tip)["header"], header)
        rpc.close()
        self.assertEqual(node.stop(), 0)

    def test_data_and_blocks_directories_under_a_parent_that_cannot_be_searched(self):
        node = self.add_node()
        self.runner.run(node)
        hidden = self.closed_dir("closed")
        missing = os.path.join(self.tmpdir, "missing", "inner")
        conf = os.path.join(node.datadir, "with-datadir.conf")

        def from_conf(path):
            with open(conf, "w", encoding="utf-8") as f:
                f.write(f"datadir={path}\n")
            return ["-regtest", f"-conf={conf}"]

        rows = [
            ("-datadir", ["-regtest", f"-datadir={hidden}"], f"Error: Cannot open {hidden}: {DENIED}\n"),
            ("-datadir", ["-regtest", f"-datadir={missing}"],
             f'Error: Specified data directory "{missing}" does not exist.\n'),
            ("datadir=", lambda: from_conf(hidden), f"Error: Cannot open {hidden}: {DENIED}\n"),
            ("-blocksdir", [f"-blocksdir={hidden}"], f"Error: Cannot open {hidden}: {DENIED}\n"),
            ("-blocksdir", [f"-blocksdir={missing}"], f'Error: Specified blocks directory "{missing}" does not exist.\n'),
        ]
        for option, args, text in rows:
            with self.subTest(option=option, text=text):
                with_base = option == "-blocksdir"
                self.assert_refused(node, args() if callable(args) else args, text, with_base_args=with_base)
        # The missing one from the configuration file keeps its own words.
        status, _, err = node.run_once(from_conf(missing), timeout=120, with_base_args=False)
        self.assertEqual(status, 1)
        self.assertIn(f'specified data directory "{missing}" does not exist.', err)

    def test_importmempool_by_the_kind_of_failure(self):
        node = self.add_node()
        self.runner.run(node)
        node.start()
        rpc = self.rpc_of(node)
        rpc.call("generatetoaddress", 1, MiniWallet(None).address)
        saved = rpc.call("savemempool")["filename"]
        with open(saved, "rb") as f:
            good = f.read()
        unopenable = os.path.join(node.datadir, "unopenable.dat")
        damaged = os.path.join(node.datadir, "damaged.dat")
        # Root's files, as a copy made as root leaves them.
        for path, data in ((unopenable, good), (damaged, b"\xff" * 40)):
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o644)
        os.chmod(unopenable, 0)
        rows = [
            (os.path.join(node.datadir, "missing.dat"), IMPORT_FAILED),
            (unopenable, f"Cannot open {unopenable}: {DENIED} ({errno.EACCES})"),
            (damaged, IMPORT_FAILED),
        ]
        for path, text in rows:
            with self.subTest(path=path):
                self.assert_rpc_error(-1, text, "importmempool", path, rpc=rpc)
                self.assertEqual(rpc.call("getblockcount"), 1)
        node.wait_for_log(f"Cannot open {unopenable}: {DENIED} ({errno.EACCES}); nothing is imported, and the file is "
                          "kept")
        self.assertNotIn("the mempool starts without its transactions", node.read_debug_log())
        row = table_row(doc_text("damaged-files.md"), "The node prints",
                        '`importmempool` answers -1 "Cannot open <path>: <the system\'s reason>"')
        self.assertIn("then call it again", row["What to do"])
        os.chmod(unopenable, 0o644)
        self.assertEqual(rpc.call("importmempool", unopenable), {})
        rpc.close()
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
