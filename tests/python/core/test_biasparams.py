import pickle

import pytest

from ravo_core import BiasParams, PipelineState


def test_construction_comparison_and_text():
    by_position = BiasParams("sex", "male", "female", 1, 0)
    by_keyword = BiasParams(negative_outcome_label=0, positive_outcome_label=1, unprivileged="female",
                            privileged="male", protected="sex")
    assert by_position == by_keyword == ("sex", "male", "female", 1, 0)
    assert hash(by_position) == hash(("sex", "male", "female", 1, 0))
    assert repr(by_position) == ("BiasParams(protected='sex', privileged='male', unprivileged='female', "
                                 "positive_outcome_label=1, negative_outcome_label=0)")
    assert BiasParams._fields == ("protected", "privileged", "unprivileged", "positive_outcome_label",
                                  "negative_outcome_label")
    with pytest.raises(TypeError):
        BiasParams("sex", "male", "female", 1)
    with pytest.raises(AttributeError):
        by_position.privileged = "x"


def test_pickles_by_module_path():
    record = BiasParams("race", "a", "b", "yes", "no")
    assert BiasParams.__module__ == "ravo_core.biasparams"
    data = pickle.dumps(record)
    assert b"ravo_core.biasparams" in data
    restored = pickle.loads(data)
    assert restored == record and type(restored) is BiasParams


def test_pipeline_state_members():
    assert [(m.name, m.value) for m in PipelineState] == [("IDLE", 0), ("RUNNING", 1), ("FAILED", 2),
                                                           ("COMPLETE", 3)]
    assert PipelineState(3) is PipelineState["COMPLETE"]
    assert PipelineState.COMPLETE != 3
    with pytest.raises(ValueError):
        PipelineState(4)
    assert PipelineState.__module__ == "ravo_core.pipeline"
    assert pickle.loads(pickle.dumps(PipelineState.FAILED)) is PipelineState.FAILED
