#!/usr/bin/env python3
"""Two backupwallet calls to one path at the same moment, of two wallets of one node and of wallets of two nodes
whose backups go to one directory: round after round both succeed, the path then holds one of the two wallets whole
(it restores as that wallet), and no temporary file is left beside it. A temporary file of the destination that a
running backup holds locked (flock) stays while a later backup to the path runs; one whose process is gone (killed,
its lock dropped by the system), and its journal, are removed by that backup. The node keeps serving throughout."""

import fcntl
import os
import signal
import sqlite3
import subprocess
import sys
import threading

from framework.rpc import PathClient, node_rpc
from framework.test_framework import main
from framework.wallet_rpc import WalletRpcTestCase

ROUNDS = 40
IN_PROGRESS = ".backup-in-progress"


def descriptors(path):
    """The descriptor records of a wallet database file, sorted, after checking it is whole."""
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",), path
        rows = db.execute("SELECT key, value FROM main").fetchall()
    return sorted(row for row in rows if row[0].startswith(b"\x10walletdescriptor"))


class Backups:
    """Backups of several wallets to one path started together: each call has a connection and thread of its own,
    and all send their request once every thread is ready."""

    def __init__(self, test, calls, dest):
        self.answers = [None] * len(calls)
        clients = [node_rpc(node) for node, _ in calls]
        for client in clients:
            test.addCleanup(client.close)
        ready = threading.Barrier(len(calls))

        def run(i, path):
            ready.wait()
            try:
                self.answers[i] = ("result", clients[i].call("backupwallet", dest, path=path))
            except Exception as error:  # handed to the test's thread
                self.answers[i] = ("error", error)

        self.threads = [threading.Thread(target=run, args=(i, f"/wallet/{name}"), daemon=True)
                        for i, (_, name) in enumerate(calls)]
        for thread in self.threads:
            thread.start()

    def results(self):
        for thread in self.threads:
            thread.join(120)
            assert not thread.is_alive(), "a backup did not end"
        return self.answers


class WalletBackupConcurrentTest(WalletRpcTestCase):
    def wallet_node(self, names):
        node = self.add_node()
        node.start()
        rpc = self.rpc_of(node)
        for name in names:
            rpc.call("createwallet", name)
            client = PathClient(rpc, f"/wallet/{name}")
            # A file of some megabytes, whose copy takes some milliseconds: the two calls overlap.
            client.call("keypoolrefill", 1000)
            client.call("setlabel", client.call("getnewaddress"), name)
        return node, rpc

    def own_records(self, node, rpc, name):
        """The descriptor records of the wallet, read from a backup of it."""
        path = os.path.join(self.tmpdir, f"{name}.reference")
        PathClient(rpc, f"/wallet/{name}").call("backupwallet", path)
        return descriptors(path)

    def temporaries(self, dest):
        return sorted(n for n in os.listdir(os.path.dirname(dest)) if n.startswith(os.path.basename(dest) + "."))

    def test_two_backups_to_one_path_at_once_both_succeed_and_leave_one_whole_backup(self):
        node0, rpc0 = self.wallet_node(["a", "b"])
        node1, rpc1 = self.wallet_node(["c"])
        records = {(0, name): self.own_records(node0, rpc0, name) for name in ("a", "b")}
        records[(1, "c")] = self.own_records(node1, rpc1, "c")
        self.assertEqual(len({tuple(r) for r in records.values()}), 3)
        backups = os.path.join(self.tmpdir, "backups")
        os.makedirs(backups)
        dest = os.path.join(backups, "shared.bak")
        pairs = ([((node0, "a"), (node0, "b")), ((node0, "b"), (node0, "a")),
                  ((node0, "a"), (node1, "c")), ((node1, "c"), (node0, "b"))])

        failures = []
        held = {}
        for run in range(ROUNDS):
            pair = pairs[run % len(pairs)]
            answers = Backups(self, pair, dest).results()
            for (node, name), answer in zip(pair, answers):
                if answer != ("result", None):
                    failures.append((run, name, answer))
            holder = [k for k, r in records.items() if r == descriptors(dest)]
            self.assertEqual(len(holder), 1, run)
            self.assertIn(holder[0][1], [name for _, name in pair], run)
            held[holder[0][1]] = held.get(holder[0][1], 0) + 1
            self.assertEqual(self.temporaries(dest), [], run)
        print(f"rounds: {ROUNDS}, failed calls: {len(failures)} {failures[:3]}, the path held: {sorted(held.items())}")
        self.assertEqual(failures, [])

        # The path restores as the wallet whose backup it holds.
        self.assertEqual(rpc0.call("restorewallet", "restored", dest), {"name": "restored"})
        self.assertEqual(self.own_records(node0, rpc0, "restored"), descriptors(dest))
        rpc0.call("unloadwallet", "restored")

        # A temporary file a running backup holds stays; those of processes that are gone, and journals, go.
        running = f"{dest}{IN_PROGRESS}.0123456789abcdef"
        killed = f"{dest}{IN_PROGRESS}.fedcba9876543210"
        lone_journal = f"{dest}{IN_PROGRESS}.00000000000000aa-journal"
        for path in (running, killed, killed + "-journal", lone_journal):
            with open(path, "wb") as f:
                f.write(b"SQLite format 3\0")
        # The killed holder: a process that locked its file and was killed (kill -9) while holding it.
        child = subprocess.Popen([sys.executable, "-c",
                                  "import fcntl, sys, time\n"
                                  "f = open(sys.argv[1], 'r+b')\n"
                                  "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                  "print('locked', flush=True)\n"
                                  "time.sleep(600)\n", killed], stdout=subprocess.PIPE, text=True)
        self.addCleanup(child.kill)
        self.assertEqual(child.stdout.readline(), "locked\n")
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
        child.stdout.close()
        with open(running, "r+b") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX)
            for _, name in pairs[2]:
                client = PathClient(rpc0 if name != "c" else rpc1, f"/wallet/{name}")
                self.assertIsNone(client.call("backupwallet", dest))
                self.assertEqual(self.temporaries(dest), [os.path.basename(running)], name)
                self.assertEqual(descriptors(dest), records[(0 if name != "c" else 1, name)], name)
            with open(running, "rb") as f:
                self.assertEqual(f.read(), b"SQLite format 3\0")
        # Its holder let go (as a killed call's system does): the next backup removes it.
        self.assertIsNone(PathClient(rpc0, "/wallet/a").call("backupwallet", dest))
        self.assertEqual(self.temporaries(dest), [])
        self.assertEqual(descriptors(dest), records[(0, "a")])
        self.assertEqual(sorted(rpc0.call("listwallets")), ["a", "b"])
        self.assertEqual(rpc1.call("listwallets"), ["c"])
        self.assertEqual(node0.stop(), 0)
        self.assertEqual(node1.stop(), 0)


if __name__ == "__main__":
    main()
