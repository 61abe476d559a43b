// Connects the official MCP TypeScript SDK client to `tessaline-notary mcp`
// over stdio, lists the tools, calls both, and checks what comes back.
//   node check.mjs PROGRAM [RUNNER...]
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program, ...runner] = process.argv.slice(2);
if (!program) {
  console.error("usage: node check.mjs PROGRAM [RUNNER...]");
  process.exit(2);
}
const command = runner.length ? runner[0] : program;
const args = runner.length ? [...runner.slice(1), program, "mcp"] : ["mcp"];

const transport = new StdioClientTransport({ command, args, stderr: "inherit" });
const client = new Client({ name: "tessaline-notary-check", version: "1.0.0" });

let passed = 0;
const check = async (name, body) => {
  await body();
  passed += 1;
  console.log(`ok - ${name}`);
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

  await check("tools/list has both tools with input schemas", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ["notary_sign", "notary_timestamp"]);
    assert.equal(tools[0].inputSchema.properties.document.type, "string");
    assert.equal(tools[1].inputSchema.properties.payload.type, "string");
    for (const t of tools) assert.ok(t.description.length > 0);
  });

  await check("notary_sign seals the document", async () => {
    const document = "MASTER_SERVICES_AGREEMENT_2026";
    const result = await client.callTool({ name: "notary_sign", arguments: { document } });
    const digest = createHash("sha256").update(document, "utf8").digest("hex");
    assert.equal(result.structuredContent.document_hash, digest);
    assert.match(result.structuredContent.seal_id, new RegExp(`^NOTARY-${digest.slice(0, 8).toUpperCase()}-[0-9A-F]{8}$`));
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  });

  await check("notary_timestamp issues consecutive serials", async () => {
    const first = await client.callTool({ name: "notary_timestamp", arguments: { payload: "a" } });
    const second = await client.callTool({ name: "notary_timestamp", arguments: { payload: "b" } });
    assert.equal(first.structuredContent.serial, 100001);
    assert.equal(second.structuredContent.serial, first.structuredContent.serial + 1);
    assert.match(second.structuredContent.signature, /^[0-9a-f]{64}$/);
  });

  await check("an unknown tool is a -32602 error", async () => {
    await assert.rejects(client.callTool({ name: "notary_bundle", arguments: {} }), (e) => e.code === -32602);
  });
} finally {
  await client.close();
}
console.log(`${passed} passed, 0 failed`);
