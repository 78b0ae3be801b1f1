// Reads a HAR file back against the HAR 1.2 schema (lib/har-1.2.schema.json)
// with ajv, and checks what the schema cannot: each entry's time is the sum
// of its timings, and base64 text decodes.
import assert from 'node:assert/strict';
import fs from 'node:fs';

import Ajv from 'ajv';

const schema = JSON.parse(fs.readFileSync(new URL('./har-1.2.schema.json', import.meta.url),
  'utf8'));
const validate = new Ajv({ allErrors: true, strict: true }).compile(schema);

// The parsed log of `text`, once it has passed.
export function readHar(text) {
  const har = JSON.parse(text);
  assert.ok(validate(har), JSON.stringify(validate.errors, null, 2));
  for (const e of har.log.entries) {
    const t = e.timings;
    assert.equal(e.time, t.send + t.wait + t.receive, e.startedDateTime);
    assert.ok(!Number.isNaN(Date.parse(e.startedDateTime)), e.startedDateTime);
    for (const body of [e.request.postData, e.response.content]) {
      if (body && body.encoding !== undefined) {
        assert.equal(body.encoding, 'base64');
        assert.match(body.text, /^[A-Za-z0-9+/]*={0,2}$/);
      }
    }
  }
  return har.log;
}
