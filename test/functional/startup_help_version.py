#!/usr/bin/env python3
"""-help, -help-debug and -version: what they print and their exit status."""

import os

from framework.test_framework import OrrindelTestCase, main

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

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
        # The file it names holds the license it names and every copyright holder line it prints.
        self.assertIn("Distributed under the MIT software license, see the accompanying file COPYING", " ".join(lines))
        with open(os.path.join(ROOT, "COPYING"), encoding="utf-8") as f:
            copying = f.read()
        self.assertTrue(copying.startswith("The MIT License (MIT)\n"))
        holders = [line for line in lines if line.startswith("Copyright (C) ")]
        self.assertGreater(len(holders), 0)
        for holder in holders:
            self.assertIn(holder + "\n", copying)

    def test_signer_help_names_a_document_that_exists(self):
        node = self.add_node()
        status, out, _ = node.run_once(["-help"], with_base_args=False)
        self.assertEqual(status, 0)
        if "  -signer=<cmd>\n" not in out:
            self.skipTest("built without the wallet")
        self.assertIn("External signing tool, see doc/external-signer.md", out)
        self.assertTrue(os.path.isfile(os.path.join(ROOT, "doc", "external-signer.md")))


if __name__ == "__main__":
    main()
