#!/usr/bin/env python3
"""-daemon and -daemonwait: the parent returns, the child runs on with the pid file naming it; a waiting parent
prints the errors of a failed start, also those a start-up question (a damaged wallet, a damaged block database)
and an index that cannot open its database stop it with."""

import os
import shutil
import signal
import subprocess
import time

from framework.node import stop_pid
from framework.test_framework import OrrindelTestCase, main
from framework.util import process_alive, wait_until
from rpc_fd_limit_flood import KEEPS_LINE


class DaemonTest(OrrindelTestCase):
    def start_daemon(self, node, flag):
        """Starts the node with flag; its pid and what the parent printed on its standard error."""
        status, _, err = node.run_once([flag])
        self.assertEqual(status, 0, err)
        wait_until(lambda: os.path.exists(node.pid_file_path), what="the pid file")
        wait_until(lambda: node.read_pid_file().endswith("\n"), what="a complete pid file")
        pid = int(node.read_pid_file())
        self.addCleanup(stop_pid, pid)
        self.assertTrue(process_alive(pid))
        return pid, err

    def stop_daemon(self, node, pid):
        stop_pid(pid)
        self.assertFalse(os.path.exists(node.pid_file_path))
        self.assertIn("Shutdown: done", node.read_debug_log())

    def test_daemon(self):
        node = self.add_node()
        pid, _ = self.start_daemon(node, "-daemon")
        node.wait_started()
        self.stop_daemon(node, pid)

    def test_daemonwait(self):
        node = self.add_node()
        pid, _ = self.start_daemon(node, "-daemonwait")
        # The parent returned only once start-up had finished.
        self.assertIn("init message: Done loading", node.read_debug_log())
        self.stop_daemon(node, pid)

    def test_daemonwait_prints_the_start_warnings(self):
        # Under a limit of 1024 descriptors the HTTP server keeps fewer connections than it is asked for, which the
        # start finds after the fork: the waiting parent prints the warning as a foreground start does.
        node = self.add_node()
        with node.fd_limited(1024):
            pid, err = self.start_daemon(node, "-daemonwait")
        keeps = KEEPS_LINE.search(node.read_debug_log())
        self.assertIsNotNone(keeps, "no start-up line")
        self.assertIn(f"Warning: {keeps.group(0)}.", err)
        self.assertNotIn("Error:", err)
        self.stop_daemon(node, pid)

    def test_daemonwait_failure(self):
        node = self.add_node()
        # The upload target is checked after the fork: the child fails and the waiting parent reports it.
        status, _, err = node.run_once(["-daemonwait", "-maxuploadtarget=x"])
        self.assertEqual(status, 1)
        self.assertEqual(err, "Error: Unable to parse -maxuploadtarget: 'x'\n")
        self.assertFalse(os.path.exists(node.pid_file_path))

    def test_daemonwait_failure_shows_the_logged_error(self):
        node = self.add_node()
        # Found by the wallet once the debug log is open: the parent prints the text the child logged.
        missing = os.path.join(self.tmpdir, "no-such-walletdir")
        status, _, err = node.run_once(["-daemonwait", f"-walletdir={missing}"])
        self.assertEqual(status, 1)
        text = f'Specified -walletdir "{missing}" does not exist'
        self.assertEqual(err, f"Error: {text}\n")
        self.assertIn(text, node.read_debug_log())
        self.assertFalse(os.path.exists(node.pid_file_path))

    def copy_of(self, node, name):
        """A node on a copy of a stopped node's data directory, to damage."""
        datadir = os.path.join(self.tmpdir, name)
        shutil.copytree(node.datadir, datadir)
        return self.add_node(datadir=datadir)

    def assert_daemonwait_fails(self, node, args, expected):
        """-daemonwait with args exits 1 within 10 s, with exactly the expected errors on stderr."""
        started = time.monotonic()
        status, _, err = node.run_once(["-daemonwait"] + args)
        self.assertEqual((status, err), (1, expected))
        self.assertLess(time.monotonic() - started, 10)
        self.assertFalse(os.path.exists(node.pid_file_path))

    def test_daemonwait_prints_damaged_wallets(self):
        self.skip_unless_wallet()
        node, rpc = self.start_node_with_rpc()
        rpc.call("createwallet", "named")
        rpc.call("createwallet", "listed", False, False, "", False, True, True)
        node.stop()

        malformed = "Error: Failed to open the wallet database: database disk image is malformed\n"
        truncated = self.copy_of(node, "truncated")
        os.truncate(os.path.join(truncated.chain_dir, "wallets", "named", "wallet.dat"), 1000)
        self.assert_daemonwait_fails(truncated, ["-wallet=named"], malformed)
        # The wallet of the load-on-start list goes through the same question.
        on_list = self.copy_of(node, "on_list")
        os.truncate(os.path.join(on_list.chain_dir, "wallets", "listed", "wallet.dat"), 1000)
        self.assert_daemonwait_fails(on_list, [], malformed)

        fifo = self.copy_of(node, "fifo")
        fifo_dir = os.path.join(fifo.chain_dir, "wallets", "fifo")
        os.mkdir(fifo_dir, 0o700)
        os.mkfifo(os.path.join(fifo_dir, "wallet.dat"), 0o600)
        self.assert_daemonwait_fails(fifo, ["-wallet=fifo"],
                                     f"Error: Failed to load database path '{fifo_dir}'. Data is not in recognized "
                                     "format.\n")

    def test_daemonwait_prints_a_damaged_block_database_and_index(self):
        node, _ = self.start_node_with_rpc(["-blockfilterindex"])
        node.stop()

        block_index = self.copy_of(node, "block_index")
        with open(os.path.join(block_index.chain_dir, "blocks", "index", "CURRENT"), "w") as f:
            f.write("garbage\n")
        self.assert_daemonwait_fails(block_index, [],
                                     "Error: Error opening block database.\nPlease restart with -reindex to "
                                     "recover.\n")

        filter_index = self.copy_of(node, "filter_index")
        db = os.path.join(filter_index.chain_dir, "indexes", "blockfilter", "basic", "db")
        with open(os.path.join(db, "CURRENT"), "w") as f:
            f.write("garbage\n")
        self.assert_daemonwait_fails(filter_index, ["-blockfilterindex"],
                                     "Error: Fatal LevelDB error: Corruption: CURRENT points to a non-existent file: "
                                     f"NotFound: {db}/garbage: No such file or directory\n")

    def test_daemonwait_prints_an_index_that_cannot_start(self):
        # A new filter index on a pruned node lacks the blocks it would start from: the load thread finds that only
        # after start-up has returned, and the waiting parent still hears of it.
        prune = ["-prune=1", "-fastprune"]
        node, rpc = self.start_node_with_rpc(prune)
        rpc.call("generatetodescriptor", 1000, "wpkh(0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798)")
        self.assertGreater(rpc.call("pruneblockchain", 700), 0)
        node.stop()
        log = node.debug_log_path
        self.assert_daemonwait_fails(
            node, prune + ["-blockfilterindex"],
            'Error: Index "basic block filter index" needs block data that has been pruned.\nRestart with -reindex to '
            'rebuild (re-downloading the entire blockchain), or remove "basic" from -blockfilterindex to disable.\n'
            f"Error: A fatal internal error occurred, see {log} for details: Failed to start indexes, shutting down..\n")

    def test_daemonwait_child_that_dies_before_it_is_ready(self):
        node = self.add_node()
        fifo = os.path.join(self.tmpdir, "pid-fifo")
        os.mkfifo(fifo, 0o600)
        # Writing its pid file into a FIFO nobody reads, the child waits where the test can end it for sure.
        parent = subprocess.Popen(node.command(["-daemonwait", f"-pid={fifo}"]), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: parent.poll() is None and parent.kill())
        children = []

        def child_found():
            children[:] = self.child_pids(parent.pid)
            return bool(children)
        wait_until(child_found, what="the daemon child")
        self.addCleanup(lambda: process_alive(children[0]) and os.kill(children[0], signal.SIGKILL))
        os.kill(children[0], signal.SIGKILL)
        _, err = parent.communicate(timeout=60)
        self.assertEqual(parent.returncode, 1)
        self.assertEqual(err, "Error: The daemon stopped before it was ready (killed by signal 9: Killed). Its debug "
                              f"log may say why: {node.debug_log_path}\n")

    @staticmethod
    def child_pids(parent_pid):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == parent_pid:
                found.append(int(entry))
        return found


if __name__ == "__main__":
    main()
