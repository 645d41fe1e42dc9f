// s3rver's file store writes an object's or a part's bytes through a write stream without an error
// listener: a file that cannot be opened or written (a folder gone, a name taken by a folder, a
// full disk) raises an error nobody handles, which ends the process, and the request never gets
// its answer. `answerWriteErrors` gives the store writes whose every failure rejects, so that the
// request that made it is answered with an error and the store goes on.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Readable } from 'node:stream';
import { pipeline } from 'node:stream/promises';

// Writes `content` (a Buffer or a readable stream) to `file`; resolves with its size and its
// digest (hex) by `algorithm`.
export async function writeHashed(file, content, algorithm) {
  const hash = crypto.createHash(algorithm);
  let size = 0;
  await pipeline(
    Buffer.isBuffer(content) ? Readable.from([content]) : content,
    async function* (source) {
      for await (const chunk of source) {
        hash.update(chunk);
        size += chunk.length;
        yield chunk;
      }
    },
    fs.createWriteStream(file),
  );
  return { size, digest: hash.digest('hex') };
}

// Replaces the object and part writes of `store` (an s3rver FilesystemStore) with ones that
// reject on any failure. Everything else, the files' names and what they hold, stays s3rver's.
export function answerWriteErrors(store) {
  store.putObject = async (object) => {
    const file = store.getResourcePath(object.bucket, object.key, 'object');
    await fs.promises.mkdir(path.dirname(file), { recursive: true });
    const { size, digest: md5 } = await writeHashed(file, object.content, 'md5');
    await store.putMetadata(object.bucket, object.key, object.metadata, md5);
    return { size, md5 };
  };
  store.putPart = async (bucket, uploadId, partNumber, content) => {
    const uploads = store.getResourcePath(bucket, undefined, 'uploads');
    const file = path.join(uploads, uploadId, partNumber.toString());
    await fs.promises.mkdir(path.dirname(file), { recursive: true });
    const { size, digest: md5 } = await writeHashed(file, content, 'md5');
    await fs.promises.writeFile(`${file}.md5`, md5);
    return { size, md5 };
  };
}
