"""Helpers of the database tests: private database files and fresh processes."""
import json
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from ravo_core.db import models
from ravo_core.db.migrate import migrate


class PrivateDb:
    """A database file of its own, migrated, with its own per-thread sessions."""

    def __init__(self, path):
        self.path = str(path)
        self.engine = models.Engine("sqlite:///" + self.path)
        self.registry = models.ScopedSession(self.engine)
        migrate(self.engine, self.registry)

    def session(self):
        return self.registry()

    def sql(self, statement, params=()):
        con = sqlite3.connect(self.path)
        try:
            rows = con.execute(statement, params).fetchall()
            con.commit()
            return rows
        finally:
            con.close()


def file_rows(path, statement):
    """Rows of a statement on a database file, read through a connection of its own."""
    con = sqlite3.connect(path)
    try:
        return con.execute(statement).fetchall()
    finally:
        con.close()


@pytest.fixture
def db(tmp_path):
    return PrivateDb(tmp_path / "private.db")


def own_project(name):
    """A project of its own (made current while it is built), the former current project
    restored afterwards."""
    from ravo_core.project import Project, get_current_project, set_current_project

    before = get_current_project()
    p = Project(name)
    set_current_project(before)
    return p


def run_fresh(code, data_home, expect_ok=True):
    """Runs `code` in a new interpreter whose data folder is `data_home`; what it prints
    on its last line is read as JSON."""
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = str(data_home)
    env.pop("PYTEST_CURRENT_TEST", None)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=120)
    if expect_ok:
        assert done.returncode == 0, done.stderr
        lines = [line for line in done.stdout.splitlines() if line.strip()]
        return json.loads(lines[-1])
    return done
