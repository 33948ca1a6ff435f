// Opens the engine's event socket from pages in headless Chromium (Debian's), the way the
// desktop page does: new WebSocket(url, ["quarvelline.v1", "auth.bearer." + token]).
//   node event_socket.mjs <engine port> <token> <allowed page port> [chromium path]
// Serves a page on 127.0.0.1:<allowed page port> (an origin the engine allows) and another on a
// free port of 127.0.0.1 (an origin it does not), opens the socket from each and prints one JSON
// line per page: {"page":…,"origin":…,"opened":…,"protocol":…,"first":…,"pong":…,"closeCode":…}.
import http from 'node:http';
import { chromium } from 'playwright-core';

const [enginePort, token, allowedPort, executable = '/usr/bin/chromium'] = process.argv.slice(2);
if (!enginePort || !token || !allowedPort) {
  console.error('usage: node event_socket.mjs <engine port> <token> <allowed page port> [chromium path]');
  process.exit(2);
}

function servePage(port) {
  return new Promise((resolve, reject) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>event socket</title><p>QuarVelline event socket test page</p>');
    });
    server.once('error', reject);
    server.listen(Number(port), '127.0.0.1', () => resolve(server));
  });
}

// Runs in the page: opens the socket, waits for the first message (then asks for a pong) or for
// the close, bounded in time.
async function openSocket({ url, token }) {
  return await new Promise((resolve) => {
    const out = { opened: false, protocol: null, first: null, pong: false, closeCode: null };
    let ws;
    try {
      ws = new WebSocket(url, ['quarvelline.v1', 'auth.bearer.' + token]);
    } catch (e) {
      out.error = String(e);
      resolve(out);
      return;
    }
    const limit = setTimeout(() => { out.timedOut = true; try { ws.close(); } catch (_) {} resolve(out); }, 15000);
    ws.onopen = () => { out.opened = true; out.protocol = ws.protocol; };
    ws.onmessage = (m) => {
      if (out.first === null) {
        out.first = m.data;
        ws.send(JSON.stringify({ action: 'ping' }));
        return;
      }
      if (JSON.parse(m.data).type === 'pong') {
        out.pong = true;
        clearTimeout(limit);
        ws.close(1000);
        resolve(out);
      }
    };
    ws.onclose = (e) => { out.closeCode = e.code; clearTimeout(limit); resolve(out); };
  });
}

const allowed = await servePage(allowedPort);
const foreign = await servePage(0);
const browser = await chromium.launch({ executablePath: executable, args: ['--no-sandbox'] });
let failed = false;
try {
  for (const [name, server] of [['allowed', allowed], ['foreign', foreign]]) {
    const origin = `http://127.0.0.1:${server.address().port}`;
    const page = await browser.newPage();
    await page.goto(origin + '/');
    const result = await page.evaluate(openSocket, { url: `ws://127.0.0.1:${enginePort}/v1/events`, token });
    console.log(JSON.stringify({ page: name, origin, ...result }));
    await page.close();
  }
} catch (e) {
  console.error(String(e && e.stack || e));
  failed = true;
} finally {
  await browser.close();
  allowed.close();
  foreign.close();
}
process.exit(failed ? 1 : 0);
