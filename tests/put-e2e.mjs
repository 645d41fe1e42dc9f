import { S3Client, PutObjectCommand, CreateBucketCommand } from '@aws-sdk/client-s3';
const c = new S3Client({ endpoint: 'http://127.0.0.1:29111', region: 'us-east-1', forcePathStyle: true,
  credentials: { accessKeyId: 'lak', secretAccessKey: 'lsk' } });
try { await c.send(new CreateBucketCommand({ Bucket: 'photos' })); } catch (e) { console.log(e.name); }
for (const key of process.argv.slice(2)) {
  await c.send(new PutObjectCommand({ Bucket: 'photos', Key: key, Body: 'hello ' + key }));
  console.log('put', key);
}
