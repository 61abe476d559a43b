"""The command grammar as a user meets it: help, usage errors, exit statuses."""
import hashlib
import json
import os
import tempfile
import unittest

from harness import as_shown, on_windows_runner, run

TOP_HELP = """\
Tessaline Digital Notary, Legal Evidence Spine & RFC 3161 TSA (13-in-1, DocuSign & DigiCert Killer)

Usage: tessaline-notary [COMMAND]

Commands:
  status            Display digital notary state, TSA parameters, and Merkle audit spine telemetry
  sign              Sign document or contract with legally binding digital certificate (DocuSign
                    Killer)
  timestamp         Issue RFC 3161 hardware-synced cryptographic timestamp token (DigiCert Killer)
  bundle            Issue combined Courtroom Section 63 BSA evidence bundle (Signature + RFC 3161
                    TSA)
  multisig-propose  Propose a corporate board resolution or spending policy (Gnosis Safe Killer)
  multisig-approve  Approve a multi-sig proposal with an officer signature
  multisig-status   Show a board proposal, who approved it and when, and whether it has executed
  audit-log         Append banking transaction or KYC event to RBI DPDP immutable Merkle ledger
  audit-verify      Check the whole audit ledger, entry by entry, from the first to the newest
  demo              Run comprehensive human-verifiable demonstration across all 13 notary
                    sub-engines
  mcp               Launch Stdio JSON-RPC 2.0 AI MCP Bridge
  verify            Verify a document against a stored seal, timestamp token or evidence bundle
  keygen            Make an ECDSA P-256 key pair that attests records: PATH (private) and PATH.pub
                    (public)
  store-copy        Copy one evidence store's records into an empty store, checking each
  help              Print this message or the help of the given subcommand(s)

Options:
      --store <PATH>        Keep state in the evidence store at PATH, an SQLite file that commands
                            keeping records create on first use, or on the server a postgresql://
                            URI names [env: TESSALINE_NOTARY_STORE]
      --signing-key <PATH>  Attest every record made with the ECDSA P-256 private key at PATH (see
                            keygen) [env: TESSALINE_NOTARY_SIGNING_KEY]
  -h, --help                Print help
"""

FILE_HELP = "Read the bytes of this file instead ('-' for standard input)"
JSON_HELP = "Print the whole record as one JSON line, to keep for verify"
OUTPUT_HELP = "Write the record's JSON line to this file instead of printing"
FORCE_HELP = "Let --output replace a file that is already there"
QUIET_HELP = "Draw no progress line on a terminal during long work"
STORE_HELP = "Keep state in the evidence store at PATH, an SQLite file that commands keeping records " \
             "create on first use, or on the server a postgresql:// URI names " \
             "[env: TESSALINE_NOTARY_STORE]"
SIGNING_KEY_HELP = "Attest every record made with the ECDSA P-256 private key at PATH (see keygen) " \
                   "[env: TESSALINE_NOTARY_SIGNING_KEY]"


def option_rows(label, text, column):
    """An option's help rows: its label, then its text from `column` on, wrapped within 100 columns."""
    lines, line = [], ""
    for word in text.split(" "):
        if line and column + len(line) + 1 + len(word) > 100:
            lines.append(line)
            line = ""
        line = (line + " " + word) if line else word
    lines.append(line)
    return label.ljust(column) + lines[0] + "\n" + "".join(" " * column + l + "\n" for l in lines[1:])


def store_rows(column):
    """The global options' help rows, their texts starting at `column`."""
    return (option_rows("      --store <PATH>", STORE_HELP, column)
            + option_rows("      --signing-key <PATH>", SIGNING_KEY_HELP, column))


NO_OPTIONS = "Options:\n" + store_rows(28) + "  -h, --help                Print help\n"


def evidence_help(about, word, short, name, value, default, column):
    pad = lambda left: left.ljust(column)
    return (about + "\n\nUsage: tessaline-notary " + word + " [OPTIONS]\n\n"
            "Options:\n"
            + pad(f"  -{short}, --{name} <{value}>") + f"[default: {default}]\n"
            + pad("      --file <PATH>") + FILE_HELP + "\n"
            + pad("      --json") + JSON_HELP + "\n"
            + pad("  -o, --output <PATH>") + OUTPUT_HELP + "\n"
            + pad("      --force") + FORCE_HELP + "\n"
            + pad("  -q, --quiet") + QUIET_HELP + "\n"
            + store_rows(column)
            + pad("  -h, --help") + "Print help\n")


COMMAND_HELP = {
    "status": "Display digital notary state, TSA parameters, and Merkle audit spine telemetry\n\n"
              "Usage: tessaline-notary status\n\n" + NO_OPTIONS,
    "sign": evidence_help("Sign document or contract with legally binding digital certificate (DocuSign Killer)",
                          "sign", "d", "document", "DOCUMENT", "COMMERCIAL_SERVICE_LEVEL_AGREEMENT", 29),
    "timestamp": evidence_help("Issue RFC 3161 hardware-synced cryptographic timestamp token (DigiCert Killer)",
                               "timestamp", "p", "payload", "PAYLOAD", "ELECTRONIC_RECORDS_BSA_SECTION_63", 28),
    "bundle": evidence_help("Issue combined Courtroom Section 63 BSA evidence bundle (Signature + RFC 3161 TSA)",
                            "bundle", "p", "payload", "PAYLOAD", "COURT_AFFIDAVIT_EVIDENCE_RECORD", 28),
    "multisig-propose": "Propose a corporate board resolution or spending policy (Gnosis Safe Killer)\n\n"
                        "Usage: tessaline-notary multisig-propose [OPTIONS] --id <ID> --title <TITLE>\n\n"
                        "Options:\n"
                        "  -i, --id <ID>\n"
                        "  -t, --title <TITLE>\n"
                        "  -a, --amount <AMOUNT>     [default: 100000000]\n"
                        "  -d, --dest <DEST>         [default: ACC_TREASURY_ESCROW]\n"
                        + store_rows(28) +
                        "  -h, --help                Print help\n",
    "multisig-approve": "Approve a multi-sig proposal with an officer signature\n\n"
                        "Usage: tessaline-notary multisig-approve --id <ID> --officer <OFFICER>\n\n"
                        "Options:\n"
                        "  -i, --id <ID>\n"
                        "  -o, --officer <OFFICER>\n"
                        + store_rows(28) +
                        "  -h, --help                Print help\n",
    "multisig-status": "Show a board proposal, who approved it and when, and whether it has executed\n\n"
                       "Usage: tessaline-notary multisig-status --id <ID>\n\n"
                       "Options:\n"
                       "  -i, --id <ID>\n"
                       + store_rows(28) +
                       "  -h, --help                Print help\n",
    "audit-log": "Append banking transaction or KYC event to RBI DPDP immutable Merkle ledger\n\n"
                 "Usage: tessaline-notary audit-log [OPTIONS] --account <ACCOUNT>\n\n"
                 "Options:\n"
                 "  -a, --account <ACCOUNT>\n"
                 "      --amount <AMOUNT>     [default: 25000000]\n"
                 + store_rows(28) +
                 "  -h, --help                Print help\n",
    "audit-verify": "Check the whole audit ledger, entry by entry, from the first to the newest\n\n"
                    "Usage: tessaline-notary audit-verify [OPTIONS]\n\n"
                    "Options:\n" + "  -q, --quiet".ljust(28) + QUIET_HELP + "\n" + NO_OPTIONS[len("Options:\n"):] +
                    "\nExit status: 0 when every entry is chained to the one before it and matches its hash "
                    "(\"Audit chain\nintact\"); 3 at the first entry that does not (\"Audit chain BROKEN\" and "
                    "what differs); 1 when the\nstore cannot be read.\n",
    "demo": "Run comprehensive human-verifiable demonstration across all 13 notary sub-engines\n\n"
            "Usage: tessaline-notary demo\n\n" + NO_OPTIONS,
    "mcp": "Launch Stdio JSON-RPC 2.0 AI MCP Bridge\n\nUsage: tessaline-notary mcp\n\n" + NO_OPTIONS,
    "verify": "Verify a document against a stored seal, timestamp token or evidence bundle\n\n"
              "Usage: tessaline-notary verify [OPTIONS] --record <PATH> <--document <DOCUMENT>|--file <PATH>>\n\n"
              "Options:\n"
              "  -r, --record <PATH>        The stored record, as printed with --json ('-' for standard input)\n"
              "  -d, --document <DOCUMENT>  The document's text\n"
              "      --file <PATH>          The document's file ('-' for standard input)\n"
              + option_rows("      --public-key <PATH>", "Check the record's attestation with this public key "
                            "instead of its seals (no root labels needed)", 29)
              + option_rows("      --check <PATH>", "Check every '<record path> <document path>' line of this "
                            "list ('-' for standard input)", 29)
              + "  -q, --quiet                With --check, print only the failures\n"
              "      --json                 Print one JSON verdict per record\n"
              + store_rows(29) +
              "  -h, --help                 Print help\n\n"
              "Exit status: 0 when the record matches the document (\"Verification: OK\"); 3 when it does not\n"
              "(\"Verification: FAILED\" and what differs); 1 when the record cannot be read. A record's seals check\n"
              "only under the root labels it was made with; its attestation checks with the public key alone.\n",
    "keygen": "Make an ECDSA P-256 key pair that attests records: PATH (private) and PATH.pub (public)\n\n"
              "Usage: tessaline-notary keygen --out <PATH>\n\n"
              "Options:\n"
              "      --out <PATH>          The private key's file; the public key goes to PATH.pub\n"
              + store_rows(28) +
              "  -h, --help                Print help\n\n"
              "Keep the private key secret: give it to --signing-key to attest every record made, and the public\n"
              "key to whoever checks them (verify --public-key, or the openssl command). An existing file is never\n"
              "replaced.\n",
    "store-copy": "Copy one evidence store's records into an empty store, checking each\n\n"
                  "Usage: tessaline-notary store-copy --from <STORE> --to <STORE>\n\n"
                  "Options:\n"
                  "      --from <STORE>        The store to copy\n"
                  "      --to <STORE>          The empty store to copy into\n"
                  + store_rows(28) +
                  "  -h, --help                Print help\n\n"
                  "STORE is an SQLite file or a postgresql:// URI. The target must hold no records yet. Every token's\n"
                  "and seal's signature and the whole audit chain are checked on the way; the first fault refuses the\n"
                  "copy and leaves the target as it was.\n",
}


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
    (["verify", "--record", "r"],
     usage_error("the following required arguments were not provided:\n  <--document <DOCUMENT>|--file <PATH>>",
                 VERIFY)),
    (["verify", "-d", "x"],
     usage_error("the following required arguments were not provided:\n  --record <PATH>", VERIFY)),
]


class Help(unittest.TestCase):
    def test_top_level_help_everywhere_it_is_asked_for(self):
        for args in (["--help"], ["-h"], ["help"]):
            with self.subTest(args=args):
                r = run(args, labels={"TESSALINE_NOTARY_ROOT_LABEL": ""})  # help builds no engine
                self.assertEqual((r.status, r.text, r.err), (0, as_shown(TOP_HELP), b""))

    def test_help_of_every_command(self):
        for word, expected in COMMAND_HELP.items():
            for args in ([word, "--help"], [word, "-h"], ["help", word]):
                with self.subTest(args=args):
                    r = run(args)
                    self.assertEqual((r.status, r.text, r.err), (0, as_shown(expected), b""))

    def test_help_wins_over_missing_required_options(self):
        r = run(["multisig-approve", "--id", "P1", "-h"])
        self.assertEqual((r.status, r.text), (0, as_shown(COMMAND_HELP["multisig-approve"])))

    def test_no_help_line_has_trailing_spaces(self):
        for args in [["--help"]] + [[word, "--help"] for word in COMMAND_HELP]:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.status, 0)
                self.assertNotIn(b" \n", r.out)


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
