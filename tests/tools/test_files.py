"""The one writer of files: whole or not at all, and never over anything but
a regular file, whether or not the check before the runs was made."""

import ast
import dataclasses
import errno
import glob
import os
import stat
import subprocess
import sys
import threading
import time
import unittest
import unittest.mock

from heapbench.measure import runner
from heapbench.output import export
from heapbench.records import files, journal
from support import EVENT_SECONDS, TOOLS, WithStubs


class FailingWrite(Exception):
    pass


class WriterTest(WithStubs):
    def test_a_write_that_fails_part_way_leaves_the_previous_file(self):
        path = self.path("results.json")
        files.write(path, "previous, complete\n")

        def fails_after_some_bytes(f):
            f.write(b"{\"half\": ")
            f.flush()
            raise OSError(errno.ENOSPC, "No space left on device")

        with self.assertRaises(OSError):
            files.write(path, None, write_to=fails_after_some_bytes)
        with open(path) as f:
            self.assertEqual(f.read(), "previous, complete\n")
        self.assertEqual(os.listdir(self.temp.name), ["results.json"], "a temporary file stayed")

    def test_only_a_regular_file_is_ever_replaced(self):
        # The writer alone, without the check that runs before measuring:
        # each of these must survive it, and the write must fail.
        fifo, folder, device_link = self.path("fifo"), self.path("folder"), self.path("link")
        os.mkfifo(fifo)
        os.mkdir(folder)
        cases = [("a FIFO", fifo, stat.S_ISFIFO), ("a folder", folder, stat.S_ISDIR)]
        try:
            # A node of the null device, made inside the temporary folder:
            # no test points at the machine's own devices.
            device = self.path("null-device")
            os.mknod(device, stat.S_IFCHR | 0o600, os.makedev(1, 3))
            os.symlink(device, device_link)
            cases.append(("a symbolic link to a device", device_link, stat.S_ISCHR))
        except (PermissionError, AttributeError):
            print("note: no device node can be made here (not root): that case is left out")
        for name, path, kind in cases:
            with self.subTest(name):
                with self.assertRaises(files.OutputError):
                    files.write(path, "x,y\n")
                self.assertTrue(kind(os.stat(path).st_mode), "%s was replaced" % name)
                with self.assertRaises(files.OutputError):
                    files.check({"--csv": path})
        if len(cases) == 3:
            self.assertTrue(os.path.islink(device_link))
        leftovers = [n for n in os.listdir(self.temp.name) if n.startswith(".")]
        self.assertEqual(leftovers, [])

    def test_a_symbolic_link_is_followed_and_stays(self):
        real, link = self.path("real.json"), self.path("link.json")
        files.write(real, "old\n")
        os.symlink(real, link)
        files.check({"--json": link})
        files.write(link, "new\n")
        self.assertTrue(os.path.islink(link))
        with open(real) as f:
            self.assertEqual(f.read(), "new\n")

    def test_modes_follow_the_umask_and_a_replaced_file_keeps_its_own(self):
        for umask, want in ((0o022, 0o644), (0o002, 0o664), (0o077, 0o600)):
            with self.subTest(umask=oct(umask)):
                path = self.path("new-%o" % umask)
                previous = os.umask(umask)
                try:
                    files.write(path, "x\n")
                finally:
                    os.umask(previous)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), want)
        path = self.path("kept")
        files.write(path, "x\n")
        os.chmod(path, 0o640)
        files.write(path, "y\n")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)

    def test_the_check_refuses_what_no_write_could_make(self):
        os.mkdir(self.path("folder"))
        cases = [
            ("a name too long", self.path("r" * 251 + ".json"), "File name too long"),
            ("a missing folder", self.path("no/such/results.json"), "cannot write in"),
            ("a folder", self.path("folder"), "not a regular file"),
        ]
        for name, path, message in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(files.OutputError, message):
                    files.check({"--json": path})
        with self.assertRaisesRegex(files.OutputError, "name the same file"):
            files.check({"--json": self.path("x"), "--csv": self.path("./x")})

    def test_an_output_that_is_an_input_by_any_name_is_refused(self):
        source = self.path("input.json")
        with open(source, "w") as f:
            f.write("{}")
        os.symlink(source, self.path("link"))
        os.symlink(self.path("link"), self.path("link-to-link"))
        os.link(source, self.path("hard-link"))
        cases = [
            ("the input itself", source, [source]),
            ("a symbolic link to it", self.path("link"), [source]),
            ("a link to a link to it", self.path("link-to-link"), [source]),
            ("a hard link of it", self.path("hard-link"), [source]),
            ("the input, read through a link", source, [self.path("link")]),
        ]
        for name, output, inputs in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(files.OutputError, "which this command reads"):
                    files.check({"--json": output}, inputs)
        files.check({"--json": self.path("another.json")}, [source])  # any other file may be


class CompressedTest(WithStubs):
    TEXT = '{"schema": "heap-study/3", "pairs": []}\n' * 50

    def test_a_gz_name_is_written_compressed_and_read_back_as_its_text(self):
        packed, plain = self.path("r.json.gz"), self.path("r.json")
        files.write(packed, self.TEXT)
        files.write(plain, self.TEXT)
        with open(packed, "rb") as f:
            first = f.read()
        self.assertEqual(first[:2], b"\x1f\x8b")
        self.assertLess(len(first), len(self.TEXT) / 5)
        files.write(packed, self.TEXT)  # no time stamp: the same text, the same bytes
        with open(packed, "rb") as f:
            self.assertEqual(f.read(), first)
        # Read by content, whatever the name or a link to it says.
        os.symlink(packed, self.path("link.json"))
        for path in (packed, plain, self.path("link.json")):
            with self.subTest(os.path.basename(path)):
                self.assertEqual(files.read_content(path), self.TEXT.encode())
                self.assertEqual(export.read_text(path), self.TEXT)

    def test_what_is_no_whole_gzip_stream_is_refused_in_words(self):
        files.write(self.path("good.gz"), self.TEXT)
        with open(self.path("good.gz"), "rb") as f:
            good = f.read()
        cases = [("cut short", good[:len(good) // 2], "cut short"),
                 ("bytes after its end", good + b"more", "4 bytes after its gzip stream"),
                 ("a second stream after it", good + good, "bytes after its gzip stream"),
                 ("gzip's first bytes, then none", b"\x1f\x8bnot gzip", "not gzip-compressed"),
                 ("its check sum wrong", good[:-8] + bytes(8), "not gzip-compressed")]
        for name, content, words in cases:
            with self.subTest(name):
                path = self.path("bad.json.gz")
                with open(path, "wb") as f:
                    f.write(content)
                with self.assertRaises(ValueError) as raised:
                    files.read_content(path)
                self.assertIn(words, str(raised.exception))
                with self.assertRaises(export.ValidationError):
                    export.read_text(path)

    def test_a_small_file_that_expands_without_end_is_refused(self):
        path = self.path("bomb.json.gz")
        files.write(path, b"\0" * (1 << 20))
        with unittest.mock.patch.object(files, "MAX_CONTENT_BYTES", 1 << 16):
            with self.assertRaises(ValueError) as raised:
                files.read_content(path)
        self.assertIn("expands past 65536 bytes", str(raised.exception))
        self.assertEqual(len(files.read_content(path)), 1 << 20)


class FolderTest(WithStubs):
    def test_only_the_folders_made_and_left_empty_are_removed(self):
        cases = [
            # (folder to make, a file written, what stands afterwards besides "there")
            ("new/deeper", None, []),
            ("new/deeper", "new/deeper/kept.json", ["new", "new/deeper"]),
            ("new/deeper", "new/beside.json", ["new"]),
            ("there/inside", None, []),
        ]
        for i, (folder, written, standing) in enumerate(cases):
            with self.subTest(folder=folder, written=written):
                root = self.path("case-%d" % i)
                os.makedirs(os.path.join(root, "there"))
                made = files.make_folder(os.path.join(root, folder), "--out")
                self.assertTrue(os.path.isdir(os.path.join(root, folder)))
                if written:
                    files.write(os.path.join(root, written), "{}")
                files.remove_folders(made)
                for name in ("new", "new/deeper", "there", "there/inside"):
                    self.assertEqual(os.path.isdir(os.path.join(root, name)),
                                     name in standing + ["there"], name)
        self.assertEqual(files.make_folder(self.path("case-0"), "--out"), [])


class LockTest(WithStubs):
    def test_a_second_writer_is_refused_until_the_first_lets_go(self):
        first, second = files.Lock(self.path("r.json")), files.Lock(self.path("r.json"))
        first.acquire()
        with self.assertRaisesRegex(files.OutputError, "another runner"):
            second.acquire()
        first.release()
        second.acquire()
        second.release()
        self.assertEqual(os.listdir(self.temp.name), [])

    def test_the_locks_of_a_tool_killed_outright_go_with_the_next_lock_there(self):
        # A holder of four locks, as a study holds its four outputs, killed
        # by SIGKILL: nothing of its own can remove their files.
        holder = subprocess.Popen(
            [sys.executable, "-c", "import sys, time\n"
             "sys.path.insert(0, %r)\n"
             "from heapbench.records import files\n"
             "for name in ('s.json', 's.md', 's.png', 's-headline.png'):\n"
             "    files.Lock(sys.argv[1] + '/' + name).acquire()\n"
             "print('held', flush=True)\n"
             "time.sleep(600)\n" % TOOLS, self.temp.name],
            stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline(), "held\n")
            held = sorted(os.listdir(self.temp.name))
            self.assertEqual(len(held), 4)
            # While it lives, its locks hold and stay.
            with self.assertRaisesRegex(files.OutputError, "another runner"):
                files.Lock(self.path("s.json")).acquire()
            other = files.Lock(self.path("other.json"))
            other.acquire()
            other.release()
            self.assertEqual(sorted(os.listdir(self.temp.name)), held)
        finally:
            holder.kill()
            holder.wait()
            holder.stdout.close()
        self.assertEqual(sorted(os.listdir(self.temp.name)), held)
        for wait in (False, True):
            with self.subTest(wait=wait):
                lock = files.Lock(self.path("next.json"), wait=wait)
                lock.acquire()
                try:
                    self.assertEqual(os.listdir(self.temp.name), [".next.json.lock"])
                finally:
                    lock.release()
                self.assertEqual(os.listdir(self.temp.name), [])
                for name in held:  # left again, for the other kind of lock
                    open(os.path.join(self.temp.name, name), "w").close()

    def test_a_lock_whose_file_was_removed_while_it_waited_is_taken_again(self):
        # The first holder lets go (removing the file) while a second waits
        # on it: the second must lock the file now at the path, or a third
        # could lock a new file while the second holds the old.
        first = files.Lock(self.path("r.json"), wait=True)
        first.acquire()
        taken = []
        second = files.Lock(self.path("r.json"), wait=True)
        waiter = threading.Thread(target=lambda: (second.acquire(), taken.append(True)))
        waiter.start()
        time.sleep(0.2)
        first.release()
        waiter.join(EVENT_SECONDS)
        self.assertEqual(taken, [True])
        with self.assertRaisesRegex(files.OutputError, "another runner"):
            files.Lock(self.path("r.json")).acquire()
        second.release()


class JournalTest(WithStubs):
    def test_each_line_is_on_disk_once_append_returns(self):
        # A small line stays in the process's buffer unless flushed: a kill
        # right after the save would lose it.
        path = self.path("study.json")
        lines = journal.Lines(path)
        lines.open({"journal_of": "now"})
        try:
            for count in range(1, 4):
                lines.append([{"stage": count}])
                with open(journal.journal_path(path), "rb") as f:
                    self.assertEqual(f.read().count(b"\n"), 1 + count)
        finally:
            lines.close(remove=True)

    def document(self, runs):
        document = runner.new_document(["/bin/a", "/bin/b"], 4, 2.0, None, 120.0)
        for index in range(runs):
            document.runs.append(runner.run_program("/nonexistent", 1, round_number=index // 2,
                                                    label="AB"[index % 2]))
        return document

    def test_each_run_costs_one_line_and_every_run_reads_back(self):
        path = self.path("r.json")
        saves = journal.Journal(path, export.to_json)
        document = self.document(2)
        saves.save(document)
        written = os.path.getsize(path)
        sizes = []
        for more in range(3, 6):
            document.runs = self.document(more).runs
            saves.save(document)
            sizes.append(os.path.getsize(journal.journal_path(path)))
            self.assertEqual(os.path.getsize(path), written, "the whole file was written again")
            with open(journal.journal_path(path)) as f:
                # The header, then one line per run saved since the file.
                self.assertEqual(len(f.read().splitlines()), 1 + more - 2)
        self.assertEqual(len(export.read_json(path).runs), 5)
        # A line cut short by an interruption is no run; the rest still are.
        with open(journal.journal_path(path), "r+") as f:
            f.truncate(sizes[-1] - 10)
        self.assertEqual(len(export.read_json(path).runs), 4)
        saves.rewrite(document)
        self.assertFalse(os.path.exists(journal.journal_path(path)))
        self.assertEqual(len(export.read_json(path).runs), 5)

    def test_runs_that_printed_their_times_read_back_with_that_text(self):
        # A run keeps the two lines its times print as None; the file and
        # the journal keep the text, as any reader of a comparison needs.
        def printed(round_number, label):
            insert, deletemax = 0.125 + round_number / 64, 0.5
            return dataclasses.replace(
                runner.run_program("/nonexistent", 1, round_number=round_number, label=label),
                ok=True, insert=insert, deletemax=deletemax, error=None,
                stdout="Insert: %r\nDeleteMax: %r\n" % (insert, deletemax))
        path = self.path("r.json")
        saves = journal.Journal(path, export.to_json)
        document = self.document(0)
        document.runs = [printed(0, "A"), printed(0, "B")]
        saves.save(document)  # the whole file
        document.runs = document.runs + [printed(1, "A"), printed(1, "B")]
        saves.save(document)  # the journal
        read = export.read_json(path)
        self.assertEqual(read.runs, document.runs)
        self.assertEqual([run.output() for run in read.runs],
                         ["Insert: %r\nDeleteMax: 0.5\n" % (0.125 + n / 64)
                          for n in (0, 0, 1, 1)])

    def test_another_comparisons_journal_is_not_read(self):
        path = self.path("r.json")
        saves = journal.Journal(path, export.to_json)
        document = self.document(1)
        saves.save(document)
        document.runs = self.document(3).runs
        saves.save(document)
        saves.close()
        export.write_json(path, dataclasses.replace(self.document(1), created="another"))
        self.assertEqual(len(export.read_json(path).runs), 1)


# Where the tools may write a file themselves: the writer, and the journal
# it keeps beside a file it writes.
WRITERS = ("files.py", "journal.py")
WRITE_FLAGS = {"O_WRONLY", "O_RDWR", "O_CREAT", "O_APPEND", "O_TRUNC"}
WRITING_CALLS = {"shutil.copy", "shutil.copy2", "shutil.copyfile", "shutil.copytree",
                 "shutil.move", "os.rename", "os.replace", "tempfile.mkstemp",
                 "tempfile.NamedTemporaryFile"}
WRITING_METHODS = {"write_text", "write_bytes", "savefig"}


def writes(source):
    """The lines of `source` that write a file other than through the writer
    (what a call of heapbench.records.files does, a figure's savefig handed to it
    included, is the writer's)."""
    tree = ast.parse(source)
    inside_the_writer = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and \
                ast.unparse(node.func.value) == "files":
            inside_the_writer.update(id(n) for n in ast.walk(node))
    found = []
    for node in ast.walk(tree):
        if not isinstance(node, ast.Call) or id(node) in inside_the_writer:
            continue
        function = node.func
        called = ast.unparse(function)
        if node.args and ast.unparse(node.args[0]) == "os.devnull":
            continue
        if called == "open":
            mode = node.args[1] if len(node.args) > 1 else next(
                (k.value for k in node.keywords if k.arg == "mode"), None)
            text = "r" if mode is None else mode.value if isinstance(mode, ast.Constant) \
                else "w"  # a mode computed at run time may write
            if set(text) & set("wax+"):
                found.append(node.lineno)
        elif called == "os.open":
            if {n.attr for n in ast.walk(node) if isinstance(n, ast.Attribute)} & WRITE_FLAGS:
                found.append(node.lineno)
        elif called in WRITING_CALLS or (isinstance(function, ast.Attribute) and
                                         function.attr in WRITING_METHODS):
            found.append(node.lineno)
    return found


class OneWriterTest(unittest.TestCase):
    def test_every_tool_writes_through_the_one_writer(self):
        paths = glob.glob(os.path.join(TOOLS, "*.py")) + \
            glob.glob(os.path.join(TOOLS, "heapbench", "**", "*.py"), recursive=True)
        self.assertGreater(len(paths), 30)
        for path in sorted(paths):
            if os.path.basename(path) in WRITERS:
                continue
            with self.subTest(os.path.relpath(path, TOOLS)), open(path) as f:
                self.assertEqual(writes(f.read()), [], "writes a file itself")

    def test_what_counts_as_a_write(self):
        cases = [
            ('open(path, "w")', True), ('open(path, mode="a")', True), ('open(p, "r+b")', True),
            ("open(path, flags)", True), ('open(path)', False), ('open(path, "rb")', False),
            ("os.open(path, os.O_WRONLY | os.O_CREAT)", True),
            ("os.open(os.devnull, os.O_WRONLY)", False), ('open(os.devnull, "w")', False),
            ("shutil.copy2(a, b)", True), ("os.replace(a, b)", True),
            ("pathlib.Path(p).write_text(t)", True),
            ("files.write(path, text)", False), ("files.copy(a, b)", False),
            ("files.write(path, None, write_to=lambda f: figure.savefig(f))", False),
            ("figure.savefig(path)", True), ('text.replace("a", "b")', False),
        ]
        for source, writing in cases:
            with self.subTest(source):
                self.assertEqual(bool(writes(source)), writing)


if __name__ == "__main__":
    unittest.main()
