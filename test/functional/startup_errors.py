#!/usr/bin/env python3
"""Start-up failures that end the process at once: exact message on stderr, status 1, no pid file."""

import os

from framework.test_framework import OrrindelTestCase, main

CASES = [
    (["-foo"], "Error: Error parsing command line arguments: Invalid parameter -foo\n"),
    (["foo"], "Error: Command line contains unexpected token 'foo', see orrindeld -h for a list of options.\n"),
    (["-port=0"], "Error: Invalid port specified in -port: '0'\n"),
    # Only values that begin with "ipc://" or "unix:", exactly so, name a local socket without a port.
    (["-zmqpubrawtx=127.0.0.1:0"], "Error: Invalid port specified in -zmqpubrawtx: '127.0.0.1:0'\n"),
    (["-zmqpubrawtx=UNIX:/p"], "Error: Invalid port specified in -zmqpubrawtx: 'UNIX:/p'\n"),
    (["-maxuploadtarget=x"], "Error: Unable to parse -maxuploadtarget: 'x'\n"),
    # Found after the pid file was written: shutdown removes it again.
    (["-onlynet=foo"], "Error: Unknown network specified in -onlynet: 'foo'\n"),
    (["-proxy=127.0.0.1:9050=foo"], "Error: Unrecognized network in -proxy='127.0.0.1:9050=foo': 'foo'\n"),
    (["-proxy=127.0.0.1:9050="], "Error: Invalid -proxy address or hostname, ends with '=': '127.0.0.1:9050='\n"),
    (["-whitelist=NoBan@127.0.0.1"], "Error: Invalid P2P permission: 'NoBan'\n"),
    (["-onlynet=cjdns"],
     "Error: Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided\n"),
    # DNS seeds answer with IPv4 and IPv6 addresses only: asked for explicitly, they cannot be used; not asked for,
    # the seeds are skipped and the next check speaks.
    (["-dnsseed=1", "-onlynet=onion"],
     "Error: Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet forbids connections to IPv4/IPv6\n"),
    (["-onlynet=onion"],
     "Error: Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is not "
     "provided: none of -proxy, -onion or -listenonion is given\n"),
    (["-maxconnections=-1"], "Error: -maxconnections must be greater or equal than zero\n"),
    (["-prune=550", "-txindex"], "Error: Prune mode is incompatible with -txindex.\n"),
    (["-blockfilterindex=foo"], "Error: Unknown -blockfilterindex value foo.\n"),
    # "v0" is a filter type of its own, not the basic filters that peers are served.
    (["-blockfilterindex=v0", "-peerblockfilters"], "Error: Cannot set -peerblockfilters without -blockfilterindex.\n"),
    (["-blockmaxweight=87841638446236"],
     "Error: Specified -blockmaxweight (87841638446236) exceeds consensus maximum block weight\n"),
    (["-uacomment=a/b"], "Error: User Agent comment (a/b) contains unsafe characters.\n"),
    # Values that would wrap in 32 bits or trip the mock clock are refused, naming the value.
    (["-mocktime=-5"], "Error: -mocktime cannot be negative: -5\n"),
    (["-maxconnections=4294967296"],
     "Error: Invalid value for -maxconnections: 4294967296 is out of range (0 to 2147483647)\n"),
    (["-bytespersigop=4294967296"],
     "Error: Invalid value for -bytespersigop: 4294967296 is out of range (0 to 4294967295)\n"),
    (["-stopatheight=4294967296"],
     "Error: Invalid value for -stopatheight: 4294967296 is out of range (-2147483648 to 2147483647)\n"),
    (["-consensusrules=RDTS"], "Error: Unknown rule specified in -consensusrules: RDTS\n"),
    (["-softwareexpiry=1"],
     "Error: This software is expired, and may be out of consensus. You must choose to upgrade or override this "
     "expiration.\n"),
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
        # A settings-file value of the wrong JSON kind throws when start-up reads it (after the debug log is open).
        os.makedirs(node.chain_dir, exist_ok=True)
        with open(os.path.join(node.chain_dir, "settings.json"), "w") as f:
            f.write('{"acceptstalefeeestimates": {"a": 1}}\n')
        status, _, err = node.run_once()
        self.assertEqual(status, 1)
        self.assertIn("EXCEPTION: ", err)
        self.assertIn(" in AppInit()", err)
        log = node.read_debug_log()
        self.assertLess(log.index("Shutdown: In progress..."), log.index("Shutdown: done"))
        self.assertFalse(os.path.exists(node.pid_file_path))


if __name__ == "__main__":
    main()
