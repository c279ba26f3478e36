"""The facts of CMakePresets.json, read from it rather than restated: which
presets the study builds, and the cache variables a preset ends up with
after its inheritance."""

import functools
import json
import os

from heapbench.programs.build import ROOT

# The hidden preset that the style study's compiler settings inherit from.
STUDY_FRAGMENT = "study"


@functools.lru_cache(maxsize=None)
def configure_presets(root=ROOT):
    """{name: preset} of the configure presets."""
    with open(os.path.join(root, "CMakePresets.json")) as f:
        return {preset["name"]: preset for preset in json.load(f)["configurePresets"]}


def parents(preset):
    inherited = preset.get("inherits", [])
    return [inherited] if isinstance(inherited, str) else list(inherited)


def variables(name, root=ROOT):
    """The cache variables of preset `name`, inherited ones included; the
    first preset inherited from wins, as in CMake."""
    preset = configure_presets(root)[name]
    found = {}
    for parent in reversed(parents(preset)):
        found.update(variables(parent, root))
    found.update(preset.get("cacheVariables", {}))
    return found


def study_settings(root=ROOT):
    """The compiler settings of the style study: the presets that inherit the
    study fragment directly, in the file's order."""
    return tuple(name for name, preset in configure_presets(root).items()
                 if STUDY_FRAGMENT in parents(preset) and not preset.get("hidden"))


def meant(name, configure_options=(), root=ROOT):
    """The cache variables a build of preset `name` configured with
    `configure_options` (-DNAME=VALUE, as CMake takes them, after the
    preset's) must have."""
    found = {key: value["value"] if isinstance(value, dict) else value
             for key, value in variables(name, root).items()}
    for option in configure_options:
        if option.startswith("-D") and "=" in option:
            key, value = option[2:].split("=", 1)
            found[key.split(":", 1)[0]] = value
    return found
