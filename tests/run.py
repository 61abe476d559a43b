"""Runs the whole-binary tests against one program.

    python3 tests/run.py --program build/linux/apps/tessaline_notary/tessaline-notary [module ...]
    python3 tests/run.py --runner wine --program build/windows/.../tessaline-notary.exe \
        --peer build/linux/apps/tessaline_notary/tessaline-notary

--peer names the program built for the other platform, run as it is (no
runner): records made by one must check with the other.
"""
import argparse
import os
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--runner", default="")
    parser.add_argument("--peer", default="")
    parser.add_argument("modules", nargs="*")
    options = parser.parse_args()
    os.environ["TESSALINE_PROGRAM"] = os.path.abspath(options.program)
    os.environ["TESSALINE_RUNNER"] = options.runner
    if options.peer:
        os.environ["TESSALINE_PEER_PROGRAM"] = os.path.abspath(options.peer)
    loader = unittest.TestLoader()
    if options.modules:
        suite = loader.loadTestsFromNames(options.modules)
    else:
        suite = loader.discover(here, pattern="test_*.py")
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    sys.exit(0 if result.wasSuccessful() and result.testsRun > 0 else 1)


if __name__ == "__main__":
    main()
