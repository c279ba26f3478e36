"""The programs under test: building them through CMake presets (build,
presets), what a build folder was built with (provenance), and whether two
programs are the same machine code (identity).

May import: records, statistics, measure.
"""
