// Serves a built export of the web front end (gui/frontend/dist) on 127.0.0.1 for a browser
// beside a local engine, as the desktop shell serves it to its window: the files as they are,
// the document for any other path (the pages of runners and runs have ids in their paths), and
// in the document, before any of its scripts, where the engine and the identity provider are.
//   node scripts/serve-front-end.mjs --dist DIR --port PORT --engine-port PORT --identity JSON
// --identity is the page's sign-in settings ({userPoolId, userPoolClientId, hostedDomain,
// userPoolEndpoint}). Prints "serving http://127.0.0.1:PORT" once it listens; ends on SIGTERM or
// SIGINT. Only GET and HEAD are answered.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

function fail(message) {
  console.error(`serve-front-end: ${message}`);
  process.exit(2);
}

function readArguments(argv) {
  const known = new Set(['--dist', '--port', '--engine-port', '--identity']);
  const given = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!known.has(argv[i]) || i + 1 >= argv.length) fail(`unknown or incomplete argument '${argv[i]}' (usage: --dist DIR --port PORT --engine-port PORT --identity JSON)`);
    given[argv[i].slice(2)] = argv[i + 1];
  }
  for (const name of known) if (given[name.slice(2)] === undefined) fail(`${name} is missing`);
  const port = (text, what) => {
    const n = Number(text);
    if (!/^\d+$/.test(text) || n < 1 || n > 65535) fail(`${what} must be a port number from 1 to 65535, not '${text}'`);
    return n;
  };
  let identity;
  try {
    identity = JSON.parse(given.identity);
  } catch (e) {
    fail(`--identity is not JSON: ${e.message}`);
  }
  if (typeof identity !== 'object' || identity === null || Array.isArray(identity)) fail('--identity must be a JSON object');
  const root = path.resolve(given.dist);
  if (!fs.existsSync(path.join(root, 'index.html'))) fail(`${root} holds no index.html: build the front end first (cd gui/frontend && npm run build)`);
  return { root, port: port(given.port, '--port'), enginePort: port(given['engine-port'], '--engine-port'), identity };
}

// Where the page finds its engine and its identity provider, run before its own scripts: the
// sign-in settings, the engine's port as the desktop shell gives it, and, where the user has
// not chosen an engine address in Settings, the choice "Local machine" (which reads that port).
const PAGE_SETTINGS = `(function(identity, port) {
  window.__QUARVELLINE_IDENTITY__ = identity;
  Object.defineProperty(window, '__QUARVELLINE_ENGINE__', { value: Object.freeze({ port: port }), writable: false, configurable: false });
  try {
    var key = 'quarvelline.settings.v1';
    var stored = JSON.parse(localStorage.getItem(key) || '{}');
    if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return;
    var general = stored.general !== null && typeof stored.general === 'object' ? stored.general : {};
    if (general.apiEndpoint === undefined || general.apiEndpoint === null) {
      general.apiEndpoint = 'local';
      stored.general = general;
      localStorage.setItem(key, JSON.stringify(stored));
    }
  } catch (e) {}
})`;

// The document with the page's settings in a script before its own: the values as JSON text in
// which "<" is escaped, so that none can close the script element.
function documentWith(root, enginePort, identity) {
  const html = fs.readFileSync(path.join(root, 'index.html'), 'utf8');
  const json = (value) => JSON.stringify(value).replace(/</g, '\\u003c');
  const script = `<script>${PAGE_SETTINGS}(${json(identity)}, ${json(enginePort)});</script>`;
  if (!html.includes('<head>')) fail(`${root}/index.html has no <head>`);
  return html.replace('<head>', `<head>\n    ${script}`);
}

// The file a request path names inside the export, or null (the document answers it).
export function fileFor(root, pathname) {
  let decoded;
  try {
    decoded = decodeURIComponent(pathname);
  } catch {
    return { refused: 400 };
  }
  if (decoded.includes('\0')) return { refused: 400 };
  const file = path.resolve(root, '.' + decoded);
  if (file !== root && !file.startsWith(root + path.sep)) return { file: null };
  try {
    return { file: fs.statSync(file).isFile() ? file : null };
  } catch {
    return { file: null };
  }
}

export function serve({ root, port, enginePort, identity }) {
  const page = Buffer.from(documentWith(root, enginePort, identity));
  const server = http.createServer((req, res) => {
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { allow: 'GET, HEAD', 'content-type': 'text/plain; charset=utf-8' });
      res.end('Only GET and HEAD are served.\n');
      return;
    }
    let url;
    try {
      url = new URL(req.url ?? '/', 'http://127.0.0.1');
    } catch {
      res.writeHead(400, { 'content-type': 'text/plain; charset=utf-8' });
      res.end('Malformed request path.\n');
      return;
    }
    const found = fileFor(root, url.pathname);
    if (found.refused) {
      res.writeHead(found.refused, { 'content-type': 'text/plain; charset=utf-8' });
      res.end('Malformed request path.\n');
      return;
    }
    const headers = { 'x-content-type-options': 'nosniff' };
    if (found.file === null || found.file === path.join(root, 'index.html')) {
      res.writeHead(200, { ...headers, 'content-type': TYPES['.html'], 'content-length': page.length, 'cache-control': 'no-cache' });
      res.end(req.method === 'HEAD' ? undefined : page);
      return;
    }
    const size = fs.statSync(found.file).size;
    res.writeHead(200, { ...headers, 'content-type': TYPES[path.extname(found.file)] ?? 'application/octet-stream', 'content-length': size });
    if (req.method === 'HEAD') return res.end();
    const stream = fs.createReadStream(found.file);
    stream.on('error', () => res.destroy());
    stream.pipe(res);
  });
  // A client that sends nothing is dropped rather than kept.
  server.headersTimeout = 10_000;
  server.requestTimeout = 30_000;
  return server;
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  const settings = readArguments(process.argv.slice(2));
  const server = serve(settings);
  server.on('error', (e) => fail(`cannot listen on 127.0.0.1:${settings.port}: ${e.message}`));
  server.listen(settings.port, '127.0.0.1', () => console.log(`serving http://127.0.0.1:${settings.port}`));
  const end = () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
  };
  process.on('SIGTERM', end);
  process.on('SIGINT', end);
}
