#!/usr/bin/env python3
"""A node starts, writes its log and pid file, keeps its data directory locked against a second instance, and
shuts down in order on SIGTERM or SIGINT, and reopens its debug log on SIGHUP."""

import os
import signal
import stat

from framework.test_framework import OrrindelTestCase, main

VERSION_LOG_LINE = "Orrindel version v29.6.1.orrindel20261104 (release build)"
SHUTDOWN_ORDER = ["Shutdown: In progress...", "scheduler thread exit", "Flushed fee estimates to fee_estimates.dat.",
                  "Shutdown: done"]


class StartupRunTest(OrrindelTestCase):
    def test_start_lock_and_stop(self):
        node = self.add_node()
        node.start()
        node.wait_started()
        log = node.read_debug_log()
        self.assertIn(VERSION_LOG_LINE, log)
        self.assertIn("scheduler thread start", log)
        # The chain and mining interfaces are made at start-up.
        self.assertNotIn("Running without chain and mining interfaces", log)
        self.assertEqual(stat.S_IMODE(os.stat(node.debug_log_path).st_mode), 0o600)
        self.assertEqual(node.read_pid_file(), f"{node.process.pid}\n")
        self.assertEqual(stat.S_IMODE(os.stat(node.pid_file_path).st_mode), 0o600)

        second = self.add_node(datadir=node.datadir)
        status, _, err = second.run_once()
        self.assertEqual(status, 1)
        self.assertEqual(err, f"Error: Cannot obtain a lock on directory {node.chain_dir}. "
                              "Orrindel is probably already running.\n")
        self.assertIsNone(node.process.poll())
        self.assertEqual(node.read_pid_file(), f"{node.process.pid}\n")

        self.assertEqual(node.stop(signal.SIGTERM), 0)
        self.assertFalse(os.path.exists(node.pid_file_path))
        self.assert_shutdown_order(node.read_debug_log())

    def test_sigint_runs_shutdownnotify_first(self):
        node = self.add_node()
        snapshot = os.path.join(self.tmpdir, "log_at_notify")
        marker = os.path.join(self.tmpdir, "second_notify")
        node.start([f"-shutdownnotify=cp '{node.debug_log_path}' '{snapshot}'", f"-shutdownnotify=touch '{marker}'"])
        node.wait_started()
        self.assertEqual(node.stop(signal.SIGINT), 0)
        self.assertTrue(os.path.exists(marker))
        with open(snapshot) as f:
            self.assertNotIn("Shutdown: In progress...", f.read())
        self.assertFalse(os.path.exists(node.pid_file_path))
        self.assert_shutdown_order(node.read_debug_log())

    def test_sighup_reopens_the_debug_log(self):
        # As a log-rotation tool does it: the file moved away, then SIGHUP; the daemon serves on.
        node, rpc = self.start_node_with_rpc()
        rotated = node.debug_log_path + ".1"
        os.rename(node.debug_log_path, rotated)
        node.process.send_signal(signal.SIGHUP)
        node.wait_for_log("SIGHUP received, reopening the debug log")
        self.assertEqual(rpc.call("getblockcount"), 0)
        self.assertIsNone(node.process.poll())
        self.assertEqual(stat.S_IMODE(os.stat(node.debug_log_path).st_mode), 0o600)
        with open(rotated) as f:
            old = f.read()
        self.assertNotIn("SIGHUP received", old)

        self.assertEqual(node.stop(signal.SIGTERM), 0)
        # Everything after the signal went to the new file, the old one kept nothing more.
        with open(rotated) as f:
            self.assertEqual(f.read(), old)
        self.assert_shutdown_order(node.read_debug_log())

    def test_startupnotify_and_nopid(self):
        node = self.add_node()
        marker = os.path.join(self.tmpdir, "started")
        node.start(["-nopid", f"-startupnotify=touch '{marker}'"])
        node.wait_started()
        self.assertFalse(os.path.exists(node.pid_file_path))
        from framework.util import wait_until
        wait_until(lambda: os.path.exists(marker), what="the -startupnotify command")
        self.assertEqual(node.stop(), 0)

    def test_relative_datadir_warns(self):
        node = self.add_node()
        parent, name = os.path.split(node.datadir)
        # The later -datadir wins: the same directory, named relative to the working directory.
        node.start([f"-datadir={name}"], cwd=parent)
        node.wait_started()
        self.assertIn(f"Relative datadir option '{name}' specified, which will be interpreted relative to the current "
                      f"working directory '{parent}'. This is fragile, because if orrindeld is started in the future "
                      "from a different location", node.read_debug_log())
        self.assertEqual(node.stop(), 0)

    def assert_shutdown_order(self, log):
        positions = [log.find(line) for line in SHUTDOWN_ORDER]
        self.assertNotIn(-1, positions, log[-3000:])
        self.assertEqual(positions, sorted(positions), log[-3000:])


if __name__ == "__main__":
    main()
