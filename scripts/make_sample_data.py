#!/usr/bin/env python3
"""Writes the package's sample data: a synthetic table of loan decisions.

    python scripts/make_sample_data.py [folder]   (default: ravo_core/sample_data)

"loans.csv" and "loans.pkl" (the same frame, as pandas reads the CSV back) hold 4000
applications: integer, float and text features, a text protected attribute `gender`, and
the text label `decision` ("approved" favourable, "refused" unfavourable). A few text cells
hold "?" for an unknown value.

Decisions follow a merit score made of credit score, income against the loan, years in
employment and existing loans, the same for everyone, except for one planted bias: women in
the "south" region lose a share of the approvals their merit earns, so that group is refused
more often than merit explains. Everything is drawn from one fixed seed.
"""
import pickle
import sys
from pathlib import Path

import numpy as np
import pandas as pd

SEED = 20240611
ROWS = 4000
# Share of merited approvals withheld from women in the south region.
PLANTED_REFUSAL = 0.45
UNKNOWN_SHARE = 0.012


def make_loans(rows: int = ROWS, seed: int = SEED) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    age = rng.integers(21, 70, rows)
    years_employed = np.minimum(rng.integers(0, 41, rows), age - 18)
    income = np.round(rng.lognormal(mean=3.8, sigma=0.45, size=rows), 1)  # thousands a year
    loan_amount = np.round(np.clip(rng.lognormal(mean=2.6, sigma=0.6, size=rows), 1.0, None), 1)
    credit_score = np.clip(np.round(rng.normal(650, 70, rows)), 350, 850).astype(np.int64)
    existing_loans = rng.choice([0, 1, 2, 3, 4], rows, p=[0.45, 0.3, 0.15, 0.07, 0.03])
    purpose = rng.choice(["car", "home", "education", "business", "personal"], rows, p=[0.3, 0.25, 0.1, 0.15, 0.2])
    housing = rng.choice(["rent", "own", "mortgage"], rows, p=[0.4, 0.25, 0.35])
    region = rng.choice(["north", "south", "east", "west"], rows)
    gender = rng.choice(["female", "male"], rows)

    merit = (0.012 * (credit_score - 640) + 0.9 * np.log(income / loan_amount) + 0.04 * years_employed
             - 0.35 * existing_loans + rng.normal(0.0, 0.8, rows) - 1.2)
    approved = merit > 0
    planted = (region == "south") & (gender == "female") & approved & (rng.random(rows) < PLANTED_REFUSAL)
    approved &= ~planted
    decision = np.where(approved, "approved", "refused")

    purpose = np.where(rng.random(rows) < UNKNOWN_SHARE, "?", purpose)
    housing = np.where(rng.random(rows) < UNKNOWN_SHARE, "?", housing)
    return pd.DataFrame({
        "age": age, "income": income, "loan_amount": loan_amount, "credit_score": credit_score,
        "years_employed": years_employed, "existing_loans": existing_loans, "purpose": purpose,
        "housing": housing, "region": region, "gender": gender, "decision": decision,
    })


def main() -> None:
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "ravo_core" / "sample_data"
    folder.mkdir(parents=True, exist_ok=True)
    csv = folder / "loans.csv"
    make_loans().to_csv(csv, index=False)
    # The object file holds the frame exactly as the CSV reads back.
    with open(folder / "loans.pkl", "wb") as f:
        pickle.dump(pd.read_csv(csv), f, protocol=4)
    print(f"wrote {csv} and {folder / 'loans.pkl'}")


if __name__ == "__main__":
    main()
