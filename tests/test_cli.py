"""The command grammar as a user meets it: help, usage errors, exit statuses."""
import hashlib
import json
import os
import re
import tempfile
import unittest

from harness import as_shown, on_windows_runner, run

GOLDEN_HELP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "help")
TOP_LEVEL = "top-level"  # the golden file of the program's own help; the others are named for their command


def golden_help(name):
    """The help text pinned in golden/help/<name>.txt, as the program printed it when it was written."""
    with open(os.path.join(GOLDEN_HELP, name + ".txt"), "rb") as f:
        return f.read().decode("utf-8")


def command_words():
    """The command words the top-level help lists, "help" among them."""
    listing = golden_help(TOP_LEVEL).split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    return re.findall(r"^  (\S+)", listing, re.M)


def usage_error(message, usage, tip=None):
    text = "error: " + message + "\n"
    if tip:
        text += "\n  tip: " + tip + "\n"
    return text + "\nUsage: " + usage + "\n\nFor more information, try '--help'.\n"


TOP = "tessaline-notary [COMMAND]"
PROPOSE = "tessaline-notary multisig-propose [OPTIONS] --id <ID> --title <TITLE>"
APPROVE = "tessaline-notary multisig-approve --id <ID> --officer <OFFICER>"
AUDIT = "tessaline-notary audit-log [OPTIONS] --account <ACCOUNT>"
SIGN = "tessaline-notary sign [OPTIONS]"
VERIFY = "tessaline-notary verify [OPTIONS] --record <PATH> <--document <DOCUMENT>|--file <PATH>>"

USAGE_ERRORS = [
    (["sigh"], usage_error("unrecognized subcommand 'sigh'", TOP, "a similar subcommand exists: 'sign'")),
    (["frobnicate"], usage_error("unrecognized subcommand 'frobnicate'", TOP)),
    (["--version"], usage_error("unexpected argument '--version' found", TOP)),
    (["-V"], usage_error("unexpected argument '-V' found", TOP)),
    (["sign", "extra"], usage_error("unexpected argument 'extra' found", SIGN)),
    # A server's location given without --store may carry a password: only its
    # scheme is echoed.
    (["sign", "postgresql://notary:s3cret@db/evidence"], usage_error("unexpected argument 'postgresql:…' found", SIGN)),
    (["sign", "--documnt", "x"],
     usage_error("unexpected argument '--documnt' found", SIGN, "a similar argument exists: '--document'")),
    (["multisig-propose", "--title", "T"],
     usage_error("the following required arguments were not provided:\n  --id <ID>", PROPOSE)),
    (["multisig-propose"],
     usage_error("the following required arguments were not provided:\n  --id <ID>\n  --title <TITLE>", PROPOSE)),
    (["multisig-approve", "--id", "P1"],
     usage_error("the following required arguments were not provided:\n  --officer <OFFICER>", APPROVE)),
    (["multisig-approve", "--id"],
     usage_error("a value is required for '--id <ID>' but none was supplied", APPROVE)),
    (["multisig-propose", "--id", "P1", "--id", "P2", "-t", "T"],
     usage_error("the argument '--id <ID>' cannot be used multiple times", PROPOSE)),
    (["audit-log", "-a", "A", "--amount", "18446744073709551616"],
     usage_error("invalid value '18446744073709551616' for '--amount <AMOUNT>': "
                 "number too large to fit in target type", AUDIT)),
    (["audit-log", "-a", "A", "--amount=-5"],
     usage_error("invalid value '-5' for '--amount <AMOUNT>': invalid digit found in string", AUDIT)),
    (["audit-log", "-a", "A", "--amount="],
     usage_error("invalid value '' for '--amount <AMOUNT>': cannot parse integer from empty string", AUDIT)),
    (["audit-log", "-a", "A", "--amount", "-5"], usage_error("unexpected argument '-5' found", AUDIT)),
    (["audit-log", "-a", "A", "-x"], usage_error("unexpected argument '-x' found", AUDIT)),
    (["sign", "--file", "f", "--document", "d"],
     usage_error("the argument '--file <PATH>' cannot be used with '--document <DOCUMENT>'", SIGN)),
    (["bundle", "-p", "d", "--file=f"],
     usage_error("the argument '--file <PATH>' cannot be used with '--payload <PAYLOAD>'",
                 "tessaline-notary bundle [OPTIONS]")),
    (["sign", "-f", "x"], usage_error("unexpected argument '-f' found", SIGN)),
    # One request's nonce and imprint cannot be every listed token's.
    (["verify", "--check", "l", "--query", "q"],
     usage_error("the argument '--check <PATH>' cannot be used with '--query <PATH>'", VERIFY)),
    (["verify", "--record", "r"],
     usage_error("the following required arguments were not provided:\n  <--document <DOCUMENT>|--file <PATH>>",
                 VERIFY)),
    (["verify", "-d", "x"],
     usage_error("the following required arguments were not provided:\n  --record <PATH>", VERIFY)),
    # The store and the signing key are options of the commands that use them alone.
    (["demo", "--store", "e.db"], usage_error("unexpected argument '--store' found", "tessaline-notary demo")),
    (["--store", "e.db", "keygen", "--out", "k"],
     usage_error("unexpected argument '--store' found", "tessaline-notary keygen [OPTIONS] --out <PATH>")),
    (["--store", "e.db"], usage_error("unexpected argument '--store' found", TOP)),
    (["--signing-key", "k", "multisig-approve", "-i", "P", "-o", "Director_A"],
     usage_error("unexpected argument '--signing-key' found", APPROVE)),
    # verify takes no signing key; its nearest option is the log's key.
    (["verify", "-r", "r", "-d", "x", "--signing-key=k"],
     usage_error("unexpected argument '--signing-key=k' found", VERIFY,
                 "a similar argument exists: '--log-key'")),
]


class Help(unittest.TestCase):
    def test_top_level_help_everywhere_it_is_asked_for(self):
        for args in (["--help"], ["-h"], ["help"]):
            with self.subTest(args=args):
                r = run(args, labels={"TESSALINE_NOTARY_ROOT_LABEL": ""})  # help builds no engine
                self.assertEqual((r.status, r.text, r.err), (0, as_shown(golden_help(TOP_LEVEL)), b""))

    def test_help_of_every_command(self):
        words = command_words()
        pinned = sorted(name[:-len(".txt")] for name in os.listdir(GOLDEN_HELP) if name.endswith(".txt"))
        self.assertEqual(pinned, sorted(words + [TOP_LEVEL]), "a golden help file for each command, and no other")
        for word in words:
            for args in ([word, "--help"], [word, "-h"], ["help", word]):
                with self.subTest(args=args):
                    r = run(args)
                    self.assertEqual((r.status, r.text, r.err), (0, as_shown(golden_help(word)), b""))

    def test_help_wins_over_missing_required_options(self):
        r = run(["multisig-approve", "--id", "P1", "-h"])
        self.assertEqual((r.status, r.text), (0, as_shown(golden_help("multisig-approve"))))

    def every_help(self):
        """Each help the program prints, the top level's first: its arguments and its run."""
        for args in [["--help"]] + [[word, "--help"] for word in command_words()]:
            r = run(args)
            self.assertEqual(r.status, 0, args)
            yield args, r

    def test_no_help_line_has_trailing_spaces(self):
        for args, r in self.every_help():
            with self.subTest(args=args):
                self.assertNotIn(b" \n", r.out)

    def test_help_text_wraps_within_100_columns(self):
        # The usage line is the grammar's and the program name's, never wrapped.
        for args, r in self.every_help():
            with self.subTest(args=args):
                for line in r.text.splitlines():
                    if not line.startswith("Usage: "):
                        self.assertLessEqual(len(line), 100, line)


class UsageErrors(unittest.TestCase):
    def test_each_kind_of_usage_error(self):
        for args, expected in USAGE_ERRORS:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual((r.status, r.out, r.err.decode()), (2, b"", as_shown(expected)))

    @unittest.skipIf(on_windows_runner(), "Wine turns argument bytes that are not UTF-8 into valid UTF-16; "
                     "the Windows unit tests feed an unpaired surrogate instead")
    def test_option_value_that_is_not_utf8_is_rejected(self):
        r = run([b"sign", b"--document", b"\xff\xfe"])
        self.assertEqual(r.status, 2)
        self.assertEqual(r.out, b"")
        self.assertTrue(r.err.startswith(b"error: invalid UTF-8 was detected in the value of "
                                         b"'--document <DOCUMENT>'\n"), r.err)

    @unittest.skipIf(on_windows_runner(), "Windows paths are UTF-16; only POSIX paths are bytes")
    def test_paths_are_bytes(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(os.fsencode(folder), b"r\xff.txt")
            with open(path, "wb") as f:
                f.write(b"abc")
            record = run([b"sign", b"--json", b"--file", path])
            self.assertEqual(record.status, 0, record.err)
            self.assertEqual(json.loads(record.out)["document_hash"], hashlib.sha256(b"abc").hexdigest())
            with open(path + b".json", "wb") as f:
                f.write(record.out)
            r = run([b"verify", b"--record", path + b".json", b"--file", path])
            self.assertEqual((r.status, r.out), (0, b"Verification: OK\n"))
            for args in ([b"s\xffgn"], [b"sign", b"--docu\xff"]):
                r = run(args)
                self.assertEqual(r.status, 2)
                self.assertTrue(r.err.startswith(b"error: invalid UTF-8 was detected in one or more arguments\n"))


if __name__ == "__main__":
    unittest.main()
