"""Runs the Python module's tests with pytest: the module's build directory
first on the path, the programs' beside it. Exit status 77, a skip, where
pytest is missing."""
import os
import sys


def main(argv):
    if len(argv) < 3:
        return "usage: run.py MODULE_DIR PROGRAM_DIR [pytest arguments]"
    module_dir, program_dir = map(os.path.abspath, argv[1:3])
    try:
        import pytest
    except ImportError:
        print("skip: pytest is not installed for", sys.executable)
        return 77
    os.environ["YARNEL_BIN_DIR"] = program_dir
    # Also for the worker processes that the Dask test starts.
    os.environ["PYTHONPATH"] = os.pathsep.join([module_dir] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    sys.path.insert(0, module_dir)
    return pytest.main(["-ra", "-p", "no:cacheprovider", os.path.dirname(os.path.abspath(__file__))] + argv[3:])


# Not on import: processes that multiprocessing spawns import this again.
if __name__ == "__main__":
    sys.exit(main(sys.argv))
