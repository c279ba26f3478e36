"""The command lines, one module per tool under tools/: compare, study,
plot_scaling, results_page and runner_error, over the shared argument
types (arguments). A command line parses, checks, calls the layers below and
turns what they raise into an exit status; it computes nothing itself.

The top layer: it may import every other; nothing imports it.
"""
