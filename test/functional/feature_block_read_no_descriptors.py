#!/usr/bin/env python3
"""A running node out of file descriptors (its soft limit lowered to the descriptors it holds, prlimit on the
running process) whose client connected before: getblock at every verbosity keeps its code and its text for a block
it cannot read, followed by the block file and the system's reason, which names the lack of descriptors; not damage,
and no rebuild. Nothing is lost: with the limit back, the same calls answer the block, and the node ran on."""

import os
import resource

from framework.rpc import RPCError
from framework.test_framework import OrrindelTestCase, main

BLOCKS = 20
# The system's reason for an open past the descriptor limit (EMFILE), as the node gives it.
NO_DESCRIPTORS = f"{os.strerror(24)} (24)"


def lowest_free_fd(pid):
    """The descriptor number the process's next open would take."""
    held = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
    return next(fd for fd in range(len(held) + 1) if fd not in held)


class BlockReadNoDescriptorsTest(OrrindelTestCase):
    def test_getblock_names_the_lack_of_descriptors(self):
        node, _ = self.mined_node(BLOCKS)
        rpc = self.start_rpc(node)
        block = rpc.call("getblockhash", BLOCKS // 2)
        answers = [rpc.call("getblock", block, verbosity) for verbosity in range(4)]
        path = os.path.join(node.chain_dir, "blocks", "blk00000.dat")
        pid = node.process.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        # No open of the process succeeds while the limit is at its lowest free descriptor.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free_fd(pid), hard))
        try:
            for verbosity in range(4):
                with self.subTest(verbosity=verbosity):
                    with self.assertRaises(RPCError) as raised:
                        rpc.call("getblock", block, verbosity)
                    self.assertEqual((raised.exception.error["code"], raised.exception.error["message"]),
                                     (-1, f"Block not found on disk: cannot open {path}: {NO_DESCRIPTORS}"))
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual([rpc.call("getblock", block, verbosity) for verbosity in range(4)], answers)
        self.assertEqual(rpc.call("getblockcount"), BLOCKS)
        self.assertNotIn("could not be read from", node.read_debug_log())
        rpc.close()
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
