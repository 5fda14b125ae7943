#!/usr/bin/env python3
"""The connection manager as the daemon shows it: the network switch, the operator's external addresses in the
local-address table (and the refusals of unusable ones), the network start with the peer manager, and a clean stop
that writes the address book and the anchors. An anchors.dat the node cannot open is kept, not removed as one read,
until the stop writes the anchors of its run."""

import errno
import os

from framework.test_framework import OrrindelTestCase, main
from framework.unprivileged import Unprivileged


class ConnmanTest(OrrindelTestCase):
    def test_external_addresses_and_a_clean_stop(self):
        node = self.add_node()
        # The anchors are kept only by a node that picks its own outbound peers; its address book stays empty.
        node.automatic_outbound = True
        node.start(["-debug=net", "-externalip=1.2.3.4", "-externalip=5.6.7.8:9999", "-externalip=10.0.0.1",
                    "-dns=0"])
        node.wait_for_log("Done loading")
        log = node.read_debug_log()
        self.assertIn("SetNetworkActive: true", log)
        # The listening port is the default port of an address given without one.
        self.assertIn(f"AddLocal(1.2.3.4:{node.p2p_port},4)", log)
        self.assertIn("AddLocal(5.6.7.8:9999,4)", log)
        # A private address is not advertised, and refused silently.
        self.assertNotIn("AddLocal(10.0.0.1", log)
        self.assertNotIn("Running without P2P network start", log)
        node.wait_for_log("msghand thread start")
        self.assertNotIn("Running without connection manager", log)
        node.stop()
        log = node.read_debug_log()
        self.assertIn("Shutdown: done", log)
        # After a network start both the address book and the anchors are written.
        self.assertTrue(os.path.exists(os.path.join(node.chain_dir, "peers.dat")))
        self.assertTrue(os.path.exists(os.path.join(node.chain_dir, "anchors.dat")))

    def test_anchors_that_cannot_be_opened_are_kept_until_the_stop_writes_its_own(self):
        node = self.add_node()
        node.automatic_outbound = True
        Unprivileged(self).run(node)
        args = ["-dns=0", "-checkblockindex=1"]
        node.start(args)
        node.wait_for_log("Done loading")
        self.assertEqual(node.stop(), 0)
        path = os.path.join(node.chain_dir, "anchors.dat")
        with open(path, "rb") as f:
            stored = f.read()
        mode = os.stat(path).st_mode & 0o7777
        for end in ("kill", "stop"):
            with self.subTest(end=end):
                os.chmod(path, 0)
                since = len(node.read_debug_log())
                node.start(args)
                node.wait_started(since=since)
                self.assertIn(f"Cannot open {path}: {os.strerror(errno.EACCES)} ({errno.EACCES}); the node starts "
                              "without anchors, and keeps the file", node.read_debug_log()[since:])
                # Started, and the file as it was (the test reads it with rights the node lacks).
                self.assertEqual(os.stat(path).st_mode & 0o7777, 0)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), stored)
                if end == "kill":
                    node.kill()
                    self.assertEqual(os.stat(path).st_mode & 0o7777, 0)
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), stored)
                    os.chmod(path, mode)
                else:
                    # The stop writes the anchors of its run over it, readable again.
                    self.assertEqual(node.stop(), 0)
                    self.assertEqual(os.stat(path).st_mode & 0o7777, mode)

    def test_network_inactive_at_start(self):
        node = self.add_node()
        node.start(["-networkactive=0"])
        node.wait_for_log("Done loading")
        self.assertIn("SetNetworkActive: false", node.read_debug_log())
        node.stop()

    def test_unresolvable_external_address_stops_start_up(self):
        node = self.add_node()
        for value in ["not-an-address.invalid", "256.1.1.1"]:
            status, _, err = node.run_once([f"-externalip={value}", "-dns=0"])
            self.assertEqual(status, 1)
            self.assertIn(f"Error: Cannot resolve -externalip address: '{value}'", err)
            self.assertFalse(os.path.exists(node.pid_file_path))


if __name__ == "__main__":
    main()
