// The web console in Debian's Chromium (playwright-core, no browser
// download) against a real quro: login, topics and their stored messages,
// publishing, dashboards across a reload, administrator views, refusals,
// same-origin requests only, and a page that stays responsive while a
// client publishes 1,000 messages per second to a topic it shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { Broker, MqttClient, CHROMIUM, waitUntil } from './harness.mjs';

let broker, browser, admin, alice;
const requests = []; // every URL any page asked for

before(async () => {
  broker = await new Broker().start();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  admin = await broker.login('quro', 'wexhalm');
  const r = await broker.api('PUT', 'users', { token: admin, body: [{ username: 'alice', password: 'alice-pw' }, { username: 'bob', password: 'bob-pw' }] });
  assert.equal(r.env.code, 0);
  alice = await broker.login('alice', 'alice-pw');
});

after(async () => {
  if (browser) await browser.close();
  if (broker) await broker.stop();
});

async function newPage({ width = 1280, height = 800 } = {}) {
  const ctx = await browser.newContext({ viewport: { width, height }, locale: 'en-US' });
  ctx.on('request', (req) => requests.push(req.url()));
  ctx.on('websocket', (ws) => requests.push(ws.url()));
  const page = await ctx.newPage();
  // Generous: ctest runs other tests beside this one on a small machine.
  page.setDefaultTimeout(20000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.errors = errors;
  return page;
}

async function logIn(page, user, password, hash = '') {
  await page.goto(broker.url + '/' + hash);
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('link', { name: 'Topics' }).waitFor();
}

async function registerTopic(token, name) {
  const r = await broker.api('PUT', 'topics', { token, body: { name } });
  assert.equal(r.env.code, 0, JSON.stringify(r.env));
}

test('login refuses with a clear message, logs in, and logout forgets the token', async () => {
  const page = await newPage();
  await page.goto(broker.url + '/');
  await page.getByLabel('User name').fill('alice');
  await page.getByLabel('Password').fill('wrong');
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByText('Wrong user name or password.').waitFor();

  await page.getByLabel('Password').fill('alice-pw');
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('heading', { name: 'Topics' }).waitFor();
  assert.ok(await page.evaluate(() => localStorage.getItem('quro.token')));

  await page.getByRole('button', { name: 'Log out' }).click();
  await page.getByRole('button', { name: 'Log in' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('quro.token')), null);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('register a topic and publish to it from the page', async () => {
  const page = await newPage();
  await logIn(page, 'alice', 'alice-pw', '#/explorer');
  await page.getByLabel('Topic name').fill('room1/temp');
  await page.locator('#reg-full').getByText('alice/room1/temp').waitFor();
  await page.getByRole('button', { name: 'Register a topic' }).click();
  // The view moves on to the new topic at once (the confirmation it showed
  // may already be gone): its stored messages open under the full name.
  await page.getByRole('heading', { name: 'alice/room1/temp' }).waitFor();

  await page.getByRole('link', { name: 'Publish' }).click();
  await page.getByLabel('Topic', { exact: true }).selectOption('alice/room1/temp');
  await page.getByLabel('Payload').fill('{"t": 21.5}');
  await page.getByText('Valid JSON').waitFor();
  await page.getByLabel('QoS').selectOption('1');
  await page.getByRole('button', { name: 'Publish', exact: true }).click();
  // Generous: a stored publication from this route can wait on the database.
  await page.getByTestId('publish-outcome').getByText('Handed to the broker').waitFor({ timeout: 20000 });
  // The last ten publications are kept and replayable.
  await page.getByRole('button', { name: 'Replay' }).first().waitFor();
  await page.context().close();
});

test('the publication from the page is stored and listed in its time window', async () => {
  const rows = await broker.api('POST', 'messages/getMsgByTopic', { token: alice, body: { topic: 'alice/room1/temp' } });
  assert.equal(rows.env.data.messages.length, 1, 'one stored row');
  assert.equal(rows.env.data.messages[0].content, '{"t": 21.5}');
  const page = await newPage();
  await logIn(page, 'alice', 'alice-pw', '#/explorer/alice%2Froom1%2Ftemp?w=15m');
  const row = page.locator('tr.clickable').first();
  await row.getByText('{"t":21.5}').waitFor();
  await row.click();
  await page.getByTestId('inspector').getByText('"t"').waitFor();
  await page.context().close();
});

// The same listing with a row that the local bridge stored from an MQTT client.
test('a stored message is listed newest first in its time window and opens in the inspector', async () => {
  await registerTopic(alice, 'room2/temp');
  const dev = await MqttClient.connect(broker.port, { clientId: 'thermo-2', username: 'alice', password: 'alice-pw' });
  try {
    await dev.publish('alice/room2/temp', '{"t": 19}', 1);
    await dev.publish('alice/room2/temp', '{"t": 19.5}', 2);
  } finally { dev.close(); }
  const page = await newPage();
  await logIn(page, 'alice', 'alice-pw', '#/explorer/alice%2Froom2%2Ftemp?w=15m');
  const rows = page.locator('tr.clickable');
  await rows.first().getByText('{"t":19.5}').waitFor();
  assert.equal(await rows.count(), 2);
  await rows.first().getByText('thermo-2').waitFor();
  await rows.first().click();
  const insp = page.getByTestId('inspector');
  await insp.getByText('"t"').waitFor();
  await insp.getByRole('tab', { name: 'Changes' }).click();
  await insp.getByText('19.5').waitFor();
  // Outside the window: nothing.
  await page.goto(broker.url + '/#/explorer/alice%2Froom2%2Ftemp?w=custom&from=1000&to=2000');
  await page.getByText('No stored messages in this window.').waitFor();
  await page.context().close();
});

test('a refused publication is shown in place and keeps the user logged in', async () => {
  await registerTopic(alice, 'soon/gone');
  const page = await newPage();
  await logIn(page, 'alice', 'alice-pw', '#/publish?topic=alice%2Fsoon%2Fgone');
  await page.getByLabel('Topic', { exact: true }).selectOption('alice/soon/gone');
  // The topic goes away behind the page's back: the broker answers 401, code 1.
  const list = await broker.api('GET', 'topics', { token: alice });
  const tp = list.env.data.topics.find((x) => x.name === 'alice/soon/gone');
  assert.equal((await broker.api('DELETE', `topics/${tp.id}`, { token: alice })).env.code, 0);
  await page.getByLabel('Payload').fill('on');
  await page.getByRole('button', { name: 'Publish', exact: true }).click();
  await page.getByTestId('publish-outcome').getByText('You are still logged in').waitFor();
  assert.ok(await page.evaluate(() => localStorage.getItem('quro.token')));
  await page.getByRole('link', { name: 'Topics' }).click();
  await page.getByRole('heading', { name: 'Topics' }).waitFor();
  await page.context().close();
});

test('a dashboard shows a value published by an MQTT client, and still shows it after a reload', async () => {
  await registerTopic(alice, 'dash/temp');
  const page = await newPage();
  await logIn(page, 'alice', 'alice-pw', '#/dashboards');
  await page.getByRole('button', { name: '+ New dashboard' }).click();
  await page.getByLabel('Name').fill('Greenhouse');
  await page.getByRole('button', { name: 'Create' }).click();
  await page.getByRole('heading', { name: 'Greenhouse' }).waitFor();
  await page.getByRole('button', { name: '+ Add widget' }).click();
  await page.getByLabel('Widget', { exact: true }).selectOption('value');
  await page.getByLabel('Title', { exact: true }).fill('Air');
  await page.getByLabel('Topic', { exact: true }).selectOption('alice/dash/temp');
  await page.getByLabel('JSON path (optional)').fill('temp');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('button', { name: 'Done' }).click();
  const tile = page.getByTestId('tile-value');
  await tile.getByText('no value yet').waitFor();
  // Live first, once the page's own MQTT connection is up.
  await page.locator('.live-dot[data-state="online"]').waitFor();

  const dev = await MqttClient.connect(broker.port, { clientId: 'greenhouse-1', username: 'alice', password: 'alice-pw' });
  try {
    await dev.publish('alice/dash/temp', JSON.stringify({ temp: 23.4, hum: 51 }), 1);
  } finally { dev.close(); }
  await tile.getByText('23.4').waitFor();

  await page.reload();
  await page.getByTestId('tile-value').getByText('23.4').waitFor();
  await page.context().close();
});

test('a normal user sees no administrator views; the administrator sees clients and users', async () => {
  const page = await newPage();
  await logIn(page, 'alice', 'alice-pw', '#/explorer');
  assert.equal(await page.getByRole('link', { name: 'Clients' }).count(), 0);
  assert.equal(await page.getByRole('link', { name: 'Users' }).count(), 0);
  await page.goto(broker.url + '/#/users');
  await page.getByText('This page is for the administrator only.').waitFor();
  await page.goto(broker.url + '/#/clients');
  await page.getByText('This page is for the administrator only.').waitFor();
  await page.context().close();

  const dev = await MqttClient.connect(broker.port, { clientId: 'boiler-17', username: 'bob', password: 'bob-pw' });
  try {
    const adm = await newPage({ width: 390, height: 844 });
    await logIn(adm, 'quro', 'wexhalm', '#/clients');
    await adm.locator('tr[data-client="boiler-17"]').getByText('bob').waitFor();
    await adm.locator('tr[data-client="boiler-17"]').getByRole('button', { name: 'Disconnect' }).click();
    await adm.getByRole('button', { name: 'Disconnect' }).last().click(); // the confirmation
    await adm.getByText('Disconnected boiler-17.').waitFor();
    await waitUntil(async () => (await adm.locator('tr[data-client="boiler-17"]').count()) === 0, 5000, 'row gone');

    await adm.getByRole('link', { name: 'Users' }).click();
    await adm.locator('tr[data-user="bob"]').waitFor();
    await adm.locator('#users-csv').fill('carol,c-pw\ndave,d-pw\nbob,ignored');
    await adm.getByRole('button', { name: 'Create', exact: true }).click();
    await adm.getByText('Created 2 of 3 users.').waitFor();
    await adm.locator('tr[data-user="dave"]').getByRole('button', { name: 'Delete' }).click();
    await adm.getByText('This also deletes all topics, stored messages and dashboards of dave.').waitFor();
    await adm.getByRole('button', { name: 'Delete' }).last().click();
    await adm.getByText('Deleted dave.').waitFor();
    assert.deepEqual(adm.errors, []);
    await adm.context().close();
  } finally { dev.close(); }
});

test('the page stays responsive while a client publishes 1,000 messages per second to a topic it shows', async () => {
  await registerTopic(alice, 'flood/x');
  const page = await newPage();
  await logIn(page, 'alice', 'alice-pw', '#/explorer/alice%2Fflood%2Fx?w=15m');
  await page.locator('.live-dot[data-state="online"]').waitFor();
  // Longest gap between timer ticks of the page's main thread.
  await page.evaluate(() => {
    window.__gap = 0; let lastTick = performance.now();
    window.__lag = setInterval(() => { const n = performance.now(); window.__gap = Math.max(window.__gap, n - lastTick); lastTick = n; }, 20);
  });
  const dev = await MqttClient.connect(broker.port, { clientId: 'flooder', username: 'alice', password: 'alice-pw' });
  let sent = 0;
  const t0 = Date.now();
  try {
    // 3 s at 1,000 messages per second, in 10 ms slices.
    while (Date.now() - t0 < 3000) {
      const due = Math.floor((Date.now() - t0) / 1000 * 1000);
      while (sent < due) { dev.publish('alice/flood/x', JSON.stringify({ n: sent, v: Math.random() }), 0); sent++; }
      if (sent === 1500) {
        // A click during the flood is answered at once.
        const c0 = Date.now();
        await page.getByRole('button', { name: '1 h' }).click();
        await page.locator('button[data-window="1h"][aria-pressed="true"]').waitFor({ timeout: 2000 });
        assert.ok(Date.now() - c0 < 1500, `click answered after ${Date.now() - c0} ms`);
      }
      await new Promise((r) => setTimeout(r, 10));
    }
    await dev.publish('alice/flood/x', JSON.stringify({ n: 'last' }), 1);
  } finally { dev.close(); }
  await page.getByTestId('last-value').getByText('"n":"last"').waitFor({ timeout: 10000 });
  const gap = await page.evaluate(() => window.__gap);
  assert.ok(sent >= 2700, `sent ${sent}`);
  assert.ok(gap < 700, `main thread blocked for ${Math.round(gap)} ms`);
  await page.context().close();
});

test('without a WebSocket listener the live parts say so and the rest works', async () => {
  const plain = await new Broker({ ws: false }).start();
  try {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
    ctx.on('request', (req) => requests.push(req.url()));
    const page = await ctx.newPage();
    await page.goto(plain.url + '/');
    await page.getByLabel('User name').fill('quro');
    await page.getByLabel('Password').fill('wexhalm');
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.locator('.live-dot[data-state="unavailable"]').waitFor();
    await page.getByText("Live values need the broker's WebSocket listener").first().waitFor();
    // The initial password is pointed out.
    await page.getByText('The administrator still has the initial password.').waitFor();
    await page.getByLabel('Topic name').fill('a/b');
    await page.getByRole('button', { name: 'Register a topic' }).click();
    await page.getByRole('heading', { name: 'quro/a/b' }).waitFor();
    await ctx.close();
  } finally { await plain.stop(); }
});

test('every view in both languages loads without errors and asks nothing of another origin', async () => {
  for (const lang of ['en', 'zh']) {
    const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, locale: lang === 'zh' ? 'zh-CN' : 'en-US' });
    ctx.on('request', (req) => requests.push(req.url()));
    ctx.on('websocket', (ws) => requests.push(ws.url()));
    await ctx.addInitScript(([tk]) => { localStorage.setItem('quro.user', 'quro'); localStorage.setItem('quro.token', tk); }, [admin]);
    const page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    for (const view of ['explorer', 'publish', 'dashboards', 'clients', 'users', 'account']) {
      await page.goto(`${broker.url}/#/${view}`);
      await page.locator('main h1').waitFor();
      const title = await page.locator('main h1').first().textContent();
      assert.equal(/[\u4e00-\u9fff]/.test(title), lang === 'zh', `${view} title "${title}" in ${lang}`);
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  }
  const outside = requests.filter((u) => !/^(https?|wss?):\/\/127\.0\.0\.1:\d+\//.test(u) && !u.startsWith('data:') && !u.startsWith('blob:'));
  assert.deepEqual(outside, []);
});
