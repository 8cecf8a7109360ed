'use strict';
// The extension's service worker: the only part that calls the backend.
// The browser may stop it at any moment, so it keeps nothing that matters in
// its globals: settings and the image-block set live in chrome.storage; the
// header captures, ports and retry marks are memory of this run only.
// Listeners are registered synchronously at the top level so that their
// events wake a stopped worker.
import * as hosts from './common/hosts.js';
import * as timing from './common/timing.js';
import * as capturing from './worker/bg-capture.js';
import * as media from './worker/bg-fetch.js';
import * as messages from './worker/bg-messages.js';
import * as nav from './worker/bg-nav.js';
import * as rules from './worker/bg-rules.js';
import * as session from './worker/bg-session.js';

const env = {
  chrome,
  fetch: (url, init) => fetch(url, init),
  timing,
  hosts,
  log: console,
};

const capture = capturing.createCapture();
const navRetry = nav.createRetry(env);

chrome.runtime.onMessage.addListener(messages.listener(env, capture));
chrome.runtime.onConnect.addListener(capture.onConnect);
chrome.runtime.onConnect.addListener((port) => media.onMediaPort(env, port));
chrome.webRequest.onBeforeSendHeaders.addListener(capture.onHeaders, { urls: capturing.itemPatterns(env.hosts) }, [
  'requestHeaders',
  'extraHeaders',
]);
// Fire-and-forget work still ends in the console when it fails.
const logFailure = (what) => (err) => env.log.warn(what, err && err.message);

chrome.tabs.onRemoved.addListener((tabId) => {
  capture.forget(tabId);
  rules.tabClosed(env, tabId).catch(logFailure('image block set:'));
});
chrome.webNavigation.onErrorOccurred.addListener((details) => {
  navRetry.onError(details).catch(logFailure('pdd retry:'));
});
chrome.alarms.onAlarm.addListener((alarm) => {
  session.onAlarm(env, alarm).catch(logFailure('session refresh:'));
});

session.createAlarm(env).catch(logFailure('session alarm:'));
rules.restore(env).catch(logFailure('image block restore:'));

// The worker's one namespace, for a look from the console (and the page
// tests): its env, the memory of this run and the modules they act through.
self.KeloWorker = Object.freeze({ env, timing, capture, navRetry, session });
