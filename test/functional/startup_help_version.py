#!/usr/bin/env python3
"""-help, -help-debug and -version: what they print and their exit status, and that a run that only prints leaves
every data directory as it found it, wherever the default one would be and whatever the configuration holds."""

import hashlib
import os
import shutil
import subprocess

from framework.node import NO_PORT_MAPPING
from framework.test_framework import OrrindelTestCase, main

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

VERSION_LINE = "Orrindel daemon version v29.6.1.orrindel20261104\n"

PRINT_ONLY = ["-help", "-h", "-?", "-help-debug", "-version"]


def listing(root):
    """Every directory and file under root, with each file's size and digest: what a run may not change."""
    found = {}
    for path, dirs, files in os.walk(root):
        for name in dirs:
            found[os.path.relpath(os.path.join(path, name), root)] = "dir"
        for name in files:
            full = os.path.join(path, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, root)] = (os.path.getsize(full), hashlib.sha256(f.read()).hexdigest())
    return found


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

    def test_printing_touches_no_data_directory(self):
        """Each way the daemon finds its data directory and configuration, where a start would create the
        directory, fail on it, or rewrite its settings file: -help in every spelling, -help-debug and -version
        print, exit 0, and create, change or read nothing there."""
        node = self.add_node()
        root = os.path.join(self.tmpdir, "cases")
        bad_conf = os.path.join(root, "bad.conf")
        missing = os.path.join(root, "missing")
        existing = os.path.join(root, "existing")
        cases = [
            # (case, environment, arguments)
            ("an empty XDG_DATA_HOME", {"XDG_DATA_HOME": os.path.join(root, "xdg")}, []),
            ("a -datadir that does not exist", {"XDG_DATA_HOME": os.path.join(root, "xdg")}, [f"-datadir={missing}"]),
            ("a -conf with an error", {"XDG_DATA_HOME": os.path.join(root, "xdg")},
             [f"-datadir={existing}", f"-conf={bad_conf}"]),
            ("a data directory whose settings file cannot be read", {"XDG_DATA_HOME": os.path.join(root, "xdg")},
             [f"-datadir={existing}"]),
            ("a home that does not exist", {"HOME": os.path.join(root, "nohome")}, []),
        ]

        def lay_out():
            """The same files before every run, whatever an earlier run left."""
            shutil.rmtree(root, ignore_errors=True)
            os.makedirs(os.path.join(root, "xdg"))
            os.makedirs(existing)
            with open(bad_conf, "w", encoding="utf-8") as f:
                f.write("regtest=1\nbad line\n")
            with open(os.path.join(existing, "settings.json"), "w", encoding="utf-8") as f:
                f.write('{"wallet": [')
            return listing(root)

        for case, env_vars, args in cases:
            env = {k: v for k, v in os.environ.items() if k not in ("XDG_DATA_HOME", "HOME")}
            env.update(env_vars)
            for flag in PRINT_ONLY:
                with self.subTest(case=case, flag=flag):
                    before = lay_out()
                    done = subprocess.run([node.binary, *args, flag, *NO_PORT_MAPPING], stdin=subprocess.DEVNULL,
                                          capture_output=True, text=True, timeout=60, env=env)
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertTrue(done.stdout.startswith(VERSION_LINE), done.stdout[:200])
                    if flag == "-version":
                        self.assertNotIn("Usage:", done.stdout)
                        self.assertIn("Distributed under the MIT software license", done.stdout)
                    else:
                        self.assertIn("Usage: orrindeld [options]\n", done.stdout)
                        self.assertEqual("-checkblocks" in done.stdout, flag == "-help-debug")
                    self.assertEqual(listing(root), before)

        # A real start still reads the configuration first and fails on it with its own texts.
        before = lay_out()
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(root, "xdg"))
        for args, error in [
            ([f"-datadir={missing}"], f'Error: Specified data directory "{missing}" does not exist.\n'),
            ([f"-datadir={existing}", f"-conf={bad_conf}"],
             "Error: Error reading configuration file: parse error on line 2: bad line\n"),
        ]:
            done = subprocess.run([node.binary, *args, *NO_PORT_MAPPING], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60, env=env)
            self.assertEqual((done.returncode, done.stderr), (1, error))
        # A stray word is refused as in a start, without the configuration being read.
        done = subprocess.run([node.binary, "-help", "stray", *NO_PORT_MAPPING], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertIn("Command line contains unexpected token 'stray', see orrindeld -h for a list of options.",
                      done.stderr)
        self.assertEqual(listing(root), before)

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
