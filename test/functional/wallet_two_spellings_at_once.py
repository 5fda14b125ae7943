#!/usr/bin/env python3
"""Two spellings of one wallet at the same time, with the data directory reached through a symlink: createwallet of
a name beside restorewallet to the real absolute path of that wallet, and two createwallet calls with the two
spellings. In every round one call makes the wallet and the other is refused with why (the name is held, or the
wallet exists by then), never with a lock, "malformed" or "not in recognized format" text; no empty file is left,
and every wallet reported made loads after a restart, a restored one with its coins."""

import collections
import os
import re
import sys
import threading
from decimal import Decimal

from framework.rpc import PathClient, RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main

# Each round releases its two calls together. ORRINDEL_TWO_SPELLINGS_ROUNDS=50 for a long run by hand.
ROUNDS = int(os.environ.get("ORRINDEL_TWO_SPELLINGS_ROUNDS", "12"))
BACKUP_COINS = Decimal("1.5")


class TwoSpellingsAtOnceTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def run_at_once(self, calls):
        """Each (method, params) call on a thread of its own, released together; ("ok", result) or ("error",
        error object) of each, in order."""
        barrier = threading.Barrier(len(calls))
        outcomes = [None] * len(calls)

        def run(i, method, params):
            barrier.wait()
            try:
                outcomes[i] = ("ok", self.clients[i].call(method, *params))
            except RPCError as e:
                outcomes[i] = ("error", e.error)

        threads = [threading.Thread(target=run, args=(i, m, p)) for i, (m, p) in enumerate(calls)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return outcomes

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
        self.clients = [node_rpc(node) for _ in range(2)]
        for client in self.clients:
            self.addCleanup(client.close)

        rpc.call("createwallet", "a")
        a = PathClient(rpc, "/wallet/a")
        rpc.call("generatetoaddress", 101, a.call("getnewaddress"))
        rpc.call("createwallet", "source")
        a.call("sendtoaddress", PathClient(rpc, "/wallet/source").call("getnewaddress"), float(BACKUP_COINS))
        rpc.call("generatetoaddress", 1, a.call("getnewaddress"))
        backup = os.path.join(self.tmpdir, "source.bak")
        rpc.call("backupwallet", backup, path="/wallet/source")
        rpc.call("unloadwallet", "source")

        dirs = "|".join(re.escape(d) for d in (walletdir, real_walletdir))
        refusals = [
            ("held", -4, r"Wallet (\S+) is being (created|restored); try again when that has finished"),
            ("exists", -36, rf"Failed to restore wallet\. Database file exists in '({dirs})/\w+/wallet\.dat'\."),
            ("exists", -4, rf"Wallet file verification failed\. Failed to create database path '({dirs})/\w+'\. "
                           r"Database already exists\."),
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
                outcomes = self.run_at_once(calls)
                context = (name, outcomes)
                winners = [i for i, (kind, _) in enumerate(outcomes) if kind == "ok"]
                self.assertEqual(len(winners), 1, context)
                for (method, _), (kind, value) in zip(calls, outcomes):
                    if kind == "ok":
                        tally[prefix, method, "made it"] += 1
                        continue
                    why = [w for w, code, text in refusals
                           if value["code"] == code and re.fullmatch(text, value["message"])]
                    self.assertTrue(why, context)
                    tally[prefix, method, why[0]] += 1
                winner_method, winner_params = calls[winners[0]]
                winner_name = outcomes[winners[0]][1]["name"]
                self.assertEqual(winner_name, winner_params[0], context)
                made[winner_name] = BACKUP_COINS if winner_method == "restorewallet" else 0
                self.assertTrue(os.path.getsize(os.path.join(real_walletdir, name, "wallet.dat")) > 0, context)
                rpc.call("unloadwallet", winner_name)

        for key, count in sorted(tally.items()):
            print(f"{' '.join(key)}: {count} calls in {ROUNDS} rounds", file=sys.stderr)
        # No empty file anywhere: a file that never loads again.
        empty = [os.path.join(d, f) for d, _, files in os.walk(real_walletdir) for f in files
                 if os.path.getsize(os.path.join(d, f)) == 0 and not f.endswith("-journal")]
        self.assertEqual(empty, [])

        self.assertEqual(node.stop(), 0)
        since = len(node.read_debug_log())
        node.start(args)
        rpc = self.rpc_of(node, since=since)
        for name, coins in made.items():
            with self.subTest(name=name):
                self.assertEqual(rpc.call("loadwallet", name)["name"], name)
                self.assertEqual(Decimal(str(PathClient(rpc, f"/wallet/{name}").call("getbalance"))), coins)
                rpc.call("unloadwallet", name)


if __name__ == "__main__":
    main()
