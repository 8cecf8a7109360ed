// Every 5 minutes the seller-centre tabs are asked to report their session;
// a tab whose bridge does not answer is reloaded so that it has one again.
import { PUSH } from '../common/messages.js';

const ALARM = 'kelo-session-refresh';
const PERIOD_MINUTES = 5;

// Kept when it exists: every worker start would otherwise push it 5 minutes
// on, and the bridges' own heartbeats wake the worker more often than that.
async function createAlarm(env) {
  const existing = await env.chrome.alarms.get(ALARM);
  if (existing && existing.periodInMinutes === PERIOD_MINUTES) return;
  await env.chrome.alarms.create(ALARM, { periodInMinutes: PERIOD_MINUTES });
}

function sellerPatterns(hosts) {
  return hosts.sellerCentres().map((h) => 'https://' + h + '/*');
}

async function onAlarm(env, alarm) {
  if (!alarm || alarm.name !== ALARM) return;
  let tabs = [];
  try {
    tabs = await env.chrome.tabs.query({ url: sellerPatterns(env.hosts) });
  } catch (_) {
    return;
  }
  await Promise.all(
    tabs.map((tab) =>
      env.chrome.tabs.sendMessage(tab.id, { type: PUSH.SESSION }).catch(() => env.chrome.tabs.reload(tab.id).catch(() => {})),
    ),
  );
}

export { ALARM, PERIOD_MINUTES, createAlarm, sellerPatterns, onAlarm };
