"""Runs the Python module's tests with pytest: the module's build directory
first on the path, the programs' beside it. Exit status 77, a skip, where
pytest or the module is missing."""
import os
import sys

if len(sys.argv) < 3:
    sys.exit("usage: run.py MODULE_DIR PROGRAM_DIR [pytest arguments]")
module_dir, program_dir = map(os.path.abspath, sys.argv[1:3])
try:
    import pytest
except ImportError:
    print("skip: pytest is not installed for", sys.executable)
    sys.exit(77)
os.environ["YARNEL_BIN_DIR"] = program_dir
os.environ["PYTHONPATH"] = os.pathsep.join([module_dir] + [p for p in [os.environ.get("PYTHONPATH")] if p])
sys.path.insert(0, module_dir)
sys.exit(pytest.main(["-ra", "-p", "no:cacheprovider", os.path.dirname(os.path.abspath(__file__))] + sys.argv[3:]))
