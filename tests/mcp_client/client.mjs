// A real MCP client: reaches a server over stdio or streamable HTTP, asks
// what the tests want to see, and prints one JSON object.
// Usage: node client.mjs <tool-to-call> <command> [args...]
//        node client.mjs --plan '<plan>'
// A plan is {"stdio": [command, ...args]} or {"http": url, "token": token},
// with "calls": [[tool, arguments], ...] made in order after the listing.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

function transportOf(plan) {
  if (plan.http) {
    const headers = plan.token ? { Authorization: "Bearer " + plan.token } : {};
    return new StreamableHTTPClientTransport(new URL(plan.http), { requestInit: { headers } });
  }
  const [command, ...args] = plan.stdio;
  return new StdioClientTransport({ command, args, stderr: "inherit" });
}

async function outcome(promise) {
  try {
    return await promise;
  } catch (error) {
    // A refusal the transport or the protocol raised, kept as seen.
    return { thrown: String(error && error.message ? error.message : error), code: error && error.code };
  }
}

const argv = process.argv.slice(2);
const legacy = argv[0] !== "--plan";
const plan = legacy ? { stdio: argv.slice(1), calls: [[argv[0], {}]] } : JSON.parse(argv[1]);
const client = new Client({ name: "kestrin-tests", version: "1.0" });
const connected = await outcome(client.connect(transportOf(plan)));
if (connected && connected.thrown) {
  process.stdout.write(JSON.stringify({ connect: connected }) + "\n");
  process.exit(0);
}
const seen = {
  server: client.getServerVersion(),
  instructions: client.getInstructions(),
  capabilities: client.getServerCapabilities(),
  tools: (await client.listTools()).tools,
  ping: await client.ping(),
  calls: [],
};
for (const [name, args] of plan.calls || []) seen.calls.push(await outcome(client.callTool({ name, arguments: args })));
if (legacy) seen.call = seen.calls[0];
await client.close();
process.stdout.write(JSON.stringify(seen) + "\n");
