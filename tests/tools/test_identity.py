"""Identical code is recognised: the same file, or the same executable
sections in files that differ elsewhere; any change to the code is not."""

import os
import shutil
import sys
import unittest

from heapbench.programs import identity, provenance
from support import WithStubs

# Any ELF executable serves as the sample; the interpreter running this is one.
SAMPLE = os.path.realpath(sys.executable)


class SameCodeTest(WithStubs):
    def variant(self, name, change):
        with open(SAMPLE, "rb") as f:
            data = bytearray(f.read())
        change(data)
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_what_counts_as_the_same_code(self):
        with open(SAMPLE, "rb") as f:
            data = f.read()
        sections = identity.code_sections(data)
        if not sections or ".text" not in sections:
            self.skipTest("%s is not an ELF file with a .text section" % SAMPLE)
        text = sections[".text"][1]
        at = data.find(text[:256]) + len(text) // 2

        def flip_code(d):
            d[at] ^= 0xFF

        def append_data(d):
            d.extend(b"not code")

        copy = self.path("copy")
        shutil.copy(SAMPLE, copy)
        cases = [
            ("a copy", copy, "the same file content"),
            ("bytes added outside every section", self.variant("padded", append_data),
             "the same machine code"),
            ("one byte of .text changed", self.variant("flipped", flip_code), None),
            ("not an ELF file", self.stubs.script("#!/bin/sh\n"), None),
        ]
        for name, path, want in cases:
            with self.subTest(name):
                got = identity.same_code(SAMPLE, path)
                if want is None:
                    self.assertIsNone(got)
                else:
                    self.assertIn(want, got)
        self.assertIsNone(identity.same_code(SAMPLE, self.path("missing")))


    def test_files_that_differ_only_past_the_first_read_differ(self):
        # Larger than the hash's read block, equal but for their last byte.
        size = 3 * (1 << 20) + 17
        paths = []
        for last in (b"a", b"b"):
            paths.append(self.path("big-" + last.decode()))
            with open(paths[-1], "wb") as f:
                f.write(b"\0" * (size - 1) + last)
        self.assertNotEqual(provenance.sha256(paths[0]), provenance.sha256(paths[1]))
        self.assertIsNone(identity.same_code(*paths))
        shutil.copy(paths[0], self.path("big-copy"))
        self.assertEqual(identity.same_code(paths[0], self.path("big-copy")),
                         "the same file content")


if __name__ == "__main__":
    unittest.main()
