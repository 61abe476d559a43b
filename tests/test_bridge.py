"""The mcp bridge over pipes: one answer per non-blank line, byte for byte."""
import hashlib
import json
import os
import subprocess
import unittest

import oracle
from harness import FROZEN_EPOCH as T, base_env, command, run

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
        self.assertEqual((r.status, r.err), (0, b""))
        self.assertEqual(r.out.decode().split("\n"), expected + [""])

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
        self.assertEqual((r.status, r.err), (0, b""))
        out = r.out.decode().split("\n")
        self.assertEqual(out[0], READY)
        self.assertEqual(out[-1], "")
        answers = out[1:-1]
        tool = json.loads(answers[1])
        self.assertEqual(tool["result"]["structuredContent"],
                         {"authority": "Kestrilon Tessaline Legal TSA Node",
                          "authority_key_id": oracle.authority_key_id(), "epoch": T, "format": 1,
                          "kind": "timestamp_token", "payload_hash": hashlib.sha256(decoded).hexdigest(),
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
    lines = b"".join(json.dumps(r).encode() + b"\n" for r in requests)
    r = run(["mcp"], stdin=lines)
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

    def test_tools_list_and_call(self):
        listed, signed, stamped, stamped_again, empty, unknown = exchange(
            {"jsonrpc": "2.0", "id": 1, "method": "tools/list"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "notary_sign", "arguments": {"document": "abc"}}},
            {"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "notary_timestamp", "arguments": {"payload": "p"}}},
            {"jsonrpc": "2.0", "id": 4, "method": "notary/timestamp", "params": {"payload": "p"}},
            {"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": {"name": "notary_sign", "arguments": {"document": 5}}},
            {"jsonrpc": "2.0", "id": 6, "method": "tools/call", "params": {"name": "notary_bundle"}})
        tools = listed["result"]["tools"]
        self.assertEqual([t["name"] for t in tools], ["notary_sign", "notary_timestamp"])
        self.assertEqual(tools[0]["inputSchema"], {"properties": {"document": {"type": "string"}}, "type": "object"})
        self.assertEqual(tools[1]["inputSchema"], {"properties": {"payload": {"type": "string"}}, "type": "object"})
        for answer, digest in ((signed, hashlib.sha256(b"abc").hexdigest()), (empty, hashlib.sha256(b"").hexdigest())):
            result = answer["result"]
            self.assertEqual(result["structuredContent"]["document_hash"], digest)
            self.assertEqual(result["content"][0]["type"], "text")
            self.assertEqual(json.loads(result["content"][0]["text"]), result["structuredContent"])
        self.assertEqual(stamped["result"]["structuredContent"]["serial"], 100001)
        self.assertEqual(stamped_again["result"]["serial"], 100002)
        self.assertEqual(unknown["error"]["code"], -32602)
        self.assertIn("notary_bundle", unknown["error"]["message"])


if __name__ == "__main__":
    unittest.main()
