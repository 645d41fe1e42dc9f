// The scratch file's disk use while the service moves an object: the largest allocated size
// (stat's blocks of 512 bytes, which leave out punched holes) and the largest apparent size,
// sampled every SAMPLE_MS.

import fs from 'node:fs';

export const SAMPLE_MS = 50;

// Samples `file` until stop() is called, which returns { allocated, size, samples } in bytes;
// samples count only the times the file was there.
export function sampleDiskUse(file) {
  const use = { allocated: 0, size: 0, samples: 0 };
  const timer = setInterval(() => {
    let stat;
    try {
      stat = fs.statSync(file);
    } catch (error) {
      if (error.code === 'ENOENT') return;
      throw error;
    }
    use.allocated = Math.max(use.allocated, stat.blocks * 512);
    use.size = Math.max(use.size, stat.size);
    use.samples += 1;
  }, SAMPLE_MS);
  return {
    stop() {
      clearInterval(timer);
      return use;
    },
  };
}
