'use strict';
// Seller centres, at document idle: the bridge between the listing script in
// the page's world and the worker.
import * as timing from './common/timing.js';
import { start } from './bridges/content-bridge.js';

start(globalThis, timing);
