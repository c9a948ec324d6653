// The pricing page in a real browser: its four cards and the comparison table
// render in the dark look without scripts or outside resources, and the Free
// card's form registers a key and answers with a page showing it, a key the
// service then accepts.
import assert from 'node:assert/strict';
import path from 'node:path';

import { loadPlaywright, openBrowser, parseArgs, requireChromium, run, startService } from './lib.mjs';

const cards = [
  { name: 'Free', price: '$0', billing: 'Free forever', rate: '30 requests/minute', button: 'Get Started' },
  { name: 'Bronze', price: '$29/mo', billing: 'Billed monthly', rate: '100 requests/minute', button: 'Contact Us' },
  { name: 'Gold', price: '$99/mo', billing: 'Billed monthly', rate: '500 requests/minute', button: 'Contact Us' },
  { name: 'Platinum', price: '$299/mo', billing: 'Billed monthly', rate: '2,000 requests/minute', button: 'Contact Us' },
];

const rows = [
  ['Selic / CDI / IPCA', '✓', '✓', '✓', '✓'],
  ['FX Rates', '✓', '✓', '✓', '✓'],
  ['Market Overview', '✓', '✓', '✓', '✓'],
  ['Company Data', '✗', '✓', '✓', '✓'],
  ['Company Search', '✗', '✓', '✓', '✓'],
  ['Filing Data', '✗', '✗', '✓', '✓'],
  ['Historical Data', '✗', '✗', '✓', '✓'],
  ['Bulk Export', '✗', '✗', '✓', '✓'],
  ['Webhooks', '✗', '✗', '✗', '✓'],
  ['CSV Export', '✗', '✗', '✗', '✓'],
  ['Priority Support', '✗', '✗', '✗', '✓'],
  ['Rate Limit', '30/min', '100/min', '500/min', '2,000/min'],
];

await run('pricing page', async () => {
  const args = parseArgs();
  const executable = requireChromium();
  const { chromium } = await loadPlaywright();

  const service = await startService(args.binary);
  const { browser, context, blocked, requested } = await openBrowser(chromium, executable, [service.base]);
  try {
    const page = await context.newPage();
    const reply = await page.goto(`${service.base}/pricing`);
    assert.equal(reply.status(), 200);
    assert.equal(reply.headers()['content-type'], 'text/html');
    assert.equal(await page.title(), 'Halvorin API - Pricing');
    assert.equal(await page.locator('h1').innerText(), 'Halvorin API Plans');
    assert.equal(await page.evaluate(() => document.scripts.length), 0);

    const colours = await page.evaluate(() => {
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      return {
        background: style('body').backgroundColor,
        text: style('body').color,
        card: style('.card').backgroundColor,
        featuredBorder: style('.card.featured').borderTopColor,
      };
    });
    assert.deepEqual(colours, {
      background: 'rgb(10, 14, 23)', text: 'rgb(225, 229, 238)', card: 'rgb(19, 26, 43)',
      featuredBorder: 'rgb(0, 212, 170)',
    });

    // Four cards side by side at this width, in order, each with six features.
    const rendered = page.locator('.plans .card');
    assert.equal(await rendered.count(), 4);
    const boxes = [];
    for (const [i, want] of cards.entries()) {
      const card = rendered.nth(i);
      assert.equal(await card.locator('h2').innerText(), want.name);
      assert.equal((await card.locator('.price').innerText()).replace(/\s+/g, ''), want.price);
      assert.equal(await card.locator('.billing').innerText(), want.billing);
      assert.equal(await card.locator('.rate').innerText(), want.rate);
      assert.equal(await card.locator('.features li').count(), 6);
      assert.equal((await card.locator('.btn').innerText()).trim(), want.button);
      boxes.push(await card.boundingBox());
    }
    for (const box of boxes) {
      assert.ok(box.width >= 260, `card ${box.width}px wide`);
      assert.equal(Math.round(box.y), Math.round(boxes[0].y), 'cards in one row');
    }
    const badge = page.locator('.card.featured .badge');
    assert.equal(await badge.innerText(), 'MOST POPULAR');
    assert.ok(await badge.isVisible());

    // The comparison table, header and rows, each mark in its colour.
    assert.deepEqual(await page.locator('.compare thead th').allInnerTexts(),
                     ['Feature', 'Free', 'Bronze', 'Gold', 'Platinum']);
    const bodyRows = await page.$$eval('.compare tbody tr', (trs) =>
      trs.map((tr) => [...tr.cells].map((td) => [td.innerText.trim(), getComputedStyle(td).color])));
    assert.deepEqual(bodyRows.map((r) => r.map(([text]) => text)), rows);
    for (const row of bodyRows) {
      for (const [text, colour] of row) {
        if (text === '✓') assert.equal(colour, 'rgb(0, 212, 170)');
        if (text === '✗') assert.equal(colour, 'rgb(74, 85, 104)');
      }
    }
    await page.screenshot({ path: path.join(args.out, 'pricing.png'), fullPage: true });

    // The Free card's form posts the two fields and the service answers 201.
    const free = rendered.nth(0);
    await free.locator('input[name="name"]').fill('Browser Test');
    await free.locator('input[name="email"]').fill('browser@example.org');
    const [answer] = await Promise.all([
      page.waitForNavigation(),
      free.getByRole('button', { name: 'Get Started' }).click(),
    ]);
    assert.equal(answer.status(), 201);
    assert.equal(answer.request().method(), 'POST');
    assert.equal(new URL(answer.url()).pathname, '/api/v1/plans/register');
    // The form's answer is a page of its own: the key, and what to do next.
    assert.equal(answer.headers()['content-type'], 'text/html');
    assert.equal(await page.title(), 'Halvorin API - Your API key');
    assert.equal(await page.evaluate(() => document.scripts.length), 0);
    const key = (await page.locator('#api-key').innerText()).trim();
    assert.match(key, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.match(await page.locator('.muted').first().innerText(), /Free plan · 30 requests\/minute/);
    const call = await page.locator('#example-call').innerText();
    assert.ok(call.includes(`X-API-Key: ${key}`) && call.includes('/api/v1/market/overview'), call);
    const links = await page.$$eval('a', (as) => as.map((a) => a.getAttribute('href')));
    for (const href of ['/docs', '/pricing', '/']) assert.ok(links.includes(href), `link ${href}`);
    await page.screenshot({ path: path.join(args.out, 'pricing-registered.png'), fullPage: true });

    const usage = await fetch(`${service.base}/api/v1/plans/usage`, {
      headers: { 'X-API-Key': key },
    });
    assert.equal(usage.status, 200);
    assert.equal((await usage.json()).plan, 'free');

    assert.deepEqual(blocked, [], 'the page asked for resources of other hosts');
    assert.ok(requested.every((url) => url.startsWith(service.base + '/')));
  } finally {
    await browser.close();
    await service.stop();
  }
});
