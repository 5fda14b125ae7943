#!/usr/bin/env python3
"""Start-up failures that end the process at once: exact message on stderr, status 1, no pid file."""

import os

from framework.test_framework import OrrindelTestCase, main

CASES = [
    (["-foo"], "Error: Error parsing command line arguments: Invalid parameter -foo\n"),
    (["foo"], "Error: Command line contains unexpected token 'foo', see orrindeld -h for a list of options.\n"),
    (["-port=0"], "Error: Invalid port specified in -port: '0'\n"),
    (["-maxuploadtarget=x"], "Error: Unable to parse -maxuploadtarget: 'x'\n"),
]


class StartupErrorTest(OrrindelTestCase):
    def test_errors(self):
        for args, expected in CASES:
            with self.subTest(args=args):
                node = self.add_node()
                status, out, err = node.run_once(args)
                self.assertEqual(status, 1)
                self.assertEqual(err, expected)
                self.assertFalse(os.path.exists(node.pid_file_path))

    def test_exception_in_startup_shuts_down(self):
        node = self.add_node()
        # A settings-file value of the wrong JSON kind throws when start-up reads it.
        os.makedirs(node.chain_dir, exist_ok=True)
        with open(os.path.join(node.chain_dir, "settings.json"), "w") as f:
            f.write('{"blocksonly": {"a": 1}}\n')
        status, _, err = node.run_once()
        self.assertEqual(status, 1)
        self.assertIn("EXCEPTION: ", err)
        self.assertIn(" in AppInit()", err)
        log = node.read_debug_log()
        self.assertLess(log.index("Shutdown: In progress..."), log.index("Shutdown: done"))
        self.assertFalse(os.path.exists(node.pid_file_path))


if __name__ == "__main__":
    main()
