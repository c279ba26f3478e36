"""Tools that run the two benchmark programs and turn their noisy output into
figures a reader can trust, in layers, each a folder that imports only the
folders above it in this list (tests/tools/test_layers.py keeps it so):

- records: the words, the plain data, the number check, the file writer
- statistics: pure functions of runs and log ratios
- measure: processes, the runner, counting, the machine's state
- programs: building the programs, their provenance and identity
- output: the results files, the report and the figure of a comparison
- study: the study of which style is faster and why, on one machine or many
- accuracy: how far the tools' own numbers hold
- pages: the documentation pages made from committed results
- cli: one command line per tool under tools/

docs/architecture.md follows one comparison through them.
"""

# The layers from the lowest: each may import only itself and those before it.
LAYERS = ("records", "statistics", "measure", "programs", "output", "study", "accuracy",
          "pages", "cli")
