// The listed-user email job done the way a Node.js team would write it with
// the usual libraries, as a yardstick for `email` in bench/burst_bench.cc:
// zeebe-node takes the jobs, ioredis reads the project's SMTP account and
// the platform token from Redis, undici asks the platform for the users'
// addresses, nodemailer sends one HTML email over implicit TLS.
//
// Per job:
//   1. the "config" custom header (JSON text): title, content, users;
//   2. ${name} in the title and content replaced with the job's variables;
//   3. the project ("#project" variable) and its SMTP account: the first
//      record of the Redis hash "<project>/setting", member "email" (host,
//      port, from, password; names matched without regard to case);
//   4. the platform token: field <project> of the Redis hash "authToken"
//      ({"tokenType","accessToken","expiresAt"}), kept until 5 s before it
//      expires;
//   5. the listed users' addresses: GET <platform>/core/user?query=
//      {"filter":{"_id":{"$in":[ids]}},"project":{"email":1,"id":1}};
//   6. one HTML email to them, a copy to the sender;
//   7. complete the job with its variables, or fail it with the error text.
//
// Settings (environment):
//   ZEEBE_GATEWAY   host:port of the engine's gateway (plain text)
//   REDIS_ADDR      host:port of Redis; REDIS_PASSWORD its password
//   PLATFORM_URL    http://host:port of the platform's core service
//   CA_FILE         PEM file of the CA the SMTP servers' certificates chain to
//   POOL=1          nodemailer's connection pool (one pool per account,
//                   as many connections as jobs in hand)
//   JOB_TYPE        the job type (default "email")
// Installed by ./scripts/bench node into the build tree; run with NODE_PATH
// pointing at that node_modules.
'use strict';

const fs = require('fs');
const { ZBClient } = require('zeebe-node');
const Redis = require('ioredis');
const nodemailer = require('nodemailer');
const { request } = require('undici');

const kJobsInHand = 32;  // zeebe-node's own default

function required(name) {
  const v = process.env[name];
  if (!v) {
    console.error(`${name} is not set`);
    process.exit(2);
  }
  return v;
}

const gateway = required('ZEEBE_GATEWAY');
const [redisHost, redisPort] = required('REDIS_ADDR').split(':');
const platform = required('PLATFORM_URL');
const ca = fs.readFileSync(required('CA_FILE'));
const pool = process.env.POOL === '1';

const redis = new Redis({ host: redisHost, port: Number(redisPort), password: process.env.REDIS_PASSWORD || undefined });

// A member of a record by name, without regard to case.
function member(record, name) {
  if (record === null || typeof record !== 'object') return undefined;
  const key = Object.keys(record).find((k) => k.toLowerCase() === name.toLowerCase());
  return key === undefined ? undefined : record[key];
}

function render(text, variables) {
  return String(text ?? '').replace(/\$\{([^}]+)\}/g, (whole, name) => {
    const v = variables[name.trim()];
    if (v === undefined) return whole;
    return typeof v === 'string' ? v : JSON.stringify(v);
  });
}

async function account(project) {
  const mirror = await redis.hgetall(`${project}/setting`);
  const first = Object.values(mirror)[0];
  if (first === undefined) throw new Error(`no settings for project ${project}`);
  const email = member(JSON.parse(first), 'email') || {};
  return {
    host: member(email, 'host'),
    port: Number(member(email, 'port')),
    from: member(email, 'from'),
    password: member(email, 'password'),
  };
}

const tokens = new Map();  // project -> {authorization, until}

async function authorization(project) {
  const kept = tokens.get(project);
  if (kept && kept.until > Date.now()) return kept.authorization;
  const raw = await redis.hget('authToken', project);
  if (raw === null) throw new Error(`no token for project ${project}`);
  const t = JSON.parse(raw);
  const value = `${member(t, 'tokenType')} ${member(t, 'accessToken')}`;
  tokens.set(project, { authorization: value, until: Number(member(t, 'expiresAt')) * 1000 - 5000 });
  return value;
}

async function addresses(project, ids) {
  const query = { filter: { _id: { $in: ids } }, project: { email: 1, id: 1 } };
  const res = await request(`${platform}/core/user?query=${encodeURIComponent(JSON.stringify(query))}`, {
    headers: {
      'Content-Type': 'application/json',
      'Request-Type': 'service',
      'x-request-project': project,
      Authorization: await authorization(project),
    },
  });
  const body = await res.body.text();
  if (res.statusCode !== 200) throw new Error(body.trim());
  const users = JSON.parse(body);
  if (!Array.isArray(users)) throw new Error('the user query did not answer a list');
  return users.map((u) => member(u, 'email')).filter((e) => typeof e === 'string' && e !== '');
}

// One transport per account, as the library's pool is per transport.
const transports = new Map();

function transport(a) {
  const key = JSON.stringify(a);
  let t = transports.get(key);
  if (!t) {
    t = nodemailer.createTransport({
      host: a.host,
      port: a.port,
      secure: true,
      auth: { user: a.from, pass: a.password },
      tls: { ca },
      pool,
      maxConnections: kJobsInHand,
      maxMessages: Infinity,
    });
    transports.set(key, t);
  }
  return t;
}

async function handle(job) {
  const config = JSON.parse(job.customHeaders.config);
  const variables = job.variables;
  const project = variables['#project'];
  const a = await account(project);
  const ids = (config.users || []).map((u) => u.id);
  if (ids.length === 0) return;
  const to = await addresses(project, ids);
  await transport(a).sendMail({
    from: a.from,
    to,
    cc: a.from,
    subject: render(config.title, variables) || '无标题',
    html: render(config.content, variables).replaceAll('\\n', '<br>'),
  });
}

const zbc = new ZBClient(gateway, { useTLS: false, loglevel: 'NONE' });
zbc.createWorker({
  taskType: process.env.JOB_TYPE || 'email',
  maxJobsToActivate: kJobsInHand,
  timeout: 60000,
  taskHandler: async (job) => {
    try {
      await handle(job);
    } catch (e) {
      return job.fail(String(e && e.message ? e.message : e));
    }
    return job.complete(job.variables);
  },
});

process.on('SIGTERM', async () => {
  await zbc.close(2000).catch(() => {});
  redis.disconnect();
  for (const t of transports.values()) t.close();
  process.exit(0);
});
