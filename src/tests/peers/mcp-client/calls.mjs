// Runs a list of MCP calls over stdio with the SDK's client: node calls.mjs PROGRAM [ARGS...].
// The server's environment is exactly QM_PEER_ENV (JSON); QM_PEER_CALLS (JSON) lists
// {tool, arguments} and {resource, until, within_ms} steps, the latter read again until the
// text holds `until`. Prints {results, failures} as one JSON line.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, ...args] = process.argv.slice(2);
const env = JSON.parse(process.env.QM_PEER_ENV || "{}");
const steps = JSON.parse(process.env.QM_PEER_CALLS || "[]");
const transport = new StdioClientTransport({ command, args, env, stderr: "pipe" });
const failures = [];
transport.onerror = (e) => failures.push(`transport error: ${e && e.message}`);
const client = new Client({ name: "quillmarsh-test-peer", version: "1.0.0" });

const results = [];
try {
  await client.connect(transport);
  for (const step of steps) {
    if (step.tool) {
      const r = await client.callTool({ name: step.tool, arguments: step.arguments ?? {} });
      results.push({ text: r.content?.[0]?.text, at_ms: Date.now() });
      continue;
    }
    const end = Date.now() + (step.within_ms ?? 0);
    let text;
    do {
      text = (await client.readResource({ uri: step.resource })).contents[0].text;
      if (!step.until || text.includes(step.until)) break;
      await new Promise((r) => setTimeout(r, 100));
    } while (Date.now() < end);
    results.push({ text, at_ms: Date.now() });
  }
} catch (e) {
  failures.push(`exception: ${e && e.stack}`);
}
await client.close().catch(() => {});
console.log(JSON.stringify({ results, failures }));
