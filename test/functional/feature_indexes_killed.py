#!/usr/bin/env python3
"""The three indexes killed with kill -9 at the moments a reorganisation or a catch-up leaves them in: after the
chain left and took back its last ten blocks, after a flush and a reorganisation of depth 1 and of depth 3, and
after the indexes caught up from nothing while a peer's blocks were arriving. Each time the node starts again without
-reindex, its indexes reach the tip on their own without rebuilding, and every filter reads. At the end the node's
indexes serve exactly what those of a node that synced the same chain over P2P serve: every filter and filter
header, every transaction, and the coin statistics at every height, which also equal a walk of the coins."""

import os
import shutil
import signal

from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

INDEXES = ["-txindex", "-blockfilterindex", "-coinstatsindex"]
INDEX_NAMES = ("txindex", "basic block filter index", "coinstatsindex")
REBUILD_LINE = "stored state cannot be reconciled with the block index; rebuilding"


class IndexesKilledTest(OrrindelTestCase):
    def generate(self, rpc, count):
        """Mines count blocks to an address used by no other call: blocks mined on one parent to one address come
        out the same, and a block the node has marked invalid is refused as a duplicate."""
        self.secret = getattr(self, "secret", 100) + 1
        return rpc.call("generatetoaddress", count, MiniWallet(None, secret=self.secret).address)

    def start(self, node, extra_args=()):
        """Starts the node with the indexes; an RPC client once it is ready."""
        since = len(node.read_debug_log())
        node.start(INDEXES + ["-debug=net"] + list(extra_args))
        return self.rpc_of(node, since=since)

    def kill_and_restart(self, node, rpc, extra_args=()):
        """kill -9, then a start without -reindex: the indexes reach the tip within 60 s without rebuilding."""
        rpc.close()
        self.assertEqual(node.stop(sig=signal.SIGKILL), -signal.SIGKILL)
        since = len(node.read_debug_log())
        rpc = self.start(node, extra_args)
        self.wait_indexes_synced(rpc, timeout=60)
        self.assertNotIn(REBUILD_LINE, node.read_debug_log()[since:])
        return rpc

    def wait_indexes_synced(self, rpc, timeout):
        def synced():
            height = rpc.call("getblockcount")
            info = rpc.call("getindexinfo")
            return all(info.get(name) == {"synced": True, "best_block_height": height} for name in INDEX_NAMES)
        wait_until(synced, timeout=timeout, what="indexes synced at the tip")

    def active_chain(self, rpc):
        return [rpc.call("getblockhash", h) for h in range(rpc.call("getblockcount") + 1)]

    def assert_filters_read(self, rpc, first_height):
        """Every filter from first_height to the tip reads, each header chained on the one below."""
        chain = self.active_chain(rpc)
        prev = rpc.call("getblockfilter", chain[first_height - 1])["header"]
        for block_hash in chain[first_height:]:
            header = rpc.call("getblockfilter", block_hash)["header"]
            self.assertNotEqual(header, prev)
            prev = header

    def reorganise(self, rpc, depth):
        """Flush, then replace the last depth blocks by depth + 1 others."""
        rpc.call("gettxoutsetinfo", "none")
        tip = rpc.call("getblockcount")
        rpc.call("invalidateblock", rpc.call("getblockhash", tip - depth + 1))
        self.assertEqual(self.generate(rpc, depth + 1)[-1], rpc.call("getbestblockhash"))

    def served(self, rpc):
        """What the indexes serve for the active chain: per block its filter and header, every transaction of it
        as the transaction index finds it, and the coin statistics after it."""
        out = []
        for height, block_hash in enumerate(self.active_chain(rpc)):
            block = rpc.call("getblock", block_hash, 1)
            txs = [rpc.call("getrawtransaction", txid, False) for txid in block["tx"][1 if height == 0 else 0:]]
            out.append((rpc.call("getblockfilter", block_hash), txs,
                        rpc.call("gettxoutsetinfo", "muhash", height)))
        return out

    def test_indexes_survive_kills(self):
        node = self.add_node()
        rpc = self.start(node)
        wallet = MiniWallet(rpc)
        wallet.mine(101)
        # Blocks with spends, so that filters hold spent scripts and the statistics spent amounts.
        for _ in range(3):
            spend = wallet.spend(wallet.mature_coins(rpc.call("getblockcount") + 1)[:2])
            wallet.mine(1, [spend])
        rpc.call("generatetoaddress", 200 - rpc.call("getblockcount"), wallet.address)
        self.wait_indexes_synced(rpc, timeout=120)

        # The last ten blocks leave and come back, then a kill before the next flush: ten more blocks must not
        # overwrite the filters of those ten.
        rpc.call("gettxoutsetinfo", "none")
        tip = rpc.call("getblockcount")
        first = rpc.call("getblockhash", tip - 9)
        rpc.call("invalidateblock", first)
        rpc.call("reconsiderblock", first)
        self.assertEqual(rpc.call("getblockcount"), tip)
        rpc = self.kill_and_restart(node, rpc)
        self.generate(rpc, 10)
        self.wait_indexes_synced(rpc, timeout=60)
        self.assert_filters_read(rpc, tip - 12)

        # A flush, a reorganisation, a kill: the stored best block's height record has been taken by the new
        # branch, and the stepped-back best block was held only in memory.
        for depth in (1, 3):
            self.reorganise(rpc, depth)
            rpc = self.kill_and_restart(node, rpc)
            self.assert_filters_read(rpc, 150)

        # A peer that syncs the chain over P2P and builds its own indexes: the node to compare with.
        peer = self.add_node()
        peer_rpc = self.start(peer, [f"-connect=127.0.0.1:{node.p2p_port}", "-listen=1"])
        wait_until(lambda: peer_rpc.call("getbestblockhash") == rpc.call("getbestblockhash"), timeout=60,
                   what="peer synced")

        # The node's indexes catch up from nothing while the peer's blocks arrive; once they report synced, a kill.
        rpc.close()
        node.stop()
        shutil.rmtree(os.path.join(node.chain_dir, "indexes"))
        self.generate(peer_rpc, 20)
        rpc = self.start(node, [f"-connect=127.0.0.1:{peer.p2p_port}"])
        peer_tip = peer_rpc.call("getbestblockhash")
        wait_until(lambda: rpc.call("getbestblockhash") == peer_tip, timeout=60, what="node synced from the peer")
        self.wait_indexes_synced(rpc, timeout=60)
        rpc = self.kill_and_restart(node, rpc, [f"-connect=127.0.0.1:{peer.p2p_port}"])
        wait_until(lambda: rpc.call("getbestblockhash") == peer_tip, timeout=60, what="node back on the peer's tip")
        self.wait_indexes_synced(rpc, timeout=60)

        self.wait_indexes_synced(peer_rpc, timeout=60)
        self.assertEqual(self.served(rpc), self.served(peer_rpc))
        walk = rpc.call("gettxoutsetinfo", "muhash", None, False)
        indexed = rpc.call("gettxoutsetinfo", "muhash")
        for key in ("height", "bestblock", "txouts", "bogosize", "muhash", "total_amount"):
            self.assertEqual(indexed[key], walk[key], key)


if __name__ == "__main__":
    main()
