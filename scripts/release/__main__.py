"""python3 -m release ARG...: the release command (command.py)."""
import sys

from .command import main

sys.exit(main(sys.argv[1:]))
