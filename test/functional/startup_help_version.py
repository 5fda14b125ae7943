#!/usr/bin/env python3
"""-help, -help-debug and -version: what they print and their exit status."""

from framework.test_framework import OrrindelTestCase, main

VERSION_LINE = "Orrindel daemon version v29.6.1.orrindel20261104\n"


class HelpVersionTest(OrrindelTestCase):
    def test_help(self):
        node = self.add_node()
        for flag in ["-help", "-h", "-?"]:
            status, out, err = node.run_once([flag], with_base_args=False)
            self.assertEqual(status, 0, err)
            self.assertTrue(out.startswith(VERSION_LINE), out[:200])
            self.assertIn("Usage: orrindeld [options]\n", out)
            self.assertIn("  -datadir=<dir>", out)
            # Daemon mode is listed among the general options, before the connection options begin.
            general = out[out.index("Options:\n"):out.index("Connection options:\n")]
            self.assertIn("  -daemon\n       Run in the background as a daemon and accept commands (default: 0)\n",
                          general)
            self.assertIn("  -daemonwait\n       Wait for initialization to be finished before exiting. This implies\n"
                          "       -daemon (default: 0)\n", general)
            self.assertNotIn("-checkblocks", out)
            self.assertEqual(err, "")
        # Hidden names never show, not even in the debug listing.
        status, debug_out, _ = node.run_once(["-help-debug"], with_base_args=False)
        self.assertEqual(status, 0)
        self.assertIn("-checkblocks", debug_out)
        self.assertGreater(len(debug_out), len(out))
        for hidden in ["-dbcrashratio", "-forcecompactdb", "-choosedatadir", "-uiplatform", "  -h\n", "  -?\n"]:
            self.assertNotIn(hidden, out)
            self.assertNotIn(hidden, debug_out)

    def test_version(self):
        node = self.add_node()
        for args in (["-version"], ["-version", "-help"]):
            status, out, err = node.run_once(args, with_base_args=False)
            self.assertEqual(status, 0, err)
            self.assertTrue(out.startswith(VERSION_LINE), out[:200])
            self.assertNotIn("Usage:", out)
            lines = out.splitlines()
            self.assertGreater(len(lines), 2)
            self.assertLessEqual(max(len(line) for line in lines), 79, out)
        # Nothing ran: no data directory was touched by start-up.
        self.assertFalse(node.read_debug_log())


if __name__ == "__main__":
    main()
