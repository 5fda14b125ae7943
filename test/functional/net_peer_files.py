#!/usr/bin/env python3
"""The address and ban files across restarts: peers.dat and banlist.json are written by a clean stop and read by
the next start, and a damaged peers.dat stops start-up with its message."""

import json
import os

from framework.test_framework import OrrindelTestCase, main


class PeerFilesTest(OrrindelTestCase):
    def test_files_survive_a_restart(self):
        node = self.add_node()
        node.start()
        node.wait_for_log("Done loading")
        node.stop()
        peers = os.path.join(node.chain_dir, "peers.dat")
        banlist = os.path.join(node.chain_dir, "banlist.json")
        self.assertTrue(os.path.exists(peers))
        self.assertFalse(os.path.exists(peers + ".new"))
        with open(banlist) as f:
            self.assertEqual(json.load(f)["banned_nets"], [])

        node.start()
        node.wait_for_log("Loaded 0 addresses from peers.dat")
        node.stop()

    def test_damaged_peers_file_stops_start_up(self):
        node = self.add_node()
        node.start()
        node.wait_for_log("Done loading")
        node.stop()
        peers = os.path.join(node.chain_dir, "peers.dat")
        with open(peers, "r+b") as f:
            f.seek(40)
            byte = f.read(1)
            f.seek(40)
            f.write(bytes([byte[0] ^ 0xff]))
        status, _, err = node.run_once()
        self.assertEqual(status, 1)
        self.assertIn("Error: Invalid or corrupt peers.dat (", err)
        self.assertFalse(os.path.exists(node.pid_file_path))


if __name__ == "__main__":
    main()
