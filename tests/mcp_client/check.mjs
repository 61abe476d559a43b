// Connects the official MCP TypeScript SDK client to `tessaline-notary mcp`
// over stdio, as an assistant host would: lists the tools, calls each with
// good and bad arguments, and checks what comes back. The client validates
// every tool result against the tool's output schema (it does so for every
// tool that declares one, once the tools were listed). A record made through
// the bridge is then verified through the bridge and on the command line.
//   node check.mjs PROGRAM [RUNNER...]
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program, ...runner] = process.argv.slice(2);
if (!program) {
  console.error("usage: node check.mjs PROGRAM [RUNNER...]");
  process.exit(2);
}
const command = runner.length ? runner[0] : program;
const prefix = runner.length ? [...runner.slice(1), program] : [];

const transport = new StdioClientTransport({ command, args: [...prefix, "mcp"], stderr: "inherit" });
const client = new Client({ name: "tessaline-notary-check", version: "1.0.0" });

let passed = 0;
const check = async (name, body) => {
  await body();
  passed += 1;
  console.log(`ok - ${name}`);
};

const sha256 = (text) => createHash("sha256").update(text, "utf8").digest("hex");
const call = (name, args) => client.callTool({ name, arguments: args });
// A successful call: the client has checked its structured content against
// the output schema; the text content is the same JSON.
const result = async (name, args) => {
  const r = await call(name, args);
  assert.notEqual(r.isError, true, JSON.stringify(r));
  assert.ok(r.structuredContent, `${name} returned no structured content`);
  assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent);
  return r.structuredContent;
};
// A call whose arguments do not fit: a tool error naming the argument.
const toolError = async (name, args, argument) => {
  const r = await call(name, args);
  assert.equal(r.isError, true, JSON.stringify(r));
  assert.match(r.content[0].text, new RegExp(`^${name}: .*${argument}`));
};
// `tessaline-notary verify` on the command line, as a user would run it later.
const verifyOnCommandLine = async (record, document) => {
  const folder = mkdtempSync(join(tmpdir(), "tessaline-check-"));
  try {
    const path = join(folder, "record.json");
    writeFileSync(path, JSON.stringify(record));
    const { stdout } = await promisify(execFile)(command, [...prefix, "verify", "--record", path, "--document", document]);
    return stdout;
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
};

await client.connect(transport);
try {
  await check("handshake names the server", async () => {
    assert.equal(client.getServerVersion().name, "tessaline-notary");
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  });

  await check("ping", async () => {
    assert.deepEqual(await client.ping(), {});
  });

  await check("tools/list describes four tools for a host", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ["notary_sign", "notary_timestamp", "notary_bundle", "notary_verify"]);
    for (const t of tools) {
      // The client compiled the output schema: it checks every result of the tool against it.
      assert.equal(typeof client.getToolOutputValidator(t.name), "function", t.name);
      assert.ok(t.title && t.description.length > 80, t.name);
      assert.equal(t.inputSchema.additionalProperties, false, t.name);
      assert.deepEqual([...t.inputSchema.required].sort(), Object.keys(t.inputSchema.properties).sort(), t.name);
      for (const p of Object.values(t.inputSchema.properties)) assert.ok(p.description, t.name);
      assert.equal(t.outputSchema.type, "object", t.name);
      assert.equal(t.annotations.openWorldHint, false, t.name);
      assert.equal(t.annotations.destructiveHint, false, t.name);
    }
    const hints = Object.fromEntries(tools.map((t) => [t.name, [t.annotations.readOnlyHint, t.annotations.idempotentHint]]));
    assert.deepEqual(hints, {
      notary_sign: [true, true],
      notary_timestamp: [false, false],
      notary_bundle: [false, false],
      notary_verify: [true, true],
    });
  });

  await check("notary_sign returns a seal record", async () => {
    const document = "MASTER_SERVICES_AGREEMENT_2026";
    const seal = await result("notary_sign", { document });
    assert.equal(seal.kind, "seal");
    assert.equal(seal.document_hash, sha256(document));
    assert.match(seal.seal_id, new RegExp(`^NOTARY-${sha256(document).slice(0, 8).toUpperCase()}-[0-9A-F]{8}$`));
    assert.equal((await verifyOnCommandLine(seal, document)), "Verification: OK\n");
  });

  await check("notary_timestamp returns token records with consecutive serials", async () => {
    const first = await result("notary_timestamp", { payload: "a" });
    const second = await result("notary_timestamp", { payload: "b" });
    assert.equal(first.kind, "timestamp_token");
    assert.equal(first.serial, 100001);
    assert.equal(second.serial, first.serial + 1);
    assert.equal(second.payload_hash, sha256("b"));
  });

  await check("a notary_bundle record verifies with notary_verify and on the command line", async () => {
    const document = "deed of sale\nplot 7";
    const bundle = await result("notary_bundle", { document });
    assert.equal(bundle.kind, "evidence_bundle");
    assert.equal(bundle.timestamp_token.serial, 100003);
    assert.deepEqual(await result("notary_verify", { record: bundle, document }), { verified: true });
    assert.deepEqual(await result("notary_verify", { record: bundle, document: "deed of gift" }), {
      verified: false,
      reason: "document digest differs",
    });
    assert.equal(await verifyOnCommandLine(bundle, document), "Verification: OK\n");
  });

  await check("arguments that do not fit are tool errors naming the argument", async () => {
    await toolError("notary_sign", { path: "/etc/passwd" }, '"path"');
    await toolError("notary_sign", { document: 5 }, '"document"');
    await toolError("notary_sign", {}, '"document"');
    await toolError("notary_sign", "abc", "arguments");
    await toolError("notary_timestamp", { payload: "p", document: "d" }, '"document"');
    await toolError("notary_verify", { record: "{}", document: "d" }, '"record"');
    await toolError("notary_verify", { record: { kind: "seal" }, document: "d" }, "document_hash");
  });

  await check("an unknown tool is a -32602 error", async () => {
    await assert.rejects(call("notary_seal", {}), (e) => e.code === -32602);
  });
} finally {
  await client.close();
}
console.log(`${passed} passed, 0 failed`);
