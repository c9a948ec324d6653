// The home page in a real browser, on a service seeded from the sample files:
// five series cards with their latest value and a drawn chart, the sync
// times, working links, the icon, no scripts or outside resources, and a
// layout that fits a phone.
import assert from 'node:assert/strict';
import path from 'node:path';

import { here, loadPlaywright, openBrowser, parseArgs, requireChromium, run, startService } from './lib.mjs';

const series = [
  { id: 'selic', name: 'SELIC', value: /^\d+\.\d\d%$/ },
  { id: 'cdi', name: 'CDI', value: /^\d+\.\d\d%$/ },
  { id: 'ipca', name: 'IPCA', value: /^-?\d+\.\d\d%$/ },
  { id: 'usd-brl', name: 'USD/BRL', value: /^R\$ \d+\.\d{4}$/ },
  { id: 'eur-brl', name: 'EUR/BRL', value: /^R\$ \d+\.\d{4}$/ },
];

await run('home page', async () => {
  const args = parseArgs();
  const executable = requireChromium();
  const { chromium } = await loadPlaywright();

  const service = await startService(args.binary, {
    DEMO_DATA: path.join(here, '..', 'testdata'),
  });
  const { browser, context, blocked, requested } = await openBrowser(chromium, executable, [service.base]);
  try {
    const page = await context.newPage();
    const failed = [];
    page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
    const reply = await page.goto(`${service.base}/`);
    assert.equal(reply.status(), 200);
    assert.equal(reply.headers()['content-type'], 'text/html');
    assert.equal(await page.title(), 'Halvorin API');
    assert.equal(await page.evaluate(() => document.scripts.length), 0);

    for (const s of series) {
      const card = page.locator(`#series-${s.id}`);
      assert.equal(await card.locator('h2').innerText(), s.name);
      assert.match((await card.locator('.value').innerText()).trim(), s.value, s.id);
      // The chart is drawn: a line of many points, laid out with a size.
      const chart = card.locator('svg.chart');
      const points = (await chart.locator('polyline').getAttribute('points')).trim().split(/\s+/);
      assert.ok(points.length >= 12, `${s.id}: ${points.length} points`);
      const box = await chart.boundingBox();
      assert.ok(box.width > 150 && box.height > 50, `${s.id} chart ${box.width}x${box.height}`);
      assert.match(await chart.getAttribute('aria-label'), /last 12 months/);
    }
    for (const source of ['bcb', 'cvm']) {
      const line = await page.locator(`#sync-${source}`).innerText();
      assert.match(line, /last sync \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(sample data\)/, line);
    }
    await page.screenshot({ path: path.join(args.out, 'home.png'), fullPage: true });

    // The icon the page names is served.
    const icon = await page.request.get(`${service.base}/favicon.ico`);
    assert.equal(icon.status(), 200);
    assert.equal(icon.headers()['content-type'], 'image/x-icon');

    // Links: /docs is there (its page loads Swagger UI from another host, so
    // it is only fetched), /pricing and /health open.
    const hrefs = await page.$$eval('nav.links a', (as) => as.map((a) => a.getAttribute('href')));
    assert.deepEqual(hrefs, ['/docs', '/pricing', '/health']);
    assert.equal((await page.request.get(`${service.base}/docs`)).status(), 200);
    await Promise.all([page.waitForNavigation(), page.locator('nav.links a[href="/pricing"]').click()]);
    assert.equal(await page.title(), 'Halvorin API - Pricing');
    await page.goBack();
    await Promise.all([page.waitForNavigation(), page.locator('nav.links a[href="/health"]').click()]);
    assert.match(await page.locator('body').innerText(), /"status":\s*"ok"/);

    // At a phone's width: one column, nothing wider than the screen.
    const phone = await context.browser().newContext({ viewport: { width: 375, height: 740 },
                                                       deviceScaleFactor: 2, isMobile: true });
    await phone.route('**/*', (route) => {
      const url = route.request().url();
      return url.startsWith(service.base + '/') ? route.continue() : route.abort();
    });
    const small = await phone.newPage();
    await small.goto(`${service.base}/`);
    const layout = await small.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      width: window.innerWidth,
      lefts: [...document.querySelectorAll('.series .card')].map((c) => Math.round(c.getBoundingClientRect().left)),
      widest: Math.max(...[...document.querySelectorAll('.series .card')].map((c) => c.getBoundingClientRect().right)),
    }));
    assert.ok(layout.scroll <= layout.width, `page ${layout.scroll}px wide on a ${layout.width}px screen`);
    assert.ok(layout.widest <= layout.width, `a card reaches ${layout.widest}px`);
    assert.equal(new Set(layout.lefts).size, 1, 'cards stacked in one column');
    await small.screenshot({ path: path.join(args.out, 'home-phone.png'), fullPage: true });
    await phone.close();

    assert.deepEqual(failed, [], 'answers of 400 or more');
    assert.deepEqual(blocked, [], 'the page asked for resources of other hosts');
    assert.ok(requested.every((url) => url.startsWith(service.base + '/')));
  } finally {
    await browser.close();
    await service.stop();
  }
});
