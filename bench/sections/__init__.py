"""The sections of bench/compare.py, one module each. Every section has a
typed record of its figures, a function that measures them (raising
harness.Skipped when what it needs is missing) and a function that gives its
table as lines of Markdown."""
