"""Offline demo: the estimators for a default table."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import random  # noqa: E402

import Corvane  # noqa: E402


def main():
    random.seed(2026)
    print("Corvane_Simulator(1, 100, 20, 50) ->", Corvane.Corvane_Simulator(1, 100, 20, 50))
    print("Corvane_Percentage(1, 100, 20, 50) ->",
          Corvane.Corvane_Percentage(1, 100, 20, 50, "demo", False))
    print("Corvane_Optimal_Base_Unit(...) ->",
          Corvane.Corvane_Optimal_Base_Unit("Demo Casino", "Table 1", "EUR", 100, 20, 50, "demo"))


if __name__ == "__main__":
    main()
