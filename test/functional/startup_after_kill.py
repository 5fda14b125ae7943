#!/usr/bin/env python3
"""What the node acknowledged survives a SIGKILL the moment after its answer: blocks that generatetoaddress and its
siblings mined, and a block submitblock stored, with no peer to hold them; the mark of invalidateblock (of the tip
and of a block three below it, with the stored coins already at the invalidated tip) and its lifting by
reconsiderblock. The restart replays the blocks the stored coins lack and reaches the acknowledged tip on its own."""

from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet


class StartupAfterKillTest(OrrindelTestCase):
    def restart_after_kill(self, node):
        node.kill()
        since = len(node.read_debug_log())
        node.start()
        return self.rpc_of(node, since=since)

    def wait_for_tip(self, rpc, expected):
        """The restart connects the blocks the stored coins lack after "Done loading": waits until it is done."""
        wait_until(lambda: rpc.call("getbestblockhash") == expected, timeout=60, what=f"tip {expected}")

    def tips(self, rpc):
        return {t["hash"]: t["status"] for t in rpc.call("getchaintips")}

    def test_acknowledged_chain_changes_survive_a_kill(self):
        node, rpc = self.start_node_with_rpc()
        address = MiniWallet(rpc).address
        rpc.call("generatetoaddress", 10, address)
        # The coins reach disk at height 10; the 50 blocks after it live only in memory and in the block files.
        rpc.call("gettxoutsetinfo")
        mined = rpc.call("generatetoaddress", 50, address)
        rpc = self.restart_after_kill(node)
        self.wait_for_tip(rpc, mined[-1])
        self.assertEqual(rpc.call("getblockcount"), 60)

        # The other commands that store a block: generatetodescriptor, generateblock, and submitblock of a block
        # generateblock made without submitting it.
        rpc.call("generatetodescriptor", 1, f"addr({address})")
        rpc.call("generateblock", address, [])
        block = rpc.call("generateblock", address, [], False)
        self.assertIsNone(rpc.call("submitblock", block["hex"]))
        rpc = self.restart_after_kill(node)
        self.wait_for_tip(rpc, block["hash"])
        self.assertEqual(rpc.call("getblockcount"), 63)

        # Invalidations with the stored coins at the tip, so that the restart has to step back from them.
        for depth in (1, 3):
            rpc.call("gettxoutsetinfo")
            tip_height = rpc.call("getblockcount")
            tip = rpc.call("getbestblockhash")
            bad = rpc.call("getblockhash", tip_height - depth + 1)
            parent = rpc.call("getblockhash", tip_height - depth)
            self.assertIsNone(rpc.call("invalidateblock", bad))
            rpc = self.restart_after_kill(node)
            self.wait_for_tip(rpc, parent)
            self.assertEqual(self.tips(rpc), {tip: "invalid", parent: "active"}, depth)

            self.assertIsNone(rpc.call("reconsiderblock", bad))
            rpc = self.restart_after_kill(node)
            self.wait_for_tip(rpc, tip)
            self.assertEqual(self.tips(rpc), {tip: "active"}, depth)

        # The chain the restarts reached is sound: the next block builds on it.
        self.assertEqual(rpc.call("getblockheader", rpc.call("generatetoaddress", 1, address)[0])["height"], 64)
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
