"""Encoder names and stream key helpers."""


class Encoder:
    """Names of the image encodings a producer may use."""

    JPG = "jpg"
    PNG = "png"
    RAW = "raw"
