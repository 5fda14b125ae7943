#!/usr/bin/env python3
"""Two spellings of one wallet at the same time, with the data directory reached through a symlink: createwallet of
a name beside restorewallet to the real absolute path of that wallet, and two createwallet calls with the two
spellings. In every round one call makes the wallet and the other is refused with why (the name is held, or the
wallet exists by then), never with a lock, "malformed" or "not in recognized format" text; no empty file is left,
and every wallet reported made loads after a restart, a restored one with its coins."""

import collections
import os
import re
from decimal import Decimal

from framework.at_once import (backup_with_coins, check_loads_after_restart, clients_of, one_winner,
                               print_tally, run_at_once)
from framework.test_framework import OrrindelTestCase, main

# Each round releases its two calls together. ORRINDEL_TWO_SPELLINGS_ROUNDS=50 for a long run by hand.
ROUNDS = int(os.environ.get("ORRINDEL_TWO_SPELLINGS_ROUNDS", "12"))
BACKUP_COINS = Decimal("1.5")


class TwoSpellingsAtOnceTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def test_two_spellings_of_one_wallet_are_one_name(self):
        real_datadir = os.path.join(self.tmpdir, "real_datadir")
        linked_datadir = os.path.join(self.tmpdir, "linked_datadir")
        os.makedirs(real_datadir)
        os.symlink(real_datadir, linked_datadir)
        node = self.add_node(datadir=linked_datadir)
        # The default wallet directory under the data directory, as the node spells it: through the link.
        walletdir = os.path.join(linked_datadir, "regtest", "wallets")
        os.makedirs(walletdir)
        real_walletdir = os.path.realpath(walletdir)
        args = []
        node.start(args)
        rpc = self.rpc_of(node)
        self.clients = clients_of(self, node, 2)

        backup = os.path.join(self.tmpdir, "source.bak")
        backup_with_coins(rpc, backup, BACKUP_COINS)

        dirs = "|".join(re.escape(d) for d in (walletdir, real_walletdir))
        refusals = [
            ("held", -4, r"Wallet (\S+) is being (created|restored); try again when that has finished"),
            ("exists", -36, rf"Failed to restore wallet\. Database file exists in '({dirs})/\w+/wallet\.dat'\."),
            ("exists", -4, rf"Wallet file verification failed\. Failed to create database path '({dirs})/\w+'\. "
                           r"Database already exists\. It holds a wallet or the rest of one, which a creation does not "
                           r"replace: load it with loadwallet, or move or delete \S+ to free the name\."),
        ]
        cases = {
            "cr": lambda name, real: [("createwallet", (name,)), ("restorewallet", (real, backup))],
            "cc": lambda name, real: [("createwallet", (name,)), ("createwallet", (real,))],
        }
        made = {}  # the name the winner answered -> its coins
        tally = collections.Counter()
        for prefix, calls_of in cases.items():
            for round_ in range(ROUNDS):
                name = f"{prefix}{round_}"
                calls = calls_of(name, os.path.join(real_walletdir, name))
                outcomes = run_at_once(self.clients, calls)
                context = (name, outcomes)
                winner = one_winner(self, prefix, calls, outcomes, refusals, tally)
                winner_method, winner_params = calls[winner]
                winner_name = outcomes[winner][1]["name"]
                self.assertEqual(winner_name, winner_params[0], context)
                made[winner_name] = BACKUP_COINS if winner_method == "restorewallet" else 0
                self.assertTrue(os.path.getsize(os.path.join(real_walletdir, name, "wallet.dat")) > 0, context)
                rpc.call("unloadwallet", winner_name)

        print_tally(tally, ROUNDS)
        # No empty file anywhere: a file that never loads again.
        empty = [os.path.join(d, f) for d, _, files in os.walk(real_walletdir) for f in files
                 if os.path.getsize(os.path.join(d, f)) == 0 and not f.endswith("-journal")]
        self.assertEqual(empty, [])

        check_loads_after_restart(self, node, args, made)

if __name__ == "__main__":
    main()
