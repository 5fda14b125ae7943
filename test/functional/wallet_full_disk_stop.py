#!/usr/bin/env python3
"""A loaded wallet whose directory is full (-walletdir on a small tmpfs of the test's own; the test skips unless it
may mount one) when a block or a mempool payment pays it: the node stops in order with exit status 1, and standard
error and the log say which wallet could not write its file where, and that nothing it had stored was lost, with no
word of an internal error. A restart with room catches the wallet up: it holds the payment, and its trusted balance
is the sum of its safe coins. The paying wallet lives outside the full directory."""

import os
import urllib.parse

from framework.rpc import PathClient, RPCError
from framework.small_fs import SmallFilesystem, fill_wallet_fs
from framework.test_framework import main
from framework.wallet_rpc import FALLBACK_FEE, WalletRpcTestCase

STOP = ("Error: Wallet [{name}] could not write its file in {dir} (is the disk full?). Nothing the wallet had stored "
        "was lost: once there is room, a restart catches it up with the blocks it missed.")
INTERNAL = "A fatal internal error occurred"


class WalletFullDiskStopTest(WalletRpcTestCase):
    def client(self, name):
        return PathClient(self.rpc, "/wallet/" + urllib.parse.quote(name, safe=""))

    def start_node(self):
        since = len(self.node.read_debug_log())
        self.node.start(self.args)
        self.rpc = self.rpc_of(self.node, since=since)
        for name in (self.funder_name, "w"):
            self.rpc.call("loadwallet", name)
        return since

    def test_a_chain_event_that_cannot_be_written_stops_the_node(self):
        with SmallFilesystem(os.path.join(self.tmpdir, "wallets"), size_mb=8) as fs:
            self.args = [f"-walletdir={fs.path}", FALLBACK_FEE]
            self.funder_name = os.path.join(self.tmpdir, "funder")
            self.node = self.add_node()
            self.node.start(self.args)
            self.rpc = self.rpc_of(self.node)
            self.rpc.call("createwallet", self.funder_name)
            self.rpc.call("generatetoaddress", 101, self.client(self.funder_name).call("getnewaddress"))
            self.rpc.call("createwallet", "w")

            for event in ("block", "mempool"):
                w = self.client("w")
                funder = self.client(self.funder_name)
                address = w.call("getnewaddress")
                before = self.assert_trusted_is_safe_coins(w)[0]
                log_start = len(self.node.read_debug_log())
                fill_wallet_fs(fs)
                try:
                    if event == "block":
                        self.rpc.call("generatetoaddress", 1, address)
                    else:
                        funder.call("sendtoaddress", address, 1)
                except (RPCError, OSError):
                    pass  # the node may stop before it answers
                self.assertEqual(self.node.process.wait(timeout=120), 1, event)
                self.rpc.close()
                self.node.stop()
                stop = STOP.format(name="w", dir=os.path.join(fs.path, "w"))
                stderr = self.node.read_stderr()
                log = self.node.read_debug_log()[log_start:]
                print(f"{event}: {stderr.strip()}")
                self.assertIn(stop, stderr, event)
                # The log tells it at the error level, as "[error] " and the text after "Error: ".
                self.assertIn("[error] " + stop.removeprefix("Error: "), log, event)
                self.assertNotIn(INTERNAL, stderr, event)
                self.assertNotIn(INTERNAL, log, event)

                fs.release()
                self.start_node()
                w = self.client("w")
                funder = self.client(self.funder_name)
                # The payment the wallet could not store is there after the restart.
                self.rpc.call("generatetoaddress", 1, funder.call("getnewaddress"))
                after = self.assert_trusted_is_safe_coins(w)[0]
                paid = 1 if event == "mempool" else 0
                self.assertEqual(round(float(after["trusted"]) - float(before["trusted"]), 8), paid, event)
                if event == "block":
                    self.assertGreater(float(after["immature"]), float(before["immature"]), event)
                self.assertIsInstance(self.rpc.call("uptime"), int)
            self.rpc.close()
            self.assertEqual(self.node.stop(), 0)


if __name__ == "__main__":
    main()
