#!/usr/bin/env python3
# ctest COST: 50
"""A wallet whose scan meets a block whose stored copy was damaged (one bit of the amount its coinbase pays alice,
below the blocks a start verifies). rescanblockchain 0 fails with the text that names the block, its height, its
file and -reindex, and keeps the wallet's best block just below that block. From then on every load of the wallet
meets the block again and fails with the load's text followed by that same text: loadwallet (-4), and a start that
loads the wallet, also under -daemonwait (exit status 1, "Error: ..." on standard error). So does the load of a new
wallet whose importdescriptors with timestamp 0 crossed the block, and a load whose catch-up crosses it with no rescan
before: a foreground start that loads a wallet unloaded while the block was mined, and restorewallet of a backup
older than the block (which removes the restored copy again and leaves the backup as it was). The node runs on
meanwhile and the wallet file keeps what the scan recorded.

The way out the text names: -reindex, with the intact node as the peer that holds the block; the wallets then hold
what the intact node's hold, and the next two plain starts run with them. With the intact block file put back
instead, the next load scans from just below the damaged block, not from the rescan's first block."""

import os
import re
import shutil

from framework.damaged_chain import BLOCKS, CORRUPTED, LOAD_FAILED, DamagedChainTestCase, wallet_state
from framework.readme import doc_text, table_row
from framework.rpc import PathClient
from framework.test_framework import main
from framework.util import unreadable_block_text, wait_until
from framework.wallet_rpc import restore_requests

DAMAGED = 50  # its coinbase pays alice; far below the blocks a start verifies
EXTRA = 20  # blocks mined after alice's older backup, and as many again while she was unloaded
RESTORE_DAMAGED = BLOCKS + 5  # among those after the backup
CATCH_UP_DAMAGED = BLOCKS + EXTRA + 5  # among those mined while alice was unloaded; below the blocks a start verifies
# The damaged copy was met by the reindex and taken again from the peer.
MET = "AcceptBlock: bad-txnmrklroot"
LOADED_FROM = re.compile(r"\[alice\] Rescanning last \d+ blocks \(from block (\d+)\)")


class WalletDamagedBlockTest(DamagedChainTestCase):
    def damaged_copy(self, name):
        """A copy of the intact node with the block's coinbase damaged; the copy and the text of the damaged
        block (without "Error: " and the line's end)."""
        node = self.copy(name)
        path = self.damage_coinbase_amount(node, DAMAGED, self.coinbase)
        return node, unreadable_block_text(self.hashes[DAMAGED], DAMAGED, path)[len("Error: "):-1]

    def settled_wallet(self, rpc, name, tip=None):
        """What the wallet holds once it has processed the tip (the fixture's last block by default)."""
        wallet = PathClient(rpc, f"/wallet/{name}")
        tip = tip or self.hashes[BLOCKS]
        wait_until(lambda: wallet.call("getwalletinfo")["lastprocessedblock"]["hash"] == tip,
                   timeout=120, what=f"wallet {name} at the tip")
        return wallet_state(wallet)

    def test_each_load_after_a_failed_rescan_names_the_block_until_the_way_out(self):
        # The page on damaged files gives the load's and the start's texts, and no longer says of the rescan that
        # the node runs on as if nothing followed.
        page = doc_text("damaged-files.md")
        block_text = "Block <hash> at height <height> could not be read from <blk file>: …"
        self.assertEqual(table_row(page, "The node prints", f"Wallet loading failed. {LOAD_FAILED}")["The node prints"],
                         f'"Wallet loading failed. {LOAD_FAILED}: {block_text}" from `loadwallet` and `restorewallet` '
                         "(-4)")
        self.assertEqual(table_row(page, "The node prints", f"Error: {LOAD_FAILED}")["The node prints"],
                         f'"Error: {LOAD_FAILED}: {block_text}"')
        self.assertNotIn("The node runs on", table_row(page, "The node prints", f"{CORRUPTED} Block")["What happened"])

        with self.running(self.source) as rpc:
            self.coinbase = rpc.call("getblock", self.hashes[DAMAGED], 2)["tx"][0]
            requests = restore_requests(PathClient(rpc, "/wallet/alice"), 0)
            # The newest block time up to the damaged block: the time an import's reply names.
            newest = max(rpc.call("getblockheader", self.hashes[h])["time"] for h in range(DAMAGED + 1))
        import_text = (f"Rescan failed for descriptor with timestamp 0. There was an error reading a block from time "
                       f"{newest}, which is after or within 7200 seconds of key creation, and could contain "
                       "transactions pertaining to the desc. As a result, transactions and coins using this desc may "
                       "not appear in the wallet. This error could potentially caused by data corruption. If the "
                       "issue persists you may want to reindex (see -reindex option).")

        with self.subTest(case="a failed rescan, then loadwallet; an import into a new wallet, then its load"):
            node, text = self.damaged_copy("loaded")
            load_text = f"Wallet loading failed. {LOAD_FAILED}: {text}"
            rpc = self.failed_rescan(node, text, DAMAGED)
            self.assertEqual(rpc.call("unloadwallet", "alice"), {})
            # Each load meets the block again.
            for _ in range(2):
                self.assert_rpc_error(-4, load_text, "loadwallet", "alice", rpc=rpc)
            # A new wallet given alice's descriptors from the first block on: its import's scan meets the block,
            # and so does each load of it after.
            rpc.call("createwallet", "restored", False, True)
            replies = PathClient(rpc, "/wallet/restored").call("importdescriptors", requests)
            self.assertEqual(replies, [{"success": False, "error": {"code": -1, "message": import_text}}]
                             * len(requests))
            self.assertEqual(rpc.call("unloadwallet", "restored"), {})
            self.assert_rpc_error(-4, load_text, "loadwallet", "restored", rpc=rpc)
            # The node runs on, at its tip, with bob.
            self.assertEqual(rpc.call("getbestblockhash"), self.hashes[BLOCKS])
            self.assertEqual(wallet_state(PathClient(rpc, "/wallet/bob")), self.reference[1][1])
            rpc.close()
            self.assertEqual(node.stop(), 0)

            self.way_out(node, met=MET)
            with self.running(node) as rpc:
                self.assertEqual(rpc.call("loadwallet", "restored"), {"name": "restored"})
                self.assertEqual(self.settled_wallet(rpc, "restored"), self.reference[1][0])
            self.two_plain_starts(node)

        with self.subTest(case="a failed rescan, then a -daemonwait start that loads the wallet"):
            node, text = self.damaged_copy("started")
            self.failed_rescan(node, text, DAMAGED).close()
            self.assertEqual(node.stop(), 0)
            for _ in range(2):
                self.refused_with(node, ["-daemonwait"], f"Error: {LOAD_FAILED}: {text}\n")
            self.way_out(node, met=MET)
            self.two_plain_starts(node)

        with self.subTest(case="a failed rescan, then the intact block file put back"):
            node, text = self.damaged_copy("mended")
            name, _ = self.where[DAMAGED]
            self.failed_rescan(node, text, DAMAGED).close()
            self.assertEqual(node.stop(), 0)
            shutil.copyfile(os.path.join(self.blocks_dir(self.source), name), os.path.join(self.blocks_dir(node), name))
            # The next load goes on from just below the damaged block, whatever the wallet's birth time.
            log = self.run_to_reference(node)
            self.assertEqual([int(h) for h in LOADED_FROM.findall(log)], [DAMAGED - 1])
            self.two_plain_starts(node)

    def extend(self, rpc, blocks, address):
        """blocks more blocks on the running intact node, each paying the address from bob and by its coinbase."""
        bob = PathClient(rpc, "/wallet/bob")
        for _ in range(blocks):
            bob.call("sendtoaddress", address, 0.5)
            rpc.call("generatetoaddress", 1, address)

    def test_a_catch_up_over_the_damage_fails_each_load_until_the_way_out(self):
        """The damage among blocks a wallet has not seen: those mined while it was unloaded (a start that loads it
        catches up over them), and those after an older backup of it (restorewallet catches the copy up)."""
        backup = os.path.join(self.tmpdir, "alice-older.bak")
        with self.running(self.source) as rpc:
            alice = PathClient(rpc, "/wallet/alice")
            address = alice.call("getnewaddress")
            alice.call("backupwallet", backup)
            self.extend(rpc, EXTRA, address)
        restoring = self.copy("restoring")
        with self.running(self.source) as rpc:
            self.assertEqual(rpc.call("unloadwallet", "alice"), {})
            self.extend(rpc, EXTRA, address)
        catching_up = self.copy("catching_up")
        # The intact node, with alice caught up at its start, is the reference.
        with self.running(self.source) as rpc:
            tip = BLOCKS + 2 * EXTRA
            self.hashes = [rpc.call("getblockhash", h) for h in range(tip + 1)]
            coinbases = {h: rpc.call("getblock", self.hashes[h], 2)["tx"][0]
                         for h in (RESTORE_DAMAGED, CATCH_UP_DAMAGED)}
            headers = [bytes.fromhex(rpc.call("getblockheader", h, False)) for h in self.hashes]
            reference = (self.hashes[tip], self.settled_state_of(rpc, self.hashes[tip]))
        self.locate(self.source, headers)
        with open(backup, "rb") as f:
            backup_bytes = f.read()

        def damage(node, height):
            path = self.damage_coinbase_amount(node, height, coinbases[height])
            return unreadable_block_text(self.hashes[height], height, path)[len("Error: "):-1]

        with self.subTest(case="restorewallet of an older backup"):
            text = damage(restoring, RESTORE_DAMAGED)
            restored_dir = os.path.join(restoring.chain_dir, "wallets", "restored")
            with self.running(restoring) as rpc:
                for _ in range(2):
                    self.assert_rpc_error(-4, f"Wallet loading failed. {LOAD_FAILED}: {text}", "restorewallet",
                                          "restored", backup, rpc=rpc)
                    # The restored copy is removed again, and the backup is as it was.
                    self.assertFalse(os.path.exists(restored_dir))
                    with open(backup, "rb") as f:
                        self.assertEqual(f.read(), backup_bytes)
                self.assertEqual(rpc.call("getbestblockhash"), self.hashes[BLOCKS + EXTRA])

            self.way_out(restoring, reference, met=MET)
            with self.running(restoring) as rpc:
                self.assertEqual(rpc.call("restorewallet", "restored", backup), {"name": "restored"})
                self.assertEqual(self.settled_wallet(rpc, "restored", reference[0]), reference[1][1][0])
            self.two_plain_starts(restoring, reference=reference)

        with self.subTest(case="a foreground start whose load catches up over the damage"):
            text = damage(catching_up, CATCH_UP_DAMAGED)
            for _ in range(2):
                self.refused_with(catching_up, [], f"Error: {LOAD_FAILED}: {text}\n")
            self.way_out(catching_up, reference, met=MET)
            self.two_plain_starts(catching_up, reference=reference)


if __name__ == "__main__":
    main()
