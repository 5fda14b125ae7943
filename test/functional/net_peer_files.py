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
        with open(peers, "rb") as f:
            self.assertEqual(f.read(6), bytes.fromhex("fce71ec70424"))  # regtest magic, format 4, compat 36
        self.assertFalse(os.path.exists(peers + ".new"))
        with open(banlist) as f:
            self.assertEqual(json.load(f)["banned_nets"], [])

        node.start(["-debug=net"])
        node.wait_for_log("Loaded 0 addresses from peers.dat")
        node.wait_for_log("Loaded 0 banned node addresses/subnets")
        node.stop()

    def test_damaged_peers_file_stops_start_up(self):
        node = self.add_node()
        node.start()
        node.wait_for_log("Done loading")
        node.stop()
        peers = os.path.join(node.chain_dir, "peers.dat")
        # One byte of the bucket key, which follows the magic, the format and the compat byte.
        with open(peers, "r+b") as f:
            f.seek(10)
            byte = f.read(1)
            f.seek(10)
            f.write(bytes([byte[0] ^ 0xff]))
        with open(peers, "rb") as f:
            damaged = f.read()
        status, _, err = node.run_once()
        self.assertEqual(status, 1)
        self.assertIn("Error: Invalid or corrupt peers.dat (Checksum mismatch, data corrupted)", err)
        self.assertFalse(os.path.exists(node.pid_file_path))
        with open(peers, "rb") as f:
            self.assertEqual(f.read(), damaged)


if __name__ == "__main__":
    main()
