"""The mcp bridge over pipes: one answer per non-blank line, byte for byte."""
import hashlib
from itertools import chain
import json
import os
import select
import subprocess
import tempfile
import threading
import time
import unittest

import json_schema
import oracle
from harness import FROZEN_EPOCH as T, base_env, command, on_windows_runner, run, start, without_key_warnings
from pki import Pki
from reports import key_warning

READY = ('{"jsonrpc":"2.0","method":"tessaline_notary/ready","params":{"engines_active":13,'
         '"monopolies_slain":["DocuSign","Adobe Sign","DigiCert TSA","Gnosis Safe"],"status":"ready"}}')


def sign_answer(id_json, document):
    digest, signature, seal_id = oracle.seal(document, T)
    return (f'{{"id":{id_json},"jsonrpc":"2.0","result":{{"document_hash":"{digest}",'
            f'"seal_id":"{seal_id}","signature_hex":"{signature}"}}}}')


def stamp_answer(id_json, payload, serial):
    return (f'{{"id":{id_json},"jsonrpc":"2.0","result":{{"epoch":{T},"serial":{serial},'
            f'"signature":"{oracle.token_signature(payload, serial, T)}"}}}}')


def error_answer(code, message, id_json="null"):
    return f'{{"error":{{"code":{code},"message":"{message}"}},"id":{id_json},"jsonrpc":"2.0"}}'


def parse_error(description, column):
    return error_answer(-32700, f"Parse error: {description} at line 1 column {column}")


NOT_FOUND = error_answer(-32601, "Method not found")

# (input line, expected answer or None for no answer); the lines run as one
# session, so serial numbers count up across the table.
SESSION = [
    (b'{"jsonrpc":"2.0","id":1,"method":"notary/sign","params":{"document":"abc"}}', sign_answer("1", b"abc")),
    (b'{"id":"s","method":"notary/timestamp","params":{"payload":"p"}}', stamp_answer('"s"', b"p", 100001)),
    (b'{"id":null,"method":"notary/timestamp","params":{"payload":"p"}}\r', stamp_answer("null", b"p", 100002)),
    (b'', None),
    (b'   \t ', None),
    (b'\xc2\xa0\xc2\xa0', None),
    (b'\xe3\x80\x80\xe2\x80\xa8', None),
    (b'\xc2\xa0{}', parse_error("expected value", 1)),
    (b'{"id":2.50,"method":"notary/sign"}', sign_answer("2.5", b"")),
    (b'{"id":{"b":[1,-2],"a":"\\u00e9\\n"},"method":"notary/sign","params":[]}',
     sign_answer('{"a":"\u00e9\\n","b":[1,-2]}', b"")),
    (b'{"id":-7,"method":"notary/sign","params":{"document":5}}', sign_answer("-7", b"")),
    (b'{"method":"notary/sign","params":{"document":"caf\\u00e9 \xe2\x82\xb9"}}',
     sign_answer("null", "caf\u00e9 \u20b9".encode())),
    (b'{"id":18446744073709551615,"method":"Notary/sign"}', error_answer(-32601, "Method not found", "18446744073709551615")),
    (b'{"id":3,"method":"notary/sign "}', error_answer(-32601, "Method not found", "3")),
    (b'{"id":4,"method":7}', error_answer(-32601, "Method not found", "4")),
    (b'{}', NOT_FOUND),
    (b'[1,2]', NOT_FOUND),
    (b'42', NOT_FOUND),
    (b'{} a', parse_error("trailing characters", 4)),
    (b'{"id":1,', parse_error("EOF while parsing a value", 8)),
    (b'{"a":"\xff"}', parse_error("invalid unicode code point", 7)),
    (b'\xfe\xff', parse_error("expected value", 1)),
    (b'{"id":5,"method":"notary/timestamp","jsonrpc":"1.0"}', stamp_answer("5", b"", 100003)),
]


class Bridge(unittest.TestCase):
    def test_scripted_session(self):
        lines = b"".join(line + b"\n" for line, _ in SESSION)
        r = run(["mcp"], frozen=True, stdin=lines)
        expected = [READY] + [answer for _, answer in SESSION if answer is not None]
        self.assertEqual((r.status, without_key_warnings(r.err)), (0, b""))
        self.assertEqual(r.out.decode().split("\n"), expected + [""])

    def test_a_tool_record_made_with_a_development_key_is_said_once(self):
        tool = ('{"id":%d,"method":"tools/call","params":{"name":"notary_sign","arguments":{"document":"x"}}}\n')
        method = b'{"id":9,"method":"notary/sign","params":{"document":"x"}}\n'
        tools = b"".join((tool % i).encode() for i in range(3))
        warning = key_warning("record", "TESSALINE_NOTARY_ROOT_LABEL")
        labels = {"TESSALINE_NOTARY_ROOT_LABEL": "a real secret", "TESSALINE_TSA_ROOT_LABEL": "another"}
        for stdin, with_labels, expected in ((method, None, b""), (method + tools, None, warning),
                                             (method + tools, labels, b"")):
            with self.subTest(lines=stdin.count(b"\n"), labels=bool(with_labels)):
                r = run(["mcp"], stdin=stdin, labels=with_labels)
                self.assertEqual((r.status, r.err), (0, expected))

    def test_last_line_without_line_feed_is_answered(self):
        r = run(["mcp"], frozen=True, stdin=b'\r\n{"id":1,"method":"notary/sign","params":{"document":"abc"}}')
        self.assertEqual(r.out.decode(), READY + "\n" + sign_answer("1", b"abc") + "\n")

    def test_ready_line_comes_before_any_input(self):
        proc = subprocess.Popen(command(["mcp"]), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=base_env())
        self.assertEqual(proc.stdout.readline(), (READY + "\n").encode())
        proc.stdin.close()
        self.assertEqual(proc.stdout.read(), b"")
        self.assertEqual(proc.wait(timeout=60), 0)

    def test_lines_longer_than_a_mebibyte_are_answered_alike(self):
        # Past 1 MiB a line is read in parts and its long strings are hashed
        # as they arrive; the answers stay those of a short line.
        mib = 1 << 20
        body = ("\u00e9\u20b9 x" * (mib // 4)).encode()  # non-ASCII, > 1 MiB
        escaped = body.replace(b"x", b"\\n")  # escapes decode to a line feed
        decoded = body.replace(b"x", b"\n")
        pad = b" " * (2 * mib)
        long_method = b"notifications/" + b"z" * (2 * mib)
        session = [
            (b'{"id":1,"method":"notary/sign","params":{"document":"' + body + b'"}}', sign_answer("1", body)),
            (b'{"params":{"arguments":{"payload":"' + escaped + b'"},"name":"notary_timestamp"},"id":2,'
             b'"method":"tools/call"}\r', None),
            (b'{"id":3,"method":"notary/sign"}', sign_answer("3", b"")),
            (pad + b'{"id":4,"method":"notary/sign","params":{"document":"d"}}' + pad, sign_answer("4", b"d")),
            (b'{"id":"' + body + b'","method":"notary/sign"}',
             error_answer(-32600, "Invalid Request: id holds a string longer than 1048576 bytes")),
            (b'{"id":[1,{"k":"' + body + b'"}],"method":"ping"}',
             error_answer(-32600, "Invalid Request: id holds a string longer than 1048576 bytes")),
            (b'{"id":6,"method":"tools/call","params":{"name":"' + body + b'"}}',
             error_answer(-32602, "Unknown tool: name longer than 1048576 bytes", "6")),
            (b'{"method":"' + long_method + b'"}', None),
            (b'{"id":8,"method":"' + long_method + b'"}', error_answer(-32601, "Method not found", "8")),
            (pad + "\u3000".encode() * mib + b"\r", None),
            (b'{"id":9,"params":{"document":"' + body, parse_error("EOF while parsing a string", 30 + len(body))),
            (b'{"id":10,"method":"notary/sign"}' + pad + b"x", parse_error("trailing characters", 33 + len(pad))),
            (b'{"id":11,"method":"notary/sign","params":{"document":"' + body + b'\x01"}}',
             parse_error("control character (\\\\u0000-\\\\u001F) found while parsing a string", 55 + len(body))),
            (b'{"id":12,"method":"notary/sign","params":{"document":"abc"}}', sign_answer("12", b"abc")),
        ]
        r = run(["mcp"], frozen=True, stdin=b"".join(line + b"\n" for line, _ in session))
        self.assertEqual((r.status, without_key_warnings(r.err)), (0, b""))
        out = r.out.decode().split("\n")
        self.assertEqual(out[0], READY)
        self.assertEqual(out[-1], "")
        answers = out[1:-1]
        tool = json.loads(answers[1])
        self.assertEqual(tool["result"]["structuredContent"],
                         {"authority": oracle.AUTHORITY.decode(),
                          "authority_key_id": oracle.authority_key_id(), "epoch": T, "format": 1,
                          "kind": "timestamp_token", "payload_hash": oracle.hexsha(decoded),
                          "serial": 100001, "signature": oracle.token_signature(decoded, 100001, T)})
        expected = [answer for _, answer in session if answer is not None]
        self.assertEqual(answers[:1] + answers[2:], expected)

    def test_large_document_digest(self):
        document = (b"0123456789abcdef" * 4 * 1024 * 1024)  # 64 MiB, no escapes
        request = b'{"id":1,"method":"notary/sign","params":{"document":"' + document + b'"}}\n'
        r = run(["mcp"], stdin=request)
        answer = json.loads(r.out.split(b"\n")[1])
        self.assertEqual(answer["result"]["document_hash"], hashlib.sha256(document).hexdigest())

    def test_closed_stdout_fails_the_command(self):
        proc = subprocess.Popen(command(["mcp"]), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=base_env())
        proc.stdout.readline()
        proc.stdout.close()
        try:
            proc.stdin.write(b'{"id":1,"method":"notary/sign"}\n' * 4)
            proc.stdin.close()
        except BrokenPipeError:
            pass
        err = proc.stderr.read()
        self.assertEqual(proc.wait(timeout=60), 1)
        self.assertTrue(err.startswith(b"Error: failed writing to stdout: "), err)

    def test_unreadable_stdin_fails_the_command(self):
        directory = os.open(os.path.dirname(os.path.abspath(__file__)), os.O_RDONLY)
        try:
            proc = subprocess.run(command(["mcp"]), stdin=directory, capture_output=True, env=base_env())
        finally:
            os.close(directory)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, (READY + "\n").encode())
        self.assertTrue(proc.stderr.startswith(b"Error: failed reading stdin: "), proc.stderr)


def exchange(*requests):
    """Answers to the given request objects, after the ready line."""
    return session([], *requests)


def session(options, *requests):
    """Answers to the given request objects from a bridge run with `options`, after the ready line."""
    r = run(["mcp", *options], stdin=b"".join(json.dumps(request).encode() + b"\n" for request in requests))
    out = r.out.decode().split("\n")
    assert out[0] == READY and out[-1] == "", r.out
    return [json.loads(line) for line in out[1:-1]]


class ModelContextProtocol(unittest.TestCase):
    def test_initialize_negotiates_the_protocol_version(self):
        cases = [("2025-11-25", "2025-11-25"), ("2025-06-18", "2025-06-18"), ("2025-03-26", "2025-03-26"),
                 ("2024-11-05", "2024-11-05"), ("1999-01-01", "2025-11-25"), (7, "2025-11-25"), (None, "2025-11-25")]
        for requested, answered in cases:
            with self.subTest(requested=requested):
                params = {"capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}
                if requested is not None:
                    params["protocolVersion"] = requested
                [answer] = exchange({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": params})
                self.assertEqual(answer["result"]["protocolVersion"], answered)
                self.assertEqual(answer["result"]["capabilities"], {"tools": {}})
                self.assertEqual(answer["result"]["serverInfo"]["name"], "tessaline-notary")
                self.assertRegex(answer["result"]["serverInfo"]["version"], r"^\d+\.\d+\.\d+$")

    def test_notifications_get_no_answer_but_other_idless_requests_do(self):
        answers = exchange({"jsonrpc": "2.0", "method": "notifications/initialized"},
                           {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 1}},
                           {"jsonrpc": "2.0", "method": "notifications/initialized", "id": 9},
                           {"jsonrpc": "2.0", "method": "ping"},
                           {"jsonrpc": "2.0", "method": "something/else"})
        self.assertEqual(answers, [
            {"error": {"code": -32601, "message": "Method not found"}, "id": 9, "jsonrpc": "2.0"},
            {"id": None, "jsonrpc": "2.0", "result": {}},
            {"error": {"code": -32601, "message": "Method not found"}, "id": None, "jsonrpc": "2.0"},
        ])

    def test_tools_list_tells_hosts_what_each_tool_takes_returns_and_changes(self):
        [listed] = exchange({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})
        tools = {t["name"]: t for t in listed["result"]["tools"]}
        self.assertEqual(list(tools), ["notary_sign", "notary_timestamp", "notary_bundle", "notary_verify"])
        arguments = {"notary_sign": ["document"], "notary_timestamp": ["payload"], "notary_bundle": ["document"],
                     "notary_verify": ["record", "document"]}
        # (read only, idempotent): sealing in memory changes nothing, a token
        # advances the serial, verifying only reads.
        hints = {"notary_sign": (True, True), "notary_timestamp": (False, False), "notary_bundle": (False, False),
                 "notary_verify": (True, True)}
        for name, tool in tools.items():
            with self.subTest(tool=name):
                self.assertTrue(tool["title"] and len(tool["description"]) > 80)
                schema = tool["inputSchema"]
                self.assertEqual((schema["type"], schema["required"], schema["additionalProperties"]),
                                 ("object", arguments[name], False))
                self.assertEqual(sorted(schema["properties"]), sorted(arguments[name]))
                for prop in schema["properties"].values():
                    self.assertIn(prop["type"], ("string", "object"))
                    self.assertTrue(prop["description"])
                self.assertEqual(tool["outputSchema"]["type"], "object")
                read_only, idempotent = hints[name]
                self.assertEqual(tool["annotations"], {"readOnlyHint": read_only, "destructiveHint": False,
                                                       "idempotentHint": idempotent, "openWorldHint": False})

    def test_every_tool_result_fits_the_output_schema_tools_list_gives_for_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            key, chain = Pki(tmp).tsa()
            signing_key = os.path.join(tmp, "notary-key")
            self.assertEqual(run(["keygen", "--out", signing_key]).status, 0)
            for options in ([], ["--tsa-key", key, "--tsa-cert", chain], ["--signing-key", signing_key]):
                # Not frozen: the authority's certificate is made now.
                answers = session(options, {"jsonrpc": "2.0", "id": 0, "method": "tools/list"},
                                  *({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                     "params": {"name": name, "arguments": {argument: "deed"}}}
                                    for i, (name, argument) in enumerate(
                                        [("notary_sign", "document"), ("notary_timestamp", "payload"),
                                         ("notary_bundle", "document"), ("notary_timestamp_rfc3161", "payload")], 1)))
                schemas = {t["name"]: t["outputSchema"] for t in answers[0]["result"]["tools"]}
                results = [("notary_sign", answers[1]), ("notary_timestamp", answers[2]), ("notary_bundle", answers[3])]
                if "--tsa-key" in options:
                    results.append(("notary_timestamp_rfc3161", answers[4]))
                    self.assertIn("standard_token", answers[3]["result"]["structuredContent"])
                else:
                    self.assertEqual(answers[4]["error"]["code"], -32602)
                bundle = answers[3]["result"]["structuredContent"]
                verdicts = session(options, *({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                               "params": {"name": "notary_verify",
                                                          "arguments": {"record": bundle, "document": d}}}
                                              for i, d in enumerate(["deed", "deed!"])))
                results += [("notary_verify", verdict) for verdict in verdicts]
                self.assertEqual([v["result"]["structuredContent"]["verified"] for v in verdicts], [True, False])
                for name, answer in results:
                    with self.subTest(options=options, tool=name):
                        content, schema = answer["result"]["structuredContent"], schemas[name]
                        self.assertEqual(json_schema.faults(content, schema), [])
                        self.assertEqual(json_schema.undescribed(content, schema), [])
                        # The schema says something of each member: a member of another kind does not fit.
                        for member in content:
                            self.assertNotEqual(json_schema.faults(dict(content, **{member: [None]}), schema), [], member)

    def test_tool_records_are_the_records_the_commands_print_and_verify(self):
        with tempfile.TemporaryDirectory() as tmp:
            signed, stamped, bundled = exchange(
                {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                 "params": {"name": "notary_sign", "arguments": {"document": "abc"}}},
                {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                 "params": {"name": "notary_timestamp", "arguments": {"payload": "p"}}},
                {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                 "params": {"name": "notary_bundle", "arguments": {"document": "deed"}}})
            for answer, document, kind in ((signed, "abc", "seal"), (stamped, "p", "timestamp_token"),
                                           (bundled, "deed", "evidence_bundle")):
                result = answer["result"]
                self.assertEqual(result["structuredContent"]["kind"], kind)
                self.assertEqual(json.loads(result["content"][0]["text"]), result["structuredContent"])
                path = os.path.join(tmp, kind + ".json")
                with open(path, "w") as f:
                    f.write(result["content"][0]["text"])
                checked = run(["verify", "--record", path, "--document", document])
                self.assertEqual((checked.status, checked.out), (0, b"Verification: OK\n"), kind)
            self.assertEqual(bundled["result"]["structuredContent"]["timestamp_token"]["serial"], 100002)
            record = bundled["result"]["structuredContent"]
            failed = run(["verify", "--record", path, "--document", "deed!"])
            verdicts = exchange(*({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                   "params": {"name": "notary_verify", "arguments": {"record": record, "document": d}}}
                                  for i, d in enumerate(["deed", "deed!"])))
        self.assertEqual([v["result"]["structuredContent"] for v in verdicts],
                         [{"verified": True}, {"verified": False, "reason": "document digest differs"}])
        self.assertEqual((failed.status, failed.out), (3, b"Verification: FAILED\ndocument digest differs\n"))

    def test_arguments_that_do_not_fit_are_tool_errors_and_unknown_tools_protocol_errors(self):
        calls = [("notary_sign", {"path": "/etc/passwd"}), ("notary_sign", {"document": 5}),
                 ("notary_sign", "abc"), ("notary_verify", {"record": {"kind": "seal"}, "document": "x"})]
        answers = exchange(*({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                              "params": {"name": name, "arguments": arguments}}
                             for i, (name, arguments) in enumerate(calls)),
                           {"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": "notary_seal"}})
        self.assertEqual([(a["result"]["isError"], a["result"]["content"][0]["text"]) for a in answers[:4]], [
            (True, 'notary_sign: unknown argument "path"'),
            (True, 'notary_sign: argument "document" must be a string'),
            (True, "notary_sign: arguments must be an object"),
            (True, "notary_verify: record 'arguments.record': member 'document_hash' is missing"),
        ])
        self.assertEqual(answers[4]["error"], {"code": -32602, "message": 'Unknown tool: "notary_seal"'})

    def test_with_a_store_sealing_is_not_read_only(self):
        with tempfile.TemporaryDirectory() as tmp:
            lines = b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n'
            r = run(["mcp", "--store", os.path.join(tmp, "evidence.db")], stdin=lines)
        tools = json.loads(r.out.decode().split("\n")[1])["result"]["tools"]
        self.assertEqual(tools[0]["annotations"]["readOnlyHint"], False)
        self.assertEqual(tools[0]["annotations"]["idempotentHint"], False)


class Interactive(unittest.TestCase):
    def test_each_answer_arrives_before_the_next_line_is_sent(self):
        proc = start(["mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(read_line_within(proc, 60), READY)
            for i, method in enumerate(["ping", "notary/timestamp", "tools/list", "notary/timestamp"]):
                proc.stdin.write(b'{"jsonrpc":"2.0","id":%d,"method":"%s"}\n' % (i, method.encode()))
                proc.stdin.flush()
                answer = json.loads(read_line_within(proc, 60))
                self.assertEqual(answer["id"], i)
                if method == "notary/timestamp":
                    self.assertEqual(answer["result"]["serial"], 100001 + i // 3)
        finally:
            proc.stdin.close()
            proc.stdout.close()
            proc.stderr.close()
            self.assertEqual(proc.wait(timeout=60), 0)


def read_line_within(proc, seconds):
    """The next line the program writes, failing if none comes in time."""
    line = b""
    deadline = time.monotonic() + seconds
    fd = proc.stdout.fileno()
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            raise AssertionError(f"no answer within {seconds} s; got {line!r}")
        byte = os.read(fd, 1)
        if not byte:
            raise AssertionError(f"output ended; got {line!r}")
        line += byte
    return line[:-1].decode()


MIB = 1 << 20


def measured_run(chunks):
    """Runs the bridge with the chunks as one line of input, written as it
    reads them; its answer, and its peak resident memory in MiB while it had
    that line (None under an emulator, whose figure is not the program's).
    The peak is read while the program waits for more input: that of a
    process that ended would count the test's own memory in, from before
    the program started."""
    proc = start(["mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def feed():
        for chunk in chunks:
            proc.stdin.write(chunk)
        proc.stdin.flush()

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        ready, answer = proc.stdout.readline(), proc.stdout.readline()
        peak = None
        if not on_windows_runner():
            with open(f"/proc/{proc.pid}/status") as status:
                peak = next(int(row.split()[1]) for row in status if row.startswith("VmHWM:")) / 1024
    finally:
        writer.join()
        proc.stdin.close()
        rest = proc.stdout.read()
        proc.stdout.close()
    return proc.wait(timeout=60), ready + answer + rest, peak


def repeated(piece, total):
    """`piece` repeated to `total` bytes, in chunks of a mebibyte."""
    block = piece * (MIB // len(piece))
    for _ in range(total // len(block)):
        yield block


class HostileLines(unittest.TestCase):
    """Whatever a line holds, the bridge answers it as a short line and keeps
    a few MiB of it at most: its peak memory grows by less than GROWTH_MIB
    over its peak with one short line (which a sanitizer's runtime raises)."""
    GROWTH_MIB = 8

    @classmethod
    def setUpClass(cls):
        cls.baseline = measured_run([b'{"id":0,"method":"ping"}\n'])[2]

    def check(self, chunks, expected):
        status, out, peak = measured_run(chunks)
        self.assertEqual(status, 0)
        self.assertEqual(out.decode().split("\n")[1:], [expected, ""])
        if peak is None:
            self.skipTest("peak memory under Wine is Wine's, not the program's; the answer was checked")
        self.assertLess(peak - self.baseline, self.GROWTH_MIB)

    def test_a_long_array_of_numbers_in_an_unused_member(self):
        self.check(chain([b'{"id":1,"method":"ping","x":[1'], repeated(b",1", 64 * MIB), [b"]}\n"]),
                   '{"id":1,"jsonrpc":"2.0","result":{}}')

    def test_many_small_objects_and_members(self):
        self.check(chain([b'{"id":1,"method":"ping","x":[{}'], repeated(b',{"a":{}}', 32 * MIB), [b"]}\n"]),
                   '{"id":1,"jsonrpc":"2.0","result":{}}')

    def test_white_space_before_a_request(self):
        self.check(chain(repeated(b" ", 32 * MIB), [b'{"id":2,"method":"ping"}\n']),
                   '{"id":2,"jsonrpc":"2.0","result":{}}')

    def test_a_long_number(self):
        self.check(chain([b'{"id":3,"method":"ping","x":-1'], repeated(b"0", 64 * MIB), [b'.5e-67108860}\n']),
                   '{"id":3,"jsonrpc":"2.0","result":{}}')

    def test_a_long_member_name(self):
        self.check(chain([b'{"id":4,"method":"ping","'], repeated(b"n", 300 * MIB), [b'":1}\n']),
                   '{"id":4,"jsonrpc":"2.0","result":{}}')


if __name__ == "__main__":
    unittest.main()
