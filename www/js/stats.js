// The statistics page: a period's totals and chart, top pages (each with a page of its own),
// referrers, campaigns, broken links, browser and system shares, the CSV download and the switch
// that leaves this browser out of the figures.
"use strict";

window.OrvaneLang.ready.then(() => {
  const { ownerApi, ownerHeaders, ownerGate, el, notice, formatTime, svg, niceCeiling, t } = window.Orvane;
  const { locale } = window.OrvaneLang;

  const status = document.getElementById("stats-status");
  const figures = document.getElementById("stats-figures");
  const error = document.getElementById("stats-error");
  const refresh = document.getElementById("stats-refresh");
  const csv = document.getElementById("stats-csv");
  const chartBox = document.getElementById("days-chart-box");
  const chart = document.getElementById("days-chart");
  const daysTitle = document.getElementById("days-title");
  const daysSummary = document.getElementById("days-summary");
  const pathList = document.getElementById("top-paths");
  const pathsEmpty = document.getElementById("paths-empty");
  const browserList = document.getElementById("browser-shares");
  const systemList = document.getElementById("system-shares");
  const tabs = [...document.querySelectorAll(".period-tabs .tab")];
  const ignoreSwitch = document.getElementById("ignore-switch");
  const ignoreBox = document.getElementById("ignore-browser");
  const pathPage = document.getElementById("path-page");
  const pathTitle = document.getElementById("path-title");
  const pathSummary = document.getElementById("path-summary");
  const pathChartBox = document.getElementById("path-chart-box");
  const pathChart = document.getElementById("path-chart");

  const kPeriodTitles = { "7d": "Last 7 days", "30d": "Last 30 days", "12m": "Last 12 months", all: "All time" };
  let period = "30d";
  let rows = [];       // the period's days or months
  let pathRows = [];   // the open page's days
  let openPath = null;

  // Made once: each toLocale...String call would build its formatter anew, which is slow.
  const numberFormat = new Intl.NumberFormat(locale);
  const dayFormat = new Intl.DateTimeFormat(locale, { month: "short", day: "numeric", timeZone: "UTC" });
  const monthFormat = new Intl.DateTimeFormat(locale, { month: "short", year: "2-digit", timeZone: "UTC" });
  const shareFormat = new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 });

  function number(n) {
    return numberFormat.format(Number(n));
  }

  // Resolves at the next frame, so the browser paints and answers input between pieces of work.
  function nextFrame() {
    return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  }

  // one and many are rows of the language table with {count} where the number goes.
  function plural(n, one, many) {
    return t(n === 1 ? one : many, { count: number(n) });
  }

  // "2026-12-16" as "Dec 16", "2026-12" as "Dec 26", read as calendar dates (no time zone shift).
  function shortDate(text) {
    const [y, m, d] = text.split("-").map(Number);
    return (d ? dayFormat : monthFormat).format(new Date(Date.UTC(y, m - 1, d || 1)));
  }

  // Views as bars and visitors as a line, drawn at the box's real pixel width so text keeps its size.
  // Built off the page and put in at once.
  function drawChart(target, box, list, height) {
    if (list.length === 0) {
      target.replaceChildren();
      return;
    }
    const parts = document.createDocumentFragment();
    const width = Math.max(280, Math.round(box.clientWidth) || 640);
    const left = 44, right = 8, top = 14, bottom = 30;
    const plotWidth = width - left - right, plotHeight = height - top - bottom;
    const ceiling = niceCeiling(Math.max(...list.map((d) => Math.max(d.views, d.visitors))));
    const y = (v) => top + plotHeight - (v / ceiling) * plotHeight;

    for (const fraction of [0, 0.5, 1]) {
      const value = ceiling * fraction;
      parts.append(svg("line", { class: "axis", x1: left, x2: width - right, y1: y(value), y2: y(value) }));
      if (fraction === 0 || Number.isInteger(value)) {
        parts.append(svg("text", { x: left - 6, y: y(value) + 4, "text-anchor": "end" }, number(value)));
      }
    }
    const slot = plotWidth / list.length;
    const barWidth = Math.max(2, slot * 0.7);
    const labelEvery = slot >= 34 ? (list.length > 14 ? 2 : 1) : slot >= 18 ? 5 : 10;
    const points = [];
    list.forEach((row, i) => {
      const x = left + slot * i + (slot - barWidth) / 2;
      const barTop = y(row.views);
      const bar = svg("rect", {
        class: "bar",
        x, y: barTop, width: barWidth, height: Math.max(row.views > 0 ? 1 : 0, top + plotHeight - barTop), rx: 2,
        "data-date": row.date, "data-views": row.views, "data-visitors": row.visitors,
      });
      bar.append(svg("title", {}, `${shortDate(row.date)}: ${plural(row.views, "{count} view", "{count} views")}, ` +
        `${plural(row.visitors, "{count} visitor", "{count} visitors")}`));
      parts.append(bar);
      points.push([x + barWidth / 2, y(row.visitors)]);
      // Labels count back from the newest, so it always has one.
      if ((list.length - 1 - i) % labelEvery === 0) {
        // The newest label ends at its bar's right edge, so it never runs past the chart.
        const newest = i === list.length - 1;
        parts.append(svg("text", { x: newest ? x + barWidth : x + barWidth / 2, y: height - 10,
          "text-anchor": newest ? "end" : "middle" }, shortDate(row.date)));
      }
    });
    parts.append(svg("polyline", { class: "visitors-line", points: points.map((p) => p.join(",")).join(" ") }));
    for (const [cx, cy] of points) parts.append(svg("circle", { class: "visitors-point", cx, cy, r: 2.5 }));
    target.setAttribute("viewBox", `0 0 ${width} ${height}`);
    target.replaceChildren(parts);
  }

  function drawCharts() {
    drawChart(chart, chartBox, rows, 240);
    if (openPath !== null) drawChart(pathChart, pathChartBox, pathRows, 200);
  }

  function describeRows() {
    const total = rows.reduce((sum, d) => sum + d.views, 0);
    const busiest = rows.reduce((best, d) => (d.views > best.views ? d : best), rows[0] || { views: 0 });
    const views = plural(total, "{count} view", "{count} views");
    const when = t(kPeriodTitles[period]);
    daysSummary.textContent = busiest.views > 0
      ? t("{views} in this period ({period}); the busiest was {date} with {busiest}.",
        { views, period: when, date: shortDate(busiest.date), busiest: plural(busiest.views, "{count} view", "{count} views") })
      : t("{views} in this period ({period}).", { views, period: when });
  }

  // One row per entry: its name (text, or a node), its count and share, and a bar as long as the share.
  function shareRow(name, count, total, label = name) {
    const share = total > 0 ? (count / total) * 100 : 0;
    const figure = share < 10 && share > 0 ? shareFormat.format(share) : String(Math.round(share));
    return el("li", { "data-name": name, "data-count": count },
      el("span", { class: "share-name" }, label),
      el("span", { class: "share-figure" }, `${number(count)} · ${figure} %`),
      el("span", { class: "share-bar", "aria-hidden": "true" },
        el("span", { style: `width: ${share.toFixed(2)}%` })));
  }

  function fill(list, items, emptyText) {
    list.replaceChildren(...(items.length ? items : [el("li", { class: "muted" }, t(emptyText))]));
  }

  // A family the server names (its "Other" family in the page's language).
  function familyName(name) {
    return name === "Other" ? t("Other") : name;
  }

  function familyRows(list, counts, total) {
    const items = Object.entries(counts || {})
      .filter(([, count]) => count > 0)
      .sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]))
      .map(([name, count]) => shareRow(name, count, total, familyName(name)));
    fill(list, items, "No views yet.");
  }

  // Referrers with "direct" first; total is the views they share.
  function referrerRows(list, referrers, direct, total) {
    const items = [];
    if (direct > 0) items.push(shareRow("direct", direct, total, t("Direct or unknown")));
    for (const r of referrers || []) items.push(shareRow(r.site, r.views, total));
    fill(list, items, "No referrers yet.");
  }

  function namedRows(list, entries, total) {
    fill(list, (entries || []).map((e) => shareRow(e.name, e.views, total)), "None in this period.");
  }

  function brokenRows(list, links) {
    const total = (links || []).reduce((sum, l) => sum + l.views, 0);
    fill(list, (links || []).map((l) => {
      const from = l.from.startsWith("/") ? t("linked from {page}", { page: l.from }) : t("linked from {site}", { site: l.from });
      const row = shareRow(`${l.path} ${l.from}`, l.views, total,
        el("span", {}, l.path, el("span", { class: "from" }, from)));
      return row;
    }), "No broken links in this period.");
  }

  async function render(data) {
    rows = Array.isArray(data.days) ? data.days : Array.isArray(data.months) ? data.months : [];
    const automated = data.automated || {};
    const automatedTotal = (automated.crawlers || 0) + (automated.tools || 0) + (automated.empty || 0) +
      (automated.no_assets || 0);
    document.getElementById("stat-views").textContent = number(data.views);
    document.getElementById("stat-since").textContent = data.since ? t("since {time}", { time: formatTime(data.since) }) : t("no views yet");
    document.getElementById("stat-today").textContent = number(data.views_today);
    document.getElementById("stat-files").textContent = t("{files} files · {missing} missing",
      { files: number(data.files || 0), missing: number(data.missing || 0) });
    document.getElementById("stat-visitors").textContent = number(data.visitors_today || 0);
    document.getElementById("stat-direct").textContent = t("{direct} direct", { direct: number(data.direct || 0) });
    document.getElementById("stat-automated").textContent = number(automatedTotal);
    document.getElementById("stat-automated-parts").textContent =
      t("{crawlers} crawlers · {tools} tools · {empty} without a user agent · {pages} pages without files", {
        crawlers: number(automated.crawlers || 0), tools: number(automated.tools || 0), empty: number(automated.empty || 0),
        pages: number(automated.no_assets || 0),
      });
    if (typeof data.this_browser_ignored === "boolean") {
      ignoreSwitch.hidden = false;
      ignoreBox.checked = data.this_browser_ignored;
    } else {
      ignoreSwitch.hidden = true;
    }
    await nextFrame();
    drawChart(chart, chartBox, rows, 240);
    daysTitle.textContent = t(kPeriodTitles[period]);
    describeRows();
    await nextFrame();

    const paths = Array.isArray(data.top_paths) ? data.top_paths : [];
    const views = Number(data.views) || 0;
    pathList.replaceChildren(...paths.map((p) => shareRow(p.path, p.views, views,
      el("button", { type: "button", class: "path-link", "data-path": p.path }, p.path))));
    pathsEmpty.hidden = paths.length > 0;
    referrerRows(document.getElementById("referrers"), data.referrers, data.direct || 0, views);
    const campaigns = data.campaigns || {};
    namedRows(document.getElementById("campaign-sources"), campaigns.utm_source, views);
    namedRows(document.getElementById("campaign-mediums"), campaigns.utm_medium, views);
    namedRows(document.getElementById("campaign-names"), campaigns.utm_campaign, views);
    brokenRows(document.getElementById("broken-links"), data.broken_links);
    familyRows(browserList, data.browsers, views);
    familyRows(systemList, data.systems, views);
    status.textContent = t("Updated {time}", { time: formatTime(data.time) });
  }

  function clear() {
    figures.hidden = true;
    status.textContent = "";
  }

  const gate = ownerGate({
    what: "statistics", lead: "This site keeps its visitor statistics for its owner.", reload: () => load(), clear, signIn: true,
  });

  async function load() {
    refresh.disabled = true;
    status.textContent = t("Loading statistics…");
    notice(error, "");
    try {
      // With the owner's token set on the server, only its holder sees the figures (unless the
      // owner made them public).
      const answer = await ownerApi(`api/stats?period=${period}`);
      if (!gate.admits(answer)) return;
      if (!answer.success || !answer.data || typeof answer.data !== "object") {
        throw new Error(answer.message || t("The server could not give its statistics."));
      }
      figures.hidden = false;
      await render(answer.data);
      if (openPath !== null) await showPath(openPath, false);
    } catch (err) {
      status.textContent = "";
      notice(error, "error", err.message);
    } finally {
      refresh.disabled = false;
    }
  }

  // The page of one path: its views and visitors a day, and where they came from.
  async function showPath(path, focus) {
    const query = `period=${period === "7d" ? "7d" : "30d"}&path=${encodeURIComponent(path)}`;
    const answer = await ownerApi(`api/stats?${query}`);
    if (!gate.admits(answer)) return;
    if (!answer.success || !answer.data) throw new Error(answer.message || t("The server could not give its statistics."));
    const data = answer.data;
    openPath = path;
    pathRows = Array.isArray(data.days) ? data.days : [];
    pathTitle.textContent = path;
    pathSummary.textContent = t("{views} in the last {days} days.",
      { views: plural(data.views, "{count} view", "{count} views"), days: number(pathRows.length) });
    referrerRows(document.getElementById("path-referrers"), data.referrers, data.direct || 0, data.views);
    pathPage.hidden = false;
    if (focus) {
      pathTitle.setAttribute("tabindex", "-1");
      pathTitle.focus();
      pathPage.scrollIntoView({ block: "start" });
    }
    await nextFrame();
    drawChart(pathChart, pathChartBox, pathRows, 200);
  }

  pathList.addEventListener("click", (event) => {
    const button = event.target.closest("button.path-link");
    if (!button) return;
    showPath(button.dataset.path, true).catch((err) => notice(error, "error", err.message));
  });
  document.getElementById("path-close").addEventListener("click", () => {
    openPath = null;
    pathPage.hidden = true;
    const button = [...pathList.querySelectorAll("button.path-link")].find((b) => b.dataset.path === pathTitle.textContent);
    if (button) button.focus();
  });

  for (const tab of tabs) {
    tab.addEventListener("click", () => {
      period = tab.dataset.period;
      for (const other of tabs) other.setAttribute("aria-pressed", String(other === tab));
      load();
    });
  }

  ignoreBox.addEventListener("change", async () => {
    const on = ignoreBox.checked;
    ignoreBox.disabled = true;
    try {
      const answer = await ownerApi(`api/stats/ignore?on=${on ? 1 : 0}`, { method: "POST" });
      if (!gate.admits(answer)) return;
      if (!answer.success) throw new Error(answer.message || t("The server could not change the switch."));
      ignoreBox.checked = answer.data && answer.data.this_browser_ignored === true;
      status.textContent = ignoreBox.checked ? t("This browser's views are no longer counted.")
        : t("This browser's views are counted again.");
    } catch (err) {
      ignoreBox.checked = !on;
      notice(error, "error", err.message);
    } finally {
      ignoreBox.disabled = false;
    }
  });

  csv.addEventListener("click", async () => {
    csv.disabled = true;
    try {
      const response = await fetch(`api/stats/export?period=${period}`, { cache: "no-store", headers: ownerHeaders() });
      if (!response.ok) throw new Error(t("The server answered {status}.", { status: response.status }));
      const disposition = response.headers.get("Content-Disposition") || "";
      const name = (disposition.match(/filename="([^"]+)"/) || [])[1] || `orvane-stats-${period}.csv`;
      const link = el("a", { href: URL.createObjectURL(await response.blob()), download: name, hidden: true });
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    } catch (err) {
      notice(error, "error", err.message);
    } finally {
      csv.disabled = false;
    }
  });

  refresh.addEventListener("click", load);
  let resizeTimer = 0;
  window.addEventListener("resize", () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(drawCharts, 150);
  });
  load();
});
