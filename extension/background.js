'use strict';
// The extension's service worker: the only part that calls the backend.
// The browser may stop it at any moment, so it keeps nothing that matters in
// its globals: settings and the image-block set live in chrome.storage; the
// header captures, ports and retry marks are memory of this run only.
// Listeners are registered synchronously at the top level so that their
// events wake a stopped worker.
importScripts(
  'hosts.js',
  'timing.js',
  'bg-backend.js',
  'bg-fetch.js',
  'bg-submit.js',
  'bg-rules.js',
  'bg-bridge.js',
  'bg-messages.js',
  'bg-capture.js',
  'bg-nav.js',
  'bg-session.js',
);

const env = {
  chrome,
  fetch: (url, init) => fetch(url, init),
  timing: self.KeloTiming,
  hosts: self.KeloHosts,
  log: console,
};

const capture = KeloCapture.createCapture();
const navRetry = KeloNav.createRetry(env);

chrome.runtime.onMessage.addListener(KeloMessages.listener(env, capture));
chrome.runtime.onConnect.addListener(capture.onConnect);
chrome.runtime.onConnect.addListener((port) => KeloFetch.onMediaPort(env, port));
chrome.webRequest.onBeforeSendHeaders.addListener(capture.onHeaders, { urls: KeloCapture.itemPatterns(env.hosts) }, [
  'requestHeaders',
  'extraHeaders',
]);
// Fire-and-forget work still ends in the console when it fails.
const logFailure = (what) => (err) => env.log.warn(what, err && err.message);

chrome.tabs.onRemoved.addListener((tabId) => {
  capture.forget(tabId);
  KeloRules.tabClosed(env, tabId).catch(logFailure('image block set:'));
});
chrome.webNavigation.onErrorOccurred.addListener((details) => {
  navRetry.onError(details).catch(logFailure('pdd retry:'));
});
chrome.alarms.onAlarm.addListener((alarm) => {
  KeloSession.onAlarm(env, alarm).catch(logFailure('session refresh:'));
});

KeloSession.createAlarm(env).catch(logFailure('session alarm:'));
KeloRules.restore(env).catch(logFailure('image block restore:'));
