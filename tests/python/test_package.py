import subprocess
import sys

import ravo_core
import ravo_core.pipelines
from ravo_core.db.events import EVENT_HANDLERS, Events


def run_python(code, *args, **kwargs):
    return subprocess.run([sys.executable, *args, "-c", code], capture_output=True, text=True, **kwargs)


def test_version_doc_and_hidden_names():
    assert ravo_core.__version__ == "1.2.4"
    assert ravo_core.__doc__ == "\nRAVO CORE"
    assert ravo_core.IS_INTERACTIVE is False
    assert "register_db_handlers" not in ravo_core.__all__
    assert "IS_INTERACTIVE" not in ravo_core.__all__ and "sys" not in ravo_core.__all__
    assert "__version__" in ravo_core.__all__


def test_every_exported_name_exists_and_modules_are_registered():
    for name in ravo_core.__all__:
        assert hasattr(ravo_core, name), name
    for name in ravo_core.pipelines.__all__:
        assert getattr(ravo_core, name) is getattr(ravo_core.pipelines, name)
    assert len(set(ravo_core.pipelines.__all__)) == len(ravo_core.pipelines.__all__)
    for module in ("ravo_core.store", "ravo_core.pipeline", "ravo_core.db.events", "ravo_core.biasparams"):
        assert sys.modules[module] is not None
    assert ravo_core.Store.__module__ == "ravo_core.store"
    assert ravo_core.Pipeline.__module__ == "ravo_core.pipeline"


def test_star_import_binds_no_private_names():
    out = run_python("from ravo_core import *\nprint('register_db_handlers' in dir(), 'IS_INTERACTIVE' in dir())")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["False", "False"]


def test_handlers_are_subscribed_once():
    counts = {event: len(EVENT_HANDLERS.get(event, [])) for event in Events}
    import importlib
    importlib.import_module("ravo_core")
    assert {event: len(EVENT_HANDLERS.get(event, [])) for event in Events} == counts
    if hasattr(ravo_core, "register_db_handlers"):
        assert counts[Events.PIPELINE_CREATED] <= 1


def test_script_import_prints_nothing():
    out = run_python("import ravo_core")
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""


def test_interactive_import_prints_the_banner_once():
    out = run_python("", "-i", input="import ravo_core\nimport ravo_core\nprint(ravo_core.IS_INTERACTIVE)\n")
    assert out.returncode == 0, out.stderr
    assert out.stdout.count("Thanks for trying out the Ravolab toolkit!") == 1
    assert "for support or feedback." in out.stdout
    assert "Visit our getting started documentation at " in out.stdout
    assert "True" in out.stdout
