// Frames on the wire. Ids are signed 64-bit integers, which a JavaScript
// number cannot hold exactly past 2^53, so this client keeps every id as its
// decimal text: parseFrame turns the id members into strings, and encodeFrame
// writes id strings back as bare JSON integers.

const ID_MEMBERS = new Set(['message_id', 'from', 'to', 'user_id', 'read_by', 'last_id']);
const INTEGER = /^-?(0|[1-9][0-9]*)$/;

// The server writes compact JSON, so a member name in quotes followed by a
// colon can only be a real member: inside a string every quote is escaped.
const ID_VALUE = /"(message_id|from|to|user_id|read_by|last_id)":(-?[0-9]+)/g;

export function parseFrame(text) {
  const value = JSON.parse(text.replace(ID_VALUE, '"$1":"$2"'));
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new Error('not a JSON object');
  }
  return value;
}

export function encodeFrame(request) {
  const marked = JSON.stringify(request, (name, value) =>
    ID_MEMBERS.has(name) && typeof value === 'string' && INTEGER.test(value)
      ? `\u0000${value}` : value);
  return marked.replace(/"\\u0000(-?[0-9]+)"/g, '$1');
}

export function isId(text) {
  return typeof text === 'string' && INTEGER.test(text);
}

// Orders two id strings numerically.
export function compareIds(a, b) {
  const x = BigInt(a);
  const y = BigInt(b);
  return x < y ? -1 : x > y ? 1 : 0;
}
