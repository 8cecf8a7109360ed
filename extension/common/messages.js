// The names every part of the extension talks by: runtime messages to the
// worker, bridge requests of the seller-centre listing script, the worker's
// pushes, port names and the window messages of the two bridges. Senders and
// receivers both import them from here, so a name cannot drift on one side.

// Runtime messages to the worker, {type, ...}.
export const MSG = Object.freeze({
  SET_IMAGE_BLOCK: 'SET_IMAGE_BLOCK',
  COLLECT_LOG: 'COLLECT_LOG',
  GET_HEADERS: 'GetShopeeReqHeaders',
  LIST_FOLDERS: 'LIST_FOLDERS',
  SUBMIT: 'SUBMIT',
  SUBMIT_BATCH: 'SUBMIT_BATCH',
  GET_COOKIE: 'GET_COOKIE',
  PDD_GOODS_INFO: 'PDD_GOODS_INFO',
  GET_TASKS: 'GET_TASKS',
  SAVE_TASKS: 'SAVE_TASKS',
  // The pages' task lists, held by the worker: {op, platform, ...}.
  TASKS: 'KELO_TASKS',
  PAIR_CONFIG: 'PAIR_CONFIG',
  PAIRING_HEARTBEAT: 'PAIRING_HEARTBEAT',
});

// Bridge messages, {bridge: BRIDGE, type, payload}, relayed by the seller-centre bridge.
export const BRIDGE = 'kelo-upload';
export const BRIDGE_TYPE = Object.freeze({
  PULL_QUEUE: 'PULL_QUEUE',
  CLAIM: 'CLAIM',
  REPORT: 'REPORT',
  SIG_DUMP: 'SIG_DUMP',
  FAILURE_DUMP: 'FAILURE_DUMP',
  FETCH_IMAGE: 'FETCH_IMAGE',
  FETCH_VIDEO: 'FETCH_VIDEO',
  PUT_SESSION: 'PUT_SESSION',
  GET_RUN_CMD: 'GET_RUN_CMD',
  PAIRING_INFO: 'PAIRING_INFO',
});

// From the worker: on a storefront tab's collect port, and to each seller-centre tab.
export const PUSH = Object.freeze({
  ITEM_HEADERS: 'GetShopeeItemReqHeaders',
  SESSION: 'KELO_PUSH_SESSION',
});

export const PORT = Object.freeze({
  // A storefront tab's port for the pushed item-request headers.
  COLLECT: 'shopee-collect',
  // The seller-centre bridge's port for media answers in pieces.
  MEDIA: 'kelo-media',
});

// The `source` of window messages between a page and its bridge.
export const WINDOW = Object.freeze({
  UPLOAD: BRIDGE,
  UPLOAD_REPLY: 'kelo-upload-bridge',
  SESSION_PING: 'kelo-upload-session-ping',
  CONFIG: 'kelo-erp-config',
  CONFIG_DONE: 'kelo-erp-config-done',
  FOLDERS_CHANGED: 'kelo-erp-folders-changed',
});
