#!/usr/bin/env python3
"""The wait commands end to end: waits held on their own HTTP workers (one client connection per thread) while the
main connection mines; replies at once, after blocks and after a timeout; the argument errors; and "stop" during a
wait without limit, which ends the daemon promptly and gives the waiter a normal reply."""

import threading
import time

from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import MiniWallet


class Waiter(threading.Thread):
    """One wait command on a connection of its own; its reply or error afterwards."""

    def __init__(self, node, method, *params):
        super().__init__(daemon=True)
        self.rpc = node_rpc(node)
        self.rpc.timeout = 120
        self.method = method
        self.params = params
        self.reply = None
        self.error = None
        self.start()

    def run(self):
        try:
            self.reply = self.rpc.call(self.method, *self.params)
        except Exception as e:  # reported by the test
            self.error = e
        finally:
            self.rpc.close()


class BlockchainWaitTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node = self.add_node(["-rpcdoccheck=1", "-rpcthreads=4"])
        self.node.start()
        self.node.wait_started()
        self.rpc = node_rpc(self.node)
        self.addCleanup(self.rpc.close)
        self.wallet = MiniWallet(self.rpc)
        self.wallet.mine(3)

    def tip(self):
        return {"hash": self.rpc.call("getbestblockhash"), "height": self.rpc.call("getblockcount")}

    def assert_still_waiting(self, waiter):
        time.sleep(0.3)
        self.assertTrue(waiter.is_alive())

    def finish(self, waiter):
        waiter.join(60)
        self.assertFalse(waiter.is_alive())
        self.assertIsNone(waiter.error)
        return waiter.reply

    def test_waits(self):
        tip = self.tip()
        self.assertEqual(self.rpc.call("waitfornewblock", 1), tip)
        self.assertEqual(self.rpc.call("waitfornewblock", 0, "ab" * 32), tip)  # not the tip: at once
        self.assertEqual(self.rpc.call("waitforblock", tip["hash"]), tip)
        self.assertEqual(self.rpc.call("waitforblockheight", tip["height"]), tip)
        self.assertEqual(self.rpc.call("waitforblockheight", -5), tip)
        start = time.monotonic()
        self.assertEqual(self.rpc.call("waitforblockheight", tip["height"] + 5, 200), tip)
        self.assertGreaterEqual(time.monotonic() - start, 0.2)
        self.assertEqual(self.rpc.call("waitforblock", "ab" * 32, 100), tip)

        # Waits on other workers while this connection mines.
        height_waiter = Waiter(self.node, "waitforblockheight", tip["height"] + 2)
        new_waiter = Waiter(self.node, "waitfornewblock")
        self.assert_still_waiting(height_waiter)
        first = self.wallet.mine(1)[0]
        self.assertEqual(self.finish(new_waiter), {"hash": first, "height": tip["height"] + 1})
        block_waiter = Waiter(self.node, "waitforblock", "cd" * 32)
        self.assert_still_waiting(height_waiter)
        second = self.wallet.mine(1)[0]
        self.assertEqual(self.finish(height_waiter), {"hash": second, "height": tip["height"] + 2})
        # A block that never comes: the timeout-free wait only ends with the daemon.
        self.assertTrue(block_waiter.is_alive())

        for method, params in (("waitfornewblock", [-1]), ("waitforblock", [second, -1]),
                               ("waitforblockheight", [1, -1])):
            self.assert_rpc_error(-1, "Negative timeout", method, *params)
        self.assert_rpc_error(-1, "JSON integer out of range", "waitfornewblock", 1.5)
        self.assert_rpc_error(-8, "blockhash must be of length 64 (not 2, for 'ab')", "waitforblock", "ab", -1)
        self.assert_rpc_error(-1, "Negative timeout", "waitfornewblock", -1, "ab")
        self.assert_rpc_error(-8, "current_tip must be of length 64 (not 2, for 'ab')", "waitfornewblock", 0, "ab")

        # "stop" ends every wait with a normal reply, and the daemon exits promptly.
        stop_waiter = Waiter(self.node, "waitfornewblock", 0)
        self.assert_still_waiting(stop_waiter)
        self.assertEqual(self.rpc.call("stop"), "Orrindel stopping")
        start = time.monotonic()
        self.assertEqual(self.node.stop(timeout=30), 0)
        self.assertLess(time.monotonic() - start, 30)
        self.assertEqual(self.finish(stop_waiter), {"hash": second, "height": tip["height"] + 2})
        self.assertEqual(self.finish(block_waiter), {"hash": second, "height": tip["height"] + 2})


if __name__ == "__main__":
    main()
