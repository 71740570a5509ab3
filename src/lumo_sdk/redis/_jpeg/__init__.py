"""The product's JPEG codec: restart markers at each MCU row, and a decode on several cores.

Lives here: the encode and decode (``codec``), the native cut of a scan into bands
(``_jpeg_bands``), the threads that decode the bands (``threads``) and their buffers
(``band_pool``).

May import: the standard library, numpy and the image libraries; nothing of the package.
"""
