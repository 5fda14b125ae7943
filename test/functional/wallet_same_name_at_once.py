#!/usr/bin/env python3
"""Calls that make a wallet of one name at the same time: createwallet beside restorewallet, two restores, four
creates. One call makes the wallet; each other one is refused and says why (another call holds the name, or the
wallet exists by then), and nothing it did removes what the winner made. Every wallet made this way loads again
after a restart with its coins."""

import collections
import os
import re
from decimal import Decimal

from framework.at_once import (backup_with_coins, check_loads_after_restart, clients_of, one_winner,
                               print_tally, run_at_once)
from framework.rpc import PathClient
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
                           r"Database already exists\. It holds a wallet or the rest of one, which a creation does not "
                           r"replace: load it with loadwallet, or move or delete \S+ to free the name\."),
        ]

    def test_one_call_makes_the_wallet_and_the_others_say_why(self):
        node = self.add_node()
        walletdir = os.path.join(node.datadir, "wallets")
        os.makedirs(walletdir)
        args = [f"-walletdir={walletdir}"]
        node.start(args)
        rpc = self.rpc_of(node)
        self.clients = clients_of(self, node, 4)

        backup = os.path.join(node.datadir, "source.bak")
        a = backup_with_coins(rpc, backup, BACKUP_COINS)

        patterns = self.refusal_pattern(walletdir)
        create, restore = ("createwallet", ()), ("restorewallet", (backup,))
        cases = {"cr": [create, restore], "rr": [restore, restore], "cccc": [create] * 4}
        expected = {}  # wallet name -> its coins after the payments below
        pay_to = {}
        tally = collections.Counter()  # (case, what a call answered)
        for prefix, calls in cases.items():
            for round_ in range(ROUNDS):
                name = f"{prefix}{round_}"
                outcomes = run_at_once(self.clients, [(method, (name, *params)) for method, params in calls])
                context = (name, outcomes)
                winner = one_winner(self, prefix, calls, outcomes, patterns, tally)
                self.assertEqual(outcomes[winner][1]["name"], name, context)
                # The winner's file is where it made it and serves; the losers left it alone.
                self.assertTrue(os.path.isfile(os.path.join(walletdir, name, "wallet.dat")), context)
                wallet = PathClient(rpc, f"/wallet/{name}")
                if calls[winner] is restore:
                    expected[name] = BACKUP_COINS
                else:
                    pay_to[wallet.call("getnewaddress")] = PAYMENT
                    expected[name] = PAYMENT
                rpc.call("unloadwallet", name)

        print_tally(tally, ROUNDS)

        a.call("sendmany", "", {address: float(amount) for address, amount in pay_to.items()})
        rpc.call("generatetoaddress", 1, a.call("getnewaddress"))
        check_loads_after_restart(self, node, args, expected)

if __name__ == "__main__":
    main()
