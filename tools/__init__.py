"""The Python side of the test command: the checks behind the nox sessions, and the pool."""
