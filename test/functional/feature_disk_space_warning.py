#!/usr/bin/env python3
"""The low-disk-space warning and the start-up refusal, on a small filesystem of the test's own. Below 200 MiB free the
periodic check (every 5 minutes; mockscheduler here) raises "Disk space for %s is low: %d MB free" on an idle node,
refreshes its figure as space goes and clears it once space returns. A start below the 100 MiB the periodic check
stops at is refused with one "Error: " before "Disk space is low for", on a fresh and on an existing data directory,
at 80 MiB and at 0 bytes free. A settings write that fails on a full disk leaves no settings.json.tmp."""

import os

from framework.small_fs import SmallFilesystem
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until

MIB = 1 << 20


class DiskSpaceWarningTest(OrrindelTestCase):
    def low_space_warnings(self, rpc):
        return [w for w in rpc.call("getblockchaininfo")["warnings"] if w.startswith("Disk space for ")]

    def test_the_periodic_check_warns_an_idle_node_with_the_current_figure(self):
        with SmallFilesystem(os.path.join(self.tmpdir, "small"), size_mb=300) as fs:
            node = self.add_node(datadir=fs.path)
            node.start()
            rpc = self.rpc_of(node)
            self.assertEqual(self.low_space_warnings(rpc), [])
            for leave in (180 * MIB, 120 * MIB):
                fs.fill(leave_bytes=leave)
                rpc.call("mockscheduler", 300)

                def current():
                    warnings = self.low_space_warnings(rpc)
                    if len(warnings) != 1:
                        return False
                    shown = int(warnings[0].rsplit(" is low: ", 1)[1].split()[0])
                    return abs(shown - fs.free_bytes() // 1000000) <= 1
                wait_until(current, timeout=30, what=f"the warning at {leave // MIB} MiB free")
                self.assertTrue(self.low_space_warnings(rpc)[0].startswith(f'Disk space for "{fs.path}'))
                self.assertEqual(rpc.call("getblockcount"), 0)  # no block raised it
            fs.release()
            rpc.call("mockscheduler", 300)
            wait_until(lambda: self.low_space_warnings(rpc) == [], timeout=30, what="the warning cleared")
            self.assertEqual(node.stop(), 0)

    def test_a_start_below_the_stop_threshold_is_refused_once_prefixed(self):
        with SmallFilesystem(os.path.join(self.tmpdir, "small"), size_mb=200) as fs:
            node = self.add_node(datadir=fs.path)
            # A fresh data directory first, then one that a start has made.
            for leave, existing in ((80 * MIB, False), (0, False), (80 * MIB, True), (0, True)):
                with self.subTest(free=leave, existing=existing):
                    if existing and not os.path.exists(os.path.join(node.chain_dir, "blocks")):
                        node.start()
                        self.rpc_of(node)
                        self.assertEqual(node.stop(), 0)
                    fs.fill(leave_bytes=leave)
                    status, _, err = node.run_once(timeout=30)
                    fs.release()
                    self.assertEqual(status, 1, err)
                    lines = [line for line in err.splitlines() if "Disk space is low for" in line]
                    self.assertEqual(len(lines), 1, err)
                    self.assertTrue(lines[0].startswith(f'Error: Disk space is low for "{fs.path}'), err)
                    self.assertNotIn("Error: Error:", err)

    def test_a_failed_settings_write_leaves_no_side_file(self):
        self.skip_unless_wallet()
        with SmallFilesystem(os.path.join(self.tmpdir, "small"), size_mb=200) as fs:
            node = self.add_node(datadir=fs.path)
            node.start()
            rpc = self.rpc_of(node)
            rpc.call("createwallet", "w", False, False, "", False, True, True)
            fs.fill()
            # Unloading takes the wallet out of the settings' start-up list: that write fails on the full disk.
            try:
                rpc.call("unloadwallet", "w", False)
            except Exception:
                pass
            self.assertFalse(os.path.exists(os.path.join(node.chain_dir, "settings.json.tmp")))
            fs.release()
            self.assertIn(node.stop(), (0, 1))


if __name__ == "__main__":
    main()
