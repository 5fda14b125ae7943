#!/usr/bin/env python3
"""The AS map option at start-up: a missing or unreadable file stops start-up with its message, a valid map is
used and named by its checksum, and no option keeps the /16 grouping."""

import os
import re

from framework.test_framework import OrrindelTestCase, main

# RETURN 1 as a file: the opcode bit and the 16-bit number code of AS 1 (all zero bits), padded to 3 bytes.
RETURN_ONE_MAP = b"\x00\x00\x00"


class AsmapStartTest(OrrindelTestCase):
    def test_missing_and_unparsable_files_stop_start_up(self):
        node = self.add_node()
        missing = os.path.join(self.tmpdir, "nosuch.map")
        status, _, err = node.run_once([f"-asmap={missing}"])
        self.assertEqual(status, 1)
        self.assertEqual(err, f'Error: Could not find asmap file "{missing}"\n')
        self.assertFalse(os.path.exists(node.pid_file_path))

        bad = os.path.join(self.tmpdir, "bad.map")
        with open(bad, "wb") as f:
            f.write(b"\x00\x00\x00\x00")  # a whole zero byte of padding too many
        status, _, err = node.run_once([f"-asmap={bad}"])
        self.assertEqual(status, 1)
        self.assertEqual(err, f'Error: Could not parse asmap file "{bad}"\n')

    def test_valid_map_is_used(self):
        node = self.add_node()
        path = os.path.join(self.tmpdir, "ip.map")
        with open(path, "wb") as f:
            f.write(RETURN_ONE_MAP)
        node.start([f"-asmap={path}"])
        node.wait_for_log("Done loading")
        self.assertRegex(node.read_debug_log(), re.compile(r"Using asmap version [0-9a-f]{64} for IP bucketing"))
        node.stop()

    def test_without_a_map_the_prefix_groups_are_used(self):
        node = self.add_node()
        node.start()
        node.wait_for_log("Done loading")
        self.assertIn("Using /16 prefix for IP bucketing", node.read_debug_log())
        node.stop()


if __name__ == "__main__":
    main()
