#!/usr/bin/env python3
"""-daemon and -daemonwait: the parent returns, the child runs on with the pid file naming it; a waiting parent
prints the errors of a failed start."""

import os
import signal
import subprocess
import time

from framework.node import stop_pid
from framework.test_framework import OrrindelTestCase, main
from framework.util import process_alive, wait_until


class DaemonTest(OrrindelTestCase):
    def start_daemon(self, node, flag):
        started = time.monotonic()
        status, _, err = node.run_once([flag])
        self.assertEqual(status, 0, err)
        wait_until(lambda: os.path.exists(node.pid_file_path), what="the pid file")
        wait_until(lambda: node.read_pid_file().endswith("\n"), what="a complete pid file")
        pid = int(node.read_pid_file())
        self.addCleanup(stop_pid, pid)
        self.assertTrue(process_alive(pid))
        return pid, time.monotonic() - started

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
