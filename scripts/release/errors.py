"""The one error the release programs stop with (common.main prints it)."""


class Refusal(Exception):
    """A condition that stops the release with one "error:" line: its one
    argument, the line's text, is what str() gives."""
