"""Small tables shared by the dataset loader tests."""
import numpy as np
import pandas as pd

from ravo_core import BiasParams

BP = BiasParams("sex", "m", "f", "yes", "no")


def people(rows: int = 20) -> pd.DataFrame:
    """A frame with float, int and text features, a text protected column and a text label."""
    rng = np.random.default_rng(1)
    return pd.DataFrame({
        "age": rng.integers(20, 60, rows),
        "score": np.round(rng.normal(size=rows), 3),
        "city": rng.choice(["a", "b", "c"], rows),
        "sex": np.array(["m", "f"] * (rows // 2)),
        "y": np.array(["yes", "yes", "no", "no"] * (rows // 4)),
    })


def numbered(rows: int = 10) -> pd.DataFrame:
    """All-numeric frame: row i holds i in column `a`, so rows can be traced through a split."""
    return pd.DataFrame({
        "a": np.arange(rows, dtype=np.int64),
        "b": np.arange(rows, dtype=np.int64) * 10,
        "s": np.array([1, 0] * (rows // 2)),
        "y": np.array([1, 1, 0, 0, 1] * (rows // 5)),
    })


NUM_BP = BiasParams("s", 1, 0, 1, 0)
