// Drives the demo site in headless Chromium against the real server binary.
//
// Usage: node site_test.mjs <orvane binary> <www folder> <screenshot folder>
// The server runs in a temporary copy of the www folder on a free loopback port; each page leaves one
// screenshot in the screenshot folder, next to the server's log.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (err) {
  console.error("playwright-core is missing: run scripts/install-deps (it runs npm ci in the project root).");
  throw err;
}

const [binary, wwwDir, shotDir] = process.argv.slice(2);
if (!binary || !wwwDir || !shotDir) {
  console.error("usage: node site_test.mjs <orvane binary> <www folder> <screenshot folder>");
  process.exit(2);
}

const kChromiumArgs = [
  "--no-sandbox",
  "--headless",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-quic",
  "--no-first-run",
  "--disable-component-update",
  "--disable-sync",
];
const kDesktop = { width: 1280, height: 900 };
const kPhone = { width: 390, height: 844 };
const kPages = ["/", "/contact.html", "/messages.html", "/tools.html", "/speedtest.html"];

let scratch;
let server;
let serverExit;
let logPath;
let base;
let context;

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

async function waitUntilAccepting(port, deadlineMs) {
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    if (server.exitCode !== null || server.signalCode !== null) {
      throw new Error(`the server ended before accepting:\n${fs.readFileSync(logPath, "utf8")}`);
    }
    if (await canConnect(port)) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`the server did not accept on port ${port}:\n${fs.readFileSync(logPath, "utf8")}`);
}

async function stopServer() {
  if (!server || server.exitCode !== null || server.signalCode !== null) return;
  server.kill("SIGTERM");
  const ended = await Promise.race([serverExit, new Promise((resolve) => setTimeout(() => resolve(false), 5000))]);
  if (ended === false) {
    server.kill("SIGKILL");
    await serverExit;
  }
}

// A page that fails its test when a script throws or when it asks another host for anything.
async function openPage(viewport = kDesktop) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  page.setDefaultTimeout(60_000);
  const problems = [];
  page.on("pageerror", (err) => problems.push(`script error: ${err.message}`));
  page.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith(base) && !url.startsWith("data:")) problems.push(`request to another host: ${url}`);
  });
  page.on("response", (response) => {
    const url = new URL(response.url());
    if (url.origin + "/" === base && !url.pathname.startsWith("/api/") && response.status() >= 400) {
      problems.push(`${response.status()} for ${url.pathname}`);
    }
  });
  page.assertClean = () => assert.deepEqual(problems, [], "the page had problems");
  return page;
}

async function screenshot(page, name) {
  await page.screenshot({ path: path.join(shotDir, `${name}.png`), fullPage: true });
}

before(async () => {
  fs.mkdirSync(shotDir, { recursive: true });
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-browser-"));
  const root = path.join(scratch, "www");
  fs.cpSync(wwwDir, root, { recursive: true, filter: (src) => path.basename(src) !== "data" });

  const port = await freePort();
  base = `http://127.0.0.1:${port}/`;
  logPath = path.join(shotDir, "server.log");
  const log = fs.openSync(logPath, "w");
  server = spawn(path.resolve(binary), [], {
    cwd: root,
    env: { ...process.env, PORT: String(port) },
    stdio: ["ignore", log, log],
  });
  fs.closeSync(log);
  serverExit = new Promise((resolve) => server.once("exit", () => resolve(true)));
  await waitUntilAccepting(port, 15_000);

  context = await chromium.launchPersistentContext(path.join(scratch, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: kChromiumArgs,
    viewport: kDesktop,
  });
});

after(async () => {
  if (context) await context.close();
  await stopServer();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test("the home page shows the server as online with its message count", async () => {
  const page = await openPage();
  await page.goto(base);
  assert.equal(await page.title(), "Orvane");
  const health = page.locator('#health[data-state="up"]');
  await health.waitFor();
  assert.match(await health.innerText(), /Server online · version 2\.0\.0 · 0 messages stored/);
  await screenshot(page, "home");
  page.assertClean();
  await page.close();
});

test("a contact error from the server is shown beside the form", async () => {
  const page = await openPage();
  await page.goto(new URL("contact.html", base).href);
  // Blanks pass the browser's own required check, so the server is the one to refuse them.
  await page.getByLabel("Name").fill("   ");
  await page.getByLabel("E-mail").fill("blank@example.org");
  await page.getByLabel("Message").fill("A name of blanks only");
  await page.getByRole("button", { name: "Send message" }).click();
  const status = page.locator("#contact-status.error");
  await status.waitFor();
  assert.equal((await status.innerText()).trim(), "name, email dan message wajib diisi");
  assert.equal(await page.getByLabel("Message").inputValue(), "A name of blanks only", "the form keeps its text");
  page.assertClean();
  await page.close();
});

test("sent messages appear on the messages page, newest first, as plain text", async () => {
  const page = await openPage();
  await page.goto(new URL("contact.html", base).href);
  const token = `token-${process.pid}-${Date.now()}`;
  const sent = [
    { name: "Ada Lovelace", email: "ada@example.org", subject: "First note", message: `Hello there, ${token}` },
    { name: "Grace Hopper", email: "grace@example.org", subject: "", message: `<b>not bold</b> & <i>${token}</i>` },
  ];
  const ids = [];
  for (const m of sent) {
    await page.getByLabel("Name").fill(m.name);
    await page.getByLabel("E-mail").fill(m.email);
    await page.getByLabel("Subject").fill(m.subject);
    await page.getByLabel("Message").fill(m.message);
    // The keyboard alone sends the form: Enter on the button.
    await page.getByRole("button", { name: "Send message" }).focus();
    await page.keyboard.press("Enter");
    const status = page.locator("#contact-status.success");
    await status.filter({ hasText: `#${ids.length + 1})` }).waitFor();
    const text = await status.innerText();
    assert.match(text, /^pesan berhasil dikirim \(message #\d+\)/);
    ids.push(Number(/#(\d+)/.exec(text)[1]));
    assert.equal(await page.getByLabel("Name").inputValue(), "", "the form is cleared after a success");
  }
  assert.deepEqual(ids, [1, 2]);
  await screenshot(page, "contact");
  page.assertClean();

  await page.getByRole("link", { name: "Messages", exact: true }).click();
  await page.waitForURL(/messages\.html$/);
  const items = page.locator("#message-list > li");
  await items.first().waitFor();
  assert.equal(await items.count(), 2);
  assert.deepEqual(await items.evaluateAll((lis) => lis.map((li) => Number(li.dataset.id))), [2, 1]);
  const newest = items.nth(0);
  assert.equal((await newest.locator(".body").innerText()).trim(), sent[1].message);
  assert.equal(await newest.locator("b, i").count(), 0, "message text must not become markup");
  assert.match(await newest.locator("h2").innerText(), /\(no subject\)/);
  assert.match(await newest.locator(".meta").innerText(), /From Grace Hopper <grace@example\.org>/);
  const oldest = items.nth(1);
  assert.match(await oldest.locator("h2").innerText(), /#1\s*First note/);
  assert.equal((await oldest.locator(".body").innerText()).trim(), sent[0].message);
  assert.equal((await page.locator("#messages-count").innerText()).trim(), "2 messages");
  await screenshot(page, "messages");
  page.assertClean();
  await page.close();
});

test("a bad host gets the server's refusal and runs nothing", async () => {
  const page = await openPage();
  await page.goto(new URL("tools.html", base).href);
  await page.getByLabel("Host name or IPv4 address").fill("127.0.0.1; rm -rf /");
  await page.getByRole("button", { name: "Ping" }).click();
  const status = page.locator("#probe-status.error");
  await status.waitFor();
  assert.equal((await status.innerText()).trim(), "host tidak valid");
  assert.equal(await page.locator("#probe-output").innerText(), "");
  page.assertClean();
  await page.close();
});

test("a traceroute of 127.0.0.1 shows its output", async () => {
  const page = await openPage();
  await page.goto(new URL("tools.html", base).href);
  await page.getByLabel("Host name or IPv4 address").fill("127.0.0.1");
  await page.getByRole("button", { name: "Traceroute" }).click();
  const output = page.locator('#probe-output[data-tool="traceroute"]');
  await output.waitFor();
  assert.match(await output.innerText(), /traceroute to 127\.0\.0\.1/);
  page.assertClean();
  await page.close();
});

test("a ping of 127.0.0.1 shows a busy indicator, then the output; the whoami table is filled", async () => {
  const page = await openPage();
  await page.goto(new URL("tools.html", base).href);

  const cells = page.locator("#whoami-table td[data-key]");
  await page.locator("#whoami-table:not([aria-busy])").waitFor();
  const report = Object.fromEntries(
    await cells.evaluateAll((tds) => tds.map((td) => [td.dataset.key, td.textContent])),
  );
  assert.match(report.server, /^Orvane \(.+\)$/);
  assert.equal(report.hostname, os.hostname());
  assert.match(report.client_ip, /^127\.0\.0\.1:\d+$/);
  assert.match(report.time, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \S+$/);
  for (const key of ["server_ip", "os", "uptime"]) assert.notEqual(report[key], "…", `${key} is filled`);
  assert.equal((await page.locator("#whoami-status").innerText()).trim(), "");

  // Typed and sent from the keyboard: Enter in the host field runs ping.
  const host = page.getByLabel("Host name or IPv4 address");
  await host.focus();
  await page.keyboard.type("127.0.0.1");
  await page.keyboard.press("Enter");
  await page.locator("#probe-busy").waitFor({ state: "visible" });
  assert.match(await page.locator("#probe-busy").innerText(), /Running ping to 127\.0\.0\.1/);
  const output = page.locator('#probe-output[data-tool="ping"]');
  await output.waitFor();
  assert.equal(await page.locator("#probe-busy").isHidden(), true);
  const text = await output.innerText();
  assert.match(text, /127\.0\.0\.1/);
  if (spawnSync("ping", ["-c", "1", "-W", "2", "127.0.0.1"]).status === 0) {
    assert.match(text, /bytes from 127\.0\.0\.1/);
    assert.match(text, /4 packets transmitted, 4 received/);
  }
  await screenshot(page, "tools");
  page.assertClean();
  await page.close();
});

test("a speed test finishes with a figure and charts the runs", async () => {
  const page = await openPage();
  await page.goto(new URL("speedtest.html", base).href);
  assert.equal(await page.locator("#speed-chart-box").isHidden(), true, "no chart before the first run");
  const start = page.locator("#speed-start");
  for (let run = 1; run <= 2; run++) {
    await start.click();
    await page.locator("#speed-progress-text", { hasText: "Done:" }).waitFor();
    const figure = Number((await page.locator("#speed-result").innerText()).replace(/,/g, ""));
    assert.ok(figure > 0, `a positive throughput, got ${figure}`);
    assert.match(await page.locator("#speed-progress-text").innerText(), /^Done: 10\.0 MiB in [\d.]+ s/);
    assert.equal(await page.locator("#speed-progress").evaluate((p) => p.value === p.max && p.max === 10485760), true);
    assert.equal(await page.locator("#speed-chart rect.bar").count(), run);
  }
  await screenshot(page, "speedtest");
  await page.reload();
  assert.equal(await page.locator("#speed-chart rect.bar").count(), 2, "the chart keeps the last runs");
  page.assertClean();
  await page.close();
});

test("every page fits a phone screen and starts with a skip link", async () => {
  const page = await openPage(kPhone);
  for (const pathname of kPages) {
    await page.goto(new URL(pathname.slice(1), base).href);
    await page.waitForLoadState("networkidle");
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${pathname} is ${overflow}px wider than the phone`);
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Skip to content", pathname);
    assert.equal(await page.locator("h1").count(), 1, `${pathname} has one heading`);
  }
  page.assertClean();
  await page.close();
});
