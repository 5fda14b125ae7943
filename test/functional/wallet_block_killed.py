#!/usr/bin/env python3
"""A wallet killed (kill -9) while it stores a block that pays it many times: its file holds either all of that
block's changes, with the best block moved to it, or none of them, with the best block before it. After the
restart the wallet catches up with the node's tip, every payment the node's chain confirms is confirmed in the
wallet, and the trusted balance equals the sum of listunspent's safe coins."""

import os
import shutil
import signal
import sqlite3
import time
from decimal import Decimal

from framework.rpc import PathClient, RPCError
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet_rpc import FALLBACK_FEE, WalletRpcTestCase

PAYMENTS = 40
OUTPUTS = 50


def compact_size_prefixed(text):
    data = text.encode()
    return bytes([len(data)]) + data


class WalletBlockKilledTest(WalletRpcTestCase):
    def stored_state(self, node, block_hash, txids):
        """(records of txids naming the block, whether the stored best block is the block), read from a copy of
        the killed wallet's file so that the daemon later opens it as it was left."""
        wallet_dir = os.path.join(node.chain_dir, "wallets", "payee")
        copy_dir = os.path.join(self.tmpdir, "copy")
        shutil.rmtree(copy_dir, ignore_errors=True)
        shutil.copytree(wallet_dir, copy_dir)
        block_bytes = bytes.fromhex(block_hash)[::-1]
        tx_prefix = compact_size_prefixed("tx")
        with sqlite3.connect(os.path.join(copy_dir, "wallet.dat")) as db:
            records = dict(db.execute("SELECT key, value FROM main").fetchall())
        naming = sum(block_bytes in records[tx_prefix + bytes.fromhex(txid)[::-1]] for txid in txids)
        best = records[compact_size_prefixed("bestblock_nomerkle")]
        # The locator starts with the version and the count, then the tip's hash.
        return naming, best[5:37] == block_bytes

    def wait_for_payee_storing(self, node, offset, line):
        """Reads the log from offset as it grows, every few milliseconds, until the line appears (30 s at most)."""
        deadline = time.monotonic() + 30
        seen = b""
        with open(node.debug_log_path, "rb") as log:
            log.seek(offset)
            while line.encode() not in seen:
                self.assertLess(time.monotonic(), deadline, f"no log line {line!r}")
                chunk = log.read()
                if chunk:
                    seen = seen[-len(line):] + chunk
                else:
                    time.sleep(0.002)

    def test_killed_while_storing_a_block(self):
        node, rpc, funder = self.funded_node()
        rpc.call("generatetoaddress", 2, funder.call("getnewaddress"))
        rpc.call("createwallet", "payee")
        payee = PathClient(rpc, "/wallet/payee")
        addresses = [payee.call("getnewaddress") for _ in range(OUTPUTS)]
        funder.call("sendmany", "", {funder.call("getnewaddress"): 1 for _ in range(PAYMENTS)})
        rpc.call("createwallet", "outsider")
        outsider = PathClient(rpc, "/wallet/outsider").call("getnewaddress")
        rpc.call("unloadwallet", "outsider")
        rpc.call("generatetoaddress", 1, outsider)
        txids = [funder.call("sendmany", "", {address: 0.01 for address in addresses})
                 for _ in range(PAYMENTS)]
        rpc.call("syncwithvalidationinterfacequeue")
        since = os.path.getsize(node.debug_log_path)
        [block_hash] = rpc.call("generatetoaddress", 1, outsider)
        killed_height = rpc.call("getblockcount")
        # The kill comes once the payee has begun to store the block, while it is still at it.
        self.wait_for_payee_storing(node, since, f"[payee] AddToWallet {txids[0]}  update Confirmed (block={block_hash}")
        rpc.close()
        self.assertEqual(node.stop(sig=signal.SIGKILL), -signal.SIGKILL)

        naming, best_moved = self.stored_state(node, block_hash, txids)
        self.assertIn(naming, (0, PAYMENTS), "the wallet file holds part of the block")
        self.assertEqual(naming == PAYMENTS, best_moved, "the best block disagrees with the block's records")

        since = len(node.read_debug_log())
        node.start([FALLBACK_FEE, "-wallet=payee"])
        rpc = self.start(node, since)
        payee = PathClient(rpc, "/wallet/payee")
        # The node may replay its chain from the block files after the kill; the wallet follows it to the end.
        def caught_up():
            best = rpc.call("getblockchaininfo")
            at = payee.call("getwalletinfo")["lastprocessedblock"]
            return best["blocks"] >= killed_height - 1 and at["hash"] == best["bestblockhash"]
        wait_until(caught_up, timeout=90, what="the wallet at the node's tip")
        # The node itself may have lost the block to the kill; the wallet then follows the chain without it.
        try:
            in_chain = rpc.call("getblock", block_hash)["confirmations"] > 0
        except RPCError:
            in_chain = False
        if in_chain:
            for txid in txids:
                self.assertEqual(payee.call("gettransaction", txid)["blockhash"], block_hash)
        safe = sum((Decimal(str(coin["amount"])) for coin in payee.call("listunspent", 0) if coin["safe"]),
                   Decimal(0))
        self.assertEqual(Decimal(str(payee.call("getbalances")["mine"]["trusted"])), safe)


if __name__ == "__main__":
    main()
