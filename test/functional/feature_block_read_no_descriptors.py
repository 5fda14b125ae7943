#!/usr/bin/env python3
"""A running node out of file descriptors (its soft limit lowered to the descriptors it holds, prlimit on the
running process) whose client connected before: getblock at every verbosity keeps its code and its text for a block
it cannot read, followed by the block file and the system's reason, which names the lack of descriptors; not damage,
and no rebuild. Nothing is lost: with the limit back, the same calls answer the block, and the node ran on."""

import http.client
import json
import os

from framework.rpc import RPCError
from framework.test_framework import OrrindelTestCase, main
from framework.util import descriptor_limit, lowest_free_fd, wait_until

BLOCKS = 20
# The system's reason for an open past the descriptor limit (EMFILE), as the node gives it.
NO_DESCRIPTORS = f"{os.strerror(24)} (24)"


class BlockReadNoDescriptorsTest(OrrindelTestCase):
    def test_getblock_names_the_lack_of_descriptors(self):
        node, _ = self.mined_node(BLOCKS)
        rpc = self.start_rpc(node)
        block = rpc.call("getblockhash", BLOCKS // 2)
        answers = [rpc.call("getblock", block, verbosity) for verbosity in range(4)]
        path = os.path.join(node.chain_dir, "blocks", "blk00000.dat")
        pid = node.process.pid
        # No open of the process succeeds while the limit is at its lowest free descriptor.
        with descriptor_limit(pid, lowest_free_fd(pid)):
            for verbosity in range(4):
                with self.subTest(verbosity=verbosity):
                    with self.assertRaises(RPCError) as raised:
                        rpc.call("getblock", block, verbosity)
                    self.assertEqual((raised.exception.error["code"], raised.exception.error["message"]),
                                     (-1, f"Block not found on disk: cannot open {path}: {NO_DESCRIPTORS}"))
        self.assertEqual([rpc.call("getblock", block, verbosity) for verbosity in range(4)], answers)
        self.assertEqual(rpc.call("getblockcount"), BLOCKS)
        self.assertNotIn("could not be read from", node.read_debug_log())
        rpc.close()
        self.assertEqual(node.stop(), 0)

    def test_getblockfilter_names_the_lack_of_descriptors(self):
        """The filter index's file: getblockfilter keeps -32603, REST /rest/blockfilter its 404, each with the
        file and the reason, never index corruption; with the limit back both answer the filter."""
        node, _ = self.mined_node(BLOCKS, ["-blockfilterindex=1", "-rest"])
        rpc = self.start_rpc(node)
        block = rpc.call("getblockhash", BLOCKS // 2)
        wait_until(lambda: rpc.call("getindexinfo")["basic block filter index"]["synced"], timeout=60,
                   what="the filter index synced")
        answer = rpc.call("getblockfilter", block)
        rest = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=60)
        self.addCleanup(rest.close)

        def rest_get():
            rest.request("GET", f"/rest/blockfilter/basic/{block}.json")
            reply = rest.getresponse()
            return reply.status, reply.read().decode()

        status, body = rest_get()
        self.assertEqual((status, json.loads(body)["filter"]), (200, answer["filter"]))
        path = os.path.join(node.chain_dir, "indexes", "blockfilter", "basic", "fltr00000.dat")
        text = f"Filter not found: cannot open {path}: {NO_DESCRIPTORS}"
        pid = node.process.pid
        with descriptor_limit(pid, lowest_free_fd(pid)):
            with self.assertRaises(RPCError) as raised:
                rpc.call("getblockfilter", block)
            self.assertEqual((raised.exception.error["code"], raised.exception.error["message"]), (-32603, text))
            self.assertEqual(rest_get(), (404, text + "\r\n"))
        self.assertEqual(rpc.call("getblockfilter", block), answer)
        status, body = rest_get()
        self.assertEqual((status, json.loads(body)["filter"]), (200, answer["filter"]))
        self.assertNotIn("corruption", node.read_debug_log())
        rest.close()
        rpc.close()
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
