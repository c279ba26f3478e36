"""Whether two programs are the same code, so that timing them can only
measure the instrument's error.

Two programs are the same when their files have the same content, or, for
ELF executables, when every executable section (.text, .plt, .init, ...)
has the same name, address and bytes in both: then they run the same
instructions at the same addresses, and only data, symbols or notes differ.
"""

import struct

from heapbench.programs.provenance import sha256

_ELF_MAGIC = b"\x7fELF"
_SHF_EXECINSTR = 0x4
_SHT_NOBITS = 8


def code_sections(data):
    """{name: (address, bytes)} of an ELF file's executable sections, or
    None when `data` is not an ELF file this reader knows."""
    if len(data) < 64 or data[:4] != _ELF_MAGIC or data[5] not in (1, 2):
        return None
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    try:
        if wide:
            shoff, = struct.unpack_from(order + "Q", data, 0x28)
            entsize, count, names_index = struct.unpack_from(order + "HHH", data, 0x3A)
            layout = order + "IIQQQQIIQQ"
        else:
            shoff, = struct.unpack_from(order + "I", data, 0x20)
            entsize, count, names_index = struct.unpack_from(order + "HHH", data, 0x2E)
            layout = order + "IIIIIIIIII"
        headers = [struct.unpack_from(layout, data, shoff + i * entsize) for i in range(count)]
        names = headers[names_index]
        name_table = data[names[4]:names[4] + names[5]]
        sections = {}
        for name, kind, flags, address, offset, size, *_ in headers:
            if flags & _SHF_EXECINSTR:
                label = name_table[name:name_table.index(b"\0", name)].decode(errors="replace")
                content = b"" if kind == _SHT_NOBITS else data[offset:offset + size]
                sections[label] = (address, content)
        return sections
    except (struct.error, IndexError, ValueError):
        return None


def same_code(path_a, path_b):
    """Why the two programs are the same code, or None when they are not
    (or cannot be read)."""
    try:
        if sha256(path_a) == sha256(path_b):
            return "the same file content"
        with open(path_a, "rb") as f:
            sections_a = code_sections(f.read())
        with open(path_b, "rb") as f:
            sections_b = code_sections(f.read())
    except OSError:
        return None
    if sections_a and sections_a == sections_b:
        return "the same machine code (every executable section, byte for byte)"
    return None
