"""The report grammar: two labelled lines of decimal seconds; the phases a
program of one's own prints; and the stream's default format, which the two
programs print."""

import unittest

from heapbench.measure import report_line


class NumberGrammarTest(unittest.TestCase):
    # (text, what "%g" makes of it): accepted only where the two agree.
    WRITTEN = ["0", "0.0828904", "0.629521", "1e-05", "1.5e-05", "0.0001", "123457", "999999",
               "1e+06", "1.23457e+06", "2.5", "1e+07", "4.94066e-324"]
    NOT_WRITTEN = [
        ("trailing zeros", "1.500000"), ("trailing point", "2."), ("plus sign", "+2"),
        ("no leading digit", ".5"), ("capital E", "1E-05"), ("one exponent digit", "1e5"),
        ("exponent within the fixed range", "1e+05"), ("fixed beyond six digits", "1234567"),
        ("seven significant digits", "0.12345678"), ("leading zero", "00.1"),
        ("fixed below 1e-04", "0.00001"), ("blank", ""), ("space", " 1"), ("comma", "0,5"),
        ("hex", "0x1p-3"),
    ]

    # Decimal numbers the format never writes, as a program of one's own may.
    OTHER_DECIMALS = ["1.500000", "0.076900", "7.69e-02", "1E-05", "2.", ".5", "+2", "1e5",
                      "1234567", "00.1", "0.12345678"]
    NOT_NUMBERS = [("blank", ""), ("space", " 1"), ("trailing space", "1 "), ("comma", "0,5"),
                   ("hex", "0x1p-3"), ("digit separator", "1_000"), ("no exponent", "1e"),
                   ("exponent alone", "e5"), ("point alone", "."), ("two points", "1.2.3"),
                   ("unit", "0.1 s"), ("two signs", "--1")]

    def test_what_the_format_writes_is_accepted(self):
        for text in self.WRITTEN:
            with self.subTest(text):
                self.assertTrue(report_line.is_default_format(text))
                self.assertEqual(report_line.parse_number(text), float(text))

    def test_what_it_never_writes_is_told_apart(self):
        for name, text in self.NOT_WRITTEN:
            with self.subTest(name):
                self.assertFalse(report_line.is_default_format(text))

    def test_any_decimal_number_is_read_and_nothing_else(self):
        for text in self.OTHER_DECIMALS:
            with self.subTest(text):
                self.assertFalse(report_line.is_default_format(text))
                self.assertEqual(report_line.parse_number(text), float(text))
        for name, text in self.NOT_NUMBERS:
            with self.subTest(name):
                with self.assertRaisesRegex(report_line.ReportError, "not a decimal number"):
                    report_line.parse_number(text)

    def test_written_but_not_a_time(self):
        # The format writes these, but no run takes that long: a sum or a
        # ratio of such times would overflow.
        for text, reason in (("-0.1", "negative"), ("inf", "finite"), ("nan", "finite"),
                             ("-inf", "finite"), ("INF", "finite"), ("-0.000000", "negative"),
                             ("1e+100", "more seconds than any run"), ("1e999", "finite"),
                             ("1.79769e+308", "more seconds than any run"),
                             ("1.00001e+07", "more seconds than any run")):
            with self.subTest(text):
                with self.assertRaisesRegex(report_line.ReportError, reason):
                    report_line.parse_number(text)


class ParseReportTest(unittest.TestCase):
    BAD_OUTPUTS = [
        ("empty", "", "printed nothing"),
        ("one line", "Insert: 0.1\n", "expected 2 lines"),
        ("three lines", "Insert: 0.1\nDeleteMax: 0.2\nDone\n", "expected 2 lines"),
        ("blank line after", "Insert: 0.1\nDeleteMax: 0.2\n\n", "expected 2 lines"),
        ("no final newline", "Insert: 0.1\nDeleteMax: 0.2", "newline"),
        ("wrong order", "DeleteMax: 0.2\nInsert: 0.1\n", "Insert"),
        ("wrong label", "insert: 0.1\nDeleteMax: 0.2\n", "Insert"),
        ("no blank after label", "Insert:0.1\nDeleteMax: 0.2\n", "Insert"),
        ("two blanks after label", "Insert:  0.1\nDeleteMax: 0.2\n", "decimal number"),
        ("unit after number", "Insert: 0.1 s\nDeleteMax: 0.2\n", "decimal number"),
        ("not a number", "Insert: fast\nDeleteMax: 0.2\n", "decimal number"),
        ("missing number", "Insert: \nDeleteMax: 0.2\n", "decimal number"),
        ("negative", "Insert: 0.1\nDeleteMax: -0.2\n", "DeleteMax line: .* negative"),
        ("nan", "Insert: nan\nDeleteMax: 0.2\n", "finite"),
        ("infinite", "Insert: 0.1\nDeleteMax: inf\n", "finite"),
        ("leading text", "Result Insert: 0.1\nDeleteMax: 0.2\n", "Insert"),
    ]

    def test_bad_outputs_are_rejected_with_the_reason(self):
        for name, output, reason in self.BAD_OUTPUTS:
            with self.subTest(name):
                with self.assertRaisesRegex(report_line.ReportError, reason):
                    report_line.parse_report(output)

    def test_good_outputs(self):
        cases = [
            ("general notation", "Insert: 0.0828904\nDeleteMax: 0.629521\n", (0.0828904, 0.629521)),
            ("zero and exponent", "Insert: 0\nDeleteMax: 1e-05\n", (0.0, 1e-05)),
            ("CRLF line ends", "Insert: 2.5\r\nDeleteMax: 1e+06\r\n", (2.5, 1e6)),
            ("C's %f and %e", "Insert: 0.076900\nDeleteMax: 7.69e-02\n", (0.0769, 0.0769)),
        ]
        for name, output, times in cases:
            with self.subTest(name):
                self.assertEqual(report_line.parse_report(output), times)


class ParsePhasesTest(unittest.TestCase):
    def test_what_a_program_of_ones_own_may_print(self):
        cases = [
            ("", {}),  # timed whole
            ("Insert: 0.1\nDeleteMax: 0.2\n", {"Insert": 0.1, "DeleteMax": 0.2}),
            ("parse: 0.5\nsolve (x): 7.69e-02\n", {"parse": 0.5, "solve (x)": 0.0769}),
            ("load: 1\r\nrun.2: 2\r\n", {"load": 1.0, "run.2": 2.0}),
            ("one: 3\n", {"one": 3.0}),
        ]
        for text, phases in cases:
            with self.subTest(text):
                found = report_line.parse_phases(text)
                self.assertEqual(found, phases)
                self.assertEqual(list(found), list(phases))  # in the order printed

    def test_what_no_comparison_can_read_is_refused_with_the_reason(self):
        cases = [
            ("a: 1", "does not end with a newline"),
            ("a: 1\na: 2\n", "'a' printed twice"),
            ("Total: 1\n", "the runner's own phase"),
            ("Wall: 1\n", "the runner's own phase"),
            (" a: 1\n", "LABEL: <seconds>"),
            ("a:1\n", "LABEL: <seconds>"),
            ("a : 1\n", "LABEL: <seconds>"),
            ("x" * 65 + ": 1\n", "LABEL: <seconds>"),
            ("a: 1 s\n", "a line: '1 s' is not a decimal number"),
            ("a: -1\n", "negative"),
            ("a: nan\n", "not a finite number"),
            ("".join("p%d: 1\n" % i for i in range(17)), "more than the 16 phases"),
            # A heap phase's label holds the output to the heap's report.
            ("Insert: 0.1\n", "expected 2 lines"),
            ("Insert: 0.1\nextra: 2\n", "expected a 'DeleteMax: <seconds>' line"),
        ]
        for text, words in cases:
            with self.subTest(text[:40]):
                with self.assertRaises(report_line.ReportError) as raised:
                    report_line.parse_phases(text)
                self.assertIn(words, str(raised.exception))


if __name__ == "__main__":
    unittest.main()