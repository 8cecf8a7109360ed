'use strict';
// The popup page in chromium against the real kelo-erp: save, the folder
// list, and pairing by code, with the real worker.
const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./lib/chromium.js');
const { startBackend } = require('./lib/backend.js');
const { copyExtension } = require('./lib/extension-copy.js');
const { serviceWorker } = require('./lib/worker.js');
const { waitFor } = require('./lib/timing.js');

describe('popup', () => {
  let backend, browser, ext, token, page;
  const folders = {};

  before(async () => {
    backend = await startBackend();
    token = await backend.setupAdmin();
    // Created out of tree order; the names carry markup that must stay text.
    folders.a = await backend.createFolder(token, '女装');
    folders.d = await backend.createFolder(token, '<b>D</b>');
    folders.b = await backend.createFolder(token, '上衣', folders.a.id);
    folders.c = await backend.createFolder(token, '<img src=x onerror=alert(1)>', folders.b.id);
    ext = copyExtension();
    browser = await launch({ extensionDir: ext.dir });
    await serviceWorker(browser.context, browser.extensionId);
  });

  after(async () => {
    if (browser) await browser.close();
    if (ext) ext.remove();
    if (backend) await backend.stop();
  });

  const popupUrl = () => `chrome-extension://${browser.extensionId}/popup.html`;
  const optionTexts = () => page.$$eval('#folder option', (os) => os.map((o) => o.textContent));
  const status = () => page.textContent('#status');
  const sync = (keys) => page.evaluate((k) => chrome.storage.sync.get(k), keys);
  const statusColour = () => page.$eval('#status', (el) => getComputedStyle(el).color);
  const GREEN = 'rgb(10, 122, 47)';
  const RED = 'rgb(220, 38, 38)';
  // Waits for the text; with a colour, the line must show it in that colour.
  const waitStatus = async (want, colour) => {
    await waitFor(async () => (await status()) === want, { what: `status "${want}"` }).catch(async (e) => {
      throw new Error(`${e.message}; it reads "${await status()}"`);
    });
    if (colour) assert.equal(await statusColour(), colour, want);
  };

  // A fresh page over the given storage, with PAIR_CONFIG messages counted.
  async function openPopup(storage) {
    if (page) await page.close();
    page = await browser.context.newPage();
    await page.goto(popupUrl());
    await page.evaluate(async (s) => {
      await chrome.storage.sync.clear();
      await chrome.storage.sync.set(s);
    }, storage);
    await page.reload();
    await page.evaluate(() => {
      self.pairMessages = 0;
      const send = chrome.runtime.sendMessage.bind(chrome.runtime);
      chrome.runtime.sendMessage = (m) => {
        if (m && m.type === 'PAIR_CONFIG') self.pairMessages += 1;
        return send(m);
      };
    });
    await waitFor(async () => (await page.$$('#folder option')).length > 1 || /加载失败/.test(await optionTexts()), {
      what: 'the folder list',
    });
  }

  beforeEach(async () => {
    await openPopup({ backendUrl: backend.url, token, pddCollectFolderId: 'pdd-1', pddCollectFolderName: '拼多多' });
  });

  it('lists folders depth-first with full-width indents, names as text, and the stored choice selected', async () => {
    assert.deepEqual(await optionTexts(), [
      '未分类（不指定）',
      '女装',
      '\u3000└ 上衣',
      '\u3000\u3000└ <img src=x onerror=alert(1)>',
      '<b>D</b>',
    ]);
    assert.equal(await page.$$eval('#folder img, #folder b', (x) => x.length), 0);
    await openPopup({ backendUrl: backend.url, token, collectFolderId: folders.b.id });
    assert.equal(await page.inputValue('#folder'), folders.b.id);
  });

  // The popup's timers, held in the page until the test runs them.
  const holdTimers = () =>
    page.evaluate(() => {
      self.timers = [];
      KeloPopup.timing.use({
        setTimeout: (fn, ms) => self.timers.push({ fn, ms, cancelled: false }),
        clearTimeout: (id) => (self.timers[id - 1].cancelled = true),
      });
    });
  const timers = () => page.evaluate(() => self.timers.map((t) => ({ ms: t.ms, cancelled: t.cancelled })));
  const runTimer = (i) => page.evaluate((k) => self.timers[k].fn(), i);

  it('saves an empty address as the local default, shows the folder-less status and then clears it', async () => {
    await holdTimers();
    await page.fill('#backendUrl', '   ');
    await page.click('#save');
    await waitStatus('已保存 ✓（未分类）', GREEN);
    assert.deepEqual(await timers(), [{ ms: 2600, cancelled: false }]);
    assert.deepEqual(await sync(['backendUrl', 'token', 'collectFolderId', 'collectFolderName']), {
      backendUrl: 'http://127.0.0.1:8099',
      token,
      collectFolderId: '',
      collectFolderName: '',
    });
    assert.equal(await page.inputValue('#backendUrl'), 'http://127.0.0.1:8099');

    // A second save restarts the wait: the first clear must not cut the new text short.
    await page.click('#save');
    await waitFor(async () => (await timers()).length === 2, { what: 'the second timer' });
    assert.deepEqual(await timers(), [
      { ms: 2600, cancelled: true },
      { ms: 2600, cancelled: false },
    ]);
    await runTimer(1);
    assert.equal(await status(), '');
  });

  it('saves the chosen Shopee folder by id and bare name and leaves the Pinduoduo target alone', async () => {
    await page.selectOption('#folder', folders.b.id);
    await page.fill('#token', `  ${token}  `);
    await page.click('#save');
    await waitStatus('已保存 ✓（采集到：上衣）');
    assert.deepEqual(await sync(null), {
      backendUrl: backend.url,
      token,
      collectFolderId: folders.b.id,
      collectFolderName: '上衣',
      pddCollectFolderId: 'pdd-1',
      pddCollectFolderName: '拼多多',
    });
  });

  it("reloads the list when the web app's folders change, keeping the selection", async () => {
    await page.selectOption('#folder', folders.d.id);
    await backend.createFolder(token, '新文件夹');
    await page.evaluate(() => chrome.storage.local.set({ foldersVersion: Date.now() }));
    await waitFor(async () => (await optionTexts()).includes('新文件夹'), { what: 'the new folder' });
    assert.equal(await page.inputValue('#folder'), folders.d.id);
  });

  it('shows the reason in the list when the folders cannot be loaded', async () => {
    await openPopup({ backendUrl: backend.url, token: 'not-a-token' });
    assert.deepEqual(await optionTexts(), ['（加载失败：HTTP 401）']);
  });

  it('sends nothing without an address or a code', async () => {
    const cases = [
      { address: '', code: '123456', want: '请先填「后端地址」' },
      { address: backend.url, code: '  ', want: '请填配对码' },
    ];
    for (const c of cases) {
      await page.fill('#backendUrl', c.address);
      await page.fill('#pairCode', c.code);
      await page.click('#pair');
      await waitStatus(c.want, RED);
    }
    assert.equal(await page.evaluate(() => self.pairMessages), 0);
    assert.equal((await sync(['token'])).token, token);
  });

  it('pairs by code, stores address, token and pairing id, and refuses the used code', async () => {
    // Another account's token stands in the popup until the claim replaces it.
    await openPopup({ backendUrl: 'http://127.0.0.1:1', token: 'old', pairingId: 'old-pairing' });
    const pair = await backend.pairingCode(token);
    await page.fill('#backendUrl', `${backend.url}/`);
    await page.fill('#pairCode', pair.code);
    await page.click('#pair');
    await waitStatus('配置成功 ✓ 已保存后端地址与 Token', GREEN);
    assert.deepEqual(await sync(['backendUrl', 'token', 'pairingId']), {
      backendUrl: backend.url,
      token,
      pairingId: pair.pairingId,
    });
    assert.deepEqual(await page.evaluate(() => chrome.storage.local.get(['token', 'backendUrl'])), {});
    assert.equal(await page.inputValue('#token'), token);
    assert.equal(await page.inputValue('#pairCode'), '');

    // The backend decides on a code's length: five digits are sent too.
    for (const code of [pair.code, pair.code.slice(0, 5)]) {
      await page.fill('#pairCode', code);
      await page.click('#pair');
      await waitStatus('配对失败：配对码无效或已过期', RED);
    }
    assert.equal(await page.evaluate(() => self.pairMessages), 3);
    assert.equal((await sync(['pairingId'])).pairingId, pair.pairingId);
  });

  it("lists the account's folders after pairing, and drops a reply asked with the old token", async () => {
    await openPopup({ backendUrl: backend.url, token: 'old' });
    assert.deepEqual(await optionTexts(), ['（加载失败：HTTP 401）']);
    // The next list reply (asked with the old token) is held until the test lets it go.
    await page.evaluate(() => {
      const send = chrome.runtime.sendMessage;
      let held = false;
      chrome.runtime.sendMessage = (m) => {
        const reply = send(m);
        if (!m || m.type !== 'LIST_FOLDERS' || held) return reply;
        held = true;
        return new Promise((done) => (self.release = () => done(reply)));
      };
    });
    await page.click('#refreshFolders');
    await waitFor(() => page.evaluate(() => typeof self.release === 'function'), { what: 'the held list request' });
    const pair = await backend.pairingCode(token);
    await page.fill('#pairCode', pair.code);
    await page.click('#pair');
    await waitStatus('配置成功 ✓ 已保存后端地址与 Token', GREEN);
    await waitFor(async () => (await optionTexts()).includes('女装'), { what: "the account's folders" });
    await page.evaluate(() => self.release());
    await page.evaluate(() => new Promise((done) => setTimeout(done, 300)));
    assert.deepEqual((await optionTexts()).slice(0, 2), ['未分类（不指定）', '女装']);
  });
});
