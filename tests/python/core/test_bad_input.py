"""Bad input a new user might give, each in a process of its own: a crash of the interpreter
shows as a failed case here instead of ending the test run. Every case must end in a clear
Python exception (or, where the input is sound after all, in the right result)."""
import json
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import json, sys
import numpy as np
import pandas as pd
from ravo_core import BiasParams, ConvertUnknownToNaN, DatasetLoader, Dropna, EncodeLabels
from ravo_core import dataset_loader_from_csv, dataset_loader_from_pandas
from ravo_core.metrics import accuracy, demographic_parity, individual_fairness, metric_diff, true_pos_rate

def people(rows=20):
    rng = np.random.default_rng(1)
    return pd.DataFrame({"age": rng.integers(20, 60, rows), "city": rng.choice(["a", "b"], rows),
                         "sex": ["m", "f"] * (rows // 2), "y": ["yes", "yes", "no", "no"] * (rows // 4)})

BP = BiasParams("sex", "m", "f", "yes", "no")
try:
{body}
except Exception as e:
    print(json.dumps({"error": type(e).__name__, "message": str(e)}))
else:
    print(json.dumps({"result": repr(result)}))
"""

# name: (statements that set `result`, expected exception type or None, text the message or result holds)
CASES = {
    "1-D array, generated protected column": (
        "DatasetLoader(np.arange(6), 'y', ['y'], bias_params=BiasParams(None, 1, 0, 1, 0))",
        "ValueError", "'data' must be a two-dimensional table"),
    "1-D array, named protected column": (
        "DatasetLoader(np.arange(6), 'y', ['s', 'y'], bias_params=BiasParams('s', 1, 0, 1, 0))",
        "ValueError", "'data' must be a two-dimensional table"),
    "fewer names than columns": (
        "DatasetLoader(np.zeros((6, 4)), 'y', ['s', 'y'], bias_params=BiasParams('s', 0, 0, 0, 0))",
        "ValueError", "'names_col' names 2 columns but the table has 4"),
    "repeated feature name with label encoding": (
        "dataset_loader_from_pandas(people().set_axis(['age', 'age', 'sex', 'y'], axis=1), 'y', bias_params=BP,"
        " transforms=[EncodeLabels])",
        "ValueError", "column names must be unique; repeated: ['age']"),
    "empty frame": (
        "dataset_loader_from_pandas(people().iloc[:0], 'y', bias_params=BP)",
        "ValueError", "the table is empty"),
    "header-only csv": (
        "open(sys.argv[1], 'w').write('age,sex,y\\n')\n"
        "dataset_loader_from_csv(sys.argv[1], 'y', bias_params=BP)",
        "ValueError", "the table is empty"),
    "privileged value the column lacks": (
        "dataset_loader_from_pandas(people(), 'y', bias_params=BiasParams('sex', 'male', 'f', 'yes', 'no'))",
        "ValueError", "'bias_params' privileged value male not found in sex"),
    "unprivileged value the column lacks, encoded": (
        "dataset_loader_from_pandas(people(), 'y', bias_params=BiasParams('sex', 'm', 'x', 'yes', 'no'),"
        " transforms=[ConvertUnknownToNaN, EncodeLabels, Dropna])",
        "ValueError", "'bias_params' unprivileged value x not found in sex"),
    "outcome value the label lacks, encoded": (
        "dataset_loader_from_pandas(people(), 'y', bias_params=BiasParams('sex', 'm', 'f', 'ok', 'no'),"
        " transforms=[EncodeLabels])",
        "ValueError", "'bias_params' positive outcome label ok not found in y"),
    "label named as the protected column": (
        "dataset_loader_from_pandas(people(), 'y', bias_params=BiasParams('y', 'yes', 'no', 'yes', 'no'))",
        "ValueError", "bias_params names the label column 'y' as the protected column"),
    "one value for both groups": (
        "dataset_loader_from_pandas(people(), 'y', bias_params=BiasParams('sex', 'm', 'm', 'yes', 'no'))",
        "ValueError", "privileged and unprivileged are both 'm'"),
    "a transform named by a text": (
        "dataset_loader_from_pandas(people(), 'y', bias_params=BP, transforms='EncodeLabels')",
        "TypeError", "transforms must be a list of transforms, e.g. [ConvertUnknownToNaN, Dropna, EncodeLabels]"),
    "shares without a training part": (
        "dataset_loader_from_pandas(people(), 'y', bias_params=BP, train_valid_test_splits=[0, 0, 1])",
        "ValueError", "train_valid_test_splits [0, 0, 1] leave no rows for training"),
    "one prediction for five labels": (
        "accuracy(pred=[1], label=[1, 0, 1, 1, 0])",
        "ValueError", "got lengths 1 and 5"),
    "a matrix of predictions": (
        "demographic_parity(pred=np.ones((3, 3)), positive_outcome_label=1)",
        "ValueError", "pred must be one-dimensional: got shape (3, 3)"),
    "fewer data rows than predictions": (
        "individual_fairness(data=np.random.default_rng(0).random((12, 3)), pred=np.zeros(40))",
        "ValueError", "got 12 rows for 40 predictions"),
    "protected values of another length": (
        "metric_diff(metric=true_pos_rate, pred=np.ones(5), label=np.ones(5), protected=np.array(['m']),"
        " privileged='m', unprivileged='f', positive_outcome_label=1)",
        "ValueError", "got lengths 5, 5 and 1"),
    "integer column labels with label encoding": (
        "frame = people().set_axis([0, 1, 2, 3], axis=1)\n"
        "result = dataset_loader_from_pandas(frame, 3, bias_params=BiasParams(2, 'm', 'f', 'yes', 'no'),"
        " transforms=[EncodeLabels]).bias_params",
        None, "BiasParams(protected=2, privileged=np.int64(1), unprivileged=np.int64(0)"),
}


def script(statements):
    lines = statements.splitlines()
    lines[-1] = lines[-1] if lines[-1].startswith("result =") else "result = " + lines[-1]
    return PRELUDE.replace("{body}", textwrap.indent("\n".join(lines), "    "))


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every case at once, each in its own interpreter, so the cases cost one start-up."""
    folder = tmp_path_factory.mktemp("bad-input")
    running = {}
    for i, (name, (statements, _, _)) in enumerate(CASES.items()):
        running[name] = subprocess.Popen([sys.executable, "-c", script(statements), str(folder / f"{i}.csv")],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    done = {}
    for name, proc in running.items():
        out, err = proc.communicate(timeout=120)
        done[name] = (proc.returncode, out, err)
    return done


@pytest.mark.parametrize("name", list(CASES))
def test_bad_input_gives_a_clear_exception(outcomes, name):
    returncode, out, err = outcomes[name]
    assert returncode == 0, f"the interpreter ended with {returncode}: {err[-2000:]}"
    reported = json.loads(out.strip().splitlines()[-1])
    _, error, text = CASES[name]
    if error is None:
        assert "result" in reported and text in reported["result"], reported
    else:
        assert reported.get("error") == error and text in reported["message"], reported
