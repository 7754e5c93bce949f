"""Quickstart: load the bundled loan decisions, fit a model, measure it per gender group.

The pipeline below stores what a data pipeline would (the dataset, the bias parameters,
the encoders and the result dictionaries), fits the default random forest, computes the
accuracy and fairness metrics on the validation part, reports the false-negative KPIs to
the current project and bins the continuous features.
"""
import json

from ravo_core import (BiasParams, DataPipelineKPIsStep, DefaultRandomForestClassifier, BinningStep,
                       CalculateMetricsStep, FitModelStep, Pipeline, Store, accuracy, dataset_loader_from_pandas,
                       demographic_parity, equal_opportunity, get_current_project, load_sample, true_neg_rate,
                       true_pos_rate)
from ravo_core.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels


class MeasurePipeline(Pipeline):
    TYPE = "data"

    def __init__(self, loader, **kwargs):
        self.dataset_loader = loader
        self.model = DefaultRandomForestClassifier()
        self.metrics = [accuracy, true_pos_rate, true_neg_rate, equal_opportunity, demographic_parity]
        store = Store()
        store.dataset = loader.initial_dataset
        store.bias_params = loader.bias_params
        store.encoder = loader.encoder
        store.repaired_datasets = []
        for key in ("computed_metrics", "protected_metrics", "diff_metrics", "kpis"):
            store.set_default(key, {})
        ds = loader.initial_dataset
        steps = [
            FitModelStep(ds.x_train, ds.y_train),
            CalculateMetricsStep(x=ds.x_valid, label=ds.y_valid, protected=ds.protected_valid,
                                 bias_params=loader.bias_params, metrics=self.metrics),
            DataPipelineKPIsStep(),
            BinningStep(),
        ]
        super().__init__(steps=steps, store=store, **kwargs)
        self.add_tag("data pipeline")

    def get_model(self):
        return self.model


table = load_sample("loans")
bias = BiasParams(protected="gender", privileged="male", unprivileged="female",
                  positive_outcome_label="approved", negative_outcome_label="refused")
loader = dataset_loader_from_pandas(table, "decision", bias_params=bias,
                                    transforms=[ConvertUnknownToNaN, Dropna, EncodeLabels])
print("rows: train %d, valid %d" % (len(loader.initial_dataset.y_train), len(loader.initial_dataset.y_valid)))

pipeline = MeasurePipeline(loader, name="LoansQuickstart")
pipeline.run()
print("state:", pipeline.state.name)
for kind, results in (("computed", pipeline.get_metrics_for_pipeline()),
                      ("per group", pipeline.get_protected_metrics()),
                      ("privileged - unprivileged", pipeline.get_diff_metrics())):
    print(kind + ":", results[pipeline.name])
print("project KPIs:", json.dumps({k: v for k, v in get_current_project().kpis.items()
                                   if k.startswith("percentage") or k.startswith("diff")}, indent=1))
