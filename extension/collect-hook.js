'use strict';
// The storefront's own world, at document start: the hook goes in before the
// page's scripts make their first request.
import { install } from './storefront/shopee/collect-hook.js';

install(window);
