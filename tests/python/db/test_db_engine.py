"""The data folder, the engine and the first session, each in a process of its own."""
import os
import stat

import pytest

from db_fixtures import run_fresh


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_import_makes_a_private_data_folder_but_no_database(tmp_path):
    out = run_fresh("""
        import json
        from ravo_core.db import models
        print(json.dumps([models.USER_DATA_DIR, models.SQLITE_DB_PATH, models._dsn,
                          models._engine is None, models._session is None]))
    """, tmp_path)
    folder = str(tmp_path / "ravo_core")
    assert out == [folder, folder + "/ravo.db", "sqlite:///" + folder + "/ravo.db", True, True]
    assert mode(folder) == 0o700
    assert not os.path.exists(folder + "/ravo.db")


def test_existing_folder_is_left_as_it_is(tmp_path):
    (tmp_path / "ravo_core").mkdir(mode=0o755)
    os.chmod(tmp_path / "ravo_core", 0o755)
    run_fresh("import ravo_core; print(1)", tmp_path)
    assert mode(tmp_path / "ravo_core") == 0o755


def test_first_session_creates_a_private_database_file(tmp_path):
    out = run_fresh("""
        import json
        from ravo_core.db import models
        s = models.get_session()
        print(json.dumps([s is models.get_session(), models.get_engine() is models._engine,
                          models._engine.connect_args, s.query(models.User).count()]))
    """, tmp_path)
    assert out == [True, True, {"check_same_thread": False}, 1]
    assert mode(tmp_path / "ravo_core" / "ravo.db") == 0o600


def test_set_dsn_before_first_use_moves_the_database(tmp_path):
    other = tmp_path / "elsewhere.db"
    out = run_fresh(f"""
        import json
        from ravo_core.db import models
        models.set_dsn("sqlite:///{other}")
        s = models.get_session()
        models.set_dsn("sqlite:///{tmp_path}/ignored.db")
        print(json.dumps([s.query(models.ProjectRecord).one().name, models.get_session() is s]))
    """, tmp_path)
    assert out == ["Default Project", True]
    assert other.exists() and not (tmp_path / "ravo_core" / "ravo.db").exists()
    assert not (tmp_path / "ignored.db").exists()


def test_named_driver_gets_no_connection_arguments(tmp_path):
    out = run_fresh(f"""
        import json
        from ravo_core.db import models
        models.set_dsn("sqlite+pysqlite:///{tmp_path}/driver.db")
        s = models.get_session()
        print(json.dumps([models._engine.connect_args, s.query(models.User).one().username]))
    """, tmp_path)
    assert out == [{}, "demo"]


def test_close_session_before_any_use_does_nothing(tmp_path):
    out = run_fresh("""
        import json
        from ravo_core.db import models
        models.close_session()
        print(json.dumps([models._engine is None, models._session is None]))
    """, tmp_path)
    assert out == [True, True]
    assert not (tmp_path / "ravo_core" / "ravo.db").exists()


def test_unusable_connection_string_leaves_no_engine(tmp_path):
    out = run_fresh(f"""
        import json
        from ravo_core.db import models
        models.set_dsn("postgresql://somewhere/db")
        try:
            models.get_session()
        except models.ArgumentError:
            failed = True
        models.set_dsn("sqlite:///{tmp_path}/retry.db")
        print(json.dumps([failed, models.get_session().query(models.User).count()]))
    """, tmp_path)
    assert out == [True, 1]


def test_failed_first_migration_is_tried_again(tmp_path):
    # A process whose first migration failed must not go on without tables.
    folder = tmp_path / "missing" / "folder"
    out = run_fresh(f"""
        import json, os
        from ravo_core.db import models
        models.set_dsn("sqlite:///{folder}/x.db")
        try:
            models.get_session()
        except models.OperationalError as e:
            failed = str(e)
        os.makedirs("{folder}")
        s = models.get_session()
        print(json.dumps([failed, s is models.get_session(), s.query(models.ProjectRecord).one().name]))
    """, tmp_path)
    assert out[0].endswith(f"(database {folder}/x.db)")
    assert out[1:] == [True, "Default Project"]


LOG_DB_WARNINGS = """
import json, logging, threading
warnings = []
class Keep(logging.Handler):
    def emit(self, record):
        warnings.append(record.getMessage())
logging.getLogger("ravo_core.db").addHandler(Keep(logging.WARNING))
from ravo_core.db import models
"""


def test_an_existing_database_is_made_private_and_an_open_folder_is_reported_once(tmp_path):
    folder = tmp_path / "ravo_core"
    run_fresh("from ravo_core.db import models; models.get_session(); print(1)", tmp_path)
    os.chmod(folder, 0o777)
    os.chmod(folder / "ravo.db", 0o644)
    journal = folder / "ravo.db-journal"
    journal.touch()
    os.chmod(journal, 0o644)
    out = run_fresh(LOG_DB_WARNINGS + """
import os, stat
models.get_session()
journal_mode = stat.S_IMODE(os.stat(models.SQLITE_DB_PATH + "-journal").st_mode)
other = threading.Thread(target=lambda: models.get_session().query(models.User).count())
other.start(); other.join()
print(json.dumps([warnings, journal_mode]))
""", tmp_path)
    warnings, journal_mode = out
    assert mode(folder / "ravo.db") == 0o600 and journal_mode == 0o600
    assert mode(folder) == 0o777  # the user's folder is theirs to set
    assert len(warnings) == 1 and str(folder) in warnings[0] and "0777" in warnings[0], warnings


@pytest.mark.parametrize("folder_mode, reported", [(0o700, False), (0o750, False), (0o770, True), (0o1777, True)])
def test_only_a_folder_others_can_write_is_reported(tmp_path, folder_mode, reported):
    folder = tmp_path / "ravo_core"
    folder.mkdir()
    os.chmod(folder, folder_mode)
    out = run_fresh(LOG_DB_WARNINGS + "models.get_session()\nprint(json.dumps(warnings))", tmp_path)
    assert len(out) == reported, out


def test_a_database_that_is_no_file_of_ours_is_left_alone(tmp_path):
    target = tmp_path / "shared.db"
    run_fresh(f"""
        from ravo_core.db import models
        models.set_dsn("sqlite:///{target}")
        models.get_session()
        print(1)
    """, tmp_path / "first")
    os.chmod(target, 0o644)
    link = tmp_path / "link.db"
    link.symlink_to(target)
    for dsn in ("sqlite:///" + str(link), "sqlite:///:memory:"):
        out = run_fresh(LOG_DB_WARNINGS + f"""
models.set_dsn({dsn!r})
print(json.dumps(models.get_session().query(models.User).count()))
""", tmp_path / "second")
        assert out == 1
    assert mode(target) == 0o644
