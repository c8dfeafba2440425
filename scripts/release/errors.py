"""The one error the release programs stop with.

A Refusal carries the text of one line; the program that catches it prints
"error: <text>" on standard error and exits with status 1.
"""


class Refusal(Exception):
    """A condition that stops the release with one "error:" line."""

    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.text = text

    def __str__(self) -> str:
        return self.text
