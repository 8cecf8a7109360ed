'use strict';
// The storefront's own world, at document start: the hook goes in before the
// page's scripts make their first request.
import { install } from '../collect-hook.js';

install(window);
