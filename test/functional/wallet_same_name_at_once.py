#!/usr/bin/env python3
"""Calls that make a wallet of one name at the same time: createwallet beside restorewallet, two restores, four
creates. One call makes the wallet; each other one is refused and says why (another call holds the name, or the
wallet exists by then), and nothing it did removes what the winner made. Every wallet made this way loads again
after a restart with its coins."""

import collections
import os
import re
import sys
import threading
from decimal import Decimal

from framework.rpc import PathClient, RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main

# Each round releases its calls together; enough rounds that the calls overlap inside each other's file work in
# every case (the refusals "is being ..." show they did). ORRINDEL_SAME_NAME_ROUNDS=50 for a long run by hand.
ROUNDS = int(os.environ.get("ORRINDEL_SAME_NAME_ROUNDS", "15"))
BACKUP_COINS = Decimal("1.5")
PAYMENT = Decimal("0.25")


class SameNameAtOnceTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def refusal_pattern(self, walletdir):
        """What a call that did not make the wallet may answer: its code and a message naming the cause."""
        d = re.escape(walletdir)
        return [
            ("held", -4, r"Wallet (\S+) is being (created|restored); try again when that has finished"),
            ("exists", -36, rf"Failed to restore wallet\. Database file exists in '{d}/\S+/wallet\.dat'\."),
            ("exists", -4, rf"Wallet file verification failed\. Failed to create database path '{d}/\S+'\. "
                           r"Database already exists\."),
        ]

    def run_at_once(self, calls):
        """Runs each (method, params) call on a thread of its own, all released together; the result or the
        error object of each, in order."""
        barrier = threading.Barrier(len(calls))
        outcomes = [None] * len(calls)

        def run(i, method, params):
            client = self.clients[i]
            barrier.wait()
            try:
                outcomes[i] = ("ok", client.call(method, *params))
            except RPCError as e:
                outcomes[i] = ("error", e.error)

        threads = [threading.Thread(target=run, args=(i, m, p)) for i, (m, p) in enumerate(calls)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return outcomes

    def test_one_call_makes_the_wallet_and_the_others_say_why(self):
        node = self.add_node()
        walletdir = os.path.join(node.datadir, "wallets")
        os.makedirs(walletdir)
        args = [f"-walletdir={walletdir}"]
        node.start(args)
        rpc = self.rpc_of(node)
        self.clients = [node_rpc(node) for _ in range(4)]
        for client in self.clients:
            self.addCleanup(client.close)

        rpc.call("createwallet", "a")
        a = PathClient(rpc, "/wallet/a")
        rpc.call("generatetoaddress", 101, a.call("getnewaddress"))
        rpc.call("createwallet", "source")
        a.call("sendtoaddress", PathClient(rpc, "/wallet/source").call("getnewaddress"), float(BACKUP_COINS))
        rpc.call("generatetoaddress", 1, a.call("getnewaddress"))
        backup = os.path.join(node.datadir, "source.bak")
        rpc.call("backupwallet", backup, path="/wallet/source")
        rpc.call("unloadwallet", "source")

        patterns = self.refusal_pattern(walletdir)
        create, restore = ("createwallet", ()), ("restorewallet", (backup,))
        cases = {"cr": [create, restore], "rr": [restore, restore], "cccc": [create] * 4}
        expected = {}  # wallet name -> its coins after the payments below
        pay_to = {}
        tally = collections.Counter()  # (case, what a call answered)
        for prefix, calls in cases.items():
            for round_ in range(ROUNDS):
                name = f"{prefix}{round_}"
                outcomes = self.run_at_once([(method, (name, *params)) for method, params in calls])
                made = [i for i, (kind, _) in enumerate(outcomes) if kind == "ok"]
                context = (name, outcomes)
                self.assertEqual(len(made), 1, context)
                for (method, _), (kind, value) in zip(calls, outcomes):
                    if kind == "ok":
                        self.assertEqual(value["name"], name, context)
                        tally[prefix, method, "made it"] += 1
                        continue
                    why = [w for w, code, text in patterns
                           if value["code"] == code and re.fullmatch(text, value["message"])]
                    self.assertTrue(why, context)
                    tally[prefix, method, why[0]] += 1
                # The winner's file is where it made it and serves; the losers left it alone.
                self.assertTrue(os.path.isfile(os.path.join(walletdir, name, "wallet.dat")), context)
                wallet = PathClient(rpc, f"/wallet/{name}")
                if calls[made[0]] is restore:
                    expected[name] = BACKUP_COINS
                else:
                    pay_to[wallet.call("getnewaddress")] = PAYMENT
                    expected[name] = PAYMENT
                rpc.call("unloadwallet", name)

        # The figures of the run: how often a call met the other inside its work ("held") rather than after it.
        for key, count in sorted(tally.items()):
            print(f"{' '.join(key)}: {count} calls in {ROUNDS} rounds", file=sys.stderr)

        a.call("sendmany", "", {address: float(amount) for address, amount in pay_to.items()})
        rpc.call("generatetoaddress", 1, a.call("getnewaddress"))
        self.assertEqual(node.stop(), 0)
        since = len(node.read_debug_log())
        node.start(args)
        rpc = self.rpc_of(node, since=since)
        for name, coins in expected.items():
            with self.subTest(name=name):
                self.assertEqual(rpc.call("loadwallet", name)["name"], name)
                self.assertEqual(Decimal(str(PathClient(rpc, f"/wallet/{name}").call("getbalance"))), coins)
                rpc.call("unloadwallet", name)


if __name__ == "__main__":
    main()
