// Drives an MCP server over stdio with the SDK's client, as an outside AI client would:
// node client.mjs PROGRAM [ARGS...]. The server's environment is exactly QM_PEER_ENV (JSON).
// Prints one JSON summary line; exits 1 on any transport error or failed expectation.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, ...args] = process.argv.slice(2);
const env = JSON.parse(process.env.QM_PEER_ENV || "{}");
const transport = new StdioClientTransport({ command, args, env, stderr: "pipe" });
const failures = [];
transport.onerror = (e) => failures.push(`transport error: ${e && e.message}`);
let stderrText = "";
transport.stderr?.on("data", (d) => (stderrText += d.toString()));

const client = new Client({ name: "quillmarsh-test-peer", version: "1.0.0" });
client.onerror = (e) => failures.push(`client error: ${e && e.message}`);
const expect = (cond, what) => {
  if (!cond) failures.push(what);
};

const summary = {};
try {
  await client.connect(transport);
  summary.server = client.getServerVersion();
  expect(summary.server?.name === "quillmarsh", "server name");
  const { resources } = await client.listResources();
  summary.resources = resources.map((r) => r.uri);
  for (const r of resources) {
    const read = await client.readResource({ uri: r.uri });
    expect(read.contents.length === 1 && typeof read.contents[0].text === "string", `read ${r.uri}`);
  }
  const { tools } = await client.listTools();
  summary.tools = tools.map((t) => t.name);
  const layout = { type: "grid", columns: 12, gap: "12px", rows: [] };
  const calls = {
    reply: { session_id: "none", blocks: [] },
    validate_query: { query: "SELECT count(*) AS value FROM {catalog}.main.claude_conversations WHERE ts BETWEEN {range_start} AND {range_end}" },
    list_views: {},
    get_view: { view_id: "overview-dashboard" },
    update_view: { view_id: "sdk-view", config: { title: "SDK", layout, components: {} } },
    create_view: { view_id: "sdk-view-2", config: { title: "SDK 2", layout, components: {} } },
    delete_view: { view_id: "sdk-view-2" },
    reset_view: { view_id: "cost-analytics" },
    update_nav: { config: { tabs: [] } },
    compile_page: { view_id: "sdk-page", title: "Page", layout, components: {} },
  };
  summary.texts = {};
  for (const name of summary.tools) {
    const r = await client.callTool({ name, arguments: calls[name] ?? {} });
    expect(Array.isArray(r.content) && r.content[0].type === "text", `call ${name}`);
    summary.texts[name] = r.content[0].text;
  }
  // A navigation label beyond a view title's length is refused.
  const long = await client.callTool({
    name: "update_nav",
    arguments: { config: { spaces: [{ id: "s", label: "l".repeat(2 << 20), tabs: [] }] } },
  });
  summary.long_label = { isError: long.isError === true, text: long.content[0].text };
  // A message that is no request, sent past the client's own checks, gets Invalid Request with
  // its id, and the session goes on.
  summary.invalid_request = await new Promise((resolve) => {
    const onmessage = transport.onmessage;
    const timer = setTimeout(() => resolve(null), 10000);
    transport.onmessage = (m) => {
      if (m && m.id === 990) {
        clearTimeout(timer);
        transport.onmessage = onmessage;
        resolve(m.error ?? m);
      } else onmessage?.(m);
    };
    transport.send({ jsonrpc: "2.0", id: 990, method: 5 }).catch((e) => failures.push(`send: ${e}`));
  });
  await client.ping();
} catch (e) {
  failures.push(`exception: ${e && e.stack}`);
}
await client.close().catch(() => {});
summary.failures = failures;
summary.stderr_tail = stderrText.slice(-2000);
console.log(JSON.stringify(summary));
process.exit(failures.length ? 1 : 0);
