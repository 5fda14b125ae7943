#!/usr/bin/env python3
"""A node killed while a peer's blocks arrive starts again, with the block index check on every change. The node
downloads a peer's chain, the peer mines 40 more a few seconds later (the block index has reached the disk by then,
the coins have not), and the node is killed at several moments while they arrive: its next start takes in the blocks
stored past the index's records onto a chain that has no tip yet, plainly and with -reindex-chainstate (and a
pruning node plainly), and comes up with every block it had. In a small network whose nodes are killed and restarted
while blocks spread, every node reaches the miner's tip: a leaf whose header request its hub left unanswered while
taking in its stored blocks, at the first block announced once the response time has passed."""

import os
import re
import shutil
import time

from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import TestFailure, wait_until
from framework.wallet import MiniWallet

CHECKS = ["-checkblockindex=1"]
TAKEN_IN = "Took in "
ADDRESS = MiniWallet(None).address
# How long a node waits for the answer to its header request before it sends that peer another, in seconds.
GETHEADERS_RETRY_INTERVAL = 120
IGNORED_WHILE_TAKING_IN = re.compile(r"Ignoring getheaders from peer=(\d+) while importing/reindexing")


class StartupKillDuringSyncTest(OrrindelTestCase):
    def start_source(self):
        source = self.add_node(["-debug=net"] + CHECKS)
        source.start()
        rpc = self.rpc_of(source)
        rpc.call("generatetoaddress", 100, ADDRESS)
        return source, rpc

    def copy_datadir(self, node, name):
        datadir = os.path.join(self.tmpdir, name)
        shutil.copytree(node.datadir, datadir)
        for leftover in ("orrindeld.pid", ".lock", ".cookie"):
            path = os.path.join(datadir, "regtest", leftover)
            if os.path.exists(path):
                os.remove(path)
        return datadir

    def killed_while_blocks_arrive(self, source, source_rpc, name, past, args):
        """A new node (args kept for its starts) that downloaded the source's chain, killed once it passed `past` of
        the 40 blocks the source mined five seconds later; the source's tip height before them."""
        base = source_rpc.call("getblockcount")
        # The source only for this run: the restarts have no peer, so what they have, they had stored.
        node = self.add_node(CHECKS + args, datadir=os.path.join(self.tmpdir, name))
        node.start([f"-connect=127.0.0.1:{source.p2p_port}", "-listen=0"])
        rpc = self.rpc_of(node)
        wait_until(lambda: rpc.call("getblockcount") == base, timeout=120, what="the download")
        # Long enough for the block index to reach the disk; the coins stay in memory until much later.
        time.sleep(5)
        source_rpc.call("generatetoaddress", 40, ADDRESS)
        wait_until(lambda: rpc.call("getblockcount") >= base + past, timeout=60, interval=0.005,
                   what=f"height {base + past}")
        node.kill()
        rpc.close()
        return node, base

    def restart_after_kill(self, node, restart, source_rpc, killed_at, last):
        """Restarts the killed node (with no peer) and checks that it took in the blocks
        stored past the index's records and has every block up to the kill's height on the source's chain. False,
        when not `last`, if the kill left no such blocks."""
        since = len(node.read_debug_log())
        node.start(restart)
        rpc = self.rpc_of(node, since=since)
        node.wait_for_log("initload thread exit", since=since, timeout=120)
        taken_in = TAKEN_IN in node.read_debug_log()[since:]
        if taken_in or last:
            self.assertTrue(taken_in, "the kill left no blocks past the index's records")
            height = rpc.call("getblockcount")
            self.assertGreaterEqual(height, killed_at)
            self.assertEqual(rpc.call("getbestblockhash"), source_rpc.call("getblockhash", height))
            # The restarted chain takes new blocks, on the source's chain.
            mined = rpc.call("generatetoaddress", 1, ADDRESS)[0]
            header = rpc.call("getblockheader", mined)
            self.assertEqual(header["height"], height + 1)
            self.assertEqual(header["previousblockhash"], source_rpc.call("getblockhash", header["height"] - 1))
            self.assertEqual(rpc.call("getbestblockhash"), mined)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        return taken_in

    def test_kill_while_blocks_arrive(self):
        source, source_rpc = self.start_source()
        # How many of the peer's 40 new blocks the node had connected when it was killed, the node's options, and
        # the options of the restarts (each from the directory the kill left).
        plain_and_chainstate = ([], ["-reindex-chainstate"])
        cases = (
            (21, [], plain_and_chainstate),
            (30, [], plain_and_chainstate),
            (40, [], plain_and_chainstate),
            (30, ["-prune=1"], ([],)),
        )
        for n, (past, args, restarts) in enumerate(cases):
            with self.subTest(past=past, args=args):
                # A loaded machine may let the block index reach the disk after the last block: killed again then.
                for attempt in range(3):
                    name = f"case{n}-{attempt}"
                    node, base = self.killed_while_blocks_arrive(source, source_rpc, name, past, args)
                    copies = [self.copy_datadir(node, f"{name}-{r}") for r in range(1, len(restarts))]
                    targets = [node] + [self.add_node(CHECKS + args, datadir=copy) for copy in copies]
                    if self.restart_after_kill(targets[0], restarts[0], source_rpc, base + past, last=attempt == 2):
                        break
                for target, restart in zip(targets[1:], restarts[1:]):
                    with self.subTest(restart=restart):
                        self.restart_after_kill(target, restart, source_rpc, base + past, last=True)
        source_rpc.close()
        self.assertEqual(source.stop(), 0)

    def test_network_with_kills_and_restarts(self):
        miner, miner_rpc = self.start_source()
        # Two hubs on the miner, four leaves on the hubs: blocks cross two hops. The hubs log the header requests
        # they leave unanswered.
        hubs = [self.add_node(CHECKS + ["-debug=net", f"-connect=127.0.0.1:{miner.p2p_port}", "-listen=1"])
                for _ in range(2)]
        leaves = [self.add_node(CHECKS + [f"-connect=127.0.0.1:{hubs[n % 2].p2p_port}", "-listen=0"])
                  for n in range(4)]
        hub_of = {leaf: hubs[n % 2] for n, leaf in enumerate(leaves)}
        rpcs = {}
        # Where each node's debug.log began at its last start: peer numbers start again with each process.
        started_at = {}

        def wait_for(predicate, what, group):
            """wait_until, whose failure tells the group's heights."""
            try:
                wait_until(predicate, timeout=120, what=what)
            except TestFailure as e:
                heights = ", ".join(f"{os.path.basename(n.datadir)} at {rpcs[n].call('getblockcount')}" for n in group)
                raise TestFailure(f"{e} ({heights})") from e

        def all_at(tip, group):
            wait_for(lambda: all(rpcs[n].call("getbestblockhash") == tip for n in group), f"every node at {tip}",
                     group)

        def request_ignored(leaf):
            """Whether the leaf's hub left the leaf's header request of this connection unanswered, as a node
            does while it takes in stored blocks. Such a leaf sends its hub the next request only once the
            response time has passed, at the first announcement after it."""
            hub = hub_of[leaf]
            ignored = set(IGNORED_WHILE_TAKING_IN.findall(hub.read_debug_log()[started_at.get(hub, 0):]))
            links = rpcs[leaf].call("getpeerinfo")
            return bool(ignored) and len(links) == 1 and any(
                str(peer["id"]) in ignored and peer["addr"] == links[0].get("addrbind")
                for peer in rpcs[hub].call("getpeerinfo"))

        # The leaves only once the hubs have the chain: a hub in its initial download announces none of the blocks
        # it connects, so a leaf that asked before its hub had them all would wait for the network's next block.
        for group in (hubs, leaves):
            for node in group:
                node.start()
            rpcs.update({node: self.rpc_of(node) for node in group})
            all_at(miner_rpc.call("getbestblockhash"), group)
        nodes = hubs + leaves
        time.sleep(5)
        for victims in ((hubs[0], leaves[1]), (leaves[0], leaves[2], hubs[1])):
            base = miner_rpc.call("getblockcount")
            miner_rpc.call("generatetoaddress", 40, ADDRESS)
            for victim in victims:
                wait_until(lambda: rpcs[victim].call("getblockcount") > base + 20, timeout=60, interval=0.005,
                           what="blocks arriving")
                victim.kill()
                rpcs[victim].close()
            for victim in victims:
                since = len(victim.read_debug_log())
                started_at[victim] = since
                victim.start()
                victim.wait_started(since=since, timeout=120)
                victim.wait_for_log("initload thread exit", since=since, timeout=120)
                rpcs[victim] = node_rpc(victim)
                self.addCleanup(rpcs[victim].close)
            # Every link back: a node still taking in answers no header request of a peer that connected then.
            wait_until(lambda: all(rpcs[n].call("getconnectioncount") == (3 if n in hubs else 1) for n in nodes)
                       and miner_rpc.call("getconnectioncount") == 2, timeout=120, what="every link")
            miner_rpc.call("generatetoaddress", 5, ADDRESS)
            tip = miner_rpc.call("getbestblockhash")
            # Every node reaches the tip, but a leaf whose request its hub left unanswered: every hub's take-in
            # ended before these blocks, so once the hubs have them, the requests they left are all in their logs.
            # Such a leaf gets what it lacks with the first block announced once the response time has passed.
            at_tip = {}

            def settled():
                at_tip.update({n: rpcs[n].call("getbestblockhash") == tip for n in nodes})
                return all(at_tip[n] or (n in leaves and request_ignored(n)) for n in nodes)

            wait_for(settled, f"every node at {tip} but the leaves whose requests were ignored", nodes)
            waiting = [n for n in nodes if not at_tip[n]]
            if waiting:
                print(f"{', '.join(os.path.basename(n.datadir) for n in waiting)}: header request left unanswered "
                      f"by a hub taking in, at the next block once the response time has passed")
                # The waiting leaves' clocks move past the response time; the next block is announced after it.
                later = int(time.time()) + GETHEADERS_RETRY_INTERVAL + 5
                for leaf in waiting:
                    rpcs[leaf].call("setmocktime", later)
                miner_rpc.call("generatetoaddress", 1, ADDRESS)
                all_at(miner_rpc.call("getbestblockhash"), nodes)
                for leaf in waiting:
                    rpcs[leaf].call("setmocktime", 0)
        for node in nodes:
            rpcs[node].close()
            self.assertEqual(node.stop(), 0)
        miner_rpc.close()
        self.assertEqual(miner.stop(), 0)


if __name__ == "__main__":
    main()
