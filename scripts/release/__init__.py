"""The release program: the signed, reproducible Windows release of the tool,
its documents, and the checks that a release folder is what its commit
makes. Run through scripts/release/run.sh (release.sh for the release command
itself): the entry points are the modules with a main(), each of which
starts with common.main().
"""
