"""The records: the words the tools share (vocabulary), the plain data a
comparison is made of (model), the one check of every number read (ranges),
the escaping of what a program or a file says (escaping), the one writer of
files and its lock (files), a comparison's runs as columns (run_columns),
JSON text made for git (json_text), and the journal of a comparison's runs.

The lowest layer: it imports nothing of heapbench's outside itself.
"""
