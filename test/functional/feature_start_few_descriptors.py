#!/usr/bin/env python3
# ctest COST: 40
"""Starts under a low open-file limit (prlimit, as a service manager sets it):

- at 16 descriptors the cookie file cannot be made: the start ends with "Unable to start HTTP server. See debug log
  for details.", and the log names the cookie's temporary file with the system's reason;
- six wallets loaded at start under a limit of 40 leave fewer than the 16 descriptors kept for the node's own files:
  the start warns "Only N file descriptors are free after loading the wallets, ..." and the node runs with them."""

import errno
import os
import re

from framework.readme import doc_section, flat
from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main
from framework.unprivileged import Unprivileged

NO_DESCRIPTORS = os.strerror(errno.EMFILE)
WALLETS = 6
COOKIE_LIMITS = (16, 15, 17, 14, 18)
# Six wallets leave some 7 descriptors free here: fewer than the 16 kept, enough for the RPC client to be served.
WALLETS_LIMIT = 40
FEW_FREE = re.compile(r"Only (\d+) file descriptors are free after loading the wallets, fewer than the 16 kept for "
                      r"the node's own files; raise the open-file limit \(ulimit -n\)")


class StartFewDescriptorsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.runner = Unprivileged(self)

    def test_the_cookie_at_16_descriptors_names_its_reason(self):
        # What the start holds when it makes the cookie differs by a descriptor or two with the build and how the
        # process was started: the limits around 16 are tried until the cookie is the open that fails.
        for limit in COOKIE_LIMITS:
            node = self.add_node()
            self.runner.run(node, open_files=limit)
            # Not listening for peers: the start reaches the cookie with the descriptors it has.
            status, _, err = node.run_once(["-listen=0"], timeout=120)
            self.assertEqual(status, 1, err)
            cookie = os.path.join(node.chain_dir, ".cookie.tmp")
            log = node.read_debug_log()
            if f"Unable to open cookie authentication file {cookie} for writing" not in log:
                continue
            self.assertIn("Error: Unable to start HTTP server. See debug log for details.\n", err)
            self.assertIn(f"{cookie}: {NO_DESCRIPTORS}\n", log)
            self.assertIn('"<datadir>/.cookie.tmp: <the system\'s reason>"',
                          flat(doc_section("rpc-limits.md", "File descriptors")))
            return
        self.fail(f"no limit of {COOKIE_LIMITS} failed the cookie's creation")

    def test_wallets_that_leave_few_descriptors_at_start_warn(self):
        self.skip_unless_wallet()
        node = self.add_node()
        self.runner.run(node)
        node.start()
        rpc = self.rpc_of(node)
        names = [f"w{i}" for i in range(WALLETS)]
        for name in names:
            self.assertEqual(rpc.call("createwallet", name, False, False, "", False, True, True)["name"], name)
        rpc.call("generatetoaddress", 1, PathClient(rpc, "/wallet/w0").call("getnewaddress"))
        rpc.close()
        self.assertEqual(node.stop(), 0)

        self.runner.apply(node, open_files=WALLETS_LIMIT)
        since = len(node.read_debug_log())
        node.start()
        rpc = self.rpc_of(node, since=since)
        found = FEW_FREE.search(node.read_debug_log()[since:])
        self.assertIsNotNone(found)
        self.assertLess(int(found.group(1)), 16)
        self.assertEqual(sorted(rpc.call("listwallets")), names)
        self.assertIn('"Only N file descriptors are free after loading the wallets, fewer than the 16 kept for the '
                      "node's own files; raise the open-file limit (ulimit -n)\"",
                      flat(doc_section("rpc-limits.md", "File descriptors")))
        self.assertEqual(rpc.call("getblockcount"), 1)
        rpc.close()
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
