// The web console in Debian's Chromium (playwright-core, no browser
// download) against a real quro: login, topics and their stored messages,
// publishing, dashboards across a reload, administrator views, refusals,
// same-origin requests only, a page that stays responsive while a client
// publishes 1,000 messages per second to a topic it shows; every page runs
// under the console's content security policy, and no stored JSON, payload
// or outage of the broker or its database makes it misbehave.
import fs from 'node:fs';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { Broker, MqttClient, CHROMIUM, CONSOLE_CSP, waitUntil } from './harness.mjs';

let broker, browser, admin, alice;
const requests = []; // every URL any page asked for

before(async () => {
  broker = await new Broker().start();
  // A page answered by the tests (the added policy below) counts as public
  // for Chromium's local network checks, which would then refuse the
  // broker's WebSocket on 127.0.0.1.
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-features=LocalNetworkAccessChecks'] });
  admin = await broker.login('quro', 'wexhalm');
  const r = await broker.api('PUT', 'users', { token: admin, body: [{ username: 'alice', password: 'alice-pw' }, { username: 'bob', password: 'bob-pw' }] });
  assert.equal(r.env.code, 0);
  alice = await broker.login('alice', 'alice-pw');
});

after(async () => {
  if (browser) await browser.close();
  if (broker) await broker.stop();
});

// The console's page under its content security policy (added when the
// broker does not send it), with its errors, script dialogs and policy
// violations collected.
async function underPolicy(ctx) {
  await ctx.route((url) => url.pathname === '/' || url.pathname === '/index.html', async (route) => {
    const res = await route.fetch();
    const headers = res.headers();
    if (!headers['content-security-policy']) headers['content-security-policy'] = CONSOLE_CSP;
    await route.fulfill({ response: res, headers });
  });
}

function watch(page) {
  page.errors = [];
  page.dialogs = [];
  page.violations = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('dialog', (d) => { page.dialogs.push(`${d.type()}: ${d.message()}`); d.dismiss().catch(() => {}); });
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) page.violations.push(m.text()); });
}

// No script error, no script dialog, nothing the policy had to block.
function assertClean(page) {
  assert.deepEqual(page.errors, [], 'page errors');
  assert.deepEqual(page.dialogs, [], 'script dialogs');
  assert.deepEqual(page.violations, [], 'policy violations');
}

async function newPage({ width = 1280, height = 800 } = {}) {
  const ctx = await browser.newContext({ viewport: { width, height }, locale: 'en-US' });
  ctx.on('request', (req) => requests.push(req.url()));
  ctx.on('websocket', (ws) => requests.push(ws.url()));
  await underPolicy(ctx);
  const page = await ctx.newPage();
  // Generous: ctest runs other tests beside this one on a small machine.
  page.setDefaultTimeout(20000);
  watch(page);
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

  // Logging out revokes the token on the server, then forgets it here.
  const token = await page.evaluate(() => localStorage.getItem('quro.token'));
  const revoke = page.waitForRequest((r) => r.url().endsWith('/api/v2/logout') && r.method() === 'POST');
  await page.getByRole('button', { name: 'Log out' }).click();
  assert.equal((await revoke).headers().authorization, token);
  await page.getByRole('button', { name: 'Log in' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('quro.token')), null);
  assert.equal((await broker.api('GET', 'users/me', { token })).status, 401, 'the token is revoked');
  assertClean(page);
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
        // A click during the flood is answered.
        await page.getByRole('button', { name: '1 h' }).click();
        await page.locator('button[data-window="1h"][aria-pressed="true"]').waitFor();
      }
      await new Promise((r) => setTimeout(r, 10));
    }
    await dev.publish('alice/flood/x', JSON.stringify({ n: 'last' }), 1);
  } finally { dev.close(); }
  await page.getByTestId('last-value').getByText('"n":"last"').waitFor({ timeout: 10000 });
  const gap = await page.evaluate(() => window.__gap);
  assert.ok(sent >= 2700, `sent ${sent}`);
  // Only a page that froze fails here: how fast it stays is the benchmarks'
  // business, and a loaded machine may stall any page for a while.
  assert.ok(gap < 10000, `main thread blocked for ${Math.round(gap)} ms`);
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
    await underPolicy(ctx);
    await ctx.addInitScript(([tk]) => { localStorage.setItem('quro.user', 'quro'); localStorage.setItem('quro.token', tk); }, [admin]);
    const page = await ctx.newPage();
    watch(page);
    for (const view of ['explorer', 'publish', 'dashboards', 'clients', 'users', 'account']) {
      await page.goto(`${broker.url}/#/${view}`);
      await page.locator('main h1').waitFor();
      const title = await page.locator('main h1').first().textContent();
      assert.equal(/[\u4e00-\u9fff]/.test(title), lang === 'zh', `${view} title "${title}" in ${lang}`);
    }
    assertClean(page);
    await ctx.close();
  }
  const outside = requests.filter((u) => !/^(https?|wss?):\/\/127\.0\.0\.1:\d+\//.test(u) && !u.startsWith('data:') && !u.startsWith('blob:'));
  assert.deepEqual(outside, []);
});

// ---- stored data, payload bytes and CSV ----

test('a dashboard whose stored JSON carries handlers and markup runs no script', async () => {
  await registerTopic(alice, 'evil/t');
  const evil = {
    onclick: 'alert(1)', onerror: 'alert(2)', onmouseover: 'alert(3)', onfocus: 'alert(4)', autofocus: true,
    on: { click: 'alert(5)' }, style: { backgroundImage: 'url(javascript:alert(6))' }, href: 'javascript:alert(7)', text: 'x',
  };
  const img = '<img src=x onerror=alert(8)>';
  const widgets = [
    { id: 'a', type: 'value', title: evil, topic: 'alice/evil/t', unit: evil, path: evil, window: evil },
    { id: 'b', type: 'log', title: [evil, img], topic: 'alice/evil/t', window: 'x' },
    { id: 'c', type: 'button', title: img, label: evil, payload: evil, topic: 'alice/evil/t', qos: evil },
    { id: evil, type: 'gauge', title: evil, topic: 'alice/evil/t', min: evil, max: '9', unit: img },
    { type: 'chart', title: 'no topic', topic: evil },
    { type: evil, topic: 'alice/evil/t' },
  ];
  const r = await broker.api('PUT', 'projects', { token: alice, body: { name: img, description: img, content: JSON.stringify({ version: 1, widgets }) } });
  assert.equal(r.env.code, 0, JSON.stringify(r.env));
  const page = await newPage();
  await logIn(page, 'alice', 'alice-pw', '#/dashboards');
  await page.locator('[data-dashboard]').getByText(img).first().waitFor();
  await page.goto(`${broker.url}/#/dashboards/${r.env.data}?edit=1`);
  const cards = page.locator('[data-widget]');
  await cards.first().waitFor();
  assert.equal(await cards.count(), 4, 'the widgets without a topic or a known type are left out');
  for (let i = 0; i < 4; i++) { await cards.nth(i).locator('h3').hover(); await cards.nth(i).locator('h3').click(); }
  await page.getByRole('button', { name: img }).click(); // the button widget publishes its (empty) payload
  await page.getByRole('button', { name: 'Edit' }).first().click(); // the widget's editor shows the stored fields
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  const onAttrs = await page.evaluate(() => [...document.querySelectorAll('*')]
    .flatMap((el) => [...el.attributes].filter((a) => /^on/i.test(a.name) || /javascript:/i.test(a.value)).map((a) => `${el.tagName} ${a.name}`)));
  assert.deepEqual(onAttrs, []);
  assert.equal(await page.locator('img').count(), 0);
  assertClean(page);
  await page.context().close();
});

test('stored payloads keep their exact bytes in the inspector and the CSV, whose formula-like cells are quoted', async () => {
  await registerTopic(alice, 'bin/cam');
  const bytes = Buffer.from(Array.from({ length: 1000 }, (_, i) => (i < 2 ? 0xff - i : (i * 37 + 0x80) & 255)));
  const dev = await MqttClient.connect(broker.port, { clientId: 'cam-1', username: 'alice', password: 'alice-pw' });
  try {
    await dev.publish('alice/bin/cam', bytes, 1);
    await dev.publish('alice/bin/cam', '=HYPERLINK("http://x","y")', 1);
    await dev.publish('alice/bin/cam', '-2+3', 1);
  } finally { dev.close(); }
  const page = await newPage();
  await logIn(page, 'alice', 'alice-pw', '#/explorer/alice%2Fbin%2Fcam?w=15m');
  const rows = page.locator('tr.clickable');
  await rows.nth(2).waitFor();
  await rows.nth(2).click();
  const insp = page.getByTestId('inspector');
  assert.equal(await insp.getByTestId('size').getAttribute('data-bytes'), '1000');
  await insp.getByRole('tab', { name: 'Hex' }).click();
  const hex = await insp.getByTestId('hex').textContent();
  assert.ok(hex.startsWith('00000000  ff fe ' + bytes.subarray(2, 4).toString('hex').replace(/(..)(..)/, '$1 $2')), hex.slice(0, 60));
  assert.ok(!/null/.test(await insp.textContent()));
  await insp.getByRole('tab', { name: 'Base64' }).click();
  assert.equal(await insp.getByTestId('base64').textContent(), bytes.toString('base64'));

  const [dl] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export CSV' }).click()]);
  const lines = fs.readFileSync(await dl.path(), 'utf8').replace(/^\ufeff/, '').trim().split('\r\n');
  assert.equal(lines[0], 'id,time,timestamp,client_id,username,topic,size,encoding,payload');
  assert.equal(lines.length, 4);
  assert.ok(lines[1].endsWith(",4,,'-2+3"), lines[1]);
  assert.ok(lines[2].endsWith(',26,,"\'=HYPERLINK(""http://x"",""y"")"'), lines[2]);
  assert.ok(lines[3].endsWith(`,1000,base64,${bytes.toString('base64')}`), lines[3].slice(0, 120));
  assertClean(page);
  await page.context().close();
});

// ---- the broker's refusals and outages ----

test('a database the server cannot reach is said in a banner, keeps the user logged in, and the view comes back by itself', async () => {
  const page = await newPage();
  await logIn(page, 'alice', 'alice-pw', '#/explorer');
  await page.getByRole('heading', { name: 'Topics' }).waitFor();
  // Every route answers as the broker does when its database is out of reach.
  const down = (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ code: 1, msg: '失败', data: '数据库错误' }) });
  await page.route('**/api/v2/**', down);
  await page.getByRole('button', { name: 'Refresh' }).click();
  const banner = page.getByTestId('health');
  await banner.getByText('The server cannot reach its database').waitFor();
  await page.getByRole('link', { name: 'Publish' }).click();
  await page.getByTestId('publish-outcome').getByText('The server cannot reach its database').waitFor();
  assert.ok(await page.evaluate(() => localStorage.getItem('quro.token')), 'still logged in');
  assert.equal(await page.getByRole('button', { name: 'Log in' }).count(), 0);
  await page.unroute('**/api/v2/**', down);
  await banner.waitFor({ state: 'hidden' });
  await page.getByTestId('publish-outcome').getByText('The server cannot reach').waitFor({ state: 'detached' });
  assertClean(page);
  await page.context().close();
});

test('a topic name with wildcards is refused before sending, and a refusal shows the broker\'s words', async () => {
  const page = await newPage();
  await logIn(page, 'alice', 'alice-pw', '#/explorer');
  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT' && r.url().endsWith('/api/v2/topics')) puts.push(r.url()); });
  for (const name of ['room1/#', 'room1/+/temp']) {
    await page.getByLabel('Topic name').fill(name);
    await page.locator('#reg-full').getByText('No wildcards (+ #) in a topic name').waitFor();
    await page.getByRole('button', { name: 'Register a topic' }).click();
    await page.getByRole('alert').getByText('No wildcards (+ #) in a topic name').waitFor();
  }
  assert.equal(puts.length, 0);
  await page.route('**/api/v2/topics', (route) => (route.request().method() === 'PUT'
    ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ code: 3, msg: '失败', data: '主题名已存在' }) })
    : route.continue()));
  await page.getByLabel('Topic name').fill('room1/ok');
  await page.getByRole('button', { name: 'Register a topic' }).click();
  await page.getByText('The broker refused this: 主题名已存在').waitFor();
  assertClean(page);
  await page.context().close();
});

// ---- passwords ----

test('empty passwords are refused in place; the CSV import honours quotes and reports each rejected line', async () => {
  const page = await newPage();
  await logIn(page, 'quro', 'wexhalm', '#/users');
  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT' && r.url().endsWith('/api/v2/users')) puts.push(r.postDataJSON()); });
  const row = page.locator('table.compact tbody tr').first();
  await row.getByLabel('User name').fill('erin');
  await page.getByRole('button', { name: 'Create', exact: true }).click();
  await page.getByText('Enter a password for each user').waitFor();
  assert.equal(await row.getByLabel('Password').getAttribute('aria-invalid'), 'true');
  assert.equal(puts.length, 0);

  await row.getByLabel('User name').fill('');
  await page.locator('#users-csv').fill('username,password\nsensor-3,\nsensor-4\n"frank","pw,with,comma"\n"gina","say ""hi"""\n"hank,x');
  await page.getByRole('button', { name: 'Create', exact: true }).click();
  await page.getByText('Created 2 of 2 users.').waitFor();
  const report = page.getByTestId('csv-rejected');
  for (const line of ['line 2: empty password', 'line 3: no password', 'line 6: a quote is not closed']) await report.getByText(line).waitFor();
  assert.deepEqual(puts, [[{ username: 'frank', password: 'pw,with,comma' }, { username: 'gina', password: 'say "hi"' }]]);
  assert.equal(await page.locator('#users-csv').inputValue(), 'sensor-3,\nsensor-4\n"hank,x');
  await broker.login('frank', 'pw,with,comma');
  await broker.login('gina', 'say "hi"');
  assertClean(page);
  await page.context().close();
});

test('changing one\'s own password asks for the current one and keeps the session', async () => {
  assert.equal((await broker.api('PUT', 'users', { token: admin, body: [{ username: 'ivy', password: 'ivy-pw' }] })).env.code, 0);
  const page = await newPage();
  await logIn(page, 'ivy', 'ivy-pw', '#/account');
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/v2/users')) posts.push(r.postDataJSON()); });
  await page.getByLabel('New password', { exact: true }).fill('ivy-2');
  await page.getByLabel('Repeat new password').fill('ivy-2');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Enter your current password.').waitFor();
  assert.equal(posts.length, 0);
  await page.getByLabel('Current password').fill('wrong');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('The current password is wrong.').waitFor();
  const old = await page.evaluate(() => localStorage.getItem('quro.token'));
  await page.getByLabel('Current password').fill('ivy-pw');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Your password has been changed.').waitFor();
  assert.deepEqual(posts.at(-1), { username: 'ivy', password: 'ivy-2', oldPassword: 'ivy-pw' });
  assert.notEqual(await page.evaluate(() => localStorage.getItem('quro.token')), old);
  await page.getByRole('link', { name: 'Topics' }).click();
  await page.getByRole('heading', { name: 'Topics' }).waitFor();
  await page.getByText('No topics yet.').waitFor();
  await broker.login('ivy', 'ivy-2');
  assertClean(page);
  await page.context().close();
});

// ---- dashboards and the explorer in detail ----

test('dashboards: a value without unit, Done leaves edit mode for good, the empty text fits the mode, one stored point is drawn', async () => {
  await registerTopic(alice, 'one/pt');
  const dev = await MqttClient.connect(broker.port, { clientId: 'pt-1', username: 'alice', password: 'alice-pw' });
  try { await dev.publish('alice/one/pt', '{"v": 21.5}', 1); } finally { dev.close(); }
  const r = await broker.api('PUT', 'projects', { token: alice, body: { name: 'One point', description: '', content: JSON.stringify({ version: 1, widgets: [] }) } });
  const id = r.env.data;
  const page = await newPage();
  await logIn(page, 'alice', 'alice-pw', `#/dashboards/${id}?edit=1`);
  await page.getByText('This dashboard has no widgets yet. Choose Add widget.').waitFor();
  await page.getByRole('button', { name: 'Done' }).click();
  assert.ok(!page.url().includes('edit=1'), page.url());
  await page.reload();
  await page.getByText('This dashboard has no widgets. Choose Edit, then Add widget.').waitFor();
  await page.getByRole('button', { name: 'Edit', exact: true }).waitFor();

  const widgets = [
    { id: 'v', type: 'value', title: 'Plain', topic: 'alice/one/pt', path: 'v', window: 3600 },
    { id: 'c', type: 'chart', title: 'Chart', topic: 'alice/one/pt', path: 'v', window: 3600 },
  ];
  assert.equal((await broker.api('POST', 'projects', { token: alice, body: { id, content: JSON.stringify({ version: 1, widgets }) } })).env.code, 0);
  await page.reload();
  await page.getByTestId('tile-value').getByText('21.5').waitFor();
  assert.equal(await page.getByTestId('tile-value').textContent(), '21.5');
  // The single point is drawn in the accent colour (rgb 37 99 235).
  await page.waitForFunction(() => {
    const c = document.querySelector('[data-widget="chart"] canvas');
    if (!c || !c.width) return false;
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 200 && Math.abs(d[i] - 37) < 30 && Math.abs(d[i + 1] - 99) < 30 && Math.abs(d[i + 2] - 235) < 30) n++;
    return n > 10;
  });
  assertClean(page);
  await page.context().close();
});

test('at 390 px the explorer fits and shows the open topic first; stored arrivals join the table, QoS 0 ones are marked not stored', async () => {
  await registerTopic(alice, 'narrow/t');
  const dev = await MqttClient.connect(broker.port, { clientId: 'narrow-1', username: 'alice', password: 'alice-pw' });
  try {
    await dev.publish('alice/narrow/t', JSON.stringify({ msg: 'x'.repeat(600) }), 1);
    const page = await newPage({ width: 390, height: 844 });
    await logIn(page, 'alice', 'alice-pw', '#/explorer/alice%2Fnarrow%2Ft?w=15m');
    await page.getByTestId('last-value').getByText('xxxx').waitFor();
    await page.locator('tr.clickable').first().waitFor();
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390, 'no sideways scrolling');
    const detail = await page.locator('section.panel[aria-label="alice/narrow/t"]').boundingBox();
    const form = await page.locator('form.register-form').boundingBox();
    assert.ok(detail.y < form.y, 'the open topic comes before the registration form');
    await page.getByLabel('Topic name').fill('room1/temperature');
    assert.equal(await page.locator('#reg-full .hint').evaluate((el) => getComputedStyle(el).wordBreak), 'normal');
    assert.ok(!/null/.test(await page.locator('.lastval').textContent()));
    await page.locator('.live-dot[data-state="online"]').waitFor();

    await page.getByTestId('stored-total').getByText('1 stored in all').waitFor();
    await dev.publish('alice/narrow/t', 'warm', 1);
    await page.getByTestId('stored-total').getByText('2 stored in all').waitFor();
    await page.locator('tr.clickable').first().getByText('warm').waitFor();
    await dev.publish('alice/narrow/t', 'cold', 0);
    await page.getByTestId('last-value').getByText('cold').waitFor();
    await page.getByTestId('not-stored').getByText('not stored (QoS 0)').waitFor();
    assert.equal(await page.locator('tr.clickable').count(), 2);
    assertClean(page);
    await page.context().close();
  } finally { dev.close(); }
});

test('a stopped broker shows as lost, and the console comes back by itself after a restart', async () => {
  const b = await new Broker().start();
  try {
    const page = await newPage();
    await page.goto(b.url + '/#/explorer');
    await page.getByLabel('User name').fill('quro');
    await page.getByLabel('Password').fill('wexhalm');
    await page.getByRole('button', { name: 'Log in' }).click();
    const dot = page.locator('.live-dot');
    await page.locator('.live-dot[data-state="online"]').waitFor();
    await b.halt();
    await page.locator('.live-dot[data-state="lost"]').waitFor();
    await page.getByTestId('health').getByText('The broker cannot be reached').waitFor();
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.getByRole('alert').getByText('Cannot reach the broker').waitFor();
    await b.spawn();
    await page.getByTestId('health').waitFor({ state: 'hidden' });
    await page.getByText('No topics yet.').waitFor();
    await page.locator('.live-dot[data-state="online"]').waitFor();
    assert.equal(await dot.getAttribute('data-state'), 'online');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally { await b.stop(); }
});
