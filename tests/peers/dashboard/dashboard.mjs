// The dashboard's browser driver: headless Chromium (Debian's, never a downloaded one) driven
// through playwright-core goes through the dashboard's pages as a user does, step by step, and
// reports what it saw, one JSON line per step.
//
//   node tests/peers/dashboard/dashboard.mjs '{"base_url":"http://127.0.0.1:4173",
//       "email":"demo@example.com","password":"...","screenshots":"/tmp/shots",
//       "steps":[{"step":"sign_in","expect_path":"/onboarding"},{"step":"sign_out"}]}'
//
// The plan (JSON: the only argument, or standard input without one, which keeps the password
// out of the process list):
//   base_url     where the dashboard is served, on 127.0.0.1
//   email, password  the account the sign-in step uses
//   screenshots  the folder the screenshots go to: one PNG per step, "NN-<step>.png", and one
//                per page a step passes through, "NN-<step>-<page>.png"
//   trust        optional {"ca_file","cert_file"}: the certificate of an HTTPS server the pages
//                load from (the object store of the clips); it must verify against the CA file,
//                and its key is then the one key Chromium trusts beyond its own roots
//   timeout_ms   how long one wait of a step may take (default 60000)
//   viewport     optional {"width","height"} of the page in CSS px (default 1280 by 800); with
//                "touch": true the page is a phone's: touch input, the mobile viewport, and the
//                mask step taps its cells
//   chromium     the browser (default /usr/bin/chromium)
//   steps        what to do, in order; each an object with "step" and its own fields:
//     sign_in      {expect_path}: the sign-in page, the plan's account, then the page landed on
//                  and what the browser keeps ("storage_keys", "stored_user")
//     onboard      {hub_name, camera_name, camera_url}: the hub step, one camera entered by hand
//                  as a stream address, the last step, and the cameras page
//     cameras      {camera_name}: the cameras page lists that camera
//     thumbnail    {camera_name}: the cameras page, loaded again until that camera's card shows
//                  its picture; the scheme of the picture's address ("src_scheme") and its size
//     mask         {camera_name, cells:[[column,row],...]} (1-based): the camera's motion mask
//                  with those cells marked, saved; the size of a cell as drawn ("cell_px":
//                  {width, height})
//     profile_url  {camera_name, replace:[from, to]}: the camera's stream profiles tab, the first
//                  profile's stream address edited as a user does (the first from in what the
//                  field shows replaced by to) and saved; what the field showed ("shown"), what
//                  was saved ("sent"), the save's status ("save_status") and the notice after
//                  it ("notice")
//     recording    {}: the recordings page, the first clip played until its video has data
//     clip_unplayable {}: the recordings page, the first clip played until the page says it
//                  cannot show it; the notice ("notice"), its download link ("download_href")
//                  and the player's address ("player_src"), the player's media error
//                  ("media_error") and what canPlayType says of H.265 ("can_play_hevc")
//     tabs         {camera_name}: the camera's settings and the settings page; for each tab
//                  bar its tabs, each with whether it lies wholly in sight on the page and in
//                  its bar ("camera_tabs", "settings_tabs": [{name, in_view}]), and each tab
//                  clicked in turn ("opened": the tabs whose panel then showed); how wide the
//                  settings page, last on its last tab, is laid out ("page_width", CSS px)
//     motion_save  {camera_name, field, value}: the camera's motion tab with the field (its
//                  label) set to value and saved; the save's status ("save_status"), the
//                  field's own error ("field_error") and every alert on the tab ("alerts")
//     password_change {current, next}: the security tab's form filled and sent; the reply's
//                  status ("status") and every alert on the tab ("alerts"), and the current
//                  password field's own error ("field_error")
//     update_check {expect_state}: the system tab's update check; once the page settled and
//                  shows the update state expect_state, the reply's status ("status"), every
//                  alert in the updates area ("alerts") and how wide the page is laid out
//                  ("page_width", CSS px)
//     reload_unreachable {}: the page loaded again; the heading it shows ("heading") once it
//                  shows either the hub-unreachable page or onboarding, and whether onboarding
//                  showed ("onboarding")
//     recovers     {expect_path}: waits, without touching the page, until it is on expect_path
//                  with its page drawn; whether onboarding showed on the way ("onboarding")
//     settings     {time_format_label}: the system settings with that time format chosen
//     sign_out     {}: the sign-out button, then the sign-in page
//     signal       {file}: writes the file (tells the test the steps before it are done)
//     await_file   {file}: waits for the file (the test has done its part)
//     socket_open  {}: waits for a push socket the page opened after the last await_file
//     push         {action}: waits for a push record with that action on the page's socket
//     time_cameras {camera_name, runs}: loads the cameras page runs times; the milliseconds
//                  from the navigation's start to that camera's card, each ("ms"), and the
//                  scripts and style sheets the first load fetched ("assets": paths)
//
// Output, one line per step run: {"step","ok","error"?,"saw":{...},"screenshot" (the page the
// step ended on), "screenshots_on_the_way":[...] (pages it passed through),
// "page_errors":[...],"failed_requests":["<status> <method> <path>",...]} (the last two: what
// happened during the step). The first failed step ends the run. The exit status is 0 once
// every step ran, 2 when a step failed, 1 when the run could not be set up (the reason on
// stderr).
//
// Nothing leaves this machine: Chromium resolves no host name but localhost, and the plan's
// addresses must be on 127.0.0.1 or localhost. Certificate checks stay on.

import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import { chromium } from "playwright-core";

const DEFAULTS = { timeout_ms: 60000, chromium: "/usr/bin/chromium", steps: [] };

function fail(message) {
  process.stderr.write(`dashboard: ${message}\n`);
  process.exit(1);
}

function isLoopback(u) {
  return ["localhost", "127.0.0.1"].includes(new URL(u).hostname);
}

function parsePlan(argv) {
  if (argv.length > 1) fail("takes one argument: the plan as JSON (none: from stdin)");
  let o;
  try {
    const text = argv.length === 1 ? argv[0] : fs.readFileSync(0, "utf8");
    o = { ...DEFAULTS, ...JSON.parse(text) };
  } catch (e) {
    fail(`the plan is not JSON: ${e.message}`);
  }
  for (const key of ["base_url", "screenshots"]) {
    if (typeof o[key] !== "string" || !o[key]) fail(`${key} is required`);
  }
  if (!isLoopback(o.base_url)) fail("base_url must be on localhost or 127.0.0.1");
  for (const s of o.steps) {
    if (s.camera_url && !isLoopback(s.camera_url.replace(/^rtsps?:/, "http:"))) {
      fail("camera_url must be on localhost or 127.0.0.1");
    }
  }
  o.base_url = o.base_url.replace(/\/$/, "");
  return o;
}

// The base64 SHA-256 of the SPKI of the certificate in certFile, once it verified against the
// CA certificate in caFile and names localhost.
function trustedSPKI({ ca_file: caFile, cert_file: certFile }) {
  const ca = new crypto.X509Certificate(fs.readFileSync(caFile));
  const cert = new crypto.X509Certificate(fs.readFileSync(certFile));
  if (!cert.checkIssued(ca) || !cert.verify(ca.publicKey)) {
    throw new Error(`${certFile} is not signed by the CA of ${caFile}`);
  }
  if (!cert.checkHost("localhost")) throw new Error(`${certFile} does not name localhost`);
  const der = cert.publicKey.export({ type: "spki", format: "der" });
  return crypto.createHash("sha256").update(der).digest("base64");
}

// Runs in every page before its own scripts: keeps the page's sockets to "/ws" with the
// moment each was made and whether it opened, and the moment a camera card first shows.
function watchPage() {
  const sockets = [];
  window.__dashboardDriver = { sockets, cardShownMs: null };
  const Native = window.WebSocket;
  window.WebSocket = function (url, protocols) {
    const ws = protocols === undefined ? new Native(url) : new Native(url, protocols);
    if (String(url).endsWith("/ws")) {
      const s = { madeAt: Date.now(), openedAt: null, closedAt: null };
      sockets.push(s);
      ws.addEventListener("open", () => (s.openedAt = Date.now()));
      ws.addEventListener("close", () => (s.closedAt = Date.now()));
    }
    return ws;
  };
  window.WebSocket.prototype = Native.prototype;
  Object.assign(window.WebSocket, {
    CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3,
  });
  window.__dashboardDriver.onboardingShown = false;
  new MutationObserver(() => {
    if (window.__dashboardDriver.cardShownMs === null &&
        document.querySelector(".camera-card h2")) {
      window.__dashboardDriver.cardShownMs = performance.now();
    }
    if (document.querySelector(".onboarding")) window.__dashboardDriver.onboardingShown = true;
  }).observe(document, { childList: true, subtree: true });
}

class Driver {
  constructor(plan, page) {
    this.plan = plan;
    this.page = page;
    this.timeout = plan.timeout_ms;
    this.pageErrors = [];
    this.failedRequests = [];
    this.pushes = [];           // {action, at}: records the page's sockets received
    this.awaitedAt = Date.now();  // when the last await_file returned, or the run started
    this.shotPrefix = "";
    this.shots = [];            // the screenshots of the running step's pages on its way
    page.on("pageerror", (e) => this.pageErrors.push(e.message));
    // A resource that failed to load is in failedRequests (a camera without a thumbnail yet
    // is no fault); every other error the page logs counts.
    page.on("console", (m) => {
      if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) {
        this.pageErrors.push(`console: ${m.text()}`);
      }
    });
    page.on("response", (r) => {
      if (r.status() >= 400) {
        this.failedRequests.push(`${r.status()} ${r.request().method()} ${new URL(r.url()).pathname}`);
      }
    });
    page.on("websocket", (ws) => {
      if (!ws.url().endsWith("/ws")) return;
      ws.on("framereceived", (f) => {
        for (const line of String(f.payload).split("\n")) {
          try {
            const rec = JSON.parse(line);
            if (rec && typeof rec.action === "string") {
              this.pushes.push({ action: rec.action, at: Date.now() });
            }
          } catch {
            // not a record
          }
        }
      });
    });
  }

  // A screenshot of a page the step passes through, beside the step's own: "NN-<step>-<what>".
  async shot(what) {
    const file = `${this.shotPrefix}-${what}.png`;
    await this.page.screenshot({ path: file, fullPage: true });
    this.shots.push(file);
  }

  url(p) {
    return this.plan.base_url + p;
  }

  path() {
    return new URL(this.page.url()).pathname;
  }

  async waitPath(p) {
    await this.page.waitForURL((u) => u.pathname === p, { timeout: this.timeout });
  }

  async heading(name) {
    await this.page.getByRole("heading", { name, exact: true }).first()
        .waitFor({ timeout: this.timeout });
  }

  async nav(name, p) {
    await this.page.getByRole("navigation").getByRole("link", { name, exact: true }).click();
    await this.waitPath(p);
  }

  async sign_in(s) {
    await this.page.goto(this.url("/login"), { timeout: this.timeout });
    await this.heading("Sign in to your hub");
    await this.page.getByLabel("E-mail", { exact: true }).fill(this.plan.email);
    await this.page.getByLabel("Password", { exact: true }).fill(this.plan.password);
    await this.page.getByRole("button", { name: "Sign in", exact: true }).click();
    await this.waitPath(s.expect_path || "/cameras");
    return { path: this.path(), storage_keys: await this.storageKeys(),
             stored_user: await this.storedUser() };
  }

  async onboard(s) {
    const page = this.page;
    await this.heading("Name your hub");
    await page.getByLabel("Hub name", { exact: true }).fill(s.hub_name);
    await this.shot("hub");
    await page.getByRole("button", { name: "Next", exact: true }).click();
    await this.waitPath("/onboarding/cameras");
    await this.heading("Add your cameras");
    await page.getByRole("button", { name: "Add camera", exact: true }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: /Enter by hand/ }).click();
    await dialog.getByLabel("Name", { exact: true }).fill(s.camera_name);
    await dialog.getByLabel("Address", { exact: true }).fill(s.camera_url);
    const kind = await dialog.getByText(/^Camera type:/).textContent();
    await this.shot("camera");
    await dialog.getByRole("button", { name: "Add", exact: true }).click();
    await dialog.getByText("Camera added", { exact: true }).waitFor({ timeout: this.timeout });
    await dialog.getByRole("button", { name: "Close", exact: true }).last().click();
    const added = await page.getByText(/camera\(s\) added/).textContent({ timeout: this.timeout });
    await page.getByRole("button", { name: "Next", exact: true }).click();
    await this.waitPath("/onboarding/finish");
    await this.heading("All set");
    await this.shot("finish");
    await page.getByRole("button", { name: "Go to cameras", exact: true }).click();
    await this.waitPath("/cameras");
    return { path: this.path(), camera_kind: kind, added };
  }

  async cards() {
    return this.page.locator(".camera-card h2").allTextContents();
  }

  async cameras(s) {
    if (this.path() !== "/cameras") await this.nav("Cameras", "/cameras");
    await this.heading("Cameras");
    await this.page.getByRole("heading", { name: s.camera_name, exact: true })
        .waitFor({ timeout: this.timeout });
    return { path: this.path(), cameras: await this.cards() };
  }

  async thumbnail(s) {
    const page = this.page;
    const deadline = Date.now() + this.timeout;
    for (;;) {
      await page.goto(this.url("/cameras"), { timeout: this.timeout });
      const card = page.locator(".camera-card").filter({
        has: page.getByRole("heading", { name: s.camera_name, exact: true }),
      });
      await card.waitFor({ timeout: this.timeout });
      const img = card.locator(".thumb img");
      try {
        await img.waitFor({ timeout: 2000 });
        const shown = await img.evaluate((e) => e.complete && e.naturalWidth > 0
            ? { src_scheme: new URL(e.src).protocol, width: e.naturalWidth, height: e.naturalHeight }
            : null);
        if (shown) return { path: this.path(), ...shown };
      } catch {
        // No picture yet.
      }
      if (Date.now() > deadline) throw new Error(`no picture for ${s.camera_name}`);
      await new Promise((r) => setTimeout(r, 500));
    }
  }

  // Opens the settings of the camera named name from its card, on the tab named tab.
  async openCameraTab(name, tab) {
    const page = this.page;
    if (this.path() !== "/cameras") await this.nav("Cameras", "/cameras");
    const card = page.locator(".camera-card").filter({
      has: page.getByRole("heading", { name, exact: true }),
    });
    await card.getByRole("link", { name: "Configure", exact: true }).click();
    await this.waitPath("/cameras/configure");
    await this.heading(`Camera settings: ${name}`);
    await page.getByRole("tab", { name: tab, exact: true }).click();
  }

  async mask(s) {
    const page = this.page;
    await this.openCameraTab(s.camera_name, "Motion mask");
    const grid = page.getByRole("grid");
    await grid.waitFor({ timeout: this.timeout });
    const touch = !!this.plan.viewport?.touch;
    let cellPx = null;
    for (const [x, y] of s.cells) {
      const cell = grid.getByRole("gridcell", { name: `Row ${y}, column ${x}`, exact: true });
      if (touch) await cell.tap();
      else await cell.click();
      if (!cellPx) {
        const box = await cell.boundingBox();
        cellPx = { width: box.width, height: box.height };
      }
    }
    const count = await page.getByText(/cells ignored$/).textContent();
    const save = page.waitForResponse(
        (r) => r.request().method() === "POST" && r.url().endsWith("/mask"),
        { timeout: this.timeout });
    await page.getByRole("button", { name: "Save mask", exact: true }).click();
    const saved = await save;
    await page.getByText("Saved", { exact: true }).waitFor({ timeout: this.timeout });
    const marked = await grid.locator('[role="gridcell"][aria-selected="true"]')
        .evaluateAll((cells) => cells.map((c) => c.getAttribute("aria-label")));
    return { path: this.path(), count, marked, save_status: saved.status(), cell_px: cellPx };
  }

  async profile_url(s) {
    const page = this.page;
    await this.openCameraTab(s.camera_name, "Stream profiles");
    const form = page.locator("form").filter({ has: page.getByLabel("Stream address") }).first();
    const field = form.getByLabel("Stream address", { exact: true });
    await field.waitFor({ timeout: this.timeout });
    const shown = await field.inputValue();
    if (!shown.includes(s.replace[0])) throw new Error(`"${shown}" holds no "${s.replace[0]}"`);
    const sent = shown.replace(s.replace[0], s.replace[1]);
    await field.fill(sent);
    const save = page.waitForResponse(
        (r) => r.request().method() === "PUT" &&
            new URL(r.url()).pathname.startsWith("/api/v1/profiles/"),
        { timeout: this.timeout });
    await form.getByRole("button", { name: "Save", exact: true }).click();
    const saved = await save;
    const notice = form.locator(".notice");
    await notice.waitFor({ timeout: this.timeout });
    return { path: this.path(), shown, sent, save_status: saved.status(),
             notice: await notice.textContent() };
  }

  async recording() {
    const page = this.page;
    await this.nav("Recordings", "/recordings");
    await this.heading("Recordings");
    const play = page.getByRole("button", { name: "Play", exact: true }).first();
    await play.waitFor({ timeout: this.timeout });
    const items = await page.locator(".recording").count();
    await play.click();
    const video = page.locator("video.player");
    await video.waitFor({ timeout: this.timeout });
    await page.waitForFunction(() => {
      const v = document.querySelector("video.player");
      return v && (v.readyState >= 2 || v.error);
    }, null, { timeout: this.timeout });
    const state = await video.evaluate((v) => ({
      ready_state: v.readyState, error: v.error ? v.error.message || String(v.error.code) : "",
      video_width: v.videoWidth, video_height: v.videoHeight, duration: v.duration,
      src_host: new URL(v.currentSrc || v.src).host,
    }));
    return { path: this.path(), items, ...state };
  }

  async settings(s) {
    const page = this.page;
    await this.nav("Settings", "/settings");
    await this.heading("Settings");
    await page.getByRole("tab", { name: "System", exact: true }).click();
    const select = page.getByLabel("Time format", { exact: true });
    await select.waitFor({ timeout: this.timeout });
    const put = page.waitForResponse(
        (r) => r.request().method() === "PUT" && new URL(r.url()).pathname === "/api/v1/config/",
        { timeout: this.timeout });
    await select.selectOption({ label: s.time_format_label });
    const reply = await put;
    return { path: this.path(), time_format: await select.inputValue(),
             save_status: reply.status() };
  }

  async clip_unplayable() {
    const page = this.page;
    await this.nav("Recordings", "/recordings");
    await this.heading("Recordings");
    const play = page.getByRole("button", { name: "Play", exact: true }).first();
    await play.waitFor({ timeout: this.timeout });
    await play.click();
    const notice = page.locator(".clip-notice");
    await notice.waitFor({ timeout: this.timeout });
    const link = notice.getByRole("link");
    const player = await page.locator("video.player").evaluate((v) => ({
      player_src: v.currentSrc || v.src, media_error: v.error ? v.error.code : 0,
      can_play_hevc: v.canPlayType('video/mp4; codecs="hvc1"'),
    }));
    return { path: this.path(), notice: (await notice.locator("p").textContent()).trim(),
             download: (await link.textContent()).trim(),
             download_href: await link.evaluate((a) => a.href), ...player };
  }

  // The tabs of the tab bar named label: each with whether it lies wholly in the viewport and
  // in its bar's box (a bar that scrolls or clips hides the tabs past its edge), then each
  // clicked in turn with whether its panel showed.
  async tabBar(label) {
    const page = this.page;
    const bar = page.getByRole("tablist", { name: label, exact: true });
    await bar.waitFor({ timeout: this.timeout });
    const tabs = await bar.evaluate((b) => {
      const r = b.getBoundingClientRect();
      return [...b.querySelectorAll('[role="tab"]')].map((t) => {
        const q = t.getBoundingClientRect();
        const inBar = q.left >= r.left - 0.5 && q.right <= r.right + 0.5 &&
            q.top >= r.top - 0.5 && q.bottom <= r.bottom + 0.5;
        const inViewport = q.left >= 0 && q.right <= window.innerWidth + 0.5 && q.width > 0;
        return { name: t.textContent.trim(), in_view: inBar && inViewport };
      });
    });
    const opened = [];
    for (const t of tabs) {
      await bar.getByRole("tab", { name: t.name, exact: true }).click();
      const selected = await bar.getByRole("tab", { name: t.name, exact: true })
          .getAttribute("aria-selected");
      if (selected === "true" && await page.getByRole("tabpanel").isVisible()) opened.push(t.name);
    }
    return { tabs, opened };
  }

  async tabs(s) {
    await this.openCameraTab(s.camera_name, "Recording");
    const camera = await this.tabBar("Camera settings");
    await this.shot("camera");
    await this.nav("Settings", "/settings");
    await this.heading("Settings");
    const settings = await this.tabBar("Settings sections");
    return { path: this.path(), camera_tabs: camera.tabs, camera_opened: camera.opened,
             settings_tabs: settings.tabs, settings_opened: settings.opened,
             page_width: await this.pageWidth() };
  }

  // How wide the page is laid out, in CSS px: wider than the viewport means it scrolls sideways.
  async pageWidth() {
    return this.page.evaluate(() => document.documentElement.scrollWidth);
  }

  async alerts(scope) {
    return (await scope.locator('[role="alert"]').allTextContents()).map((x) => x.trim());
  }

  // The error shown for the field labelled label: the text its aria-describedby names.
  async fieldError(label) {
    return this.page.getByLabel(label, { exact: true }).evaluate((f) => {
      const id = f.getAttribute("aria-describedby");
      const e = id ? document.getElementById(id) : null;
      return e && e.classList.contains("field-error") ? e.textContent.trim() : "";
    });
  }

  async motion_save(s) {
    const page = this.page;
    await this.openCameraTab(s.camera_name, "Motion");
    const field = page.getByLabel(s.field, { exact: true });
    await field.waitFor({ timeout: this.timeout });
    await field.fill(String(s.value));
    const save = page.waitForResponse(
        (r) => r.request().method() === "PUT" &&
            new URL(r.url()).pathname.startsWith("/api/v1/config/hub-channels/"),
        { timeout: this.timeout });
    await page.getByRole("tabpanel").getByRole("button", { name: "Save", exact: true }).click();
    const saved = await save;
    await page.getByRole("tabpanel").locator('[role="alert"], [role="status"]').first()
        .waitFor({ timeout: this.timeout });
    return { path: this.path(), save_status: saved.status(),
             field_error: await this.fieldError(s.field),
             alerts: await this.alerts(page.getByRole("tabpanel")) };
  }

  async password_change(s) {
    const page = this.page;
    if (this.path() !== "/settings") await this.nav("Settings", "/settings");
    await this.heading("Settings");
    await page.getByRole("tab", { name: "Security", exact: true }).click();
    await page.getByLabel("Current password", { exact: true }).fill(s.current);
    await page.getByLabel("New password", { exact: true }).fill(s.next);
    await page.getByLabel("Repeat the new password", { exact: true }).fill(s.next);
    const sent = page.waitForResponse(
        (r) => r.request().method() === "POST" && r.url().endsWith("/auth/password/change"),
        { timeout: this.timeout });
    await page.getByRole("button", { name: "Change password", exact: true }).click();
    const reply = await sent;
    const panel = page.getByRole("tabpanel");
    await panel.locator('[role="alert"], [role="status"]').first().waitFor({ timeout: this.timeout });
    return { path: this.path(), status: reply.status(), alerts: await this.alerts(panel),
             field_error: await this.fieldError("Current password") };
  }

  async update_check(s) {
    const page = this.page;
    if (this.path() !== "/settings") await this.nav("Settings", "/settings");
    await this.heading("Settings");
    await page.getByRole("tab", { name: "System", exact: true }).click();
    const area = page.locator(".card-inner").filter({
      has: page.getByRole("heading", { name: "Updates", exact: true }),
    });
    const check = area.getByRole("button", { name: "Check for updates", exact: true });
    await check.waitFor({ timeout: this.timeout });
    const sent = page.waitForResponse(
        (r) => r.request().method() === "POST" && r.url().endsWith("/config/check-update"),
        { timeout: this.timeout });
    await check.click();
    const reply = await sent;
    // Settled: the button is back and the status the hub pushed after the check is shown.
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll("button")].find((x) => x.textContent === "Check for updates");
      return b && b.getAttribute("aria-busy") !== "true";
    }, null, { timeout: this.timeout });
    await area.getByText(`Status: ${s.expect_state}`, { exact: true })
        .waitFor({ timeout: this.timeout });
    return { path: this.path(), status: reply.status(), alerts: await this.alerts(area),
             state: await area.getByText(/^Status: /).textContent(),
             page_width: await this.pageWidth() };
  }

  async reload_unreachable() {
    const page = this.page;
    await page.reload({ timeout: this.timeout });
    const shown = page.getByRole("heading", { name: "The hub cannot be reached", exact: true })
        .or(page.getByRole("heading", { name: "Set up your hub", exact: true }));
    await shown.first().waitFor({ timeout: this.timeout });
    return { path: this.path(), heading: (await shown.first().textContent()).trim(),
             onboarding: await page.evaluate(() => window.__dashboardDriver.onboardingShown),
             retry: await page.getByRole("button", { name: "Try again", exact: true }).count() };
  }

  async recovers(s) {
    const page = this.page;
    await this.waitPath(s.expect_path);
    await page.locator("main#main .page-head h1").first().waitFor({ timeout: this.timeout });
    return { path: this.path(), heading: (await page.locator("main#main .page-head h1").first()
                 .textContent()).trim(),
             onboarding: await page.evaluate(() => window.__dashboardDriver.onboardingShown) };
  }

  async sign_out() {
    await this.page.getByRole("button", { name: "Sign out", exact: true }).click();
    await this.waitPath("/login");
    await this.heading("Sign in to your hub");
    return { path: this.path(), storage_keys: await this.storageKeys() };
  }

  async storageKeys() {
    return this.page.evaluate(() => Object.keys(localStorage).sort());
  }

  async storedUser() {
    return this.page.evaluate(() => JSON.parse(localStorage.getItem("user") || "null"));
  }

  async signal(s) {
    fs.writeFileSync(s.file, "");
    return { file: s.file };
  }

  async await_file(s) {
    const deadline = Date.now() + this.timeout;
    while (!fs.existsSync(s.file)) {
      if (Date.now() > deadline) throw new Error(`${s.file} did not appear`);
      await new Promise((r) => setTimeout(r, 100));
    }
    this.awaitedAt = Date.now();
    return { file: s.file };
  }

  async socket_open() {
    const since = this.awaitedAt;
    const handle = await this.page.waitForFunction((t) => {
      const all = window.__dashboardDriver.sockets;
      const s = all.find((x) => x.madeAt >= t && x.openedAt !== null && x.closedAt === null);
      return s ? { sockets: all.length, after_ms: s.openedAt - t,
                   failed_before: all.filter((x) => x.madeAt >= t && x.openedAt === null).length }
               : null;
    }, since, { timeout: this.timeout, polling: 200 });
    return { path: this.path(), ...(await handle.jsonValue()) };
  }

  async push(s) {
    const since = this.awaitedAt;
    const deadline = Date.now() + this.timeout;
    for (;;) {
      const got = this.pushes.find((p) => p.action === s.action && p.at >= since);
      if (got) return { action: got.action, after_ms: got.at - since };
      if (Date.now() > deadline) {
        throw new Error(`no "${s.action}" push; got ${JSON.stringify(this.pushes)}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async time_cameras(s) {
    const ms = [];
    let assets = [];
    for (let i = 0; i < (s.runs || 10); ++i) {
      await this.page.goto(this.url("/cameras"), { timeout: this.timeout });
      await this.page.getByRole("heading", { name: s.camera_name, exact: true })
          .waitFor({ timeout: this.timeout });
      ms.push(await this.page.evaluate(() => window.__dashboardDriver.cardShownMs));
      if (i === 0) {
        assets = await this.page.evaluate(() => performance.getEntriesByType("resource")
            .map((e) => new URL(e.name).pathname).filter((p) => /\.(js|css)$/.test(p)));
      }
    }
    return { path: this.path(), ms, assets };
  }
}

async function main() {
  const plan = parsePlan(process.argv.slice(2));
  const args = [
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
    "--autoplay-policy=no-user-gesture-required",
    "--mute-audio",
  ];
  if (plan.trust) {
    try {
      args.push(`--ignore-certificate-errors-spki-list=${trustedSPKI(plan.trust)}`);
    } catch (e) {
      fail(e.message);
    }
  }
  fs.mkdirSync(plan.screenshots, { recursive: true });
  const browser = await chromium.launch({ executablePath: plan.chromium, headless: true, args });
  let failed = false;
  try {
    const vp = plan.viewport || {};
    const touch = !!vp.touch;
    const context = await browser.newContext({
      viewport: { width: vp.width || 1280, height: vp.height || 800 },
      isMobile: touch, hasTouch: touch, deviceScaleFactor: touch ? 2 : 1,
    });
    await context.addInitScript(watchPage);
    const page = await context.newPage();
    const driver = new Driver(plan, page);
    for (const [i, s] of plan.steps.entries()) {
      const name = String(s.step);
      const line = { step: name, ok: true };
      const prefix = path.join(plan.screenshots, `${String(i + 1).padStart(2, "0")}-${name}`);
      driver.shotPrefix = prefix;
      try {
        if (typeof driver[name] !== "function" || name === "constructor") {
          throw new Error(`no step "${name}"`);
        }
        line.saw = await driver[name](s);
      } catch (e) {
        line.ok = false;
        line.error = e.message.split("\n").slice(0, 6).join("\n");
        line.saw = { path: driver.path() };
      }
      line.screenshot = `${prefix}.png`;
      await page.screenshot({ path: line.screenshot, fullPage: true }).catch((e) => {
        line.screenshot_error = e.message;
      });
      line.screenshots_on_the_way = driver.shots.splice(0);
      line.page_errors = driver.pageErrors.splice(0);
      line.failed_requests = driver.failedRequests.splice(0);
      process.stdout.write(JSON.stringify(line) + "\n");
      if (!line.ok) {
        failed = true;
        break;
      }
    }
  } finally {
    await browser.close();
  }
  process.exit(failed ? 2 : 0);
}

main().catch((e) => fail(e.stack || e.message));
