#!/usr/bin/env python3
"""Prints an "-rpcauth" value for orrindeld and the password that goes with it.

The node stores only a salt and the HMAC-SHA-256 of the password keyed with the salt's text, so the
configuration file never holds the password itself. Give the printed line to the node (in its
configuration file or as -rpcauth=...) and the password to the client.

    share/rpcauth/rpcauth.py alice            # a random password
    share/rpcauth/rpcauth.py alice mypassword # the given password
    share/rpcauth/rpcauth.py alice -          # the password read from standard input
"""

import argparse
import hmac
import secrets
import sys
from hashlib import sha256


def generate_salt(size):
    """A random salt as lower-case hex, two characters per byte."""
    return secrets.token_hex(size)


def generate_password():
    """A random password of 32 bytes, URL-safe Base64 without padding."""
    return secrets.token_urlsafe(32)


def password_to_hmac(salt, password):
    """Lower-case hex HMAC-SHA-256 of the password, keyed with the characters of the salt."""
    return hmac.new(salt.encode("utf-8"), password.encode("utf-8"), sha256).hexdigest()


def main():
    parser = argparse.ArgumentParser(description="Create login credentials for a JSON-RPC user")
    parser.add_argument("username", help="the username for authentication")
    parser.add_argument("password", help="leave empty to generate a random password or specify \"-\" to "
                                         "read it from standard input", nargs="?")
    parser.add_argument("-j", "--json", help="print the result as JSON", action="store_true")
    args = parser.parse_args()

    if ":" in args.username or "$" in args.username:
        parser.error("the username cannot contain ':' or '$'")
    if args.password is None:
        password = generate_password()
    elif args.password == "-":
        password = sys.stdin.readline().rstrip("\r\n")
    else:
        password = args.password
    if not password:
        parser.error("the password cannot be empty")

    salt = generate_salt(16)
    password_hmac = password_to_hmac(salt, password)
    line = f"{args.username}:{salt}${password_hmac}"

    if args.json:
        import json
        print(json.dumps({"username": args.username, "password": password, "rpcauth": line}))
    else:
        print(f"String to be appended to orrindel.conf:\nrpcauth={line}")
        print(f"Your password:\n{password}")


if __name__ == "__main__":
    main()
