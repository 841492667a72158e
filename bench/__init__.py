"""Benchmarks of a release build. They print figures and judge nothing; run them with scripts/bench."""
