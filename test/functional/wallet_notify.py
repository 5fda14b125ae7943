#!/usr/bin/env python3
"""The "-walletnotify" commands: each runs on its own, so a command that takes a minute holds up neither
unloadwallet nor the node's stop, and "%w" hands the command the wallet's name as one shell word whatever it holds
(quotes, spaces, a command substitution), running nothing the name spells. A rescan that adds hundreds of
transactions runs every one of their commands, never more than 16 at once, and a stop while they run neither waits
for them nor starts the rest, whose number it logs."""

import os
import re
import signal
import time

from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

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

    def test_a_burst_runs_sixteen_commands_at_a_time(self):
        # Each command marks itself running, records how many run beside it, sleeps a second and marks itself done.
        # The count is a listing of the marks, so it is never above the true number.
        marks = os.path.join(self.tmpdir, "marks")
        os.mkdir(marks)
        counts = os.path.join(self.tmpdir, "counts")
        script = os.path.join(self.tmpdir, "notify.sh")
        with open(script, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n"
                    f'touch "{marks}/$1.run"\n'
                    f'ls "{marks}" | grep -c "run$" >> "{counts}"\n'
                    "sleep 1\n"
                    f'mv "{marks}/$1.run" "{marks}/$1.$2.done"\n')
        os.chmod(script, 0o755)
        node = self.add_node([f"-walletnotify={script} %s-$$ %h"])
        node.start()
        rpc = self.rpc_of(node)

        def running():
            return [name for name in os.listdir(marks) if name.endswith(".run")]
        self.addCleanup(lambda: wait_until(lambda: not running(), timeout=10, what="the commands to end"))

        # 300 coinbases to an address that a watch-only wallet imports afterwards: its rescan adds each of them.
        address = MiniWallet(rpc).address
        rpc.call("generatetoaddress", 300, address)
        self.assertEqual(rpc.call("createwallet", "watch", True, True)["name"], "watch")
        watch = PathClient(rpc, "/wallet/watch")
        checksum = rpc.call("getdescriptorinfo", f"addr({address})")["checksum"]
        [result] = watch.call("importdescriptors", [{"desc": f"addr({address})#{checksum}", "timestamp": 0}])
        self.assertTrue(result["success"], result)

        def done():
            return [name for name in os.listdir(marks) if name.endswith(".done")]
        wait_until(lambda: len(done()) == 300, timeout=120, what="every command to run")
        with open(counts, encoding="utf-8") as f:
            seen = [int(line) for line in f.read().split()]
        self.assertEqual(len(seen), 300)
        self.assertLessEqual(max(seen), 16)
        # Sixteen at a time, not one: the burst took about 300 / 16 seconds.
        self.assertGreater(max(seen), 1)
        self.assertEqual({name.split(".")[1] for name in done()}, {str(h) for h in range(1, 301)})

        # A second burst, then a stop while its commands run: the stop waits for none of them and starts no more.
        since = len(node.read_debug_log())
        self.assertEqual(watch.call("rescanblockchain", 0)["stop_height"], 300)
        wait_until(lambda: len(running()) >= 8, timeout=30, what="the second burst to start")
        started = time.monotonic()
        rpc.call("stop")
        self.assertEqual(node.stop(timeout=30), 0)
        self.assertLess(time.monotonic() - started, 5)
        log = node.read_debug_log()[since:]
        match = re.search(r"walletnotify: (\d+) commands not yet started at exit", log)
        self.assertIsNotNone(match, log[-2000:])
        self.assertGreater(int(match.group(1)), 0)
        # Those running go on to their end; nothing starts after the stop.
        wait_until(lambda: not running(), timeout=10, what="the running commands to end")
        self.assertEqual(len(done()), 600 - int(match.group(1)))


if __name__ == "__main__":
    main()
