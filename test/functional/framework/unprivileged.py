"""Nodes that file modes stop: a test that makes one of a node's files or directories unreadable (chmod 000) needs a
node run without the rights that bypass file modes. A test run by a user other than root has that already. As root
(CI's case) the node runs as the unprivileged user "nobody" through setpriv, over a data directory that user owns;
the test's temporary directory is opened to it, and a binary that user cannot reach is copied there. A test skips
only where neither is possible.

    runner = Unprivileged(self)         # in a test: skips when no such node can be run
    runner.own(datadir)                 # the data directory, for that user
    runner.apply(node)                  # the node's starts and runs, as that user
    runner.apply(node, open_files=20)   # ... with at most 20 open files
    runner.run(node)                    # own(node.datadir), then apply(node)
"""

import os
import pwd
import shutil
import stat

UNPRIVILEGED_USER = "nobody"


def _reachable(path, uid, gid):
    """Whether the user (uid, gid, no other groups) may pass through every directory above path and execute or
    enter path itself."""
    path = os.path.abspath(path)
    parts = []
    while True:
        parts.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    for p in parts:
        st = os.stat(p)
        if st.st_uid == uid:
            bit = stat.S_IXUSR
        elif st.st_gid == gid:
            bit = stat.S_IXGRP
        else:
            bit = stat.S_IXOTH
        if not st.st_mode & bit:
            return False
    return True


class Unprivileged:
    """How this test runs its nodes without the rights that bypass file modes (see the module's text)."""

    def __init__(self, test):
        self.test = test
        self.binary = None  # None: each node's own
        if os.geteuid() != 0:
            self.uid = self.gid = None
            self.prefix = []
            return
        setpriv = shutil.which("setpriv")
        try:
            user = pwd.getpwnam(UNPRIVILEGED_USER)
        except KeyError:
            user = None
        if setpriv is None or user is None:
            test.skipTest(f"run as root without setpriv or the user {UNPRIVILEGED_USER!r}: file modes would not stop "
                          "the test's nodes")
        self.uid, self.gid = user.pw_uid, user.pw_gid
        # The real, effective and saved user ids all change: the process keeps no capability.
        self.prefix = [setpriv, f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups"]
        # The test's temporary directory (made for root alone) is passed through; its parents must be already.
        os.chmod(test.tmpdir, os.stat(test.tmpdir).st_mode | stat.S_IXOTH)
        if not _reachable(test.tmpdir, self.uid, self.gid):
            test.skipTest(f"the test's temporary directory {test.tmpdir} is out of the reach of {UNPRIVILEGED_USER!r}")
        from .test_framework import ORRINDELD
        if not _reachable(ORRINDELD, self.uid, self.gid):
            # A build in a directory that user cannot enter (root's home, say): a copy that it can run.
            bindir = os.path.join(test.tmpdir, "bin")
            os.makedirs(bindir, exist_ok=True)
            os.chmod(bindir, 0o755)
            self.binary = os.path.join(bindir, os.path.basename(ORRINDELD))
            shutil.copy2(ORRINDELD, self.binary)
            os.chmod(self.binary, 0o755)

    def own(self, path):
        """Gives the tree at path to the user the nodes run as (nothing when that is the test's own user)."""
        if self.uid is None:
            return
        for root, dirs, files in os.walk(path):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.lchown(name, self.uid, self.gid)

    def run(self, node, open_files=None):
        """The node's data directory given to the user the nodes run as, and its starts made through this runner: own
        and apply at once, for a node whose data directory holds nothing of the test's yet."""
        self.own(node.datadir)
        self.apply(node, open_files)

    def apply(self, node, open_files=None):
        """Makes the node's starts and one-shot runs go through this runner; open_files: the limit of open files
        (soft and hard) it runs under, or None for the test's own."""
        limit = []
        if open_files is not None:
            prlimit = shutil.which("prlimit")
            if prlimit is None:
                self.test.skipTest("prlimit is not installed: the open-file limit cannot be lowered")
            limit = [prlimit, f"--nofile={open_files}:{open_files}"]
        node.command_prefix = limit + self.prefix
        if self.binary is not None:
            node.binary = self.binary
