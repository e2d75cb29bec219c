// Drives the demo site in headless Chromium against the real server binary.
//
// Usage: node site_test.mjs <orvane binary> <www folder> <screenshot folder>
// Each case gets its own server, started in a temporary copy of the www folder on a free loopback
// port; each page leaves one screenshot in the screenshot folder, and each case its server's log
// under logs/ there.
import { after, afterEach, before, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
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
const kPages = ["/", "/contact.html", "/messages.html", "/tools.html", "/speedtest.html", "/stats.html"];

let scratch;
let context;
let server;  // the server of the running case: {process, exit, logPath, base}
let base;
let caseNumber = 0;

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

function hasEnded(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

// Starts the binary in a fresh copy of the site, so that every case begins with an empty store.
async function startServer(name, env = {}) {
  const dir = path.join(scratch, `case-${++caseNumber}`);
  fs.cpSync(wwwDir, dir, { recursive: true, filter: (src) => path.basename(src) !== "data" });
  const port = await freePort();
  const logPath = path.join(shotDir, "logs", `${String(caseNumber).padStart(2, "0")}-${slug(name)}.log`);
  const log = fs.openSync(logPath, "w");
  const child = spawn(path.resolve(binary), [], {
    cwd: dir,
    // The pages are English: so is the server, unless the case says otherwise.
    env: { ...process.env, ORVANE_LANGUAGE: "en", ...env, PORT: String(port) },
    stdio: ["ignore", log, log],
  });
  fs.closeSync(log);
  const started = { process: child, logPath, base: `http://127.0.0.1:${port}/` };
  started.exit = new Promise((resolve) => child.once("exit", () => resolve(true)));
  const until = Date.now() + 15_000;
  while (!(await canConnect(port))) {
    if (hasEnded(child) || Date.now() > until) {
      child.kill("SIGKILL");
      throw new Error(`the server did not start on port ${port}:\n${fs.readFileSync(logPath, "utf8")}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return started;
}

// Stops the server; fails when it had already ended by itself, since it never should.
async function stopServer(started) {
  if (hasEnded(started.process)) {
    throw new Error(`the server ended during the case:\n${fs.readFileSync(started.logPath, "utf8")}`);
  }
  started.process.kill("SIGTERM");
  const timeout = new Promise((resolve) => setTimeout(() => resolve(false), 5000));
  if ((await Promise.race([started.exit, timeout])) === false) {
    started.process.kill("SIGKILL");
    await started.exit;
  }
}

function slug(text) {
  return text.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 60);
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
  // Nothing from an earlier run may pass for this run's result.
  fs.mkdirSync(shotDir, { recursive: true });
  fs.rmSync(path.join(shotDir, "logs"), { recursive: true, force: true });
  for (const name of fs.readdirSync(shotDir)) if (name.endsWith(".png")) fs.rmSync(path.join(shotDir, name));
  fs.mkdirSync(path.join(shotDir, "logs"));
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-browser-"));
  context = await chromium.launchPersistentContext(path.join(scratch, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: kChromiumArgs,
    viewport: kDesktop,
  });
});

after(async () => {
  if (context) await context.close();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// The owner's token of the cases that set one, in a file as ORVANE_OWNER_TOKEN_FILE wants it.
const kOwnerToken = "browser-test-owner-token_0123456789-abcdefXYZ";
function ownerTokenFile() {
  const file = path.join(scratch, "owner-token");
  fs.writeFileSync(file, `${kOwnerToken}\n`, { mode: 0o600 });
  return file;
}

// Settings for the cases that need more than PORT.
const kLimitCase = "the contact form shows the limit's answer and hides its trap field";
const kOwnerMessagesCase = "with an owner token the messages page asks for it, lists once it is accepted and forgets it";
const kOwnerStatsCase = "with an owner token the statistics page asks for it and shows the figures once accepted";
const kOwnerLimitCase = "with an owner token the pages tell a visitor kept out after too many wrong tokens to wait";
const kPublicStatsCase = "with public statistics and an owner token the statistics page asks for nothing";
const kInboxCase = "with an owner token the messages page is an inbox: sign in once, open, reply, read, archive, spam, delete and undo, search, export";
const kFormTokenCase = "with the form's time stamp on, a message sent through the form is stored and one without it is kept as spam";
const kIndonesianPagesCase = "with the server's default language every page is Indonesian, its own texts and the server's";
const kIndonesianAnswersCase = "with the server in Indonesian the form, the tools and the owner's gate answer in Indonesian";
const kCaseEnv = {
  [kLimitCase]: () => ({ ORVANE_CONTACT_LIMIT: "1/10", ORVANE_CONTACT_HONEYPOT: "website" }),
  [kOwnerMessagesCase]: () => ({ ORVANE_OWNER_TOKEN_FILE: ownerTokenFile() }),
  [kOwnerStatsCase]: () => ({ ORVANE_OWNER_TOKEN_FILE: ownerTokenFile() }),
  [kFormTokenCase]: () => ({ ORVANE_OWNER_TOKEN_FILE: ownerTokenFile(), ORVANE_CONTACT_FORM_TOKEN: "on" }),
  [kInboxCase]: () => ({ ORVANE_OWNER_TOKEN_FILE: ownerTokenFile(), ORVANE_CONTACT_HONEYPOT: "website" }),
  [kOwnerLimitCase]: () => ({ ORVANE_OWNER_TOKEN_FILE: ownerTokenFile() }),
  [kPublicStatsCase]: () => ({ ORVANE_OWNER_TOKEN_FILE: ownerTokenFile(), ORVANE_PUBLIC_STATS: "1" }),
  // No value is the server's default, Indonesian.
  [kIndonesianPagesCase]: () => ({ ORVANE_LANGUAGE: "" }),
  [kIndonesianAnswersCase]: () => ({ ORVANE_LANGUAGE: "id", ORVANE_OWNER_TOKEN_FILE: ownerTokenFile() }),
};

beforeEach(async (t) => {
  server = await startServer(t.name, kCaseEnv[t.name]?.());
  base = server.base;
});

afterEach(async () => {
  const started = server;
  server = undefined;
  if (started) await stopServer(started);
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
  assert.equal((await status.innerText()).trim(), "name, email and message are required");
  assert.equal(await page.getByLabel("Message").inputValue(), "A name of blanks only", "the form keeps its text");
  page.assertClean();
  await page.close();
});

test(kLimitCase, async () => {
  const page = await openPage();
  await page.goto(new URL("contact.html", base).href);
  // The trap field takes no keyboard focus and no space on the page.
  assert.equal(await page.locator("#website").getAttribute("tabindex"), "-1");
  const box = await page.locator("#website").locator("..").boundingBox();
  assert.ok(!box || (box.width <= 1 && box.height <= 1), `the trap field shows: ${JSON.stringify(box)}`);
  const send = async (text) => {
    await page.getByLabel("Name", { exact: true }).fill("Ada");
    await page.getByLabel("E-mail").fill("ada@example.org");
    await page.getByLabel("Message").fill(text);
    await page.getByRole("button", { name: "Send message" }).click();
  };
  await send("first");
  await page.locator("#contact-status.success").waitFor();
  await send("second");
  const refused = page.locator("#contact-status.error");
  await refused.waitFor();
  assert.match((await refused.innerText()).trim(),
    /^too many messages, try again later Please wait about 10 minutes before sending again\.$/);
  assert.equal(await page.getByLabel("Message").inputValue(), "second", "the form keeps its text");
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
    const status = page.locator("#contact-status");
    const answered = page.locator("#contact-status.success", { hasText: `#${ids.length + 1})` });
    await answered.or(page.locator("#contact-status.error")).waitFor();
    const text = await status.innerText();
    assert.match(text, /^message sent \(message #\d+\)/);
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
  assert.equal(await page.locator("#owner-form").isHidden(), true, "no token asked for without one set");
  assert.equal(await page.locator("#owner-forget").isHidden(), true);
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
  assert.equal((await status.innerText()).trim(), "invalid host");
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
  // Where this machine cannot ping, the page shows ping's own complaint instead.
  if (spawnSync("ping", ["-c", "1", "-W", "2", "127.0.0.1"]).status === 0) {
    assert.match(text, /bytes from 127\.0\.0\.1/);
    assert.match(text, /4 packets transmitted, 4 received/);
  } else {
    assert.notEqual(text.trim(), "");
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

// One request as a given client: from a loopback address of its own and with its own user agent
// (none when userAgent is null). Resolves with the status.
function visit(pathname, { from = "127.0.0.1", userAgent = null } = {}) {
  const url = new URL(pathname.slice(1), base);
  const headers = userAgent === null ? {} : { "User-Agent": userAgent };
  return new Promise((resolve, reject) => {
    const request = http.request(url, { localAddress: from, headers, agent: false }, (response) => {
      response.resume();
      response.on("end", () => resolve(response.statusCode));
    });
    request.once("error", reject);
    request.end();
  });
}

test("the statistics page shows the figures and the chart of known views", async () => {
  const chrome = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36";
  const iphone = "Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Mobile/15E148 Safari/604.1";
  const firefox = "Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0";
  const people = [
    ["/", "127.0.0.2", chrome], ["/", "127.0.0.2", chrome], ["/contact.html", "127.0.0.2", chrome],
    ["/", "127.0.0.3", iphone], ["/tools.html", "127.0.0.3", iphone],
    ["/", "127.0.0.4", firefox], ["/contact.html", "127.0.0.4", firefox], ["/", "127.0.0.4", firefox],
  ];
  // A scanner with a browser's user agent: its probes are views, but name nothing on the site.
  const probes = ["/wp-login.php", "/wp-login.php", "/wp-login.php", "/.env", "/.env", "/.env", "/admin.php",
    "/admin.php", "/admin.php", "/data/pageviews.toon", "/data/pageviews.toon", "/data/pageviews.toon"];
  const automated = [
    ["/", { from: "127.0.0.5", userAgent: "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)" }],
    ["/", { from: "127.0.0.6", userAgent: "curl/8.5.0" }],
    ["/tools.html", { from: "127.0.0.6", userAgent: "python-requests/2.31.0" }],
    ["/contact.html", { from: "127.0.0.7", userAgent: null }],
  ];
  for (const [pathname, from, userAgent] of people) assert.equal(await visit(pathname, { from, userAgent }), 200);
  // A person's browser fetches the page's files too; a client that fetches pages alone is a robot.
  for (const [, from, userAgent] of people) assert.equal(await visit("/css/site.css", { from, userAgent }), 200);
  assert.equal(await visit("/", { from: "127.0.0.10", userAgent: chrome }), 200);
  // The probes are answered 404: counted as missing, never as views.
  for (const pathname of probes) await visit(pathname, { from: "127.0.0.8", userAgent: chrome });
  for (const [pathname, client] of automated) await visit(pathname, client);
  const peopleViews = people.length;

  const page = await openPage();
  await page.goto(new URL("stats.html", base).href);
  await page.locator("#stats-status", { hasText: "Updated" }).waitFor();
  assert.equal(await page.locator("#owner-form").isHidden(), true, "no token asked for without one set");
  assert.equal(await page.locator("#stat-views").innerText(), String(peopleViews));
  assert.equal(await page.locator("#stat-today").innerText(), String(peopleViews));
  assert.equal(await page.locator("#stat-visitors").innerText(), "3");
  // The headless browser counts among the crawlers too, for the page and everything it loads.
  const automatedShown = Number(await page.locator("#stat-automated").innerText());
  assert.ok(automatedShown >= automated.length, `automated views: ${automatedShown}`);
  assert.match(await page.locator("#stat-automated-parts").innerText(), /crawlers · 2 tools · 1 without a user agent/);

  const bars = page.locator("#days-chart rect.bar");
  assert.equal(await bars.count(), 30);
  const days = await bars.evaluateAll((rects) => rects.map((r) => ({
    views: Number(r.dataset.views), visitors: Number(r.dataset.visitors), height: Number(r.getAttribute("height")),
  })));
  assert.deepEqual(days.slice(0, 29).map((d) => d.views + d.visitors + d.height), new Array(29).fill(0));
  assert.equal(days[29].views, peopleViews);
  assert.equal(days[29].visitors, 3);
  assert.ok(days[29].height > 100, `today's bar fills the chart, got ${days[29].height}px`);
  assert.equal(await page.locator("#days-chart polyline.visitors-line").count(), 1);

  const rows = (list) => page.locator(`${list} > li`).evaluateAll((lis) =>
    lis.map((li) => [li.dataset.name, Number(li.dataset.count)]));
  assert.deepEqual(await rows("#top-paths"), [["/", 5], ["/contact.html", 2], ["/tools.html", 1]]);
  assert.deepEqual(await rows("#browser-shares"), [["Chrome", 3], ["Firefox", 3], ["Safari", 2]]);
  assert.deepEqual(await rows("#system-shares"), [["Linux", 3], ["Windows", 3], ["iOS", 2]]);
  assert.match(await page.locator("#browser-shares > li").first().innerText(), /3 · 38 %/);
  await screenshot(page, "stats");

  // Refresh picks up views recorded since the page was loaded.
  await visit("/tools.html", { from: "127.0.0.9", userAgent: firefox });
  await visit("/favicon.svg", { from: "127.0.0.9", userAgent: firefox });
  await page.getByRole("button", { name: "Refresh" }).click();
  await page.locator("#stat-views", { hasText: String(peopleViews + 1) }).waitFor();
  // The figures come first; the lists follow a frame or two later, and the status last.
  await page.locator("#stats-status", { hasText: "Updated" }).waitFor();
  assert.equal(await page.locator("#stat-visitors").innerText(), "4");
  assert.deepEqual(await rows("#top-paths"), [["/", 5], ["/contact.html", 2], ["/tools.html", 2]]);
  // Nobody sent a Referer: every view is direct. The probes are missing pages, no one's broken link.
  assert.deepEqual(await rows("#referrers"), [["direct", peopleViews + 1]]);
  assert.match(await page.locator("#stat-files").innerText(), /^\d+ files · \d+ missing$/);
  assert.match(await page.locator("#stat-automated-parts").innerText(), / · 1 pages without files$/);
  assert.equal(await page.locator("#broken-links > li.muted").count(), 1);
  // Without the owner's token there is no cookie to set: no switch.
  assert.equal(await page.locator("#ignore-switch").isHidden(), true);

  // A top page opens a page of its own: its days and where its visitors came from.
  await page.getByRole("button", { name: "/contact.html" }).click();
  await page.locator("#path-page").waitFor();
  assert.equal(await page.locator("#path-title").innerText(), "/contact.html");
  assert.equal(await page.evaluate(() => document.activeElement.id), "path-title");
  await page.waitForFunction(() => document.querySelectorAll("#path-chart rect.bar").length === 30);
  assert.equal(Number(await page.locator("#path-chart rect.bar").last().getAttribute("data-views")), 2);
  assert.deepEqual(await rows("#path-referrers"), [["direct", 2]]);
  await screenshot(page, "stats-page");
  await page.getByRole("button", { name: "All pages" }).click();
  assert.equal(await page.locator("#path-page").isHidden(), true);

  // The periods: 7 days, 12 months (one bar a month), and back.
  await page.getByRole("button", { name: "7 days", exact: true }).click();
  await page.locator("#days-title", { hasText: "Last 7 days" }).waitFor();
  assert.equal(await bars.count(), 7);
  assert.equal(await page.getByRole("button", { name: "7 days", exact: true }).getAttribute("aria-pressed"), "true");
  await page.getByRole("button", { name: "12 months" }).click();
  await page.locator("#days-title", { hasText: "Last 12 months" }).waitFor();
  assert.equal(await bars.count(), 12);
  assert.equal(Number(await bars.last().getAttribute("data-views")), peopleViews + 1);
  await page.getByRole("button", { name: "30 days", exact: true }).click();
  await page.locator("#days-title", { hasText: "Last 30 days" }).waitFor();
  assert.equal(await bars.count(), 30);

  // The CSV download: one row a day.
  const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download CSV" }).click()]);
  assert.match(download.suggestedFilename(), /^orvane-stats-30d-\d{4}-\d{2}-\d{2}\.csv$/);
  const csvText = fs.readFileSync(await download.path(), "utf8");
  const csvLines = csvText.trimEnd().split("\r\n");
  assert.equal(csvLines[0], "date,views,visitors,files,missing,automated");
  assert.equal(csvLines.length, 31);
  assert.match(csvLines[30], new RegExp(`^\\d{4}-\\d{2}-\\d{2},${peopleViews + 1},4,\\d+,\\d+,\\d+$`));

  await page.emulateMedia({ colorScheme: "dark" });
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(background, "rgb(17, 21, 29)", "dark mode colours the page");
  await screenshot(page, "stats-dark");
  await page.setViewportSize(kPhone);
  // The chart is drawn again at the phone's width once the resize settles.
  await page.waitForFunction(() => document.getElementById("days-chart").viewBox.baseVal.width < window.innerWidth);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), "fits a phone");
  assert.equal(await bars.count(), 30);
  await screenshot(page, "stats-phone");
  page.assertClean();
  await page.emulateMedia({ colorScheme: "light" });
  await page.close();
});

// Sends one request to the server, outside the browser; resolves with the status.
function call(method, pathname, { headers = {}, body } = {}) {
  const url = new URL(pathname.slice(1), base);
  return new Promise((resolve, reject) => {
    const request = http.request(url, { method, headers, agent: false }, (response) => {
      response.resume();
      response.on("end", () => resolve(response.statusCode));
    });
    request.once("error", reject);
    request.end(body);
  });
}

// Which requests of the page carried the owner's token.
function recordTokenUse(page) {
  const carried = [];
  page.on("request", async (request) => {
    const headers = await request.allHeaders();
    if (headers.authorization) carried.push([new URL(request.url()).pathname, headers.authorization]);
  });
  return carried;
}

const kept = (page) => page.evaluate(() => sessionStorage.getItem("orvane-owner-token"));

test(kOwnerMessagesCase, async () => {
  const message = JSON.stringify({ name: "Ada", email: "ada@example.org", subject: "Private", message: "For the owner" });
  assert.equal(await call("POST", "/api/contact", { headers: { "Content-Type": "application/json" }, body: message }), 200);

  const page = await openPage();
  const carried = recordTokenUse(page);
  await page.goto(new URL("messages.html", base).href);
  const form = page.locator("#owner-form");
  await form.waitFor();
  assert.equal(await page.locator("#message-list > li").count(), 0, "nothing listed without the token");
  assert.equal(await page.locator("#owner-forget").isHidden(), true);
  assert.equal((await page.locator("#owner-status").innerText()).trim(), "");
  await screenshot(page, "messages-token-form");

  // A wrong token is refused, said so, and not kept.
  await page.getByLabel("Owner token").fill("a-wrong-token-a-wrong-token-a-wrong");
  await page.getByRole("button", { name: "Show the messages" }).click();
  await page.locator("#owner-status.error").waitFor();
  assert.equal((await page.locator("#owner-status").innerText()).trim(),
    "invalid owner token The token was not accepted.");
  assert.equal(await kept(page), null);
  assert.equal(await form.isVisible(), true);

  // The right one, typed and sent from the keyboard.
  await page.getByLabel("Owner token").fill(kOwnerToken);
  await page.keyboard.press("Enter");
  const items = page.locator("#message-list > li");
  await items.first().waitFor();
  assert.equal(await items.count(), 1);
  assert.match(await items.first().locator(".meta").innerText(), /From Ada <ada@example\.org>/);
  assert.equal(await form.isHidden(), true);
  assert.equal(await page.locator("#owner-forget").isVisible(), true);
  assert.equal(await kept(page), kOwnerToken);
  assert.equal(await page.getByLabel("Owner token").inputValue(), "", "the field does not keep the token");
  await screenshot(page, "messages-token-accepted");

  // The tab keeps it across a reload; another tab does not have it.
  await page.reload();
  await items.first().waitFor();
  assert.equal(await form.isHidden(), true);
  const other = await openPage();
  await other.goto(new URL("messages.html", base).href);
  await other.locator("#owner-form").waitFor();
  assert.equal(await kept(other), null);
  other.assertClean();
  await other.close();

  // The token went only to the messages endpoint, as the Bearer credential.
  assert.ok(carried.length >= 3, `requests with the token: ${JSON.stringify(carried)}`);
  for (const [pathname, value] of carried) {
    assert.equal(pathname, "/api/messages");
    assert.match(value, /^Bearer /);
  }

  await page.getByRole("button", { name: "Forget token" }).click();
  await form.waitFor();
  assert.equal(await kept(page), null);
  assert.equal(await items.count(), 0, "the list goes with the token");
  assert.equal(await page.locator("#owner-forget").isHidden(), true);
  page.assertClean();
  await page.close();
});

test(kOwnerStatsCase, async () => {
  const page = await openPage();
  await page.goto(new URL("stats.html", base).href);
  const form = page.locator("#owner-form");
  await form.waitFor();
  assert.equal(await page.locator("#stats-figures").isHidden(), true, "no figures without the token");
  assert.equal(await page.locator("#owner-forget").isHidden(), true);
  await screenshot(page, "stats-token-form");

  await page.getByLabel("Owner token").fill(kOwnerToken);
  await page.getByRole("button", { name: "Show the statistics" }).click();
  await page.locator("#stats-status", { hasText: "Updated" }).waitFor();
  assert.equal(await page.locator("#stats-figures").isVisible(), true);
  assert.equal(await page.locator("#days-chart rect.bar").count(), 30);
  assert.equal(await form.isHidden(), true);
  assert.equal(await kept(page), kOwnerToken);

  await page.getByRole("button", { name: "Refresh" }).click();
  await page.locator("#stats-status", { hasText: "Updated" }).waitFor();
  assert.equal(await page.locator("#stats-figures").isVisible(), true);

  // The owner's switch sets the cookie that leaves this browser out, and clears it.
  const toggle = page.getByRole("switch", { name: "Don't count this browser" });
  assert.equal(await toggle.isChecked(), false);
  await toggle.check();
  await page.locator("#stats-status", { hasText: "no longer counted" }).waitFor();
  const cookies = await page.context().cookies();
  const ignore = cookies.find((c) => c.name === "orvane_stats_ignore");
  assert.ok(ignore && ignore.httpOnly && ignore.sameSite === "Strict", JSON.stringify(cookies));
  await page.getByRole("button", { name: "Refresh" }).click();
  await page.locator("#stats-status", { hasText: "Updated" }).waitFor();
  assert.equal(await toggle.isChecked(), true, "the server sees the cookie");
  await toggle.uncheck();
  await page.locator("#stats-status", { hasText: "counted again" }).waitFor();
  assert.equal((await page.context().cookies()).some((c) => c.name === "orvane_stats_ignore"), false);

  await page.getByRole("button", { name: "Forget token" }).click();
  await form.waitFor();
  assert.equal(await page.locator("#stats-figures").isHidden(), true);
  assert.equal(await kept(page), null);
  page.assertClean();
  await page.close();
});

test(kOwnerLimitCase, async () => {
  // Ten wrong tokens from this machine's address: the browser's requests come from it too.
  for (let n = 0; n < 10; n++) {
    assert.equal(await call("GET", "/api/messages", { headers: { Authorization: `Bearer guess-${n}` } }), 401);
  }
  const page = await openPage();
  await page.goto(new URL("stats.html", base).href);
  const status = page.locator("#owner-status.error");
  await status.waitFor();
  assert.match((await status.innerText()).trim(),
    /^too many attempts, try again later Too many wrong tokens were tried from here: wait about 10 minutes\.$/);
  // Even the right token waits its turn.
  await page.getByLabel("Owner token").fill(kOwnerToken);
  await page.getByRole("button", { name: "Show the statistics" }).click();
  await page.locator("#owner-status.error", { hasText: "too many attempts" }).waitFor();
  assert.equal(await page.locator("#stats-figures").isHidden(), true);
  page.assertClean();
  await page.close();
});

test(kPublicStatsCase, async () => {
  const page = await openPage();
  await page.goto(new URL("stats.html", base).href);
  await page.locator("#stats-status", { hasText: "Updated" }).waitFor();
  assert.equal(await page.locator("#owner-form").isHidden(), true);
  assert.equal(await page.locator("#owner-forget").isHidden(), true);
  assert.equal(await page.locator("#stats-figures").isVisible(), true);
  // The messages stay the owner's.
  await page.getByRole("link", { name: "Messages", exact: true }).click();
  await page.locator("#owner-form").waitFor();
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
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en", pathname);
    assert.equal(await page.locator("h1").count(), 1, `${pathname} has one heading`);
  }
  page.assertClean();
  await page.close();
});

// What a page shows in its language: every text node and every attribute people read, with the
// English texts of the page's table that have another form there, and the texts its scripts asked
// for that the table lacks.
function pageLanguage(page) {
  return page.evaluate(() => {
    const lang = window.OrvaneLang;
    const english = new Set(lang.table.filter((row) => row[lang.code] && row[lang.code] !== row.en).map((row) => row.en));
    const shown = [];
    const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.nodeType === Node.TEXT_NODE) {
        if (node.parentElement && !["SCRIPT", "STYLE"].includes(node.parentElement.tagName)) shown.push(node.nodeValue);
        continue;
      }
      for (const name of ["aria-label", "placeholder", "title", "alt"]) {
        if (node.hasAttribute(name)) shown.push(node.getAttribute(name));
      }
    }
    shown.push(document.querySelector('meta[name="description"]').content);
    const untranslated = shown.map((text) => text.replace(/\s+/g, " ").trim()).filter((text) => english.has(text));
    return { code: document.documentElement.lang, untranslated, missing: lang.missing() };
  });
}

test(kIndonesianPagesCase, async () => {
  const page = await openPage();
  // A language remembered from an earlier visit that the server no longer speaks gives way to its own.
  await page.goto(base);
  await page.evaluate(() => localStorage.setItem("orvane-language", "en"));
  await page.goto(new URL("tools.html", base).href);
  await page.locator('html[lang="id"]').waitFor({ state: "attached" });
  assert.equal(await page.evaluate(() => localStorage.getItem("orvane-language")), "id");
  for (const pathname of kPages) {
    await page.goto(new URL(pathname.slice(1), base).href);
    await page.evaluate(() => window.OrvaneLang.ready);
    await page.waitForLoadState("networkidle");
    const shown = await pageLanguage(page);
    assert.deepEqual(shown, { code: "id", untranslated: [], missing: [] }, pathname);
    assert.equal(await page.getByRole("link", { name: "Beranda" }).count(), 1, pathname);
    await screenshot(page, `id-${pathname === "/" ? "home" : pathname.slice(1, -".html".length)}`);
  }
  // The longer Indonesian words still fit a phone.
  const phone = await openPage(kPhone);
  for (const pathname of kPages) {
    await phone.goto(new URL(pathname.slice(1), base).href);
    await phone.waitForLoadState("networkidle");
    const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${pathname} is ${overflow}px wider than the phone`);
  }
  phone.assertClean();
  await phone.close();
  await page.goto(base);
  await page.locator('#health[data-state="up"]').waitFor();
  assert.match(await page.locator("#health").innerText(), /Server aktif · versi 2\.0\.0 · 0 pesan tersimpan/);
  // A speed test's figures and words.
  await page.goto(new URL("speedtest.html", base).href);
  await page.getByRole("button", { name: "Mulai uji" }).click();
  await page.locator("#speed-progress-text", { hasText: "Selesai:" }).waitFor();
  assert.match(await page.locator("#speed-progress-text").innerText(), /^Selesai: 10,0 MiB dalam \d+,\d\d s, /);
  assert.deepEqual(await pageLanguage(page), { code: "id", untranslated: [], missing: [] });
  page.assertClean();
  await page.close();
});

test(kIndonesianAnswersCase, async () => {
  const page = await openPage();
  await page.goto(new URL("contact.html", base).href);
  await page.getByLabel("Nama").fill("   ");
  await page.getByLabel("E-mail").fill("blank@example.org");
  await page.getByLabel("Pesan", { exact: true }).fill("Nama dari spasi saja");
  await page.getByRole("button", { name: "Kirim pesan" }).click();
  const status = page.locator("#contact-status.error");
  await status.waitFor();
  assert.equal((await status.innerText()).trim(), "name, email dan message wajib diisi");
  await page.getByLabel("Nama").fill("Siti");
  await page.getByRole("button", { name: "Kirim pesan" }).click();
  const sent = page.locator("#contact-status.success");
  await sent.waitFor();
  assert.equal((await sent.innerText()).trim(), "pesan berhasil dikirim (pesan #1). Lihat bersama pesan lainnya.");
  assert.deepEqual(await pageLanguage(page), { code: "id", untranslated: [], missing: [] });
  await screenshot(page, "id-contact-sent");

  await page.goto(new URL("tools.html", base).href);
  await page.getByLabel("Nama host atau alamat IPv4").fill("-c");
  await page.getByRole("button", { name: "Ping" }).click();
  await page.locator("#probe-status.error").waitFor();
  assert.equal((await page.locator("#probe-status").innerText()).trim(), "host tidak valid");
  await page.locator("#whoami-table:not([aria-busy])").waitFor();
  assert.deepEqual(await pageLanguage(page), { code: "id", untranslated: [], missing: [] });

  await page.goto(new URL("messages.html", base).href);
  await page.locator("#owner-form").waitFor();
  await page.getByLabel("Token pemilik").fill("a-wrong-token-a-wrong-token-a-wrong");
  await page.getByRole("button", { name: "Tampilkan pesan" }).click();
  await page.locator("#owner-status.error").waitFor();
  assert.equal((await page.locator("#owner-status").innerText()).trim(), "token pemilik tidak valid Token tidak diterima.");
  await page.getByLabel("Token pemilik").fill(kOwnerToken);
  await page.keyboard.press("Enter");
  await page.locator("#message-list > li").first().waitFor();
  assert.match(await page.locator("#message-list .meta").first().innerText(), /^Dari Siti <blank@example\.org> · /);
  assert.equal((await page.locator("#messages-count").innerText()).trim(), "1 pesan");
  assert.deepEqual(await pageLanguage(page), { code: "id", untranslated: [], missing: [] });
  await screenshot(page, "id-messages");
  page.assertClean();
  await page.close();
});

test(kInboxCase, async () => {
  const post = (fields) => call("POST", "/api/contact", {
    headers: { "Content-Type": "application/json" }, body: JSON.stringify(fields),
  });
  assert.equal(await post({ name: "Ada", email: "ada@example.org", subject: "Hello", message: "A first letter, short." }), 200);
  assert.equal(await post({ name: "Bo", email: "bo@example.org", subject: "Plans", message: `A long letter. ${"word ".repeat(80)}The end.` }), 200);
  assert.equal(await post({ name: "Cy", email: "cy@example.org", subject: "Caught", message: "Filled the trap", website: "x" }), 200);

  const page = await openPage();
  const carried = recordTokenUse(page);
  await page.goto(new URL("messages.html", base).href);
  await page.locator("#owner-form").waitFor();
  // Signed in once for this browser: the token is traded for the session cookie and kept nowhere.
  await page.getByLabel("Owner token").fill(kOwnerToken);
  await page.getByLabel("Keep this browser signed in for 30 days").check();
  await page.getByRole("button", { name: "Show the messages" }).click();
  const items = page.locator("#message-list > li");
  await items.nth(1).waitFor();
  assert.equal(await items.count(), 2);
  assert.equal(await kept(page), null, "the token is not kept by the page");
  assert.deepEqual(carried, [], "no request carried the token as a header");
  const cookies = await context.cookies(new URL("api/messages", base).href);
  const session = cookies.find((c) => c.name === "orvane_owner");
  assert.ok(session && session.httpOnly && session.sameSite === "Strict", JSON.stringify(cookies));
  const tab = (name) => page.locator(`.folder-tab[data-folder="${name}"]`);
  assert.equal((await tab("inbox").innerText()).replace(/\s+/g, " ").trim(), "Inbox 2");
  assert.equal((await tab("spam").innerText()).replace(/\s+/g, " ").trim(), "Spam 1");
  assert.equal(await page.locator("#message-list > li.unread").count(), 2, "new messages are unread");
  assert.deepEqual(await page.locator('button[data-action="open"]').evaluateAll((all) => all.map((b) => b.getAttribute("aria-expanded"))),
    ["false", "false"], "every message starts closed");
  assert.equal(await page.locator("#owner-signout").isVisible(), true);
  await screenshot(page, "inbox");

  // Another tab of the same browser is signed in too.
  const other = await openPage();
  await other.goto(new URL("messages.html", base).href);
  await other.locator("#message-list > li").first().waitFor();
  other.assertClean();
  await other.close();

  // Opened whole, which marks it read; marked unread again.
  const bo = page.locator('#message-list > li[data-id="2"]');
  assert.match(await bo.locator(".body").innerText(), /…$/);
  await bo.getByRole("button", { name: "Open" }).click();
  await page.locator('#message-list > li.read[data-id="2"]').waitFor();
  assert.match(await page.locator('#message-list > li[data-id="2"] .body').innerText(), /The end\.$/);
  await page.locator('#message-list > li[data-id="2"]').getByRole("button", { name: "Mark unread" }).click();
  await page.locator('#message-list > li.unread[data-id="2"]').waitFor();
  // Reply answers the sender with the subject.
  assert.equal(await page.locator('#message-list > li[data-id="1"] a[data-action="reply"]').getAttribute("href"),
    "mailto:ada%40example.org?subject=Re%3A%20Hello");

  // Archived: it leaves the inbox for the archive.
  await page.locator('#message-list > li[data-id="1"]').getByRole("button", { name: "Archive" }).click();
  await page.locator('#message-list > li[data-id="1"]').waitFor({ state: "detached" });
  await page.locator('.folder-tab[data-folder="archive"] .count', { hasText: "1" }).waitFor();
  await tab("archive").click();
  await page.locator('#message-list > li[data-id="1"]').waitFor();
  assert.equal(await items.count(), 1);

  // What the trap caught waits in spam; not spam brings it to the inbox.
  await tab("spam").click();
  const caught = page.locator('#message-list > li[data-id="3"]');
  await caught.waitFor();
  assert.match(await caught.locator(".meta").innerText(), /honeypot/);
  await caught.getByRole("button", { name: "Not spam" }).click();
  await caught.waitFor({ state: "detached" });
  await tab("inbox").click();
  await page.locator('#message-list > li[data-id="3"]').waitFor();

  // A delete can be undone for a few seconds, then it is for good.
  const cy = page.locator('#message-list > li[data-id="3"]');
  await cy.getByRole("button", { name: "Delete" }).click();
  assert.equal(await cy.isHidden(), true);
  await page.getByRole("button", { name: "Undo" }).click();
  assert.equal(await cy.isVisible(), true);
  await cy.getByRole("button", { name: "Delete" }).click();
  await cy.waitFor({ state: "detached", timeout: 15_000 });
  const bearer = { Authorization: `Bearer ${kOwnerToken}` };
  assert.equal(await call("GET", "/api/messages/3", { headers: bearer }), 404);
  assert.equal(await call("GET", "/api/messages/2", { headers: bearer }), 200);

  // Search.
  await page.getByLabel("Search").fill("LONG LETTER");
  await page.getByRole("button", { name: "Search" }).click();
  await page.waitForFunction(() => document.querySelectorAll("#message-list > li").length === 1);
  assert.equal(await items.first().getAttribute("data-id"), "2");

  // Export of the folder.
  const downloading = page.waitForEvent("download");
  await page.getByRole("button", { name: "Export CSV" }).click();
  const download = await downloading;
  assert.equal(download.suggestedFilename(), "messages-inbox.csv");
  const csv = fs.readFileSync(await download.path(), "utf8");
  assert.match(csv, /^id,name,email,subject,message,created_at,read,folder,spam_reason\r\n2,Bo,bo@example\.org,Plans,/);

  // Good on a phone.
  await page.setViewportSize(kPhone);
  const wide = await page.evaluate(() => [...document.querySelectorAll("main *")]
    .filter((n) => n.getBoundingClientRect().right > window.innerWidth + 0.5)
    .map((n) => `${n.tagName}#${n.id}.${n.className} ${Math.round(n.getBoundingClientRect().right)}`));
  assert.deepEqual(wide, [], "fits a phone");
  await screenshot(page, "inbox-phone");
  await page.setViewportSize(kDesktop);

  // Signing out ends the session for the whole browser.
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.locator("#owner-form").waitFor();
  assert.equal(await items.count(), 0);
  const after = await openPage();
  await after.goto(new URL("messages.html", base).href);
  await after.locator("#owner-form").waitFor();
  after.assertClean();
  await after.close();
  page.assertClean();
  await page.close();
  await context.clearCookies();
});

test(kFormTokenCase, async () => {
  const page = await openPage();
  await page.goto(new URL("contact.html", base).href);
  await page.waitForResponse((r) => r.url().endsWith("/api/contact/token"));
  // A person takes more than three seconds to write.
  await page.waitForTimeout(3200);
  await page.getByLabel("Name", { exact: true }).fill("Ada");
  await page.getByLabel("E-mail").fill("ada@example.org");
  await page.getByLabel("Message").fill("Written by hand");
  await page.getByRole("button", { name: "Send message" }).click();
  await page.locator("#contact-status.success").waitFor();
  assert.equal(await call("POST", "/api/contact", {
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ name: "Robot", email: "r@example.org", message: "No stamp" }),
  }), 200);
  const bearer = { Authorization: `Bearer ${kOwnerToken}` };
  const listed = async (folder) => {
    const response = await fetch(new URL(`api/messages?folder=${folder}`, base), { headers: bearer });
    return (await response.json()).data.messages.map((m) => m.name);
  };
  assert.deepEqual(await listed("inbox"), ["Ada"]);
  assert.deepEqual(await listed("spam"), ["Robot"]);
  page.assertClean();
  await page.close();
});
