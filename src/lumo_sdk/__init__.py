"""Lumo SDK: video frames shared between processing containers through Redis."""

__version__ = "0.1.0"
