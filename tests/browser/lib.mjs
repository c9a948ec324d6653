// Shared helpers of the browser tests: finding Chromium, starting the service
// and a static file server on 127.0.0.1, launching the browser with outside
// traffic refused, and the exit codes ctest reads (0 pass, 1 fail, 77 skip).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const SKIP = 77;

// --binary PATH --out DIR
export function parseArgs(argv = process.argv.slice(2)) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
  if (!args.binary) throw new Error('usage: --binary PATH_TO_HALVORIN --out ARTEFACT_DIR');
  args.out = args.out || path.join(os.tmpdir(), 'halvorin-browser');
  fs.mkdirSync(args.out, { recursive: true });
  return args;
}

// Chromium from HALVORIN_CHROMIUM, else the first of chromium and
// chromium-browser on PATH; null when there is none.
export function findChromium() {
  const given = process.env.HALVORIN_CHROMIUM;
  if (given) return fs.existsSync(given) ? given : null;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

// playwright-core, installed by scripts/setup.sh into tests/browser/node_modules.
export async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch (err) {
    throw new Error(`playwright-core is not installed (${err.message}); run scripts/setup.sh ` +
                    '(it runs "npm ci" in tests/browser)');
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts the service on a free port with a fresh database and both upstream
// URLs on a closed local port; resolves once the port accepts connections.
export async function startService(binary, env = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvorin-browser-'));
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    let output = '';
    const child = spawn(binary, [], {
      env: {
        ...process.env,
        PORT: String(port),
        DATABASE_PATH: path.join(dir, 'halvorin.db'),
        BCB_BASE_URL: 'http://127.0.0.1:1',
        CVM_BASE_URL: 'http://127.0.0.1:1',
        NO_COLOR: '1',
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    let exited = false;
    child.once('exit', () => { exited = true; });
    const deadline = Date.now() + 60_000;
    while (!exited && Date.now() < deadline && !(await accepts(port))) await sleep(100);
    if (!exited && (await accepts(port))) {
      return {
        port,
        base: `http://127.0.0.1:${port}`,
        output: () => output,
        async stop() {
          if (!exited) {
            const done = new Promise((resolve) => child.once('exit', resolve));
            child.kill('SIGTERM');
            await done;
          }
          fs.rmSync(dir, { recursive: true, force: true });
        },
      };
    }
    if (!exited) child.kill('SIGKILL');
    if (!output.includes('Address already in use')) {
      throw new Error(`the service did not start:\n${output}`);
    }
  }
  throw new Error('the service found no free port');
}

const contentTypes = {
  '.css': 'text/css',
  '.js': 'text/javascript',
  '.map': 'application/json',
  '.html': 'text/html',
  '.png': 'image/png',
};

// Serves the files of `root` under `prefix` on 127.0.0.1; `url` is the
// server's base URL.
export async function startStatic(root, prefix) {
  const server = http.createServer((req, res) => {
    const pathname = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const relative = pathname.startsWith(prefix) ? pathname.slice(prefix.length) : null;
    const file = relative === null ? null : path.join(root, relative);
    if (!file || !file.startsWith(root + path.sep) || !fs.existsSync(file) ||
        !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': contentTypes[path.extname(file)] || 'application/octet-stream',
    });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Launches headless Chromium; every request of the context to an origin
// outside `origins` is refused and listed in `blocked`.
export async function openBrowser(chromium, executablePath, origins) {
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    timeout: 120_000,
    args: [
      '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  context.setDefaultTimeout(60_000);
  context.setDefaultNavigationTimeout(60_000);
  const blocked = [];
  const requested = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    requested.push(url);
    if (origins.some((origin) => url.startsWith(origin + '/'))) return route.continue();
    blocked.push(url);
    return route.abort();
  });
  return { browser, context, blocked, requested };
}

// Runs `body`; exits 0 when it returns, 1 when it throws, 77 on skip().
export async function run(name, body) {
  try {
    await body();
    console.log(`${name}: passed`);
    process.exit(0);
  } catch (err) {
    if (err && err.skip) {
      console.log(`${name}: SKIPPED: ${err.message}`);
      process.exit(SKIP);
    }
    console.error(`${name}: FAILED: ${err && err.stack ? err.stack : err}`);
    process.exit(1);
  }
}

// findChromium(), or a skip naming where it was looked for.
export function requireChromium() {
  const found = findChromium();
  if (found) return found;
  return skip(process.env.HALVORIN_CHROMIUM
    ? `HALVORIN_CHROMIUM=${process.env.HALVORIN_CHROMIUM} does not exist`
    : 'chromium not found on PATH (install Debian\'s chromium, or set HALVORIN_CHROMIUM)');
}

export function skip(message) {
  const err = new Error(message);
  err.skip = true;
  throw err;
}
