// Lints the OpenAPI document with one of the two linters pinned in
// package.json (installed into node_modules here by scripts/setup.sh):
//   node lint.mjs redocly|spectral DOCUMENT
// Exit codes for ctest: 0 no errors (warnings are printed), 1 errors, 77 the
// linter is not installed.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const [linter, document] = process.argv.slice(2);
const commands = {
  redocly: ['node_modules/@redocly/cli/bin/cli.js', 'lint', '--extends=recommended', document],
  spectral: ['node_modules/@stoplight/spectral-cli/dist/index.js', 'lint', '--ruleset',
             path.join(here, 'spectral.yaml'), '--fail-severity', 'error', document],
};
const command = commands[linter];
if (!command || !document) {
  console.error('usage: lint.mjs redocly|spectral DOCUMENT');
  process.exit(1);
}
const cli = path.join(here, command[0]);
if (!fs.existsSync(cli)) {
  console.log(`${linter}: SKIPPED: ${cli} is missing; run scripts/setup.sh (it runs "npm ci" in tests/openapi)`);
  process.exit(77);
}
// Neither linter may reach the network: no telemetry, no update check.
const env = { ...process.env, REDOCLY_TELEMETRY: 'off', REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true',
              NO_UPDATE_NOTIFIER: '1' };
const result = spawnSync(process.execPath, [cli, ...command.slice(1)], { env, stdio: 'inherit' });
process.exit(result.status === 0 ? 0 : 1);
