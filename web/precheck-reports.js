// The report outbox: parts written to a local database first, sent one at a
// time in key order, each removed only after the backend acknowledged
// exactly that part, failed sends retried every 30 s. Entries of another
// session stay stored until that user signs in again on that server.
//
// createPrecheckReports(session, send, update, dbName):
//   session() -> [server address, user name]
//   send(body) -> promise of the acknowledgement
//   update(snapshot, message, fresh, kind) shows progress in words; kind is
//     "saved", "sent" (last part of the snapshot acknowledged) or "failed".
(function () {
  "use strict";

  var RETRY_MS = 30000;
  var STORE = "parts";
  // Milliseconds of puts per task: a put clones its part on the page's
  // thread (several milliseconds for 20 problem rows), and a record of a
  // 50,000-row run has 2,500 parts.
  var PUT_MS = 8;
  var TEXT_SENT = "问题记录已上传 · 批次 ";
  var TEXT_MEMORY_ONLY = "问题记录未保存，请保持软件打开，正在重试";
  var TEXT_RETRY = "问题记录待上传，联网后自动重试";
  var TEXT_NO_RECEIPT = "未收到完整回执";
  var TEXT_UPLOADING = "正在上传问题记录…";

  // Bounds the backend enforces; a part outside them would be refused for
  // good and block its session's outbox.
  var PRE_ROWS = 20;
  var PRE_ISSUES = 40;
  var ROW_ID_BYTES = 512;
  var VERSION_BYTES = 16;
  var COUNT_KEYS = ["pass", "blocked", "repair", "pending", "missing"];

  function hexId() {
    var b = new Uint8Array(16);
    crypto.getRandomValues(b);
    var s = "";
    for (var i = 0; i < b.length; i++) s += (b[i] < 16 ? "0" : "") + b[i].toString(16);
    return s;
  }

  function text(v) {
    return v === null || v === undefined ? "" : String(v);
  }

  // Cuts to n characters (code points). A report of 5,000 rows cuts some
  // 100,000 texts, nearly all short: those are answered without a copy.
  function cutChars(s, n) {
    var t = text(s);
    if (t.length <= n) return t;
    var i = 0;
    for (var k = 0; k < n && i < t.length; k++) {
      var c = t.charCodeAt(i);
      i += c >= 0xd800 && c <= 0xdbff && i + 1 < t.length && (t.charCodeAt(i + 1) & 0xfc00) === 0xdc00 ? 2 : 1;
    }
    return t.slice(0, i);
  }

  // Cuts to n UTF-8 bytes on a character boundary.
  function cutBytes(s, n) {
    var t = text(s);
    // No UTF-16 unit takes more than 3 bytes.
    if (t.length * 3 <= n) return t;
    var out = "";
    var used = 0;
    var chars = Array.from(t);
    for (var i = 0; i < chars.length; i++) {
      var c = chars[i].codePointAt(0);
      var w = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
      if (used + w > n) break;
      used += w;
      out += chars[i];
    }
    return out;
  }

  // Report texts: addresses, bearer tokens, "key=value" secrets and API keys.
  var REPORT_URL = /https?:\/\/[^\s「」]+/gi;
  var REPORT_BEARER = /\bbearer\s+[^\s,;]+/gi;
  var REPORT_PAIR = /\b(?:api[_-]?key|token|cookie|password|authorization)\s*[:=]\s*[^\s,;&]+/gi;
  var REPORT_SK = /\bsk-[A-Za-z0-9_-]{10,}/g;
  // Every pattern above needs one of these; most texts hold none.
  var REPORT_MAY_HIDE = /[:=]|bearer|sk-/i;

  function maskReportText(s, limit) {
    var out = text(s);
    if (REPORT_MAY_HIDE.test(out)) {
      out = out
        .replace(REPORT_URL, "[链接]")
        .replace(REPORT_BEARER, "[已隐藏]")
        .replace(REPORT_PAIR, "[已隐藏]")
        .replace(REPORT_SK, "[已隐藏]");
    }
    return limit ? cutChars(out, limit) : out;
  }

  function pad6(n) {
    var s = String(n);
    while (s.length < 6) s = "0" + s;
    return s;
  }

  function scopeOf(session) {
    return JSON.stringify([text(session && session[0]), text(session && session[1])]);
  }

  // A record's time, later than the last one this page gave: parts go out
  // in key order, and two records of one millisecond would otherwise go in
  // the order of their random snapshot ids.
  var lastRecordMs = 0;
  function recordTime() {
    lastRecordMs = Math.max(Date.now(), lastRecordMs + 1);
    return new Date(lastRecordMs).toISOString();
  }

  function entryFor(scope, at, snapshot, part, body) {
    return { scope: scope, key: JSON.stringify([scope, at, snapshot, pad6(part)]), body: body };
  }

  function ackMatches(ack, body) {
    var rows = Array.isArray(body.rows) ? body.rows.length : 0;
    return !!ack && ack.ok === true && ack.snapshot === body.snapshot && ack.part === body.part && ack.received === rows;
  }

  function levelRank(issue) {
    return issue && issue.level === "error" ? 0 : 1;
  }

  function reportIssue(i) {
    return {
      field: cutChars(i && i.field, 40),
      word: cutChars(maskReportText(i && i.word), 160),
      level: cutChars(i && i.level, 24),
      message: maskReportText(i && i.message, 480),
    };
  }

  function aiIssue(v) {
    if (!v) return null;
    var level = v.needsHuman ? "pending" : v.error ? "error" : v.violated ? "blocked" : "pass";
    return reportIssue({ field: v.field, word: v.word, level: level, message: v.error || v.reason || "" });
  }

  function reportRow(row, status, verdict) {
    var issues = Array.isArray(row.issues) ? row.issues.slice() : [];
    // Stable: errors first, each group in its own order.
    var ordered = issues
      .map(function (x, i) {
        return [x, i];
      })
      .sort(function (a, b) {
        return levelRank(a[0]) - levelRank(b[0]) || a[1] - b[1];
      })
      .map(function (p) {
        return reportIssue(p[0]);
      });
    var out = {
      id: cutBytes(row.id, ROW_ID_BYTES),
      name: maskReportText(row.name, 320),
      status: status,
      category: maskReportText(row.reportCategory, 200),
      categoryId: cutChars(row.reportCategoryId, 50),
      issues: ordered.slice(0, PRE_ISSUES),
      omitted: Math.max(0, ordered.length - PRE_ISSUES),
      ai: aiIssue(verdict),
    };
    return out;
  }

  function openDatabase(name) {
    return new Promise(function (resolve) {
      var req;
      try {
        if (typeof indexedDB === "undefined" || !indexedDB) return resolve(null);
        req = indexedDB.open(name, 1);
      } catch (e) {
        return resolve(null);
      }
      req.onupgradeneeded = function () {
        var store = req.result.createObjectStore(STORE, { keyPath: "key" });
        store.createIndex("scope", "scope");
      };
      req.onsuccess = function () {
        resolve(req.result);
      };
      req.onerror = function () {
        resolve(null);
      };
      req.onblocked = function () {
        resolve(null);
      };
    });
  }

  function txDone(tx) {
    return new Promise(function (resolve, reject) {
      tx.oncomplete = function () {
        resolve();
      };
      tx.onerror = tx.onabort = function () {
        reject(tx.error || new Error("transaction failed"));
      };
    });
  }

  // count parts, part i made by make(i) once, when first wanted.
  function madeOnce(count, make) {
    var made = [];
    var parts = {
      count: count,
      at: function (i) {
        if (!(i in made)) made[i] = make(i);
        return made[i];
      },
      all: function () {
        var out = [];
        for (var i = 0; i < count; i++) out.push(parts.at(i));
        return out;
      },
    };
    return parts;
  }

  function createPrecheckReports(session, send, update, dbName) {
    var memory = []; // entries the database did not take, in key order
    var dbPromise = null;
    var busy = false;
    var again = false;
    var retryTimer = 0;
    var running = null;

    function db() {
      if (!dbPromise) {
        dbPromise = openDatabase(dbName).then(function (d) {
          // A database that did not open is tried again on the next use.
          if (!d) dbPromise = null;
          return d;
        });
      }
      return dbPromise;
    }

    function tell(snapshot, message, fresh, kind) {
      try {
        update(snapshot, message, fresh, kind);
      } catch (e) {
        // Progress text only.
      }
    }

    function keepInMemory(entries) {
      for (var i = 0; i < entries.length; i++) memory.push(entries[i]);
      memory.sort(function (a, b) {
        return a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
      });
    }

    async function store(parts) {
      var d = await db();
      if (!d) return false;
      var tx = null;
      try {
        tx = d.transaction(STORE, "readwrite");
        var s = tx.objectStore(STORE);
        var done = txDone(tx);
        // Later slices go out from the success of the slice before, which
        // keeps the one transaction open while frames are drawn between.
        var slice = function (from) {
          try {
            var began = Date.now();
            var end = from;
            var req = null;
            do req = s.put(parts.at(end++));
            while (end < parts.count && Date.now() - began < PUT_MS);
            if (end < parts.count) {
              req.onsuccess = function () {
                slice(end);
              };
            }
          } catch (e) {
            // A put that throws leaves the transaction open: the parts
            // before it must not be kept beside the copy in memory.
            tx.abort();
          }
        };
        slice(0);
        await done;
        return true;
      } catch (e) {
        try {
          if (tx) tx.abort();
        } catch (e2) {
          // Already ended.
        }
        return false;
      }
    }

    // Stores every part of one record together, in one transaction, or all
    // in memory; then flushes. make(i) answers the entry of part i + 1, and
    // is called as the parts are stored, so that making them shares the put
    // slices rather than holding the page in one task.
    async function enqueueParts(count, make) {
      if (!count) return;
      var parts = madeOnce(count, make);
      if (!(await store(parts))) keepInMemory(parts.all());
      flush();
    }

    function enqueue(entries) {
      if (!entries || !entries.length) return Promise.resolve();
      return enqueueParts(entries.length, function (i) {
        return entries[i];
      });
    }

    async function firstStored(scope) {
      var d = await db();
      if (!d) return null;
      return new Promise(function (resolve) {
        try {
          var tx = d.transaction(STORE, "readonly");
          var req = tx.objectStore(STORE).index("scope").openCursor(IDBKeyRange.only(scope));
          req.onsuccess = function () {
            resolve(req.result ? req.result.value : null);
          };
          req.onerror = function () {
            resolve(null);
          };
        } catch (e) {
          resolve(null);
        }
      });
    }

    async function removeStored(key) {
      var d = await db();
      if (!d) throw new Error("database unavailable");
      var tx = d.transaction(STORE, "readwrite");
      tx.objectStore(STORE).delete(key);
      await txDone(tx);
    }

    function scheduleRetry() {
      if (retryTimer) return;
      retryTimer = setTimeout(function () {
        retryTimer = 0;
        flush();
      }, RETRY_MS);
    }

    async function sendOne(scope) {
      var inMemory = true;
      var entry = null;
      for (var i = 0; i < memory.length; i++) {
        if (memory[i].scope === scope) {
          entry = memory[i];
          break;
        }
      }
      if (!entry) {
        entry = await firstStored(scope);
        inMemory = false;
      }
      if (!entry) return false;
      try {
        var ack = await send(entry.body);
        if (!ackMatches(ack, entry.body)) throw new Error(TEXT_NO_RECEIPT);
        if (inMemory) memory.splice(memory.indexOf(entry), 1);
        else await removeStored(entry.key);
      } catch (e) {
        tell(entry.body.snapshot, inMemory ? TEXT_MEMORY_ONLY : TEXT_RETRY, false, "failed");
        scheduleRetry();
        return false;
      }
      if (entry.body.part === entry.body.parts) {
        tell(entry.body.snapshot, TEXT_SENT + entry.body.run, false, "sent");
      }
      return true;
    }

    async function drain() {
      for (;;) {
        var s = session();
        if (!s || !s[1]) return;
        var scope = scopeOf(s);
        if (!(await sendOne(scope))) return;
        // A sign-out or switch ends this round; the new session flushes.
        if (scopeOf(session()) !== scope) return;
      }
    }

    // One flush at a time; a call during one makes another follow at once.
    function flush() {
      if (busy) {
        again = true;
        return running;
      }
      busy = true;
      running = (async function () {
        try {
          do {
            again = false;
            await drain();
          } while (again);
        } finally {
          busy = false;
        }
      })();
      return running;
    }

    function save(run, phase, rows, verdicts, stateOf, version) {
      var s = session();
      if (!rows || !rows.length || !s || !s[1]) return null;
      var scope = scopeOf(s);
      var at = recordTime();
      var snapshot = hexId();
      var counts = {};
      COUNT_KEYS.forEach(function (k) {
        counts[k] = 0;
      });
      // Problem rows with their state and verdict as they are now; made
      // into report rows as their parts are stored.
      var problems = [];
      var seen = {};
      var total = 0;
      for (var i = 0; i < rows.length; i++) {
        var row = rows[i] || {};
        var id = cutBytes(row.id, ROW_ID_BYTES);
        // One row per product: the backend refuses a part naming one twice.
        if (!id || seen[id]) continue;
        seen[id] = true;
        var verdict = verdicts ? (verdicts instanceof Map ? verdicts.get(row.id) : verdicts[row.id]) : null;
        var st = stateOf(row, verdict);
        if (!Object.prototype.hasOwnProperty.call(counts, st)) st = "missing";
        counts[st]++;
        total++;
        if (st !== "pass") problems.push([row, st, verdict]);
      }
      if (!total) return null;
      var parts = Math.max(1, Math.ceil(problems.length / PRE_ROWS));
      var make = function (p) {
        var body = {
          account: s[1],
          run: run,
          snapshot: snapshot,
          phase: phase,
          at: at,
          version: cutBytes(version, VERSION_BYTES),
          counts: counts,
          total: total,
          part: p + 1,
          parts: parts,
          rows: problems.slice(p * PRE_ROWS, (p + 1) * PRE_ROWS).map(function (x) {
            return reportRow(x[0], x[1], x[2]);
          }),
        };
        return entryFor(scope, at, snapshot, p + 1, body);
      };
      tell(snapshot, TEXT_UPLOADING, true, "saved");
      enqueueParts(parts, make);
      return snapshot;
    }

    return { id: hexId, save: save, enqueue: enqueue, enqueueParts: enqueueParts, flush: flush };
  }

  var api = {
    createPrecheckReports: createPrecheckReports,
    outboxEntry: entryFor,
    recordTime: recordTime,
    outboxScope: scopeOf,
    maskReportText: maskReportText,
    cutBytes: cutBytes,
    cutChars: cutChars,
    hexId: hexId,
  };
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else {
    window.createPrecheckReports = createPrecheckReports;
    window.keloOutbox = api;
  }
})();
