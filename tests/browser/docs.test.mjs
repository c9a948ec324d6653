// The documentation page in a real browser: with SWAGGER_UI_URL pointed at a
// local copy of the swagger-ui-dist@5 package, Swagger UI renders the built-in
// document with every one of its operations, and try-it-out reaches the
// service on the same origin.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  here, loadPlaywright, openBrowser, parseArgs, requireChromium, run, startService,
  startStatic,
} from './lib.mjs';

// Every (method, path) of the document's paths section. The document keeps
// paths at two spaces of indentation and methods at four.
function documentedOperations(yaml) {
  const operations = [];
  let inPaths = false;
  let current = null;
  for (const line of yaml.split('\n')) {
    if (/^\S/.test(line)) inPaths = line === 'paths:';
    if (!inPaths) continue;
    const pathMatch = /^ {2}(\/\S*):$/.exec(line);
    if (pathMatch) current = pathMatch[1];
    const methodMatch = /^ {4}(get|put|post|delete|options|head|patch|trace):$/.exec(line);
    if (methodMatch && current) operations.push(`${methodMatch[1].toUpperCase()} ${current}`);
  }
  return operations;
}

await run('docs page', async () => {
  const args = parseArgs();
  const executable = requireChromium();
  const swaggerDir = path.join(here, 'node_modules', 'swagger-ui-dist');
  if (!fs.existsSync(path.join(swaggerDir, 'swagger-ui-bundle.js'))) {
    throw new Error(`${swaggerDir} is missing; run scripts/setup.sh (it runs "npm ci" in tests/browser)`);
  }
  const { chromium } = await loadPlaywright();

  const assets = await startStatic(swaggerDir, '/swagger-ui-dist@5/');
  const service = await startService(args.binary, { SWAGGER_UI_URL: assets.url });
  const { browser, context, blocked } = await openBrowser(chromium, executable,
                                                          [service.base, assets.url]);
  try {
    const yaml = await (await fetch(`${service.base}/docs/openapi.yaml`)).text();
    const expected = documentedOperations(yaml);
    assert.ok(expected.length >= 25, `only ${expected.length} operations found in the document`);

    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    await page.goto(`${service.base}/docs`);
    await page.locator('.swagger-ui .info .title').filter({ hasText: 'Halvorin API' }).waitFor();
    await page.waitForFunction((n) => document.querySelectorAll('.opblock').length >= n,
                               expected.length, { timeout: 60_000 });

    const rendered = await page.$$eval('.opblock', (blocks) => blocks.map((b) => {
      const method = b.querySelector('.opblock-summary-method')?.textContent.trim();
      const p = b.querySelector('.opblock-summary-path');
      return `${method} ${p?.getAttribute('data-path') || p?.textContent.trim()}`;
    }));
    assert.deepEqual([...rendered].sort(), [...expected].sort());
    assert.equal(await page.locator('.swagger-ui .errors-wrapper').count(), 0,
                 'Swagger UI reports errors in the document');
    assert.match(await page.locator('.swagger-ui .info').innerText(), /0\.3\.0/);
    for (const tag of ['Plans', 'Health', 'Companies', 'Filings', 'Market Data', 'Search']) {
      assert.equal(await page.locator(`.opblock-tag[data-tag="${tag}"]`).count(), 1, `tag ${tag}`);
    }

    // Try it out on GET /health: the call goes to the page's own origin.
    const health = page.locator('.opblock-get').filter({
      has: page.locator('.opblock-summary-path[data-path="/health"]'),
    });
    await health.locator('.opblock-summary').first().click();
    await health.getByRole('button', { name: 'Try it out' }).click();
    await health.getByRole('button', { name: 'Execute' }).click();
    const live = health.locator('.live-responses-table tbody .response-col_status').first();
    await live.waitFor();
    assert.equal((await live.innerText()).trim(), '200');
    assert.match(await health.locator('.live-responses-table tbody .response-col_description').first()
                   .innerText(), /"service": "halvorin"/);

    await page.screenshot({ path: path.join(args.out, 'docs.png'), fullPage: true });
    assert.deepEqual(pageErrors, [], 'script errors on the page');
    assert.deepEqual(blocked, [], 'the page asked for resources of other hosts');
  } finally {
    await browser.close();
    await service.stop();
    await assets.close();
  }
});
