'use strict';
// The local backend's own pages, at document idle: the web app hands its
// address and token to the extension.
import { start } from './bridges/config-bridge.js';

start(globalThis);
