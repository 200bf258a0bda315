// A real MCP client: starts the command given on the command line as its
// stdio server, asks what the tests want to see, and prints one JSON object.
// Usage: node client.mjs <tool-to-call> <command> [args...]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [tool, command, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({ command, args, stderr: "inherit" });
const client = new Client({ name: "kestrin-tests", version: "1.0" });
await client.connect(transport);
const seen = {
  server: client.getServerVersion(),
  instructions: client.getInstructions(),
  capabilities: client.getServerCapabilities(),
  tools: (await client.listTools()).tools,
  ping: await client.ping(),
  call: await client.callTool({ name: tool, arguments: {} }),
};
await client.close();
process.stdout.write(JSON.stringify(seen) + "\n");
