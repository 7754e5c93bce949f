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


def test_functions_carry_their_own_help_text_and_signature():
    import inspect
    import pickle

    from ravo_core.store import Store

    assert ravo_core.dataset_loader_from_pandas.__doc__.startswith(
        "Read a pandas DataFrame into the Ravo DatasetLoader class")
    assert ravo_core.Project.__eq__.__doc__ == "Projects with matching ids are considered the same"
    assert str(inspect.signature(Store.get)) == "(self, name, default)"
    assert str(inspect.signature(Store().set_default)) == "(field, default_value)"
    params = inspect.signature(ravo_core.dataset_loader_from_pandas).parameters
    assert params["random_seed"].default == 2 and params["data"].default is None
    assert pickle.loads(pickle.dumps(ravo_core.load_sample)) is ravo_core.load_sample
    assert pickle.loads(pickle.dumps(Store.get)) is Store.__dict__["get"]
    assert ravo_core.load_sample.__module__ == "ravo_core.utils"
    assert Store.get.__qualname__ == "Store.get"


def test_documented_property_keeps_its_text():
    from ravo_core.db.models import PipelineRecord

    assert PipelineRecord.kpis.__doc__ == "Pipeline level KPI columns"
