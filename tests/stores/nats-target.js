// The local test store's NATS target with JetStream on, as the local server publishes its bucket
// notifications to a broker: one JSON document per event on one subject, the object key
// query-escaped in "Key" and in the record's s3.object.key. Each publication waits for the
// stream's acknowledgement; a document that cannot be delivered now (no server, no stream yet)
// waits with those after it and is sent again, in order, as the server's queue directory keeps
// undelivered events. Each document carries a message id of its own (Nats-Msg-Id), kept through
// its retries, so that one the stream stored but whose acknowledgement was lost (a broker
// restart) is dropped as a duplicate when it is sent again, not stored twice.

import { randomBytes } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { connect } from 'nats';

const UNRESERVED = /[A-Za-z0-9\-_.~]/;
const RETRY_MS = 100;
const PUBLISH_TIMEOUT_MS = 2000;

// Query escaping: a blank as "+", every UTF-8 byte outside A-Za-z0-9-_.~ as %XX.
export function queryEscape(text) {
  let escaped = '';
  for (const byte of Buffer.from(text, 'utf8')) {
    const c = String.fromCharCode(byte);
    if (UNRESERVED.test(c)) escaped += c;
    else if (c === ' ') escaped += '+';
    else escaped += `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return escaped;
}

// The document of a listen-stream event in the form the server's queue targets send it.
export function queuedDocument(doc) {
  const [record] = doc.Records;
  const key = queryEscape(record.s3.object.key);
  return {
    ...doc,
    Key: `${record.s3.bucket.name}/${key}`,
    Records: [{ ...record, s3: { ...record.s3, object: { ...record.s3.object, key } } }],
  };
}

// Connects to `url` and publishes each text handed to send(TEXT, KEY) to `subject`. `delivered`
// lists { key, seq, text } of each document the stream acknowledged, in order; `waiting()`
// counts those not yet delivered.
export async function startNatsTarget({ url, subject }) {
  const nc = await connect({
    servers: url,
    name: 'local-store',
    maxReconnectAttempts: -1,
    reconnectTimeWait: RETRY_MS,
  });
  const js = nc.jetstream({ timeout: PUBLISH_TIMEOUT_MS });
  const queue = [];
  const delivered = [];
  const ids = `local-store-${randomBytes(6).toString('hex')}`;
  let sent = 0;
  let closed = false;
  let wake = () => {};

  async function deliverInOrder() {
    while (!closed) {
      if (queue.length === 0) {
        await new Promise((resolve) => (wake = resolve));
        continue;
      }
      const { text, key, msgID } = queue[0];
      try {
        const ack = await js.publish(subject, Buffer.from(text, 'utf8'), { msgID });
        delivered.push({ key, seq: ack.seq, text }); // a duplicate: the seq stored before
        queue.shift();
      } catch {
        if (!closed) await sleep(RETRY_MS);
      }
    }
  }
  const delivering = deliverInOrder();

  return {
    delivered,
    waiting: () => queue.length,
    send(text, key) {
      sent += 1;
      queue.push({ text, key, msgID: `${ids}-${sent}` });
      wake();
    },
    async close() {
      closed = true;
      wake();
      await nc.close();
      await delivering;
    },
  };
}
