#!/usr/bin/env python3
"""The "-walletnotify" commands: each runs on its own, so a command that takes a minute holds up neither
unloadwallet nor the node's stop, and "%w" hands the command the wallet's name as one shell word whatever it holds
(quotes, spaces, a command substitution), running nothing the name spells."""

import os
import signal
import time

from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until

HOSTILE_NAME = "a b'$(touch x)"


class WalletNotifyTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def kill_recorded(self, pid_file):
        """Ends the commands that wrote their process ids to pid_file: the test started them."""
        if not os.path.exists(pid_file):
            return
        with open(pid_file, encoding="utf-8") as f:
            for line in f:
                try:
                    os.kill(int(line), signal.SIGTERM)
                except (ValueError, ProcessLookupError):
                    pass

    def test_long_commands_hold_up_nothing_and_the_name_is_one_word(self):
        pids = os.path.join(self.tmpdir, "pids")
        names = os.path.join(self.tmpdir, "names")
        workdir = os.path.join(self.tmpdir, "cwd")
        os.mkdir(workdir)
        self.addCleanup(self.kill_recorded, pids)
        node = self.add_node([f"-walletnotify=echo $$ >> '{pids}'; exec sleep 60",
                              f"-walletnotify=printf '%-s\\n' %w >> '{names}'"])
        node.start(cwd=workdir)
        rpc = self.rpc_of(node)
        self.assertEqual(rpc.call("createwallet", HOSTILE_NAME)["name"], HOSTILE_NAME)
        # The only wallet loaded answers the calls without a wallet path.
        rpc.call("generatetoaddress", 1, rpc.call("getnewaddress"))

        def lines(path):
            if not os.path.exists(path):
                return []
            with open(path, encoding="utf-8") as f:
                return f.read().splitlines()
        wait_until(lambda: lines(names) and lines(pids), timeout=60, what="the notify commands of the coinbase")
        self.assertEqual(set(lines(names)), {HOSTILE_NAME})
        for where in (workdir, node.datadir, self.tmpdir):
            self.assertFalse(os.path.exists(os.path.join(where, "x")), where)

        # The sleeping command is still running: neither the unload nor the stop waits for it.
        started = time.monotonic()
        self.assertIsInstance(rpc.call("unloadwallet", HOSTILE_NAME), dict)
        self.assertLess(time.monotonic() - started, 5)
        started = time.monotonic()
        rpc.call("stop")
        self.assertEqual(node.stop(timeout=30), 0)
        self.assertLess(time.monotonic() - started, 5)
        self.assertTrue(lines(pids))
        self.assertFalse(os.path.exists(os.path.join(workdir, "x")))


if __name__ == "__main__":
    main()
