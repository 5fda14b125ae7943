"""Wallet work that overlaps reorganisations: a wallet transaction T held by two competing blocks at one height at
different positions, a client that flips the tip between them, clients that loop a step beside it, and the check
that a wallet has settled on the active block once the tip stays."""

import threading

from .rpc import RPCError, node_rpc
from .util import wait_until
from .wallet import MiniWallet


class Loop:
    """Runs step(rpc) on a thread of its own, over a connection of its own, until told to stop. The messages of
    the RPC errors it met are kept; any other failure (the daemon gone) ends the loop and is kept too."""

    def __init__(self, test, node, step):
        self.rpc = node_rpc(node)
        test.addCleanup(self.rpc.close)
        self.step = step
        self.errors = []
        self.calls = 0
        self.failure = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                self.step(self.rpc)
                self.calls += 1
            except RPCError as error:
                self.calls += 1
                self.errors.append(error.error["message"] if isinstance(error.error, dict) else str(error.error))
            except Exception as error:  # the connection failed: the daemon is gone
                self.failure = error
                return

    def stop(self):
        self.stopping.set()
        self.thread.join(120)


def flip_tip(rpc):
    """Makes the competing block the tip: the invalidated tip, reconsidered, is the second of two equal chains."""
    tip = rpc.call("getbestblockhash")
    rpc.call("invalidateblock", tip)
    rpc.call("reconsiderblock", tip)


def competing_blocks(test, rpc, wallet):
    """The wallet, new and empty, gets the coinbases of 101 blocks and pays itself T; blocks A ([coinbase, T]) and
    B ([coinbase, X, T]) on the same parent, A first and so active. (T's txid, parent height, A's hash, B's
    hash)."""
    mini = MiniWallet(rpc)
    mini.mine(1)
    rpc.call("generatetoaddress", 101, wallet.call("getnewaddress"))
    txid = wallet.call("sendtoaddress", wallet.call("getnewaddress"), 3)
    coin = mini.mature_coins(rpc.call("getblockcount") + 1)[0]
    other = mini.spend([coin])
    parent_height = rpc.call("getblockcount")
    payout = wallet.call("getnewaddress")
    block_a = rpc.call("generateblock", payout, [txid], False)
    block_b = rpc.call("generateblock", payout, [other.hex(), txid], False)
    test.assertIsNone(rpc.call("submitblock", block_a["hex"]))
    # Stored but not made active: the first of two equal chains stays.
    test.assertEqual(rpc.call("submitblock", block_b["hex"]), "inconclusive")
    test.assertEqual(rpc.call("getbestblockhash"), block_a["hash"])
    test.assertEqual(rpc.call("getblock", block_b["hash"])["tx"][2], txid)
    return txid, parent_height, block_a["hash"], block_b["hash"]


def assert_settled(test, rpc, wallet, txid):
    """The wallet has caught up with the settled tip: T's block is the active block holding it, at its position
    there, and trusted equals the sum of the safe coins listunspent gives at any depth."""
    tip = rpc.call("getbestblockhash")
    wait_until(lambda: wallet.call("getwalletinfo")["lastprocessedblock"]["hash"] == tip, timeout=30,
               what="the wallet to reach the tip")
    record = wallet.call("gettransaction", txid, True)
    test.assertEqual(record["confirmations"], 1, record)
    test.assertEqual(record["blockhash"], tip)
    block = rpc.call("getblock", tip)
    test.assertEqual(block["tx"].index(txid), record["blockindex"])
    balances = wallet.call("getbalances")["mine"]
    unspent = wallet.call("listunspent", 0)
    test.assertAlmostEqual(balances["trusted"], sum(u["amount"] for u in unspent if u["safe"]), places=8)
