"""Quickstart: a small pipeline of two steps run on the current project."""
import ravo_core
from ravo_core import Pipeline, Step


class CountRows(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.rows = 3
        log.info("counted %d rows", pipeline.store.rows)


class Double(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.doubled = pipeline.store.rows * 2


pipeline = Pipeline(name="Quickstart", steps=[CountRows(), Double()])
pipeline.run()
print("state:", pipeline.state.name, "doubled:", pipeline.store.doubled)
