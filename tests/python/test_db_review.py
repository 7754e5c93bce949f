"""Persistence cases found in review: values and relationships that must survive as given."""
import pytest

from ravo_core.db import models
from db_fixtures import db  # noqa: F401


# A bare number is stored by the JSON column's numeric affinity, so only integers inside
# arrays and objects keep their JSON text in the file.
@pytest.mark.parametrize("value", [[2 ** 64], {"n": -(2 ** 63) - 1}, [1, {"n": 10 ** 30 + 1}, 2.5]])
def test_integers_wider_than_64_bits_read_back_exactly(db, value):
    with db.session() as s:
        models.Config.set(s, "wide", value)
        got = models.Config.get(s, "wide")
    assert got == value
    assert repr(got) == repr(value)  # ints stay ints, every digit kept
