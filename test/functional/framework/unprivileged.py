"""A node run without the rights that bypass file modes, so that a file or directory of mode 000 is one it cannot
open, as for a data directory restored by another user: the test's own user when that is not root; as root (CI's
case), the unprivileged user "nobody" through setpriv, over a data directory handed to that user."""

import os
import pwd
import shutil
import subprocess

USER = "nobody"


class UnprivilegedRun:
    """How the node's starts are made to run without those rights. hand_over(path) gives what the test made in the
    node's data directory to the user the node runs as (nothing to do when that is the test's own user)."""

    def __init__(self, test, node):
        self.ids = None
        if os.geteuid() != 0:
            return
        try:
            entry = pwd.getpwnam(USER)
        except KeyError:
            test.skipTest(f"running as root, and there is no user {USER!r} to run the node as")
        if not shutil.which("setpriv"):
            test.skipTest("running as root, and setpriv is not there to run the node as another user")
        self.ids = entry.pw_uid, entry.pw_gid
        uid, gid = self.ids
        prefix = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--"]
        # The way to the data directory is the test's own directory, which only its owner may enter by default.
        os.chmod(test.tmpdir, 0o711)
        self.hand_over(node.datadir)
        done = subprocess.run(prefix + ["sh", "-c", f'test -x "$0" && test -w "$1"', node.binary, node.datadir],
                              stdin=subprocess.DEVNULL, capture_output=True)
        if done.returncode != 0:
            test.skipTest(f"user {USER!r} cannot run {node.binary} or write {node.datadir}")
        node.run_as = prefix

    def hand_over(self, path):
        """Gives the file or directory at path, and everything under it, to the user the node runs as."""
        if self.ids is None:
            return
        uid, gid = self.ids
        os.chown(path, uid, gid, follow_symlinks=False)
        for root, dirs, files in os.walk(path):
            for name in dirs + files:
                os.chown(os.path.join(root, name), uid, gid, follow_symlinks=False)
