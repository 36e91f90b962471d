"""Runs one end-to-end test module for CTest. Exits with 77, CTest's "skipped", when any of its
tests skipped (a peer missing, the kernel refusing a step), so that a test that could not run here
shows as skipped and never as passed."""

import sys
import unittest


def main():
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    return 77 if result.skipped else 0


if __name__ == "__main__":
    sys.exit(main())
