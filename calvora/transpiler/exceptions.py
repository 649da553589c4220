"""Errors raised while substituting model expressions."""


class SubstituteException(Exception):
    """An expression, or a part of it, that cannot be substituted."""

    def __init__(self, message):
        super().__init__(message)


class MissingValueError(SubstituteException, KeyError):
    """The instance data holds no value for a placeholder at some subscripts.

    It is a ``KeyError`` too, so lookups can be guarded either way.
    """

    def __str__(self):
        # KeyError would show the repr of the message.
        return str(self.args[0]) if self.args else ""
