"""Quickstart: from the bundled loan decisions to their bias sources, a repair and the before/after.

1. A data pipeline fits the default random forest and measures it per gender group.
2. The automatic identify pipeline cuts the training rows into segments with the segment-search
   trees and examines every segment for bias.
3. A debias pipeline runs that identification and a resampling repair as its two phases, refits a
   copy of the model on the repaired rows and measures it again.
4. An evaluate-debias pipeline examines the repaired rows the same way, before against after.
"""
import logging

import pandas as pd

from ravo_core import (BiasParams, DataPipeline, DebiasPipeline, EvaluateDebiasPipeline, IdentifyBiasSourcesAuto,
                       RepairResamplePipeline, accuracy, dataset_loader_from_pandas, demographic_parity,
                       equal_opportunity, load_sample, true_pos_rate)
from ravo_core.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels

# Each step logs its progress at INFO; the summary below is what this example is for.
logging.getLogger("ravo_core.pipeline").setLevel(logging.WARNING)
pd.set_option("display.width", 200)
pd.set_option("display.max_colwidth", 90)
METRICS = [accuracy, true_pos_rate, equal_opportunity, demographic_parity]


def heading(text):
    print("\n" + text + "\n" + "-" * len(text))


def fairness_side_by_side(pipeline, before, after):
    """Per-group figures and privileged-minus-unprivileged gaps of two fits, one row a metric."""
    def flat(results):
        return {name: value for entry in results for name, value in entry.items()}

    groups, gaps = pipeline.get_protected_metrics(), pipeline.get_diff_metrics()
    rows = {}
    for label, key in (("before", before), ("after", after)):
        gap = flat(gaps[key])
        for name, (_, priv, _, unpriv) in flat(groups[key]).items():
            row = rows.setdefault(name, {})
            row["male " + label], row["female " + label] = priv, unpriv
            row["gap " + label] = gap.get(name, priv - unpriv)
    return pd.DataFrame.from_dict(rows, orient="index").round(3)


table = load_sample("loans")
bias = BiasParams(protected="gender", privileged="male", unprivileged="female",
                  positive_outcome_label="approved", negative_outcome_label="refused")
loader = dataset_loader_from_pandas(table, "decision", bias_params=bias,
                                    transforms=[ConvertUnknownToNaN, Dropna, EncodeLabels])

data = DataPipeline(dataset_loader=loader, metrics=METRICS, name="LoansData")
data.run()
identify = IdentifyBiasSourcesAuto(pipeline=data, min_cluster_size=300, name="LoansIdentify")
identify.run()
debias = DebiasPipeline(data_pipeline=data, metrics=METRICS, name="LoansDebias",
                        identify_pipeline=IdentifyBiasSourcesAuto(pipeline=data, min_cluster_size=300),
                        repair_pipeline=RepairResamplePipeline(pipeline=data))
debias.run()
evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, name="LoansEvaluation")
evaluation.run()
for p in (data, identify, debias, evaluation):
    print("%-16s %s" % (p.name, p.state.name))

heading("Issues found in the training rows (issue, features, segments)")
print(debias.get_issues_summary().to_string(max_colwidth=110))

heading("Segments whose outcomes are skewed against women")
issues = debias.get_issues_summary()
for segments in issues.loc[issues["issue"] == "skewed_unpriv_sample", "segments"]:
    for segment in segments:
        print("  " + segment)

heading("Most biased segments: the identify model's gap in true positive rate, male minus female")
ranked = pd.Series(identify.store.segment_bias_metrics, name="gap").sort_values(ascending=False)
print(ranked.head(6).round(3).to_string())

heading("Thresholds the steps used")
print(debias.get_thresholds()[["threshold", "value"]].to_string(index=False))

heading("KPIs of the repair")
for key, value in debias.get_kpis().items():
    print("  %-46s %s" % (key, round(value, 2) if isinstance(value, float) else value))

heading("Fairness on the validation rows, before and after the repair")
print(fairness_side_by_side(data, data.name, debias.name).to_string())

heading("Issues before and after the repair, as the evaluation counts them")
before = evaluation.get_issues_summary_before_repair()["issue"].value_counts()
after = evaluation.get_issues_summary_after_repair()["issue"].value_counts()
print(pd.DataFrame({"before": before, "after": after}).fillna(0).astype(int).to_string())
