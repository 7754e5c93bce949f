import os
import tempfile

# Before the package is imported: the data folder (and so the database) lives in a
# private temporary folder for the whole test session.
_DATA_HOME = tempfile.mkdtemp(prefix="ravo-tests-")
os.environ["XDG_DATA_HOME"] = _DATA_HOME
