// Drives an MCP server over stdio with the official TypeScript SDK client: connects
// (initialize and notifications/initialized), pings, lists the tools, then makes the tool
// calls of the plan in order. Prints one JSON document with what came back.
//
// Usage: node drive.mjs PLAN_JSON
//   PLAN_JSON: {"command": ..., "args": [...], "env": {...}, "calls": [{"name": ..., "arguments": {...}}]}
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const plan = JSON.parse(process.argv[2]);
const transport = new StdioClientTransport({
  command: plan.command,
  args: plan.args,
  env: { PATH: process.env.PATH ?? "/usr/bin:/bin", ...plan.env },
  stderr: "inherit",
});
const client = new Client({ name: "tracklume-tests", version: "1.0.0" });
const out = { calls: [] };
try {
  await client.connect(transport);
  out.serverVersion = client.getServerVersion();
  out.serverCapabilities = client.getServerCapabilities();
  out.instructions = client.getInstructions();
  out.ping = await client.ping();
  out.tools = (await client.listTools()).tools;
  for (const call of plan.calls ?? []) {
    try {
      const result = await client.callTool({ name: call.name, arguments: call.arguments ?? {} });
      out.calls.push({ name: call.name, result });
    } catch (e) {
      out.calls.push({ name: call.name, error: { code: e.code ?? null, message: String(e.message) } });
    }
  }
} finally {
  await client.close();
}
process.stdout.write(JSON.stringify(out));
