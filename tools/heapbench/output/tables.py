"""The one writer of tables: Markdown for files and pages, aligned columns
for a terminal. A table is a header and rows of cells, all text."""


def markdown(header, rows):
    """A Markdown table, as lines."""
    return (["| " + " | ".join(header) + " |", "|" + "---|" * len(header)] +
            ["| " + " | ".join(row) + " |" for row in rows])


def aligned(rows):
    """Rows padded to their columns' widths, two spaces apart, as lines."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows]
