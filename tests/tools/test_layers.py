"""The package's layers hold: every module lives in a layer's folder, imports
only its own layer and those below it (heapbench.LAYERS), and no chain of
imports, lazy ones inside functions included, comes back to where it began."""

import ast
import os
import unittest

from support import TOOLS

import heapbench

PACKAGE = os.path.join(TOOLS, "heapbench")


def imports_of(source):
    """The heapbench modules `source` imports, as dotted names below
    heapbench ("records.model"), wherever in the file the import is."""
    found = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.ImportFrom) and node.level:
            raise ValueError("line %d: a relative import" % node.lineno)
        if isinstance(node, ast.ImportFrom) and node.module and \
                node.module.startswith("heapbench."):
            below = node.module.split(".")[1:]
            if len(below) == 1:  # from heapbench.layer import module, ...
                found.update("%s.%s" % (below[0], alias.name) for alias in node.names)
            elif below:
                found.add(".".join(below[:2]))
        elif isinstance(node, ast.ImportFrom) and node.module == "heapbench":
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.Import):
            found.update(".".join(alias.name.split(".")[1:3]) for alias in node.names
                         if alias.name.startswith("heapbench."))
    return found


def package_graph(root=PACKAGE):
    """{module: the modules it imports}, every module named "layer.module"
    ("__init__" for a layer's own), the package's own __init__ as ""."""
    graph = {}
    for folder, _, names in os.walk(root):
        for name in names:
            if not name.endswith(".py"):
                continue
            relative = os.path.relpath(os.path.join(folder, name), root)[:-3]
            module = ".".join(relative.split(os.sep))
            with open(os.path.join(folder, name)) as f:
                graph["" if module == "__init__" else module] = imports_of(f.read())
    return graph


def layer_faults(graph, layers):
    """Why `graph` breaks the layering, one line each: a module outside every
    layer, or an import of a layer above the importer's."""
    rank = {layer: i for i, layer in enumerate(layers)}
    faults = []
    for module, imported in sorted(graph.items()):
        if module == "":
            continue
        layer = module.split(".")[0]
        if layer not in rank or "." not in module:
            faults.append("%s is in no layer" % module)
            continue
        for other in sorted(imported):
            other_layer = other.split(".")[0]
            if other_layer not in rank:
                faults.append("%s imports %s, which is in no layer" % (module, other))
            elif rank[other_layer] > rank[layer]:
                faults.append("%s imports %s, a layer above its own" % (module, other))
    return faults


def circles(graph):
    """Every import circle of `graph` found by a depth-first walk, each as
    the list of modules around it."""
    found, state = [], {}  # state: 1 on the current path, 2 done

    def walk(module, path):
        state[module] = 1
        for other in sorted(graph.get(module, ())):
            if state.get(other) == 1:
                found.append(path[path.index(other):] + [other])
            elif other not in state:
                walk(other, path + [other])
        state[module] = 2

    for module in sorted(graph):
        if module not in state:
            walk(module, [module])
    return found


class LayersTest(unittest.TestCase):
    def test_the_package_keeps_its_layers_and_has_no_circle(self):
        graph = package_graph()
        self.assertGreater(len(graph), 40)
        self.assertEqual(layer_faults(graph, heapbench.LAYERS), [])
        self.assertEqual(circles(graph), [])

    def test_every_layer_says_what_it_is_for_and_what_it_may_import(self):
        for layer in heapbench.LAYERS:
            with self.subTest(layer), open(os.path.join(PACKAGE, layer, "__init__.py")) as f:
                doc = ast.get_docstring(ast.parse(f.read())) or ""
                self.assertRegex(doc, r"imports? nothing|May import|may import", doc)

    def test_the_entry_points_only_call_a_command_line(self):
        for name in sorted(os.listdir(TOOLS)):
            if name.endswith(".py"):
                with self.subTest(name), open(os.path.join(TOOLS, name)) as f:
                    imported = imports_of(f.read())
                    self.assertTrue(imported, "imports nothing of heapbench")
                    self.assertEqual({m.split(".")[0] for m in imported}, {"cli"})

    def test_what_the_checks_find(self):
        layers = ("low", "high")
        cases = [
            ("clean", {"low.a": set(), "high.b": {"low.a"}}, [], []),
            ("an upward import", {"low.a": {"high.b"}, "high.b": set()},
             ["low.a imports high.b, a layer above its own"], []),
            ("a module in no layer", {"loose": set(), "low.a": {"other.c"}},
             ["loose is in no layer", "low.a imports other.c, which is in no layer"], []),
            ("a circle within a layer", {"low.a": {"low.b"}, "low.b": {"low.c"},
                                         "low.c": {"low.a"}},
             [], [["low.a", "low.b", "low.c", "low.a"]]),
            ("a module importing itself", {"low.a": {"low.a"}}, [], [["low.a", "low.a"]]),
        ]
        for name, graph, faults, found in cases:
            with self.subTest(name):
                self.assertEqual(layer_faults(graph, layers), faults)
                self.assertEqual(circles(graph), found)

    def test_what_counts_as_an_import(self):
        cases = [
            ("from heapbench.records import files, model", {"records.files", "records.model"}),
            ("from heapbench.records.model import Run", {"records.model"}),
            ("import heapbench.study.design", {"study.design"}),
            ("def f():\n    from heapbench.cli import study as s\n", {"cli.study"}),
            ("from heapbench import records", {"records"}),
            ("import heapbenchmark\nfrom heapbenchmark.x import y", set()),
            ("import os", set()),
        ]
        for source, imported in cases:
            with self.subTest(source):
                self.assertEqual(imports_of(source), imported)
        with self.assertRaises(ValueError):
            imports_of("from . import model")


if __name__ == "__main__":
    unittest.main()
