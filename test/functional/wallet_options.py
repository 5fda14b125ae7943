#!/usr/bin/env python3
"""The wallet's options: their help listing, the legacy names that are accepted but never listed, and how the
wallet adjusts its options after parsing ("-disablewallet", "-blocksonly"). Against a daemon built without the
wallet: the stand-in keeps "-signer" for "enumeratesigners" and no "/wallet/" endpoint exists."""

from framework.test_framework import OrrindelTestCase, main

WALLET_OPTIONS = ["-addresstype", "-avoidpartialspends", "-changetype", "-consolidatefeerate=<amt>", "-disablewallet",
                  "-discardfee=<amt>", "-fallbackfee=<amt>", "-keypool=<n>", "-maxapsfee=<n>", "-mintxfee=<amt>",
                  "-paytxfee=<amt>", "-signer=<cmd>", "-spendzeroconfchange", "-txconfirmtarget=<n>",
                  "-wallet=<path>", "-walletbroadcast", "-walletdir=<dir>", "-walletimplicitsegwit",
                  "-walletnotify=<cmd>", "-walletrbf"]
WALLET_DEBUG_OPTIONS = ["-unsafesqlitesync", "-walletcheckcoins", "-walletcrosschain", "-walletrejectlongchains"]
HIDDEN = ["-dblogsize", "-flushwallet", "-privdb", "-swapbdbendian"]

DISABLED_LINE = "ParameterInteraction: parameter interaction: -disablewallet -> ignoring -wallet=%s"
BLOCKSONLY_LINE = "ParameterInteraction: parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0"


def help_sections(text):
    """{heading: [(option, help text)]} of a -help listing, options in listed order."""
    sections, heading, option = {}, None, None
    for line in text.splitlines():
        if line.endswith("options:") and not line.startswith(" "):
            heading = line
            sections[heading] = []
        elif heading and line.startswith("  -"):
            option = [line.strip(), ""]
            sections[heading].append(option)
        elif heading and option and line.startswith("       "):
            option[1] += " " + line.strip()
    return {h: [(o, t.strip()) for o, t in opts] for h, opts in sections.items()}


class WalletOptionsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        status, self.help, err = self.add_node().run_once(["-help"], with_base_args=False)
        self.assertEqual(status, 0, err)
        self.with_wallet = "  -disablewallet\n" in self.help

    def test_help_lists_the_wallet_options(self):
        if not self.with_wallet:
            self.skipTest("built without the wallet")
        sections = help_sections(self.help)
        wallet = sections["Wallet options:"]
        self.assertEqual([o for o, _ in wallet], WALLET_OPTIONS)
        help_of = dict(wallet)
        self.assertTrue(help_of["-fallbackfee=<amt>"].endswith("(default: 0.00000084)"), help_of["-fallbackfee=<amt>"])
        self.assertTrue(help_of["-txconfirmtarget=<n>"].endswith("(default: 144)"))
        self.assertIn('default: "mldsa87"', help_of["-addresstype"])
        self.assertIn("-maxtxfee=<amt>", [o for o, _ in sections["Debugging/Testing options:"]])
        self.assertEqual(self.help.count("  -signer=<cmd>\n"), 1)
        self.assertNotIn("Wallet debugging/testing options:", self.help)

        status, debug_help, err = self.nodes[0].run_once(["-help-debug"], with_base_args=False)
        self.assertEqual(status, 0, err)
        debug_sections = help_sections(debug_help)
        self.assertEqual([o for o, _ in debug_sections["Wallet debugging/testing options:"]], WALLET_DEBUG_OPTIONS)
        self.assertEqual([o for o, _ in debug_sections["Wallet options:"]], WALLET_OPTIONS)
        for text in (self.help, debug_help):
            for name in HIDDEN:
                self.assertNotIn(name, text)
            for name in WALLET_DEBUG_OPTIONS:
                self.assertEqual(text.count(name), 1 if text is debug_help else 0, name)

    def test_disabled_wallet_ignores_the_wallets_and_legacy_names_are_accepted(self):
        if not self.with_wallet:
            self.skipTest("built without the wallet")
        node = self.add_node()
        legacy = ["-dblogsize=100", "-flushwallet=0", "-privdb=1", "-swapbdbendian=1"]
        node.start(["-disablewallet", "-wallet=a", "-wallet=b", "-blocksonly"] + legacy)
        node.wait_started()
        log = node.read_debug_log()
        first, second = log.find(DISABLED_LINE % "a"), log.find(DISABLED_LINE % "b")
        disabled = log.find("Wallet disabled!")
        self.assertGreaterEqual(first, 0, log)
        self.assertLess(first, second)
        self.assertLess(second, disabled)
        self.assertEqual(log.count("-disablewallet -> ignoring"), 2)
        # Nothing else is adjusted when the wallet is off, and the loader is not looked for.
        self.assertNotIn(BLOCKSONLY_LINE, log)
        self.assertNotIn("wallet loader", log)
        self.assertEqual(node.stop(), 0)

    def test_blocksonly_turns_broadcasting_off_unless_set(self):
        if not self.with_wallet:
            self.skipTest("built without the wallet")
        for args, logged in ((["-blocksonly"], 1), (["-blocksonly", "-walletbroadcast=1"], 0),
                             (["-blocksonly=0"], 0)):
            node = self.add_node()
            node.start(args)
            node.wait_started()
            log = node.read_debug_log()
            self.assertEqual(log.count(BLOCKSONLY_LINE), logged, args)
            self.assertNotIn("Wallet disabled!", log)
            self.assertEqual(node.stop(), 0)

    def test_build_without_the_wallet(self):
        if self.with_wallet:
            self.skipTest("built with the wallet")
        self.assertEqual(self.help.count("  -signer=<cmd>\n"), 1)
        node, rpc = self.start_node_with_rpc()
        self.assert_rpc_error(-1, "Error: restart orrindeld with -signer=<cmd>", "enumeratesigners", rpc=rpc)
        self.assertEqual(rpc.raw('{"method":"uptime"}', path="/wallet/w1").status, 404)
        self.assertEqual(rpc.raw('{"method":"uptime"}').status, 200)


if __name__ == "__main__":
    main()
