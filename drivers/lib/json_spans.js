'use strict';
// Where the members of a JSON object lie in its bytes, without decoding the
// text or building its values. JSON.parse of a memory file of 100,000 goods
// decodes 7 MB into a string and builds 200,000 objects, most of half a
// second; walking the bytes takes a few milliseconds. The scan accepts what
// JSON.parse accepts (RFC 8259, whitespace around it; bytes of 0x80 and
// above pass as they are) and nests without recursion, so no text that
// JSON.parse reads can overflow its stack.

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const COLON = 0x3a;
const COMMA = 0x2c;
const OPEN_OBJECT = 0x7b;
const CLOSE_OBJECT = 0x7d;
const OPEN_ARRAY = 0x5b;
const CLOSE_ARRAY = 0x5d;
const LITERALS = ['true', 'false', 'null'].map((w) => Buffer.from(w));

// Every function below takes the bytes b and an index i; past the end b[i]
// is undefined, which matches no test, so a cut text fails where it ends.

function skipSpace(b, i) {
  for (;;) {
    const c = b[i];
    if (c !== 0x20 && c !== 0x0a && c !== 0x0d && c !== 0x09) return i;
    i++;
  }
}

const isDigit = (c) => c >= 0x30 && c <= 0x39;
const isHex = (c) => isDigit(c) || (c >= 0x61 && c <= 0x66) || (c >= 0x41 && c <= 0x46);

// Set by skipString: whether the string it passed holds an escape.
let sawEscape = false;

// i at an opening quote: the index after the closing one, or -1.
function skipString(b, i) {
  sawEscape = false;
  for (i++; ; i++) {
    const c = b[i];
    if (c === QUOTE) return i + 1;
    if (c === BACKSLASH) {
      sawEscape = true;
      switch (b[++i]) {
        case 0x75: // \uXXXX
          for (let k = 0; k < 4; k++) if (!isHex(b[++i])) return -1;
          break;
        case 0x22:
        case 0x5c:
        case 0x2f:
        case 0x62:
        case 0x66:
        case 0x6e:
        case 0x72:
        case 0x74:
          break;
        default:
          return -1;
      }
    } else if (!(c >= 0x20)) {
      return -1; // a control character, or the end
    }
  }
}

function skipDigits(b, i) {
  if (!isDigit(b[i])) return -1;
  while (isDigit(b[i])) i++;
  return i;
}

function skipNumber(b, i) {
  if (b[i] === 0x2d) i++;
  if (b[i] === 0x30) i++;
  else if ((i = skipDigits(b, i)) < 0) return -1;
  if (b[i] === 0x2e && (i = skipDigits(b, i + 1)) < 0) return -1;
  if (b[i] === 0x65 || b[i] === 0x45) {
    i++;
    if (b[i] === 0x2b || b[i] === 0x2d) i++;
    if ((i = skipDigits(b, i)) < 0) return -1;
  }
  return i;
}

function skipScalar(b, i) {
  if (b[i] === QUOTE) return skipString(b, i);
  for (const word of LITERALS) {
    if (b[i] === word[0]) {
      for (let k = 1; k < word.length; k++) if (b[i + k] !== word[k]) return -1;
      return i + word.length;
    }
  }
  return skipNumber(b, i);
}

// i at a member's opening quote: the index of its value, or -1.
function skipKey(b, i) {
  if (b[i] !== QUOTE || (i = skipString(b, i)) < 0) return -1;
  i = skipSpace(b, i);
  return b[i] === COLON ? skipSpace(b, i + 1) : -1;
}

// The closing byte of each container open around the value being skipped,
// the innermost at depth - 1; skipValue never runs inside itself, so one
// stack serves every call. Kept by a depth of its own: resizing the array
// at every value took a tenth of a memory file's load.
const open = [];

// i at a value: the index after it, or -1.
function skipValue(b, i) {
  let depth = 0;
  for (;;) {
    const c = b[i];
    if (c === OPEN_OBJECT || c === OPEN_ARRAY) {
      const close = c === OPEN_OBJECT ? CLOSE_OBJECT : CLOSE_ARRAY;
      i = skipSpace(b, i + 1);
      if (b[i] !== close) {
        open[depth++] = close;
        if (close === CLOSE_OBJECT && (i = skipKey(b, i)) < 0) return -1;
        continue;
      }
      i++;
    } else if ((i = skipScalar(b, i)) < 0) {
      return -1;
    }
    // After a value: close what ends here, then the next element or member.
    for (;;) {
      if (depth === 0) return i;
      i = skipSpace(b, i);
      const close = open[depth - 1];
      if (b[i] === COMMA) {
        i = skipSpace(b, i + 1);
        if (close === CLOSE_OBJECT && (i = skipKey(b, i)) < 0) return -1;
        break;
      }
      if (b[i] !== close) return -1;
      depth--;
      i++;
    }
  }
}

// The members of the object whose "{" is at i: calls onMember(keyStart,
// keyEnd, escaped, valueStart) for each (the key's bounds without its
// quotes; escaped: whether the key holds an escape), which reads the value
// and answers the index after it, or -1 when it is no JSON value (skipValue
// does both). Answers {close, end}, the index of the object's "}" and the
// one after it; or undefined when the bytes there are no JSON object.
function scanObject(b, i, onMember) {
  if (b[i] !== OPEN_OBJECT) return undefined;
  i = skipSpace(b, i + 1);
  if (b[i] === CLOSE_OBJECT) return { close: i, end: i + 1 };
  for (;;) {
    if (b[i] !== QUOTE) return undefined;
    const keyStart = i + 1;
    const keyEnd = skipString(b, i) - 1;
    if (keyEnd < 0) return undefined;
    const escaped = sawEscape;
    i = skipSpace(b, keyEnd + 1);
    if (b[i] !== COLON) return undefined;
    const valueEnd = onMember(keyStart, keyEnd, escaped, skipSpace(b, i + 1));
    if (valueEnd < 0) return undefined;
    i = skipSpace(b, valueEnd);
    if (b[i] === CLOSE_OBJECT) return { close: i, end: i + 1 };
    if (b[i] !== COMMA) return undefined;
    i = skipSpace(b, i + 1);
  }
}

// A key as JSON.parse reads it, from its bounds without the quotes.
function keyText(b, start, end, escaped) {
  return escaped ? JSON.parse(b.toString('utf8', start - 1, end + 1)) : b.toString('utf8', start, end);
}

module.exports = { scanObject, keyText, skipSpace, skipValue };
