#!/usr/bin/env python3
"""loadwallet while the process is out of file descriptors: the soft limit of the running node lowered (prlimit) to
the descriptors it holds, then to one more, and so on, with the client's connection opened before. Each load that
fails names the lack of descriptors ("Too many open files", with the file it could not open) in its answer, never a
full disk nor a damaged file, although the format check, the database's open and the load's first write each meet
it in turn; the node runs on. With the limit back, the same wallet loads and holds what it held. (A load that would
leave fewer than 16 descriptors free is refused before it opens anything, rpc_fd_limit_node_files.py shows; the tests'
switch no_descriptor_reserve lets these loads meet the lack themselves.)"""

import os
import resource

from framework.rpc import PathClient, RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main

LACK = "Too many open files"
# More descriptors than a load opens at once: the sweep ends with a load that succeeds well before.
MOST_SPARE = 64


class WalletLoadOutOfDescriptorsTest(OrrindelTestCase):
    def test_each_load_short_of_descriptors_names_the_lack(self):
        self.skip_unless_wallet()
        node = self.add_node(["-test=no_descriptor_reserve"])
        node.start()
        rpc = self.rpc_of(node)
        rpc.call("createwallet", "w")
        wallet = PathClient(rpc, "/wallet/w")
        rpc.call("generatetoaddress", 3, wallet.call("getnewaddress"))
        held_by_wallet = (wallet.call("getbalances"), wallet.call("getwalletinfo")["txcount"])
        self.assertEqual(rpc.call("unloadwallet", "w"), {})
        wallet_file = os.path.join(node.chain_dir, "wallets", "w", "wallet.dat")

        pid = node.process.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        answers = {}
        loaded = False
        for spare in range(MOST_SPARE):
            limit = len(os.listdir(f"/proc/{pid}/fd")) + spare
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))
            try:
                self.assertEqual(rpc.call("loadwallet", "w"), {"name": "w"})
                loaded = True
            except RPCError as error:
                answers[spare] = (error.error["code"], error.error["message"])
            finally:
                resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
            if loaded:
                break
            # The node runs on, the wallet not loaded.
            self.assertEqual(rpc.call("listwallets"), [])
        self.assertTrue(loaded, answers)
        self.assertGreaterEqual(len(answers), 2, answers)
        for spare, (code, message) in answers.items():
            with self.subTest(spare=spare):
                self.assertIn(code, (-4, -18), message)
                self.assertTrue(message.endswith(f": {LACK}"), message)
                self.assertNotIn("disk full", message)
        # The load's first write, whose journal could not be opened, is no full disk.
        self.assertIn((-4, f"Wallet loading failed. Error loading {wallet_file}: the wallet file could not be "
                           f"written; nothing in it was lost: cannot open {wallet_file}-journal: {LACK}"),
                      answers.values())
        self.assertEqual((wallet.call("getbalances"), wallet.call("getwalletinfo")["txcount"]), held_by_wallet)

        # A fresh connection, with every descriptor back.
        fresh = node_rpc(node)
        self.addCleanup(fresh.close)
        self.assertEqual(fresh.call("unloadwallet", "w"), {})
        self.assertEqual(fresh.call("loadwallet", "w"), {"name": "w"})
        rpc.close()
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
