"""End-to-end test framework: real orrindeld processes on regtest, on 127.0.0.1 only."""
