#!/usr/bin/env python3
"""The peer manager in a running node: its options are read at start-up (an oversized -maxstaleoutbound is
reduced with a warning, a malformed extra-pool size stops start-up with its parse error), it is created,
registered and started with the network, and "stop" ends the node with the connection threads joined and
peers.dat written."""

import os

from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main


class PeerManagerTest(OrrindelTestCase):
    def test_stale_outbound_limit_is_reduced_and_stop_ends_the_node(self):
        node = self.add_node()
        node.start(["-maxstaleoutbound=25", "-debug=net"])
        node.wait_started()
        log = node.read_debug_log()
        self.assertIn("Reducing -maxstaleoutbound from 25 to 10, the maximum supported value.", log)
        self.assertNotIn("Running without peer manager", log)
        self.assertNotIn("Running without P2P network start", log)
        node.wait_for_log("msghand thread start")
        peers = os.path.join(node.chain_dir, "peers.dat")
        if os.path.exists(peers):
            os.remove(peers)
        node_rpc(node).call("stop")
        self.assertEqual(node.process.wait(timeout=60), 0)
        node.stop()
        log = node.read_debug_log()
        self.assertIn("msghand thread exit", log)
        self.assertIn("net thread exit", log)
        self.assertIn("Shutdown: done", log)
        self.assertTrue(os.path.exists(peers))

    def test_bad_extra_pool_size_stops_start_up(self):
        node = self.add_node()
        status, _, err = node.run_once(["-blockreconstructionextratxnsize=x"])
        self.assertEqual(status, 1)
        self.assertIn("Parse error ('x')", err)


if __name__ == "__main__":
    main()
