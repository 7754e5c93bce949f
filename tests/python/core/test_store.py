import pickle

import pytest

from ravo_core.store import NO_PICKLE_ITEMS, Store


class Owner:
    def __init__(self, name):
        self.name = name


def chain():
    grand = Store()
    parent = Store(grand)
    child = Store(parent_store=parent)
    return grand, parent, child


def test_reads_fall_through_the_chain_and_writes_stay_local():
    grand, parent, child = chain()
    grand.only_grand = 1
    parent.shared = "parent"
    assert child.only_grand == 1
    assert child.get("only_grand", None) == 1
    assert hasattr(child, "only_grand")

    child.shared = "child"
    assert (child.shared, parent.shared) == ("child", "parent")
    del child.shared
    assert child.shared == "parent"


def test_missing_key_error_carries_the_key_alone():
    _, parent, child = chain()
    with pytest.raises(AttributeError) as err:
        child.nowhere
    assert err.value.args == ("nowhere",)
    with pytest.raises(AttributeError) as err:
        del child.nowhere
    assert err.value.args == ("nowhere",)
    parent.kept = 1
    with pytest.raises(AttributeError):
        del child.kept  # not an own item of the child
    assert parent.kept == 1


def test_set_default_shares_the_parents_list():
    _, parent, child = chain()
    parent.tags = []
    assert child.set_default("tags", []) is None
    child.tags.append("x")
    assert parent.tags == ["x"]
    assert "tags" not in child._db
    assert child.set_default("fresh", 5) is None
    assert child._db["fresh"] == 5


def test_get_returns_stored_falsy_values_and_requires_default():
    s = Store()
    s.none_value = None
    s.false_value = False
    assert s.get("none_value", 1) is None
    assert s.get("false_value", 1) is False
    assert s.get("absent", "d") == "d"
    with pytest.raises(TypeError):
        s.get("absent")


def test_pipeline_alias_answers_with_the_store():
    _, parent, child = chain()
    parent.set_pipeline(Owner("DataPipeline0042"))
    assert parent._pipeline_name == "datapipeline0042"
    assert parent.datapipeline0042 is parent
    with pytest.raises(AttributeError):
        parent.DataPipeline0042
    # an item under the alias is hidden by it
    parent.datapipeline0042 = "hidden"
    assert parent.get("datapipeline0042", None) is parent
    # a child without alias reads its parent's alias through
    assert child.datapipeline0042 is parent
    # writing the alias directly does not lower-case
    child._pipeline_name = "MiXed"
    assert child.MiXed is child
    with pytest.raises(AttributeError):
        del child._pipeline_name
    assert child._pipeline_name == "MiXed"


def test_set_pipeline_with_non_text_name_keeps_the_alias():
    s = Store()
    s.set_pipeline(Owner("a"))
    with pytest.raises(AttributeError):
        s.set_pipeline(Owner(3))
    assert s._pipeline_name == "a"


@pytest.mark.parametrize("key", ["get", "set_default", "set_pipeline", "_db", "_parent_store"])
def test_items_named_like_store_attributes_read_back_as_the_attribute(key):
    s = Store()
    setattr(s, key, "item")
    assert s._db[key] == "item"
    assert getattr(s, key) != "item"
    assert s.get(key, None) != "item"


def test_pickle_leaves_out_data_items_and_keeps_chain():
    assert NO_PICKLE_ITEMS == {"dataset", "repaired_datasets", "model", "dataset_loader"}
    parent = Store()
    parent.dataset = object()
    parent.kept = [1, 2]
    child = Store(parent)
    child.set_pipeline(Owner("P"))
    for key in NO_PICKLE_ITEMS:
        setattr(child, key, 1)
    child.result = {"a": 1}

    state = child.__getstate__()
    assert list(state) == ["_db", "_pipeline_name", "_parent_store"]
    assert "dataset" in child._db  # the live store is untouched

    restored = pickle.loads(pickle.dumps(child))
    assert type(restored) is Store
    assert restored.result == {"a": 1}
    assert restored.p is restored
    assert restored.kept == [1, 2]
    for key in NO_PICKLE_ITEMS:
        with pytest.raises(AttributeError):
            getattr(restored, key)
