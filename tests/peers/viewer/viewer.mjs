// The WebRTC viewer of the live-view tests: N viewers in one headless Chromium (Debian's, never a
// downloaded one) that each register with the signalling hub, offer to receive a hub profile's
// video and audio from the hub's peer ID, and report what they got, one JSON line each.
//
//   node tests/peers/viewer/viewer.mjs '{"signaling_url":"wss://localhost:9990/api/hub/connect",
//       "ca_file":"/tmp/cloud/ca.pem","token":"...","target_peer_id":"<installation ID>",
//       "channel_id":"<hub profile ID>","viewers":2,"watch_ms":5000}'
//
// Options (JSON: the only argument, or standard input without one, which keeps the token out of
// the process list):
//   signaling_url           the signalling hub's WSS URL (the token goes in its query)
//   token                   the viewers' access token
//   target_peer_id          the peer ID the offers go to
//   channel_id              sent as "channelId" with every offer and candidate; optional
//   ca_file | spki          how Chromium trusts the hub's TLS: the CA file the server's
//                           certificate must verify against (its key is then the one trusted),
//                           or the base64 SHA-256 of the server key's SPKI itself
//   viewers                 how many viewers (default 1), one page each
//   peer_ids                their peer IDs (default: a random UUID each)
//   watch_ms                how long each watches after its first frame, or after giving up
//                           waiting for one (default 5000)
//   runs                    how many times each page views in a row (default 1); with more
//                           than one, the page leaves its connection open after each view and
//                           is reloaded (after the last one closed), as a user reloading it
//                           does, and every view has a random peer ID of its own
//   answer_timeout_ms       an offer without an answer by then counts as refused (10000)
//   first_frame_timeout_ms  how long to wait for the first frame (20000)
//   stats_interval_ms       how often framesDecoded is sampled (500)
//   chromium                the browser (default /usr/bin/chromium)
//   answerer                {"peer_id","token"?,"width","height","fps"?}: a page that registers
//                           as that peer first and answers every offer with a canvas of that
//                           size (the harness's own test, before a hub exists)
//
// Output, one line per viewer in order, then one for the answerer when there is one:
//   {"role":"viewer","index":0,"run":0,"peer_id","refused","answered_ms","first_frame_ms",
//    "first_frame_by","video_width","video_height","frames_decoded":[[ms,n],...],
//    "connection_state","connection_states":[[ms,state],...],"video_track","audio_track",
//    "signaling_errors":[...],"error","local_candidates_sent","local_candidates_dropped",
//    "remote_candidates_added","remote_candidates_dropped","remote_candidates_refused",
//    "answer_sdp" (the answer as the page applied it),"video_stream_ids" (the streams the
//    video track came with)}
//   {"role":"answerer","offers":[{"source_peer_id","channel_id"}],"signaling_errors":[...],...}
// Times are in milliseconds since the offer was sent. The exit status is 0 once every viewer
// reported (refused or not), 1 when the run could not be set up (the reason on stderr).
//
// Nothing leaves this machine: the page is served on 127.0.0.1, Chromium resolves no host name
// but localhost, the peer connections have no ICE servers and only host candidates on
// 127.0.0.1 are sent or used. Certificate checks stay on; only the one key is trusted.

import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import tls from "node:tls";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const DEFAULTS = {
  viewers: 1, runs: 1, watch_ms: 5000, answer_timeout_ms: 10000, first_frame_timeout_ms: 20000,
  stats_interval_ms: 500, chromium: "/usr/bin/chromium",
};

function fail(message) {
  process.stderr.write(`viewer: ${message}\n`);
  process.exit(1);
}

function parseOptions(argv) {
  if (argv.length > 1) fail("takes one argument: the options as JSON (none: from stdin)");
  let o;
  try {
    const text = argv.length === 1 ? argv[0] : fs.readFileSync(0, "utf8");
    o = { ...DEFAULTS, ...JSON.parse(text) };
  } catch (e) {
    fail(`options are not JSON: ${e.message}`);
  }
  for (const key of ["signaling_url", "token", "target_peer_id"]) {
    if (typeof o[key] !== "string" || !o[key]) fail(`${key} is required`);
  }
  if (!o.ca_file === !o.spki) fail("give one of ca_file and spki");
  const url = new URL(o.signaling_url);
  if (url.protocol !== "wss:") fail("signaling_url must be a wss: URL");
  if (!["localhost", "127.0.0.1"].includes(url.hostname)) {
    fail("signaling_url must be on localhost or 127.0.0.1");
  }
  if (!Number.isInteger(o.runs) || o.runs < 1) fail("runs must be a whole number from 1");
  if (o.runs > 1 && o.peer_ids) fail("peer_ids are for views of one run");
  o.peer_ids = o.peer_ids || Array.from({ length: o.viewers }, () => crypto.randomUUID());
  if (o.peer_ids.length !== o.viewers) fail("peer_ids must hold one ID per viewer");
  return o;
}

// The base64 SHA-256 of the SPKI of the key the server at url presents, once its certificate
// verified against the CA file (for host name and all).
function serverSPKI(url, caFile) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const socket = tls.connect({
      host: "127.0.0.1", port: Number(u.port || 443), servername: u.hostname,
      ca: fs.readFileSync(caFile), timeout: 10000,
    }, () => {
      const der = socket.getPeerX509Certificate().publicKey.export({ type: "spki",
                                                                      format: "der" });
      socket.end();
      resolve(crypto.createHash("sha256").update(der).digest("base64"));
    });
    socket.on("error", reject);
    socket.on("timeout", () => socket.destroy(new Error("TLS handshake timed out")));
  });
}

// Serves the page on 127.0.0.1 at a free port; resolves with the server.
function servePage() {
  const html = "<!doctype html><meta charset=utf-8><title>viewer</title>" +
               "<body><script src=\"/page.js\"></script></body>";
  const script = fs.readFileSync(path.join(HERE, "page.js"));
  const server = http.createServer((req, res) => {
    if (req.url === "/") {
      res.writeHead(200, { "Content-Type": "text/html" }).end(html);
    } else if (req.url === "/page.js") {
      res.writeHead(200, { "Content-Type": "text/javascript" }).end(script);
    } else if (req.url === "/favicon.ico") {
      res.writeHead(204).end();
    } else {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

async function newPage(context, origin) {
  const page = await context.newPage();
  page.on("console", (m) => process.stderr.write(`viewer page: ${m.text()}\n`));
  page.on("pageerror", (e) => process.stderr.write(`viewer page: ${e.message}\n`));
  await page.goto(origin);
  return page;
}

async function main() {
  const o = parseOptions(process.argv.slice(2));
  let spki = o.spki;
  if (!spki) {
    try {
      spki = await serverSPKI(o.signaling_url, o.ca_file);
    } catch (e) {
      fail(`the signalling hub's certificate does not verify against ${o.ca_file}: ` +
           e.message);
    }
  }
  const server = await servePage();
  const origin = `http://127.0.0.1:${server.address().port}/`;
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: o.chromium,
      headless: true,
      args: [
        "--allow-loopback-in-peer-connection",
        "--disable-features=WebRtcHideLocalIpsWithMdns",
        `--ignore-certificate-errors-spki-list=${spki}`,
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
        "--autoplay-policy=no-user-gesture-required",
      ],
    });
    // No media permissions: so Chromium gathers on wildcard sockets (see onLoopback in page.js).
    const context = await browser.newContext();
    let answerer = null;
    if (o.answerer) {
      answerer = await newPage(context, origin);
      await answerer.evaluate((a) => window.tamblo.runAnswerer(a), {
        signaling_url: o.signaling_url, token: o.answerer.token || o.token,
        peer_id: o.answerer.peer_id, width: o.answerer.width, height: o.answerer.height,
        fps: o.answerer.fps || 30, register_timeout_ms: o.answer_timeout_ms,
      });
    }
    const pages = await Promise.all(o.peer_ids.map(() => newPage(context, origin)));
    const view = (page, i, run) => {
      const peerId = run === 0 ? o.peer_ids[i] : crypto.randomUUID();
      return page.evaluate((v) => window.tamblo.runViewer(v), {
        signaling_url: o.signaling_url, token: o.token, peer_id: peerId,
        target_peer_id: o.target_peer_id, channel_id: o.channel_id || "",
        answer_timeout_ms: o.answer_timeout_ms, first_frame_timeout_ms: o.first_frame_timeout_ms,
        watch_ms: o.watch_ms, stats_interval_ms: o.stats_interval_ms, keep_open: o.runs > 1,
      }).catch((e) => ({ peer_id: peerId, error: e.message }));
    };
    // Each page's views, one after another; a view's page is reloaded (or, after the last,
    // closed) before the next.
    const reports = await Promise.all(pages.map(async (page, i) => {
      const out = [];
      for (let run = 0; run < o.runs; run++) {
        out.push(await view(page, i, run));
        if (o.runs === 1) continue;
        if (run + 1 < o.runs) await page.reload();
        else await page.close();
      }
      return out;
    }));
    reports.forEach((runs, index) => runs.forEach((r, run) => {
      process.stdout.write(JSON.stringify({ role: "viewer", index, run, ...r }) + "\n");
    }));
    if (answerer) {
      const r = await answerer.evaluate(() => window.tamblo.answererReport());
      process.stdout.write(JSON.stringify({ role: "answerer", ...r }) + "\n");
    }
  } finally {
    if (browser) await browser.close();
    server.close();
  }
}

main().catch((e) => fail(e.stack || e.message));
